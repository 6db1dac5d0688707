// Diagnostics and hardware controls of the channel device: every control code but
// binding (0x64) and status (0x65).
//
// Concurrency: none of these codes takes a lock (dpram/rdo.h states the device's
// locks). Dumps and prints read the DPRAM, the registers and the counters while
// transfers and the modem change them, so one dump may mix moments; the counters are
// read and zeroed with atomic calls so that a reset meeting a transfer's increment is a
// race of values, never a data race.
// None of them reads the input buffer, writes the output buffer or sets an output count.
#include "dpram/dpram_io.h"
#include "dpram/rdo.h"

static inline LONG RdoLoad(DWORD* pdw) { return ReadAcquire((LONG const volatile*)pdw); }

#define RDO_DUMP_LINE_BYTES 16u

// Reads the bytes from dwOff up to the next line start or dwEnd into pszLine as the
// dump shows them: printable ones (0x30..0x7E) as " c ", the others as "hh ".
// Returns the offset after the last byte read.
static DWORD RdoDumpLineBytes(DWORD dwOff, DWORD dwEnd, WCHAR* pszLine) {
    static const WCHAR s_szHex[] = TEXT("0123456789abcdef");
    DWORD n = 0;
    do {
        const UCHAR b = DpramRead8(dwOff++);
        if (b >= 0x30 && b <= 0x7E) {
            pszLine[n++] = TEXT(' ');
            pszLine[n++] = (WCHAR)b;
        } else {
            pszLine[n++] = s_szHex[b >> 4];
            pszLine[n++] = s_szHex[b & 0xFu];
        }
        pszLine[n++] = TEXT(' ');
    } while (dwOff < dwEnd && (dwOff % RDO_DUMP_LINE_BYTES) != 0);
    pszLine[n] = 0;
    return dwOff;
}

// One debug call per line rather than per byte: a dump is a few hundred calls, and a
// line is never split by another thread's output.
static void RdoDumpRange(DWORD dwOff, DWORD dwEnd, const WCHAR* pszLineStart) {
    WCHAR szLine[RDO_DUMP_LINE_BYTES * 3 + 1];
    while (dwOff < dwEnd) {
        const DWORD dwAt = dwOff;
        dwOff = RdoDumpLineBytes(dwOff, dwEnd, szLine);
        if ((dwAt % RDO_DUMP_LINE_BYTES) == 0)
            NKDbgPrintfW(pszLineStart, DpramBusAddress(dwAt), szLine);
        else
            NKDbgPrintfW(TEXT("%s"), szLine);
    }
}

void RdoDumpBuffers(void) {
    const RDO_CHANNEL_INFO* pAt = &g_RdoChannels[0];

    NKDbgPrintfW(TEXT("\r\nDPRAM_CMD_PORT, RX: HEAD=0x%x, TAIL=0x%x"),
                 DpramBusAddress(AT_RX_BUF + DpramRead16(pAt->dwRxHead)),
                 DpramBusAddress(AT_RX_BUF + DpramRead16(pAt->dwRxTail)));
    NKDbgPrintfW(TEXT("\r\nAT_RX_BUF : "));
    RdoDumpRange(AT_RX_BUF, AT_TX_BUF, TEXT("\r\n%08x : %s"));
    NKDbgPrintfW(TEXT("\r\n********************"));
    NKDbgPrintfW(TEXT("\r\nDPRAM_CMD_PORT, TX: HEAD=0x%x, TAIL=0x%x"),
                 DpramBusAddress(AT_TX_BUF + DpramRead16(pAt->dwTxHead)),
                 DpramBusAddress(AT_TX_BUF + DpramRead16(pAt->dwTxTail)));
    NKDbgPrintfW(TEXT("\r\nAT_TX_BUF : "));
    RdoDumpRange(AT_TX_BUF, AT_TX_BUF + pAt->dwTxLen, TEXT("\r\n%08x : %s"));

    NKDbgPrintfW(TEXT("\r\n********************"));
    NKDbgPrintfW(TEXT("\r\nRADIO_FATAL_ERROR_BUF : "));
    RdoDumpRange(RADIO_FATAL_ERROR_BUF, RADIO_FATAL_ERROR_END, TEXT("\r\n%8x : %s"));
    NKDbgPrintfW(TEXT("\r\n"));
}

