#include "core/version.h"

#include "dmrhost_version.h"  // written by the build (cmake/dmrhost_version.cmake)

namespace dmrhost {

std::string VersionNumber() {
    const std::string git = DMRHOST_GIT_DESCRIBE;
    return std::string(DMRHOST_VERSION) + (git.empty() ? "" : " (git " + git + ")");
}

std::string VersionText() { return "dmrhost " + VersionNumber(); }

}  // namespace dmrhost
