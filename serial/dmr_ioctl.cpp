// DMR_IOControl: the serial-port control codes, the process-exit notice, the private
// poll code, and the fallback to the backend's own control operation.
//
// Threads that meet here: any number of application threads issuing codes beside
// reads, writes and the dispatch thread. The codes take no core lock of their own
// except csSettings (leaf) around copying the DCB and timeouts in or out; backend calls
// are made holding no core lock, with a local copy of the record where the backend
// needs one. dwState bits change by atomic OR / AND-NOT only; the ring fill and the
// pending transmit count are read with acquire loads. The comm-event codes and the
// purge live in dmr_events.cpp; the notice's half-close is DmrProcessExitNotice.
#include <cstring>

#include "serial/dmr.h"

namespace {

const DWORD kAccessRw = GENERIC_READ | GENERIC_WRITE;

// The buffer rule: a refused buffer changes nothing, the returned count included.
BOOL InputOk(PBYTE pBufIn, DWORD dwLenIn, DWORD dwSize) {
    if (pBufIn == NULL || dwLenIn < dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL OutputOk(PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut, DWORD dwSize) {
    if (pBufOut == NULL || pdwActualOut == NULL || dwLenOut < dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL Refuse(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

// 4 x fill > 3 x size, in 64 bits so a large ring cannot overflow the test.
BOOL RxAboveThreeQuarters(PDMR_PORT pPort) {
    unsigned long long fill = RxRingWaiting(&pPort->rx);
    return 4ull * fill > 3ull * (unsigned long long)pPort->rx.dwSize;
}

BOOL CommStatus(PDMR_PORT pPort, PBYTE pBufOut, PDWORD pdwActualOut) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    SERIAL_DEV_STATUS status;
    memset(&status, 0, sizeof(status));
    status.Errors = pFuncs->LinkGetStatus(pPort->pLinkCtx, &status.ComStat);
    // The backend knows neither the ring nor the write in progress: the core's own
    // counts replace whatever it stored.
    status.ComStat.cbInQue = RxRingWaiting(&pPort->rx);
    status.ComStat.cbOutQue = LoadDword(&pPort->dwTxPending);
    DWORD dwState = PortState(pPort);  // one read: both flags from the same moment
    status.ComStat.fXoffHold = (dwState & PORT_TX_HELD) ? 1 : 0;
    status.ComStat.fXoffSent = (dwState & PORT_XOFF_SENT) ? 1 : 0;
    memcpy(pBufOut, &status, sizeof(status));
    *pdwActualOut = sizeof(status);
    return TRUE;
}

// Drives DTR as the new DCB's control asks, against the ring's fill for handshake.
static void SettleDtr(PDMR_PORT pPort, DWORD dwControl) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    switch (dwControl) {
        case DTR_CONTROL_DISABLE:
            pFuncs->LinkClrDtr(pCtx);
            break;
        case DTR_CONTROL_ENABLE:
            pFuncs->LinkSetDtr(pCtx);
            break;
        case DTR_CONTROL_HANDSHAKE:
            // Lowered here only on a ring past three quarters whose DTR is still up; a
            // DTR that flow control already lowered comes up again, whatever the fill.
            if (!PortHas(pPort, PORT_DTR_DROPPED) && RxAboveThreeQuarters(pPort)) {
                PortSet(pPort, PORT_DTR_DROPPED);
                pFuncs->LinkClrDtr(pCtx);
            } else {
                PortClear(pPort, PORT_DTR_DROPPED);
                pFuncs->LinkSetDtr(pCtx);
            }
            break;
        default:
            break;
    }
}

// Drives RTS likewise; toggle is left to the write path.
static void SettleRts(PDMR_PORT pPort, DWORD dwControl) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    switch (dwControl) {
        case RTS_CONTROL_DISABLE:
            pFuncs->LinkClrRts(pCtx);
            break;
        case RTS_CONTROL_ENABLE:
            pFuncs->LinkSetRts(pCtx);
            break;
        case RTS_CONTROL_HANDSHAKE:
            // Kept low only where flow control lowered it already; a full ring with RTS
            // up is left to the dispatch thread's next receive.
            if (PortHas(pPort, PORT_RTS_DROPPED) && RxAboveThreeQuarters(pPort)) {
                pFuncs->LinkClrRts(pCtx);
            } else {
                PortClear(pPort, PORT_RTS_DROPPED);
                pFuncs->LinkSetRts(pCtx);
            }
            break;
        default:
            break;  // RTS_CONTROL_TOGGLE: the write path drives RTS
    }
}

BOOL SetLineSettings(PDMR_PORT pPort, PBYTE pBufIn) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

    // The backend judges a copy first; only settings it accepts become the port's, so
    // a refused DCB leaves the settings in force (and GetCommState) as they were.
    DCB dcb;
    memcpy(&dcb, pBufIn, sizeof(dcb));
    if (!pFuncs->LinkSetDcb(pCtx, &dcb)) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    EnterCriticalSection(&pPort->csSettings);
    pPort->dcb = dcb;
    LeaveCriticalSection(&pPort->csSettings);

    // DTR is settled before RTS in every combination of the two controls.
    SettleDtr(pPort, dcb.fDtrControl);
    SettleRts(pPort, dcb.fRtsControl);

    // A hold in force stays, also when XON/XOFF is switched off.
    if (dcb.fOutX || dcb.fInX) {
        PortSet(pPort, PORT_SOFT_FLOW);
    } else {
        PortClear(pPort, PORT_SOFT_FLOW);
    }
    return TRUE;
}

// One control call after the entry checks, as the handlers of the table see it.
typedef struct _IO_CALL {
    PDMR_OPEN pOpen;
    PDMR_PORT pPort;
    const LINK_FUNCS* pFuncs;
    PVOID pCtx;
    DWORD dwCode;
    PBYTE pBufIn;
    DWORD dwLenIn;
    PBYTE pBufOut;
    DWORD dwLenOut;
    PDWORD pdwActualOut;
} IO_CALL;

// Copies a result record out and returns its size in the count.
BOOL StoreResult(const IO_CALL* c, const void* pValue, DWORD dwSize) {
    memcpy(c->pBufOut, pValue, dwSize);
    *c->pdwActualOut = dwSize;
    return TRUE;
}

BOOL IoSetBreakOn(const IO_CALL* c) {
    c->pFuncs->LinkSetBreak(c->pCtx);
    return TRUE;
}

BOOL IoSetBreakOff(const IO_CALL* c) {
    c->pFuncs->LinkClrBreak(c->pCtx);
    return TRUE;
}

BOOL IoSetClrDtr(const IO_CALL* c) {
    DCB dcb;
    PortGetDcb(c->pPort, &dcb);
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        return Refuse(ERROR_INVALID_PARAMETER);  // the handshake owns the line
    }
    if (c->dwCode == IOCTL_SERIAL_SET_DTR) {
        c->pFuncs->LinkSetDtr(c->pCtx);
    } else {
        c->pFuncs->LinkClrDtr(c->pCtx);
    }
    return TRUE;
}

BOOL IoSetClrRts(const IO_CALL* c) {
    DCB dcb;
    PortGetDcb(c->pPort, &dcb);
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    if (c->dwCode == IOCTL_SERIAL_SET_RTS) {
        c->pFuncs->LinkSetRts(c->pCtx);
    } else {
        c->pFuncs->LinkClrRts(c->pCtx);
    }
    return TRUE;
}

// Acts as if XOFF had been received: writes stall. No character goes out.
BOOL IoSetXoff(const IO_CALL* c) {
    if (PortHas(c->pPort, PORT_SOFT_FLOW)) {
        PortSet(c->pPort, PORT_TX_HELD | PORT_XOFF_SENT);
    }
    return TRUE;
}

// Nothing signals a held writer: it finds the hold gone at its next poll.
BOOL IoSetXon(const IO_CALL* c) {
    if (PortHas(c->pPort, PORT_SOFT_FLOW)) {
        PortClear(c->pPort, PORT_TX_HELD | PORT_XOFF_SENT);
    }
    return TRUE;
}

BOOL IoGetWaitMask(const IO_CALL* c) { return DmrGetWaitMask(c->pOpen, c->pBufOut, c->dwLenOut, c->pdwActualOut); }

BOOL IoSetWaitMask(const IO_CALL* c) { return DmrSetWaitMask(c->pOpen, c->pBufIn, c->dwLenIn); }

BOOL IoWaitOnMask(const IO_CALL* c) { return DmrWaitOnMask(c->pOpen, c->pBufOut, c->dwLenOut, c->pdwActualOut); }

BOOL IoCommStatus(const IO_CALL* c) { return CommStatus(c->pPort, c->pBufOut, c->pdwActualOut); }

BOOL IoModemStatus(const IO_CALL* c) {
    DWORD dwModem = 0;
    c->pFuncs->LinkModemStatus(c->pCtx, &dwModem);
    return StoreResult(c, &dwModem, sizeof(dwModem));
}

BOOL IoProperties(const IO_CALL* c) {
    COMMPROP props;
    memset(&props, 0, sizeof(props));
    c->pFuncs->LinkGetProps(c->pCtx, &props);
    return StoreResult(c, &props, sizeof(props));
}

// Reads and writes that start from now on use these; running ones keep the budget they
// computed at their start.
BOOL IoSetTimeouts(const IO_CALL* c) {
    COMMTIMEOUTS timeouts;
    memcpy(&timeouts, c->pBufIn, sizeof(timeouts));
    EnterCriticalSection(&c->pPort->csSettings);
    c->pPort->timeouts = timeouts;
    LeaveCriticalSection(&c->pPort->csSettings);
    c->pFuncs->LinkSetTimeouts(c->pCtx, &timeouts);
    return TRUE;
}

BOOL IoGetTimeouts(const IO_CALL* c) {
    COMMTIMEOUTS timeouts;
    PortGetTimeouts(c->pPort, &timeouts);
    return StoreResult(c, &timeouts, sizeof(timeouts));
}

BOOL IoPurge(const IO_CALL* c) {
    DWORD dwMask;
    memcpy(&dwMask, c->pBufIn, sizeof(dwMask));
    return DmrPurge(c->pOpen, dwMask);
}

// The ring keeps the size it was given at initialisation.
BOOL IoSetQueueSize(const IO_CALL* c) { return TRUE; }

BOOL IoImmediateChar(const IO_CALL* c) {
    c->pFuncs->LinkSendChar(c->pCtx, c->pBufIn[0]);  // whatever the flow-control state
    return TRUE;
}

BOOL IoGetDcb(const IO_CALL* c) {
    DCB dcb;
    PortGetDcb(c->pPort, &dcb);
    return StoreResult(c, &dcb, sizeof(dcb));
}

BOOL IoSetDcb(const IO_CALL* c) { return SetLineSettings(c->pPort, c->pBufIn); }

// A refusal leaves the last error as the backend left it.
BOOL IoEnableIr(const IO_CALL* c) {
    DCB dcb;
    PortGetDcb(c->pPort, &dcb);
    return c->pFuncs->LinkEnableIr(c->pCtx, dcb.BaudRate) ? TRUE : FALSE;
}

BOOL IoDisableIr(const IO_CALL* c) {
    c->pFuncs->LinkDisableIr(c->pCtx);
    return TRUE;
}

// The dispatch thread wakes and polls the backend at once.
BOOL IoPoll(const IO_CALL* c) {
    SetEvent(c->pPort->hDispatchEvent);
    return TRUE;
}

// The statistics, each read as one value (they are counted with atomic adds).
BOOL IoGetStats(const IO_CALL* c) {
    DMR_STATS stats;
    stats.dwRxTotal = LoadDword(&c->pPort->dwRxTotal);
    stats.dwTxTotal = LoadDword(&c->pPort->dwTxTotal);
    stats.dwRxDiscarded = LoadDword(&c->pPort->dwRxDiscarded);
    stats.dwRxLost = LoadDword(&c->pPort->dwRxLost);
    return StoreResult(c, &stats, sizeof(stats));
}

// A code the core does not know goes to the backend's own control operation.
BOOL IoBackend(const IO_CALL* c) {
    if (c->pFuncs->LinkIoctl == NULL ||
        !c->pFuncs->LinkIoctl(c->pCtx, c->dwCode, c->pBufIn, c->dwLenIn, c->pBufOut, c->dwLenOut, c->pdwActualOut)) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

// The core's codes: the input or output record each needs (0: none; never both),
// whether a context without read or write access may use it, and its handler.
typedef struct _IO_CODE {
    DWORD dwCode;
    DWORD dwInSize;
    DWORD dwOutSize;
    BOOL bAnyAccess;
    BOOL (*pfnHandle)(const IO_CALL* c);
} IO_CODE;

const IO_CODE kIoCodes[] = {
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, FALSE, IoSetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, FALSE, IoSetBreakOff},
    {IOCTL_SERIAL_SET_DTR, 0, 0, FALSE, IoSetClrDtr},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, FALSE, IoSetClrDtr},
    {IOCTL_SERIAL_SET_RTS, 0, 0, FALSE, IoSetClrRts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, FALSE, IoSetClrRts},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, FALSE, IoSetXoff},
    {IOCTL_SERIAL_SET_XON, 0, 0, FALSE, IoSetXon},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(DWORD), TRUE, IoGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(DWORD), 0, TRUE, IoSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(DWORD), TRUE, IoWaitOnMask},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_DEV_STATUS), FALSE, IoCommStatus},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(DWORD), TRUE, IoModemStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(COMMPROP), TRUE, IoProperties},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(COMMTIMEOUTS), 0, FALSE, IoSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(COMMTIMEOUTS), TRUE, IoGetTimeouts},
    {IOCTL_SERIAL_PURGE, sizeof(DWORD), 0, FALSE, IoPurge},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZES), 0, FALSE, IoSetQueueSize},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, FALSE, IoImmediateChar},
    {IOCTL_SERIAL_GET_DCB, 0, sizeof(DCB), FALSE, IoGetDcb},
    {IOCTL_SERIAL_SET_DCB, sizeof(DCB), 0, FALSE, IoSetDcb},
    {IOCTL_SERIAL_ENABLE_IR, 0, 0, FALSE, IoEnableIr},
    {IOCTL_SERIAL_DISABLE_IR, 0, 0, FALSE, IoDisableIr},
    {IOCTL_DMR_POLL, 0, 0, FALSE, IoPoll},
    {IOCTL_DMR_GET_STATS, 0, sizeof(DMR_STATS), FALSE, IoGetStats},
};

