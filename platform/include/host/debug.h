// Where the platform's debug output (NKDbgPrintfW) goes: tests capture it, dmrhost sends
// it to a file. Implemented in platform/src/diag/debug.cpp.
#pragma once

#include <string>

namespace host {

// NKDbgPrintfW writes to exactly one sink: stderr (default), a file, or a capture
// buffer. Text is converted from UTF-16 to UTF-8, "\r\n" kept as written.
void DebugToStderr();
bool DebugToFile(const std::string& path);  // false (and sink unchanged) if it cannot open
void DebugCaptureStart();                   // clears and starts capturing
std::string DebugCaptured();                // everything captured since the start
void DebugCaptureClear();
// Formats like NKDbgPrintfW into a string (for tests of the formatter itself).
std::string DebugFormat(const char16_t* fmt, ...);

}  // namespace host
