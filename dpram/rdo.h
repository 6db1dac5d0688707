// The channel device "RDO1:": DPRAM layout, channel table, module-global ring state
// and the stream entry points.
//
// Concurrency: application threads and the serial backend call the entry points at
// any time; nothing here waits. RDO_DEVICE.csWrite covers every RdoChannelWrite
// (all channels), csRead every RdoChannelRead; the two are never held together.
// The modem owns RX head and TX tail; the host owns RX tail, TX head and the copies
// below. csOpen (a leaf lock) guards wOpenCount. Codes 0x64 and 0x65 take no lock:
// the bound channel is one atomic word of the open context, and the remembered TX
// tails and the counters change only by Interlocked* calls.
//
// Nothing from the modem is trusted as an index: a transfer that finds the modem's
// RX head or TX tail (or the host's own copy) outside 0..L-1 moves nothing and says so
// on the debug output. Reads need an open with GENERIC_READ, writes and the codes that
// act on the hardware or reset counters one with GENERIC_WRITE.
#pragma once

#include <cstddef>

#include "ce/windows.h"

// ---- DPRAM layout (byte offsets from the window base) ----
#define DPRAM_HOST_READY 0x3FC4u
#define DPRAM_INDEX_REGS 0x3FC8u
#define DPRAM_INDEX_REGS_END 0x3FF8u
#define DPRAM_NOTIFY 0x7FFEu
#define DPRAM_NOTIFY_VALUE 0x4345u
#define RADIO_FATAL_ERROR_BUF 0xF300u
#define RADIO_FATAL_ERROR_END 0x10000u
#define AT_RX_BUF 0x0000u
#define AT_TX_BUF 0x0200u

// ---- control-register window ----
#define MODEM_NOTIFY_A 0x40Cu
#define MODEM_NOTIFY_B 0x410u

#define RDO_CHANNELS 6u
#define RDO_MAX_OPENS 7u
#define RDO_TOTALS 5u  // the DIAG, PSD1, PSD2, PSD3, PSD9 total pairs

// Source name in the driver's error lines; the status error line carries this line number.
#define RDO_SOURCE_NAME TEXT("dpram/csmi")
#define RDO_STATUS_ERROR_LINE 700

enum RDO_NOTIFY_KIND { RDO_NOTIFY_NONE = 0, RDO_NOTIFY_A = 1, RDO_NOTIFY_B = 2, RDO_NOTIFY_DPRAM = 3 };

typedef struct _RDO_CHANNEL_INFO {
    DWORD dwRxRing;  // offset of the modem-to-host ring
    DWORD dwRxLen;
    DWORD dwTxRing;  // offset of the host-to-modem ring
    DWORD dwTxLen;
    DWORD dwRxHead;  // index registers (modem, host, host, modem)
    DWORD dwRxTail;
    DWORD dwTxHead;
    DWORD dwTxTail;
    DWORD dwNotify;  // RDO_NOTIFY_KIND raised after each transfer
} RDO_CHANNEL_INFO;

// Indexed by channel - 1.
inline constexpr RDO_CHANNEL_INFO g_RdoChannels[RDO_CHANNELS] = {
    {0x0000, 0x200, 0x0200, 0x200, 0x3FC8, 0x3FCA, 0x3FCC, 0x3FCE, RDO_NOTIFY_A},
    {0x0400, 0x500, 0x0900, 0x100, 0x3FD0, 0x3FD2, 0x3FD4, 0x3FD6, RDO_NOTIFY_A},
    {0x0A00, 0xD82, 0x1782, 0x282, 0x3FD8, 0x3FDA, 0x3FDC, 0x3FDE, RDO_NOTIFY_B},
    {0x1A04, 0xD82, 0x2786, 0x282, 0x3FE0, 0x3FE2, 0x3FE4, 0x3FE6, RDO_NOTIFY_NONE},
    {0x2A08, 0xD82, 0x378A, 0x282, 0x3FE8, 0x3FEA, 0x3FEC, 0x3FEE, RDO_NOTIFY_NONE},
    {0x3A0C, 0x100, 0x3B0C, 0x100, 0x3FF0, 0x3FF2, 0x3FF4, 0x3FF6, RDO_NOTIFY_DPRAM},
};