// The table's entry for a code, or NULL for one the backend handles.
const IO_CODE* FindIoCode(DWORD dwCode) {
    for (DWORD i = 0; i < sizeof(kIoCodes) / sizeof(kIoCodes[0]); i++) {
        if (kIoCodes[i].dwCode == dwCode) {
            return &kIoCodes[i];
        }
    }
    return NULL;
}

// Everything after the entry checks, for a context that passed them: the buffer the
// code needs, then its handler.
BOOL Dispatch(PDMR_OPEN pOpen, const IO_CODE* pEntry, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
              DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_PORT pPort = pOpen->pPort;
    const IO_CALL call = {
        pOpen,    pPort,       pPort->pLinkObj->pFuncs, pPort->pLinkCtx, dwCode, pBufIn, dwLenIn, pBufOut,
        dwLenOut, pdwActualOut};
    if (pEntry == NULL) {
        return IoBackend(&call);
    }
    if (pEntry->dwInSize != 0 && !InputOk(pBufIn, dwLenIn, pEntry->dwInSize)) {
        return FALSE;
    }
    if (pEntry->dwOutSize != 0 && !OutputOk(pBufOut, dwLenOut, pdwActualOut, pEntry->dwOutSize)) {
        return FALSE;
    }
    return pEntry->pfnHandle(&call);
}

