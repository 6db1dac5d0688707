// The board the simulator stands in for, described for a region shared with a modem in
// another process: the windows, the interrupt line, the notify registers and the
// channel table, all as the module's layout fixes them.
#pragma once

#include "dpram/rdo_layout.h"
#include "host/board_link.h"
#include "sim/board.h"
#include "sim/modem.h"

namespace sim {

inline host::BoardDescription ModuleBoard() {
    host::BoardDescription b;
    b.windows = kBoardWindows;
    b.interruptId = kModemInterrupt;
    b.notifyA = MODEM_NOTIFY_A;
    b.notifyB = MODEM_NOTIFY_B;
    b.dpramNotify = DPRAM_NOTIFY;
    for (const RDO_CHANNEL_INFO& c : g_RdoChannels)
        b.channels.push_back(
            {c.dwRxRing, c.dwRxLen, c.dwTxRing, c.dwTxLen, c.dwRxHead, c.dwRxTail, c.dwTxHead, c.dwTxTail, c.dwNotify});
    return b;
}

}  // namespace sim
