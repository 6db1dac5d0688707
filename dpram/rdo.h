// The channel device "RDO1:", private to dpram/: its records, module-global ring state
// and entry points. The DPRAM layout is in rdo_layout.h, what clients see in
// rdo_client.h, the window accesses in dpram_io.h.
//
// Locks of the channel device, all leaves, never two held together; nothing waits:
//   csOpen   (RDO_DEVICE) wOpenCount: RDO_Open tests the limit and counts in, RDO_Close
//            counts out, each in one step.
//   csWrite  (RDO_DEVICE) held by RDO_Write around every RdoChannelWrite, all channels:
//            the TX rings' bytes, the TX head registers, g_dwTxHead, and the writes of
//            g_dwTxStored and g_dwTxPairSeq.
//   csRead   (RDO_DEVICE) held by RDO_Read around every RdoChannelRead, all channels:
//            the RX tail registers and g_dwRxTail.
//   So one read and one write may overlap, on one channel or two.
// Lock-free:
//   code 0x64  one WriteRelease of the open context's channel word; every reader loads
//              it once with ReadAcquire (RdoOpenChannel).
//   code 0x65  reads the modem's registers, reads the TX head register and g_dwTxStored
//              as one write published them (a seqlock on g_dwTxPairSeq, retried while a
//              write is inside it), and claims a report by compare-exchange on
//              g_dwLastTxTail / g_dwLastTxTaken.
//   the other codes (rdo_diag.cpp) read the DPRAM and registers racily (a dump may mix
//              moments) and read or zero the counters with atomic calls only.
//   RDO_Init   sets channel 1's g_dwRxTail and g_dwTxHead before any open exists.
// The modem owns RX head and TX tail; the host owns RX tail, TX head and the copies
// below. A transfer reads the modem's register once and that snapshot serves the call.
//
// Nothing from the modem is trusted as an index: a transfer that finds the modem's
// RX head or TX tail (or the host's own copy) outside 0..L-1 moves nothing and says so
// on the debug output. Reads need an open with GENERIC_READ, writes and the codes that
// act on the hardware or reset counters one with GENERIC_WRITE.
#pragma once

#include <cstddef>

#include "ce/windows.h"
#include "dpram/rdo_client.h"
#include "dpram/rdo_layout.h"
#include "dpram/rdo_snapshot.h"

// Source name in the driver's error lines; the status error line carries this line number.
#define RDO_SOURCE_NAME TEXT("dpram/csmi")
#define RDO_STATUS_ERROR_LINE 700

// ---- records ----
typedef struct _RDO_DEVICE {
    CRITICAL_SECTION csWrite;
    CRITICAL_SECTION csRead;
    WORD wMaxOpens;   // 7; set by RDO_Init, read-only then
    WORD wOpenCount;  // under csOpen
    CRITICAL_SECTION csOpen;
} RDO_DEVICE, *PRDO_DEVICE;

typedef struct _RDO_OPEN {
    // The bound channel, a 16-bit value: 0 unbound, 1..6 a row of the channel table,
    // anything else as code 0x64 stored it. Code 0x64 may store it while another
    // thread's read, write or status request loads it, and the CE calls have no 16-bit
    // atomics, so the value lives zero-extended in the LONG that shares its place:
    // WriteRelease by code 0x64, ReadAcquire everywhere else (RdoOpenChannel). Nothing
    // touches wChannel itself.
    union {
        WORD wChannel;
        LONG lChannel;
    };
    PRDO_DEVICE pDevice;  // set by RDO_Open before the context is returned; read-only then
    DWORD dwAccess;       // GENERIC_READ / GENERIC_WRITE given to RDO_Open; read-only then
} RDO_OPEN, *PRDO_OPEN;
static_assert(offsetof(RDO_OPEN, wChannel) == 0 && offsetof(RDO_OPEN, lChannel) == 0,
              "the channel leads the open context");

inline DWORD RdoOpenChannel(const RDO_OPEN* pOpen) { return (DWORD)ReadAcquire(&pOpen->lChannel) & 0xFFFFu; }

// ---- module-global state (zero at load; the window bases are in dpram_io.h) ----
// The host's copies: stored by WriteRelease under the lock named (RDO_Init stores channel
// 1's plainly, before any open), so the diagnostics snapshot may ReadAcquire them unlocked.
extern DWORD g_dwRxTail[RDO_CHANNELS];  // under csRead
extern DWORD g_dwTxHead[RDO_CHANNELS];  // under csWrite
// The TX tail and the count of bytes taken at the last bit-4 report: a tail that comes
// round a whole turn to the value last reported is still news. Changed by the status
// request only, by compare-exchange; atomic.
extern DWORD g_dwLastTxTail[RDO_CHANNELS];
extern DWORD g_dwLastTxTaken[RDO_CHANNELS];
// Bytes stored into each TX ring since load, and a sequence count that is odd while a
// write changes that count and the TX head register. Written under csWrite with
// WriteRelease, read anywhere with ReadAcquire.
extern DWORD g_dwTxStored[RDO_CHANNELS];
extern DWORD g_dwTxPairSeq[RDO_CHANNELS];
// Counters: met by transfers, status requests, the print and the reset without a common
// lock, so every access is an Interlocked* call, ReadAcquire or WriteRelease.
extern DWORD g_dwTxFIFOFullCnt;
extern DWORD g_dwRxFIFORemainCnt;
extern DWORD g_dwTotalTxCnt[RDO_TOTALS];  // DIAG, PSD1, PSD2, PSD3, PSD9; never raised
extern DWORD g_dwTotalRxCnt[RDO_TOTALS];  // likewise

// ---- transfers ----
DWORD RdoChannelWrite(DWORD dwChannel, const BYTE* pSrc, DWORD dwCount);  // caller holds csWrite
DWORD RdoChannelRead(DWORD dwChannel, BYTE* pDst, DWORD dwCapacity);      // caller holds csRead
// The TX head register and stored count of channel n + 1 as one write published them.
void RdoReadTxPair(DWORD n, const RDO_CHANNEL_INFO* pInfo, DWORD* pdwHead, DWORD* pdwStored);

// ---- diagnostics and hardware controls (every code but 0x64 and 0x65) ----
// Serves one control code on an open context, bound or not; FALSE for a code outside
// the table, and FALSE with ERROR_INVALID_ACCESS for a hardware or reset code on a
// context opened without GENERIC_WRITE.
BOOL RdoDiagControl(PRDO_OPEN pOpen, DWORD dwCode);
void RdoDumpBuffers(void);
void RdoDumpRegs(void);
void RdoPrintStats(void);
void RdoResetStats(void);
DWORD WINAPI RdoIdleThread(LPVOID pParam);

// ---- stream entry points ----
extern "C" {
DWORD_PTR RDO_Init(LPCTSTR pContext, LPCVOID lpvBusContext);
BOOL RDO_Deinit(DWORD_PTR hDeviceContext);
DWORD_PTR RDO_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
BOOL RDO_Close(DWORD_PTR hOpenContext);
DWORD RDO_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
DWORD RDO_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
DWORD RDO_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);
void RDO_PowerUp(DWORD_PTR hDeviceContext);
void RDO_PowerDown(DWORD_PTR hDeviceContext);
BOOL RDO_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                   PDWORD pdwActualOut);
}