// The process-exit notice. Only its first two words are read, and only when the caller
// gave them: a missing or shorter record is no notice at all.
BOOL ProcessExitNotice(PDMR_OPEN pOpen, PBYTE pBufIn, DWORD dwLenIn) {
    if (pBufIn == NULL || dwLenIn < 2 * sizeof(DWORD)) {
        return TRUE;
    }
    DWORD dwSize;
    DWORD dwFlags;
    memcpy(&dwSize, pBufIn, sizeof(dwSize));
    memcpy(&dwFlags, pBufIn + sizeof(DWORD), sizeof(dwFlags));
    if (dwSize != sizeof(DEVICE_PSL_NOTIFY) || dwFlags != DLL_PROCESS_EXITING) {
        return TRUE;
    }
    // FALSE only says that this context was already uncounted by an earlier notice:
    // nothing more to do, and the notice still succeeds.
    DmrProcessExitNotice(pOpen);
    return TRUE;
}

BOOL IoControlChecked(PDMR_OPEN pOpen, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                      PDWORD pdwActualOut) {
    PDMR_PORT pPort = pOpen->pPort;
    if (pPort == NULL) {
        return FALSE;  // last error untouched
    }
    if (PortOpenCount(pPort) == 0) {
        return Refuse(ERROR_INVALID_HANDLE);
    }
    if (dwCode == IOCTL_PSL_NOTIFY) {
        return ProcessExitNotice(pOpen, pBufIn, dwLenIn);  // before the access check
    }
    const IO_CODE* pEntry = FindIoCode(dwCode);
    // Without read or write access only the codes the table allows.
    if ((pOpen->dwAccess & kAccessRw) == 0 && (pEntry == NULL || !pEntry->bAnyAccess)) {
        return Refuse(ERROR_INVALID_ACCESS);
    }
    return Dispatch(pOpen, pEntry, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

}  // namespace

extern "C" BOOL DMR_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                              DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL) {
        return Refuse(ERROR_INVALID_HANDLE);
    }
    if (dwCode != IOCTL_SERIAL_WAIT_ON_MASK) {
        return IoControlChecked(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    }
    // The wait can block without limit: counted in for the whole call, so DMR_Close
    // releases it and never frees the context under it. Nothing touches pOpen after the
    // leave.
    OpenCallEnter(pOpen);
    BOOL bResult = IoControlChecked(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    OpenCallLeave(pOpen);
    return bResult;
}
