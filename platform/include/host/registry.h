// Filling the platform's registry from .reg text, and emptying it. Implemented in
// platform/src/registry/.
#pragma once

#include <string>

namespace host {

// Loads the CE .reg text format ([HKEY_LOCAL_MACHINE\...], "name"="text",
// "name"=dword:hex, "name"=hex:aa,bb,..., "name"=multi_sz:"a","b", [-KEY] deletes,
// ; comments). Keys and values are merged into the registry. On error nothing is
// changed and *error names the line and the problem.
bool LoadRegText(const std::string& text, std::string* error);
bool LoadRegFile(const std::string& path, std::string* error);
void RegistryReset();  // an empty registry

}  // namespace host
