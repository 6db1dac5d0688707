// The channel device's only way to the two hardware windows: an offset from
// rdo_layout.h becomes an address here and nowhere else, the 16-bit index registers
// are read and written here, and the notifications are written here.
//
// Ordering comes from the register accessors under these calls: every store is a
// release and every load an acquire, so ring bytes stored before an index register
// reach the modem before it, and the index register before a notification after it.
// All of it is inline: a ring transfer costs what the bare accessors cost.
#pragma once

#include "ce/windows.h"
#include "dpram/rdo_layout.h"

// Window bases, set at load and never changed (module globals, defined with the transfers).
extern volatile UCHAR* g_pDpram;     // RDO_DPRAM_BUS_ADDR
extern volatile UCHAR* g_pCtrlRegs;  // RDO_CTRL_BUS_ADDR

// Address of a DPRAM byte or word: for ring copies, which walk the ring themselves.
inline volatile UCHAR* DpramByteAt(DWORD dwOffset) { return g_pDpram + dwOffset; }
inline volatile USHORT* DpramWordAt(DWORD dwOffset) { return (volatile USHORT*)(g_pDpram + dwOffset); }

inline UCHAR DpramRead8(DWORD dwOffset) { return READ_REGISTER_UCHAR(DpramByteAt(dwOffset)); }

// An index register or any other 16-bit DPRAM word: load with acquire, store with release.
inline USHORT DpramRead16(DWORD dwOffset) { return READ_REGISTER_USHORT(DpramWordAt(dwOffset)); }
inline void DpramWrite16(DWORD dwOffset, USHORT wValue) { WRITE_REGISTER_USHORT(DpramWordAt(dwOffset), wValue); }

// Dumps print bus addresses: the window's base as the modem and the hardware see it.
inline DWORD DpramBusAddress(DWORD dwOffset) { return (DWORD)(UINT_PTR)g_pDpram + dwOffset; }

// ---- notifications ----
// A control-window notify register (MODEM_NOTIFY_A or MODEM_NOTIFY_B): any store of 1.
inline void CtrlNotify(DWORD dwOffset) { WRITE_REGISTER_ULONG((volatile ULONG*)(g_pCtrlRegs + dwOffset), 1); }
// The DPRAM notify word, channel 6's notification.
inline void DpramNotify(void) { DpramWrite16(DPRAM_NOTIFY, DPRAM_NOTIFY_VALUE); }

// What a channel raises after each transfer, by its row's notify kind.
inline void RdoRaiseNotification(const RDO_CHANNEL_INFO* pInfo) {
    switch (pInfo->dwNotify) {
        case RDO_NOTIFY_A:
            CtrlNotify(MODEM_NOTIFY_A);
            break;
        case RDO_NOTIFY_B:
            CtrlNotify(MODEM_NOTIFY_B);
            break;
        case RDO_NOTIFY_DPRAM:
            DpramNotify();
            break;
        default:  // channels 4 and 5 tell the modem nothing
            break;
    }
}
