// The radio backend: a serial "line" that is channel 2 of "RDO1:", reached through the
// radio channel client. It has no physical line, so its line controls do nothing, it
// reports fixed properties, accepts every line setting, and reports DSR and RLSD on
// once the port has been opened.
//
// Concurrency: LinkInit, LinkRxBufSize and LinkDeinit run alone (device manager).
// LinkRead and LinkPoll (dispatch thread) may overlap LinkWrite (a writer) on channel
// 2's one handle; the channel device serialises its own transfers. In the context,
// dwOpenCount, dwConnected, dwRxLost and the members of timeouts are only touched by
// Interlocked* / ReadAcquire; csLink is taken by LinkSendChar alone and around no work.
// The object list override for tests is a pointer read and written atomically.
#include "sharecode/link.h"

#include <cstring>

#include "sharecode/link_testing.h"
#include "sharecode/radio.h"

// ---------------------------------------------------------------- the slots

static PVOID LinkInit(LPCTSTR pszIdentifier, struct _DMR_PORT* pPort);
static BOOL LinkDeinit(PVOID pCtx);

static BOOL LinkOpen(PVOID pCtx) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    // A refused open still counts: only LinkClose lowers the count again.
    LONG lOld = InterlockedExchangeAdd((LONG volatile*)&p->dwOpenCount, 1);
    if (lOld != 0) {
        return FALSE;
    }
    InterlockedOr((LONG volatile*)&p->dwConnected, 1);
    return TRUE;
}

static BOOL LinkClose(PVOID pCtx) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    LONG lOld = ReadAcquire((LONG const volatile*)&p->dwOpenCount);
    // Lower by one, never below 0, without losing a concurrent change.
    while (lOld != 0) {
        LONG lSeen = InterlockedCompareExchange((LONG volatile*)&p->dwOpenCount, lOld - 1, lOld);
        if (lSeen == lOld) {
            break;
        }
        lOld = lSeen;
    }
    return TRUE;
}

static DWORD LinkRead(PVOID pCtx, PUCHAR pDst, LPDWORD pdwCount) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    DWORD dwWant = *pdwCount;
    DWORD dwGot;

    *pdwCount = 0;
    // Straight into the caller's buffer, until the room is filled or a read brings
    // nothing; the first read is made even for a room of 0.
    do {
        dwGot = 0;
        if (!RadioRead(LINK_RADIO_CHANNEL, pDst, dwWant, &dwGot)) {
            dwGot = 0;
        }
        if (dwGot > dwWant) {
            dwGot = dwWant;  // never count more than the room offered
        }
        pDst += dwGot;
        dwWant -= dwGot;
        *pdwCount += dwGot;
    } while (dwWant != 0 && dwGot != 0);

    return (DWORD)InterlockedExchange((LONG volatile*)&p->dwRxLost, 0);
}

static PVOID LinkIntrData(struct _DMR_PORT* pPort) { return NULL; }

static DWORD LinkPoll(PVOID pCtx) { return RadioGetStatus(LINK_RADIO_CHANNEL); }

static void LinkCause8(PVOID pCtx) {}
static void LinkCause1(PVOID pCtx) {}

static DWORD LinkRxBufSize(PVOID pCtx) { return 0; }

static void LinkWake(PVOID pCtx) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    if (p->hWakeEvent != NULL) {
        EventModify(p->hWakeEvent, EVENT_PULSE);
    }
}

static DWORD LinkWrite(PVOID pCtx, const UCHAR* pSrc, DWORD dwCount, LPDWORD pdwAccepted) {
    // A failed write took nothing, whatever the file call left in the count.
    if (!RadioWrite(LINK_RADIO_CHANNEL, pSrc, dwCount, pdwAccepted)) {
        *pdwAccepted = 0;
    }
    return 0;
}

