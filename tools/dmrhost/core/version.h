// dmrhost's version: the project's, with where in its history the build was made.
#pragma once

#include <string>

namespace dmrhost {

// "dmrhost 0.1.0 (git 1f8f419-dirty)", or without the part in brackets when the build
// was made outside a repository.
std::string VersionText();
std::string VersionNumber();  // "0.1.0 (git ...)": for the man page's header

}  // namespace dmrhost
