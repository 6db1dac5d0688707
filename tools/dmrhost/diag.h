// The channel device's diagnostics as dmrhost shows them: a handle on "RDO1:" for the
// diagnostic control codes, the formatting of their text for a person, and snapshots
// of the index registers and counters for the monitor.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ce/windows.h"
#include "command.h"
#include "dpram/rdo_layout.h"

namespace dmrhost {

class ChannelDevice {
public:
    ~ChannelDevice() { Close(); }
    bool Open(std::string* error);
    void Close();
    // The text the module prints for one diagnostic code.
    std::string Diagnostic(Session& session, DWORD code);

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Module output -> text for a person. Output that does not parse is shown as it came.
std::string FormatRegisters(const std::string& text);
std::string FormatCounters(const std::string& text);
std::string FormatBuffers(const std::string& text);

struct ChannelRegs {
    uint16_t rxHead, rxTail, txHead, txTail;
};
// The 24 index registers, read as the modem would (16-bit loads).
std::array<ChannelRegs, RDO_CHANNELS> ReadRegisters();
// Bytes waiting in a ring, or -1 when an index is out of range.
long RingFill(uint32_t head, uint32_t tail, uint32_t len);
// "AT", "DATA" or "" for the channel (1..6).
const char* ChannelLabel(int channel);

struct Counters {
    uint32_t txFifoFull, rxFifoRemain;
    std::array<uint32_t, 5> totalTx, totalRx;
};
// The channel device's counters, read straight from the module's globals.
Counters ReadCounters();
extern const char* const kTotalLabels[5];

}  // namespace dmrhost