static BOOL LinkPowerOff(PVOID pCtx) { return TRUE; }
static BOOL LinkPowerOn(PVOID pCtx) { return TRUE; }
static void LinkClrDtr(PVOID pCtx) {}
static void LinkSetDtr(PVOID pCtx) {}
static void LinkClrRts(PVOID pCtx) {}
static void LinkSetRts(PVOID pCtx) {}
static BOOL LinkEnableIr(PVOID pCtx, DWORD dwBaudRate) { return TRUE; }
static BOOL LinkDisableIr(PVOID pCtx) { return TRUE; }
static void LinkClrBreak(PVOID pCtx) {}
static void LinkSetBreak(PVOID pCtx) {}

static BOOL LinkSendChar(PVOID pCtx, UCHAR ch) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    // The character goes nowhere: channel 2 carries no in-band flow control.
    EnterCriticalSection(&p->csLink);
    LeaveCriticalSection(&p->csLink);
    return TRUE;
}

static DWORD LinkGetStatus(PVOID pCtx, LPCOMSTAT pComStat) {
    if (pComStat != NULL) {
        memset(pComStat, 0, sizeof(*pComStat));
    }
    return 0;
}

static void LinkReset(PVOID pCtx) {}

static void LinkModemStatus(PVOID pCtx, LPDWORD pdwStatus) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    *pdwStatus = 0;
    if (ReadAcquire((LONG const volatile*)&p->dwConnected) & 1) {
        *pdwStatus = MS_DSR_ON | MS_RLSD_ON;
    }
}

static void LinkGetProps(PVOID pCtx, LPCOMMPROP pProps) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    memcpy(pProps, &p->commProps, sizeof(COMMPROP));
}

static void LinkPurge(PVOID pCtx, DWORD dwFlags) {}

static BOOL LinkSetDcb(PVOID pCtx, LPDCB pDcb) { return TRUE; }

static BOOL LinkSetTimeouts(PVOID pCtx, LPCOMMTIMEOUTS pTimeouts) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    InterlockedExchange((LONG volatile*)&p->timeouts.ReadIntervalTimeout, (LONG)pTimeouts->ReadIntervalTimeout);
    InterlockedExchange((LONG volatile*)&p->timeouts.ReadTotalTimeoutMultiplier,
                        (LONG)pTimeouts->ReadTotalTimeoutMultiplier);
    InterlockedExchange((LONG volatile*)&p->timeouts.ReadTotalTimeoutConstant,
                        (LONG)pTimeouts->ReadTotalTimeoutConstant);
    InterlockedExchange((LONG volatile*)&p->timeouts.WriteTotalTimeoutMultiplier,
                        (LONG)pTimeouts->WriteTotalTimeoutMultiplier);
    InterlockedExchange((LONG volatile*)&p->timeouts.WriteTotalTimeoutConstant,
                        (LONG)pTimeouts->WriteTotalTimeoutConstant);
    return TRUE;
}

static BOOL LinkIoctl(PVOID pCtx, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                      PDWORD pdwActualOut) {
    return TRUE;
}

// ---------------------------------------------------------------- the object

// Designated initialisers must follow the declaration order, so the compiler checks
// that every function sits in its own named slot (link.h checks the slot numbers; the
// tests check that none is left empty).
static constexpr LINK_FUNCS s_radioLinkFuncs = {
    .LinkInit = LinkInit,
    .LinkDeinit = LinkDeinit,
    .LinkOpen = LinkOpen,
    .LinkClose = LinkClose,
    .LinkRead = LinkRead,
    .LinkIntrData = LinkIntrData,
    .LinkPoll = LinkPoll,
    .LinkCause8 = LinkCause8,
    .LinkCause1 = LinkCause1,
    .LinkRxBufSize = LinkRxBufSize,
    .LinkWake = LinkWake,
    .LinkWrite = LinkWrite,
    .LinkPowerOff = LinkPowerOff,
    .LinkPowerOn = LinkPowerOn,
    .LinkClrDtr = LinkClrDtr,
    .LinkSetDtr = LinkSetDtr,
    .LinkClrRts = LinkClrRts,
    .LinkSetRts = LinkSetRts,
    .LinkEnableIr = LinkEnableIr,
    .LinkDisableIr = LinkDisableIr,
    .LinkClrBreak = LinkClrBreak,
    .LinkSetBreak = LinkSetBreak,
    .LinkSendChar = LinkSendChar,
    .LinkGetStatus = LinkGetStatus,
    .LinkReset = LinkReset,
    .LinkModemStatus = LinkModemStatus,
    .LinkGetProps = LinkGetProps,
    .LinkPurge = LinkPurge,
    .LinkSetDcb = LinkSetDcb,
    .LinkSetTimeouts = LinkSetTimeouts,
    .LinkIoctl = LinkIoctl,
};