namespace rdo_layout {
constexpr bool RingsBackToBack() {
    DWORD next = 0;
    for (const auto& c : g_RdoChannels) {
        if (c.dwRxRing != next) return false;
        next = c.dwRxRing + c.dwRxLen;
        if (c.dwTxRing != next) return false;
        next = c.dwTxRing + c.dwTxLen;
    }
    return next == 0x3C0C;
}
constexpr bool EvenRings() {
    for (const auto& c : g_RdoChannels)
        if ((c.dwRxRing | c.dwRxLen | c.dwTxRing | c.dwTxLen) & 1u) return false;
    return true;
}
constexpr bool RegisterGroups() {
    for (DWORD n = 0; n < RDO_CHANNELS; ++n) {
        const auto& c = g_RdoChannels[n];
        DWORD g = DPRAM_INDEX_REGS + 8 * n;
        if (c.dwRxHead != g || c.dwRxTail != g + 2 || c.dwTxHead != g + 4 || c.dwTxTail != g + 6)
            return false;
    }
    return true;
}
}  // namespace rdo_layout
static_assert(rdo_layout::RingsBackToBack(), "rings lie back to back from 0 to 0x3C0B");
static_assert(rdo_layout::EvenRings(), "every ring starts at an even offset with an even length");
static_assert(rdo_layout::RegisterGroups(), "four 16-bit index registers per channel from 0x3FC8");
static_assert(g_RdoChannels[5].dwTxRing + g_RdoChannels[5].dwTxLen <= DPRAM_HOST_READY,
              "rings end before the host-ready word");

// ---- control codes ----
#define IOCTL_RDO_BIND_CHANNEL 0x64u
#define IOCTL_RDO_GET_STATUS 0x65u
#define IOCTL_RDO_DUMP_BUFFERS 0x6Du
#define IOCTL_RDO_START_THREAD 0xC9u
#define IOCTL_RDO_NOTIFY_A 0xCAu
#define IOCTL_RDO_NOTIFY_A2 0xCBu
#define IOCTL_RDO_NOTIFY_B 0xCCu
#define IOCTL_RDO_PRINT_STATS 0x12Du
#define IOCTL_RDO_RESET_STATS 0x12Eu
#define IOCTL_RDO_DUMP_REGS 0x12Fu

#define RDO_STATUS_RX_READY 0x2u
#define RDO_STATUS_TX_FREED 0x4u

// ---- records ----
typedef struct _RDO_DEVICE {
    CRITICAL_SECTION csWrite;  // held around each RdoChannelWrite
    CRITICAL_SECTION csRead;   // held around each RdoChannelRead
    WORD wMaxOpens;            // 7
    WORD wOpenCount;           // guarded by csOpen
    CRITICAL_SECTION csOpen;   // leaf lock: open-count test and change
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

inline DWORD RdoOpenChannel(const RDO_OPEN* pOpen) {
    return (DWORD)ReadAcquire(&pOpen->lChannel) & 0xFFFFu;
}

// ---- module-global state (zero at load, except the window bases) ----
extern volatile UCHAR* g_pDpram;     // 0xB51F0000, never changes
extern volatile UCHAR* g_pCtrlRegs;  // 0xB4F00000, never changes
// The host's copies: stored by WriteRelease under the lock named (RDO_Init stores channel
// 1's plainly, before any open), so the diagnostics snapshot may ReadAcquire them unlocked.
extern DWORD g_dwRxTail[RDO_CHANNELS];       // under csRead
extern DWORD g_dwTxHead[RDO_CHANNELS];       // under csWrite
// The counters and remembered TX tails are met by transfers, status requests, the
// print and the reset without a common lock: every access is an Interlocked* call,
// ReadAcquire or WriteRelease on the DWORD seen as a LONG.
// The TX tail and the count of bytes taken at the last bit-4 report: a tail that comes
// round a whole turn to the value last reported is still news. Changed by the status
// request only, by compare-exchange; atomic.
extern DWORD g_dwLastTxTail[RDO_CHANNELS];
extern DWORD g_dwLastTxTaken[RDO_CHANNELS];
// Bytes stored into each TX ring since load, and a sequence count that is odd while a
// write changes that count and the TX head register: the status request reads the pair
// between two even, equal counts, so it needs no lock. Written by RdoChannelWrite
// (under csWrite) with WriteRelease, read anywhere with ReadAcquire.
extern DWORD g_dwTxStored[RDO_CHANNELS];
extern DWORD g_dwTxPairSeq[RDO_CHANNELS];
extern DWORD g_dwTxFIFOFullCnt;              // atomic
extern DWORD g_dwRxFIFORemainCnt;            // atomic
extern DWORD g_dwTotalTxCnt[RDO_TOTALS];     // DIAG, PSD1, PSD2, PSD3, PSD9; atomic, never raised
extern DWORD g_dwTotalRxCnt[RDO_TOTALS];     // likewise

// ---- transfers ----
DWORD RdoChannelWrite(DWORD dwChannel, const BYTE* pSrc, DWORD dwCount);
DWORD RdoChannelRead(DWORD dwChannel, BYTE* pDst, DWORD dwCapacity);
void RdoNotifyModem(void);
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
BOOL RDO_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                   PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);
}
