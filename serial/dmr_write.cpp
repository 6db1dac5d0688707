// DMR_Write: offers the caller's bytes straight to the backend's LinkWrite, waiting for
// transmit space between passes, under the port's write timeouts.
//
// Threads that meet here: the writing application threads (serialised by csWrite), the
// dispatch thread (sets hWriteEvent when the backend reports free transmit space, sets
// and clears PORT_TX_HELD), the transmit-abort purge (sets PORT_WRITE_ABORT and
// hWriteEvent), DMR_Close's release passes (set dwClosing and hWriteEvent), and the
// comm-status code (reads dwTxPending).
//
// Locks: csWrite for the whole write, waits included; csSettings only inside the
// PortGetDcb / PortGetTimeouts snapshots. The closing NotifyCommEvents and the RTS
// toggle's LinkClrRts come after csWrite is released. csRead is never held here.
#include "serial/dmr.h"

namespace {

BOOL RtsToggle(PDMR_PORT pPort) {
    DCB dcb;
    PortGetDcb(pPort, &dcb);
    return dcb.fRtsControl == RTS_CONTROL_TOGGLE;
}

// One offer of the bytes left: RTS up first under the toggle, then the backend takes
// what it can, unless transmission is held. Returns the backend's wait hint (the poll
// interval while held); *pdwAccepted is what went out.
DWORD WriteOffer(PDMR_PORT pPort, const UCHAR* pSrc, DWORD dwRemaining, DWORD* pdwAccepted) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    if (RtsToggle(pPort)) {
        pFuncs->LinkSetRts(pCtx);
    }
    *pdwAccepted = 0;
    DWORD dwHint;
    if (PortHas(pPort, PORT_TX_HELD)) {
        dwHint = DMR_TX_HELD_POLL_MS;
    } else {
        dwHint = pFuncs->LinkWrite(pCtx, pSrc, dwRemaining, pdwAccepted);
    }
    AddDword(&pPort->dwTxTotal, *pdwAccepted);
    return dwHint;
}

// How long to wait for transmit space, or FALSE when the budget is spent. A hint
// shortens the wait to a poll.
BOOL WriteNextWait(DWORD dwTotal, DWORD dwElapsed, DWORD dwHint, DWORD* pdwWait) {
    DWORD dwWait;
    if (dwTotal == 0) {
        dwWait = INFINITE;
    } else {
        if (dwElapsed >= dwTotal) {
            return FALSE;  // total budget spent
        }
        dwWait = dwTotal - dwElapsed;
    }
    if (dwHint != 0 && dwHint < dwWait) {
        dwWait = dwHint;
    }
    *pdwWait = dwWait;
    return TRUE;
}

// One wait for transmit space, its time added to *pdwElapsed. FALSE when the write
// ends: a purge aborted it, the port closed (last error set), this handle is being
// closed while others keep the port open, or no space came within the budget.
BOOL WriteWait(PDMR_OPEN pOpen, DWORD dwWait, DWORD dwHint, DWORD* pdwElapsed) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD t0 = GetTickCount();
    DWORD dwResult = WaitForSingleObject(pPort->hWriteEvent, dwWait);
    *pdwElapsed += GetTickCount() - t0;  // unsigned: the tick wrap is harmless

    if (PortHas(pPort, PORT_WRITE_ABORT)) {
        return FALSE;
    }
    if (PortOpenCount(pPort) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (OpenClosing(pOpen)) {
        return FALSE;
    }
    // A timed-out wait with a hint was a poll: go on.
    return (dwResult == WAIT_TIMEOUT && dwHint == 0) ? FALSE : TRUE;
}

// Offers and waits until every byte went out or the write ends; keeps dwTxPending.
// Returns the bytes that went out. Caller holds csWrite.
DWORD WriteLoop(PDMR_OPEN pOpen, const UCHAR* pSrc, DWORD dwCount, DWORD dwTotal) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwRemaining = dwCount;
    DWORD dwGot = 0;
    DWORD dwElapsed = 0;  // time spent inside waits only
    while (dwRemaining > 0) {
        DWORD dwAccepted = 0;
        DWORD dwHint = WriteOffer(pPort, pSrc + dwGot, dwRemaining, &dwAccepted);
        dwGot += dwAccepted;
        dwRemaining -= dwAccepted;
        if (dwRemaining == 0) {
            StoreDword(&pPort->dwTxPending, 0);
            break;
        }
        DWORD dwWait = 0;
        if (!WriteNextWait(dwTotal, dwElapsed, dwHint, &dwWait) || !WriteWait(pOpen, dwWait, dwHint, &dwElapsed)) {
            break;
        }
        StoreDword(&pPort->dwTxPending, dwRemaining);
    }
    return dwGot;
}

// The write proper, for a counted-in call on a non-null open context.
DWORD WriteCounted(PDMR_OPEN pOpen, const UCHAR* pSrc, DWORD dwCount) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwError = OpenTransferError(pOpen, GENERIC_WRITE, pSrc, dwCount);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return DMR_FAILED_COUNT;
    }

    EnterCriticalSection(&pPort->csWrite);
    // Only now, holding csWrite: a writer waiting for the lock must neither cancel the
    // abort aimed at the write in progress nor swallow its transmit-space signal. An
    // abort or a signal from before this write does not affect it.
    PortClear(pPort, PORT_WRITE_ABORT);
    WaitForSingleObject(pPort->hWriteEvent, 0);

    COMMTIMEOUTS to;
    PortGetTimeouts(pPort, &to);
    // 32-bit budget, wrapping like the arithmetic it mirrors; 0 means no limit.
    const DWORD dwTotal = to.WriteTotalTimeoutMultiplier * dwCount + to.WriteTotalTimeoutConstant;
    StoreDword(&pPort->dwTxPending, dwCount);
    DWORD dwGot = 0;
    if (PortOpenCount(pPort) != 0) {
        dwGot = WriteLoop(pOpen, pSrc, dwCount, dwTotal);
    }
    LeaveCriticalSection(&pPort->csWrite);

    NotifyCommEvents(pPort, EV_TXEMPTY);
    if (RtsToggle(pPort)) {
        pPort->pLinkObj->pFuncs->LinkClrRts(pPort->pLinkCtx);
    }
    return dwGot;
}

}  // namespace

extern "C" DWORD DMR_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DMR_FAILED_COUNT;
    }
    // Counted in for the whole call, so DMR_Close releases us and never frees the
    // context under us. Nothing touches pOpen after the leave.
    OpenCallEnter(pOpen);
    DWORD dwResult = WriteCounted(pOpen, (const UCHAR*)pBuffer, Count);
    OpenCallLeave(pOpen);
    return dwResult;
}
