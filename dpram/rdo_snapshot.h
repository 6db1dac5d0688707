// A read-only picture of the channel device for diagnostics tools: the index registers
// as the window holds them, the host's own copies, the counters, and the bytes that the
// buffer dump (code 0x6D) shows. Tools read this record instead of the module's globals
// or its debug text.
//
// Concurrency: RdoTakeSnapshot takes no lock, so a transfer held anywhere (inside its
// notification, say) never makes it wait. Every field is loaded on its own, with the
// same ordering the module's readers use (registers by acquire loads, counters and host
// copies by ReadAcquire, the TX head with its stored count as the pair one write
// published), so one snapshot may mix moments, as a dump does; each value is one that
// was really there.
//
// Nothing read from the window is trusted or corrected: an index outside its ring is
// reported as read, with its bit in dwOutOfRange.
#pragma once

#include "ce/windows.h"
#include "dpram/rdo_layout.h"

#define RDO_TOTALS 5u  // the DIAG, PSD1, PSD2, PSD3, PSD9 total pairs

// Bits of RDO_CHANNEL_SNAPSHOT.dwOutOfRange: the index named is not in 0..L-1 of its ring.
#define RDO_SNAP_RX_HEAD 0x01u       // register, the modem's
#define RDO_SNAP_RX_TAIL 0x02u       // register, the host's
#define RDO_SNAP_TX_HEAD 0x04u       // register, the host's
#define RDO_SNAP_TX_TAIL 0x08u       // register, the modem's
#define RDO_SNAP_HOST_RX_TAIL 0x10u  // the host's copy
#define RDO_SNAP_HOST_TX_HEAD 0x20u  // the host's copy

// Channel 1's two rings (AT_RX_BUF, AT_TX_BUF) and the modem's fatal-error area.
#define RDO_SNAP_AT_BYTES 0x400u
#define RDO_SNAP_FATAL_BYTES (RADIO_FATAL_ERROR_END - RADIO_FATAL_ERROR_BUF)

typedef struct _RDO_CHANNEL_SNAPSHOT {
    DWORD dwRxLen;  // ring lengths, from the channel table
    DWORD dwTxLen;
    DWORD dwNotify;  // RDO_NOTIFY_KIND raised after each transfer
    WORD wRxHead;    // the four index registers, as read
    WORD wRxTail;
    WORD wTxHead;
    WORD wTxTail;
    DWORD dwHostRxTail;  // the host's copies, from which the next transfer starts
    DWORD dwHostTxHead;
    DWORD dwOutOfRange;  // RDO_SNAP_* bits
    DWORD dwTxStored;    // bytes stored into the TX ring since load (read with wTxHead)
    DWORD dwLastTxTail;  // TX tail and bytes taken at the last freed-space report
    DWORD dwLastTxTaken;
} RDO_CHANNEL_SNAPSHOT;

typedef struct _RDO_SNAPSHOT {
    DWORD dwDpramBus;  // the DPRAM window's bus address, as dumps print it
    WORD wHostReady;   // the word at DPRAM_HOST_READY
    WORD wReserved;
    RDO_CHANNEL_SNAPSHOT aChannel[RDO_CHANNELS];  // indexed by channel - 1
    DWORD dwTxFIFOFullCnt;
    DWORD dwRxFIFORemainCnt;
    DWORD adwTotalTxCnt[RDO_TOTALS];  // DIAG, PSD1, PSD2, PSD3, PSD9
    DWORD adwTotalRxCnt[RDO_TOTALS];
    BYTE abAtRings[RDO_SNAP_AT_BYTES];       // DPRAM offsets AT_RX_BUF.. (RX ring, then TX)
    BYTE abFatalArea[RDO_SNAP_FATAL_BYTES];  // DPRAM offsets RADIO_FATAL_ERROR_BUF..
} RDO_SNAPSHOT, *PRDO_SNAPSHOT;

// Fills *pSnap; FALSE with ERROR_INVALID_PARAMETER (and nothing read) for a null pointer.
BOOL RdoTakeSnapshot(PRDO_SNAPSHOT pSnap);
