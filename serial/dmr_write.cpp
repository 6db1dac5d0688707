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

// While transmission is held nothing signals its release, so the write polls.
const DWORD kHeldPollMs = 10;

BOOL RtsToggle(PDMR_PORT pPort) {
    DCB dcb;
    PortGetDcb(pPort, &dcb);
    return dcb.fRtsControl == RTS_CONTROL_TOGGLE;
}

// The write proper, for a counted-in call on a non-null open context.
DWORD WriteCounted(PDMR_OPEN pOpen, const UCHAR* pSrc, DWORD dwCount) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwError = OpenTransferError(pOpen, GENERIC_WRITE, pSrc, dwCount);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return 0xFFFFFFFFu;
    }

    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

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
    DWORD dwRemaining = dwCount;
    DWORD dwGot = 0;
    DWORD dwElapsed = 0;  // time spent inside waits only

    if (PortOpenCount(pPort) != 0) {
        while (dwRemaining > 0) {
            if (RtsToggle(pPort)) {
                pFuncs->LinkSetRts(pCtx);
            }
            DWORD dwAccepted = 0;
            DWORD dwHint;
            if (PortHas(pPort, PORT_TX_HELD)) {
                dwHint = kHeldPollMs;
            } else {
                dwHint = pFuncs->LinkWrite(pCtx, pSrc + dwGot, dwRemaining, &dwAccepted);
            }
            AddDword(&pPort->dwTxTotal, dwAccepted);
            dwGot += dwAccepted;
            dwRemaining -= dwAccepted;
            if (dwRemaining == 0) {
                StoreDword(&pPort->dwTxPending, 0);
                break;
            }

            DWORD dwWait;
            if (dwTotal == 0) {
                dwWait = INFINITE;
            } else {
                if (dwElapsed >= dwTotal) {
                    break;  // total budget spent
                }
                dwWait = dwTotal - dwElapsed;
            }
            if (dwHint != 0 && dwHint < dwWait) {
                dwWait = dwHint;
            }

            DWORD t0 = GetTickCount();
            DWORD dwResult = WaitForSingleObject(pPort->hWriteEvent, dwWait);
            dwElapsed += GetTickCount() - t0;  // unsigned: the tick wrap is harmless

            if (PortHas(pPort, PORT_WRITE_ABORT)) {
                break;
            }
            if (PortOpenCount(pPort) == 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                break;
            }
            if (OpenClosing(pOpen)) {
                break;  // this handle is being closed while others keep the port open
            }
            if (dwResult == WAIT_TIMEOUT && dwHint == 0) {
                break;  // no space within the budget
            }
            // A timed-out wait with a hint was a poll: go on.
            StoreDword(&pPort->dwTxPending, dwRemaining);
        }
    }

    LeaveCriticalSection(&pPort->csWrite);
    NotifyCommEvents(pPort, EV_TXEMPTY);
    if (RtsToggle(pPort)) {
        pFuncs->LinkClrRts(pCtx);
    }
    return dwGot;
}

}  // namespace

extern "C" DWORD DMR_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    // Counted in for the whole call, so DMR_Close releases us and never frees the
    // context under us. Nothing touches pOpen after the leave.
    OpenCallEnter(pOpen);
    DWORD dwResult = WriteCounted(pOpen, (const UCHAR*)pBuffer, Count);
    OpenCallLeave(pOpen);
    return dwResult;
}