const LINK_FUNCS g_RadioLinkFuncs = s_radioLinkFuncs;

extern const LINK_OBJECT_LIST g_RadioLinkList;
const LINK_OBJECT g_RadioLinkObject = {&g_RadioLinkList, LINK_BIND_AT_OPEN, LINK_SYSINTR_DMR, LINK_EVENT_NAME,
                                       &g_RadioLinkFuncs};
// The list's type wants non-const object pointers; nobody writes through them.
static LINK_OBJECT* const s_radioLinkObjects[] = {const_cast<LINK_OBJECT*>(&g_RadioLinkObject)};
const LINK_OBJECT_LIST g_RadioLinkList = {"tarnel_DMR.dll", 1, s_radioLinkObjects};

// Set by tests only; NULL means the radio backend's own list. Atomic.
static const LINK_OBJECT_LIST* volatile s_pTestObjectList;

const LINK_OBJECT_LIST* LinkGetObjectList(void) {
    const LINK_OBJECT_LIST* pList =
        (const LINK_OBJECT_LIST*)InterlockedCompareExchangePointer((PVOID volatile*)&s_pTestObjectList, NULL, NULL);
    return pList != NULL ? pList : &g_RadioLinkList;
}

void LinkSetObjectListForTest(const LINK_OBJECT_LIST* pList) {
    InterlockedExchangePointer((PVOID volatile*)&s_pTestObjectList, (PVOID)pList);
}

// ---------------------------------------------------------------- init and deinit

static void LinkSetDefaultProps(LPCOMMPROP pProps) {
    memset(pProps, 0, sizeof(*pProps));
    pProps->wPacketLength = 0xFFFF;
    pProps->wPacketVersion = 0xFFFF;
    pProps->dwServiceMask = SP_SERIALCOMM;
    pProps->dwMaxTxQueue = 64;
    pProps->dwMaxRxQueue = 0;
    pProps->dwMaxBaud = BAUD_115200;
    pProps->dwProvSubType = PST_RS232;
    // No XON/XOFF and no total time-outs: the line has neither.
    pProps->dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_SETXCHAR | PCF_INTTIMEOUTS;
    pProps->dwSettableParams =
        SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING | SP_PARITY_CHECK | SP_RLSD;
    pProps->dwSettableBaud = BAUD_115200;
    pProps->wSettableData = 0;
    pProps->wSettableStopParity = STOPBITS_10 | STOPBITS_20 | PARITY_ODD | PARITY_EVEN | PARITY_MARK | PARITY_SPACE;
}

static PVOID LinkInit(LPCTSTR pszIdentifier, struct _DMR_PORT* pPort) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)LocalAlloc(LPTR, sizeof(LINK_CONTEXT));
    if (p == NULL) {
        return NULL;
    }
    p->pfnEventNotify = NotifyCommEvents;
    p->pPort = pPort;
    // Not tested: LinkWake and LinkDeinit tolerate a null event.
    p->hWakeEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    LinkSetDefaultProps(&p->commProps);
    InitializeCriticalSection(&p->csLink);

    if (!RadioRegister(LINK_RADIO_CHANNEL, 0, LINK_EVENT_NAME)) {
        LinkDeinit(p);
        return NULL;
    }
    return p;
}

static BOOL LinkDeinit(PVOID pCtx) {
    PLINK_CONTEXT p = (PLINK_CONTEXT)pCtx;
    if (p != NULL) {
        DeleteCriticalSection(&p->csLink);
        if (p->hWakeEvent != NULL) {
            CloseHandle(p->hWakeEvent);
        }
        LocalFree(p);
    }
    // Channel 2 is closed even without a context, so a failed init leaves no handle.
    RadioClose(LINK_RADIO_CHANNEL);
    return p != NULL ? TRUE : FALSE;
}
