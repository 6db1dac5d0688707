// UTF-8 <-> UTF-16 for host code (the platform's own strings are UTF-16).
// Implemented in platform/src/diag/strings.cpp.
#pragma once

#include <string>
#include <string_view>

namespace host {

std::u16string Wide(const std::string& utf8);
std::string Narrow(const std::u16string& utf16);
void AppendNarrow(std::string& out, std::u16string_view utf16);  // appends, reusing out's room

}  // namespace host
