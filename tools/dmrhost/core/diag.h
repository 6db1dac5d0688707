// The channel device's diagnostics as dmrhost shows them: the module's snapshot
// (indexes, host copies, counters, dumped bytes) formatted for a person. Nothing here
// reads the module's globals or parses its debug text.
#pragma once

#include <cstdint>
#include <string>

#include "ce/windows.h"
#include "core/command.h"
#include "dpram/rdo_layout.h"
#include "dpram/rdo_snapshot.h"

namespace dmrhost {

// The channel device as it is now (RdoTakeSnapshot: no lock, never waits).
RDO_SNAPSHOT TakeSnapshot();

// Bytes waiting in a channel's RX or TX ring by its registers, or -1 when one of the
// two registers is outside the ring.
long RxWaiting(const RDO_CHANNEL_SNAPSHOT& ch);
long TxWaiting(const RDO_CHANNEL_SNAPSHOT& ch);
// "AT", "DATA" or "" for the channel (1..6).
const char* ChannelLabel(int channel);
extern const char* const kTotalLabels[RDO_TOTALS];

// The three parts of 'dmrhost dump', each ending in a blank line where it did before.
std::string FormatRegisters(const RDO_SNAPSHOT& s);
std::string FormatCounters(const RDO_SNAPSHOT& s);
std::string FormatBuffers(const RDO_SNAPSHOT& s);

}  // namespace dmrhost
