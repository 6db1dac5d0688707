// Line settings between a description (a termios, a network client's requests) and
// the DCB the port takes, in one place, and a DCB for a person.
#pragma once

#include <string>

#include "ce/windows.h"

namespace dmrhost {

// The speeds a client may ask of the port, in every command that sets one.
constexpr DWORD kMinBaud = 50;
constexpr DWORD kMaxBaud = 4000000;

// What of a serial line's settings a client can ask for.
struct LineSettings {
    DWORD baud = 0;  // 0: leave the speed alone (B0 is a hang-up, not a speed)
    BYTE byteSize = 8, parity = NOPARITY, stopBits = ONESTOPBIT;
    bool outX = false, inX = false, rtscts = false;
    char xon = 0x11, xoff = 0x13;
    bool operator==(const LineSettings&) const = default;
};

// Writes the settings into *dcb, leaving the rest of it (DTR, timeouts' fields, limits)
// as it was.
void ApplyLine(const LineSettings& l, DCB* dcb);

// Line settings for a person, e.g. "115200 8N1, XON/XOFF off, RTS/CTS off".
std::string DescribeLine(const DCB& dcb);

}  // namespace dmrhost