void RdoDumpRegs(void) {
    DWORD dwOff;
    for (dwOff = DPRAM_INDEX_REGS; dwOff < DPRAM_INDEX_REGS_END; dwOff += 4)
        NKDbgPrintfW(TEXT("[DPRAM]Mem:0x%X:%d,%d.\r\n"), dwOff, (int)DpramRead16(dwOff), (int)DpramRead16(dwOff + 2));
}

void RdoPrintStats(void) {
    static const WCHAR* const s_pszTotals[RDO_TOTALS] = {
        TEXT("DIAG"), TEXT("PSD1"), TEXT("PSD2"), TEXT("PSD3"), TEXT("PSD9"),
    };
    DWORD i;
    NKDbgPrintfW(TEXT("RDO:DBGX: TxFIFO full Cnt=%d\r\n"), (int)RdoLoad(&g_dwTxFIFOFullCnt));
    NKDbgPrintfW(TEXT("RDO:DBGX: g_dwRxFIFORemainCnt=%d\r\n"), (int)RdoLoad(&g_dwRxFIFORemainCnt));
    for (i = 0; i < RDO_TOTALS; ++i)
        NKDbgPrintfW(TEXT("RDO:DBGX:%s: Total Tx/RxCnt=%d,%d\r\n"), s_pszTotals[i], (int)RdoLoad(&g_dwTotalTxCnt[i]),
                     (int)RdoLoad(&g_dwTotalRxCnt[i]));
}

// g_dwLastTxTail, the ring copies and the DPRAM are left alone: a TX tail movement
// already reported stays reported.
void RdoResetStats(void) {
    DWORD i;
    InterlockedExchange((LONG volatile*)&g_dwTxFIFOFullCnt, 0);
    InterlockedExchange((LONG volatile*)&g_dwRxFIFORemainCnt, 0);
    for (i = 0; i < RDO_TOTALS; ++i) {
        InterlockedExchange((LONG volatile*)&g_dwTotalTxCnt[i], 0);
        InterlockedExchange((LONG volatile*)&g_dwTotalRxCnt[i], 0);
    }
}

DWORD WINAPI RdoIdleThread(LPVOID pParam) { return 1; }

static void RdoStartIdleThread(void) {
    HANDLE hThread = CreateThread(NULL, 0, RdoIdleThread, NULL, 0, NULL);
    if (hThread != NULL) CloseHandle(hThread);  // not waited for; a failure is not reported
}

// The codes that act on the hardware or wipe the counters need a handle opened for
// writing; everything else here only prints and works on any handle.
static BOOL RdoNeedsWrite(PRDO_OPEN pOpen) {
    if (pOpen->dwAccess & GENERIC_WRITE) return TRUE;
    SetLastError(ERROR_INVALID_ACCESS);
    return FALSE;
}

BOOL RdoDiagControl(PRDO_OPEN pOpen, DWORD dwCode) {
    switch (dwCode) {
        case IOCTL_RDO_DUMP_BUFFERS:
            RdoDumpBuffers();
            return TRUE;
        case IOCTL_RDO_START_THREAD:
            if (!RdoNeedsWrite(pOpen)) return FALSE;
            RdoStartIdleThread();
            return TRUE;
        case IOCTL_RDO_NOTIFY_A:
        case IOCTL_RDO_NOTIFY_A2:
            if (!RdoNeedsWrite(pOpen)) return FALSE;
            CtrlNotify(MODEM_NOTIFY_A);
            return TRUE;
        case IOCTL_RDO_NOTIFY_B:
            if (!RdoNeedsWrite(pOpen)) return FALSE;
            CtrlNotify(MODEM_NOTIFY_B);
            return TRUE;
        case IOCTL_RDO_PRINT_STATS:
            RdoPrintStats();
            return TRUE;
        case IOCTL_RDO_RESET_STATS:
            if (!RdoNeedsWrite(pOpen)) return FALSE;
            RdoResetStats();
            return TRUE;
        case IOCTL_RDO_DUMP_REGS:
            RdoDumpRegs();
            return TRUE;
        default:
            break;
    }
    // Codes accepted that do nothing.
    if ((dwCode >= 0x66 && dwCode <= 0x6C) || (dwCode >= 0xCD && dwCode <= 0xD0) || dwCode == 0x12B ||
        (dwCode >= 0x130 && dwCode <= 0x132))
        return TRUE;
    return FALSE;
}
