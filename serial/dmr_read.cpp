// DMR_Read: hands the caller the bytes the dispatch thread stored in the receive ring,
// under the port's read timeouts, and undoes receive flow control as the ring drains.
//
// Threads that meet here: the reading application thread (one at a time, csRead), the
// dispatch thread (producer of the ring, serial/dmr_rxring.h), the receive purge
// (empties the ring under csRxStore then csRxBuf, shares DmrRxFlowRestore), DMR_Close's
// release passes (set hReadEvent, set dwClosing).
//
// Locks taken here, in order: csRead (whole read) -> csRxBuf (one copy out of the ring,
// never across a wait or a backend call) ; csSettings only inside the
// PortGetDcb / PortGetTimeouts snapshots. The backend calls of the flow restore are
// made holding csRead only. Readers never take csRxStore, so a reader never waits on a
// backend call of the dispatch thread.
#include "serial/dmr.h"

namespace {

DWORD MinDword(DWORD a, DWORD b) { return a < b ? a : b; }

// One copy out of the ring into pDst, at most dwMax bytes and never past the ring's end,
// so a wrapped fill goes out in two calls. Returns the count copied (0 when a purge
// emptied the ring since the caller's unlocked look).
DWORD RxCopyOut(PDMR_PORT pPort, PUCHAR pDst, DWORD dwMax) {
    EnterCriticalSection(&pPort->csRxBuf);
    DWORD dwChunk = RxRingCopyOut(&pPort->rx, pDst, dwMax);
    LeaveCriticalSection(&pPort->csRxBuf);
    return dwChunk;
}

// A read's time limits, fixed at its start: the interval I and the total budget T.
typedef struct _READ_BUDGET {
    DWORD dwInterval;
    DWORD dwTotal;
} READ_BUDGET;

void ReadBudgetOf(PDMR_PORT pPort, DWORD dwCount, READ_BUDGET* pBudget) {
    COMMTIMEOUTS to;
    PortGetTimeouts(pPort, &to);
    pBudget->dwInterval = to.ReadIntervalTimeout;
    pBudget->dwTotal = (to.ReadTotalTimeoutMultiplier == MAXDWORD)
                           ? to.ReadTotalTimeoutConstant
                           : to.ReadTotalTimeoutMultiplier * dwCount + to.ReadTotalTimeoutConstant;
}

// With the ring empty: how long the next wait may be, or FALSE when the read ends now
// with what it has. Only the multiplier test looks at the timeouts again.
BOOL ReadNextWait(PDMR_PORT pPort, const READ_BUDGET* pBudget, DWORD dwGot, DWORD dwElapsed, DWORD* pdwWait) {
    const DWORD dwInterval = pBudget->dwInterval;
    const DWORD dwTotal = pBudget->dwTotal;
    if (dwInterval == MAXDWORD && dwTotal == 0) {
        return FALSE;  // return at once with what was buffered
    }
    if (dwTotal == 0) {
        *pdwWait = (dwInterval == 0 || dwGot == 0) ? INFINITE : dwInterval;
        return TRUE;
    }
    if (dwElapsed >= dwTotal) {
        return FALSE;  // total budget spent
    }
    DWORD dwWait = dwTotal - dwElapsed;
    if (dwGot > 0) {
        if (dwInterval != 0) {
            dwWait = MinDword(dwWait, dwInterval);
        }
        COMMTIMEOUTS cur;
        PortGetTimeouts(pPort, &cur);
        if (cur.ReadTotalTimeoutMultiplier == MAXDWORD && dwInterval == MAXDWORD) {
            return FALSE;  // took what came; the buffer ran empty again
        }
    }
    *pdwWait = dwWait;
    return TRUE;
}

// One wait for the dispatch thread's signal, its time added to *pdwElapsed. FALSE when
// the read ends: the wait timed out, a purge aborted it, the port closed (last error
// set) or this handle is being closed while others keep the port open.
BOOL ReadWait(PDMR_OPEN pOpen, DWORD dwWait, DWORD* pdwElapsed) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD t0 = GetTickCount();
    PortClear(pPort, PORT_READ_ABORT);
    DWORD dwResult = WaitForSingleObject(pPort->hReadEvent, dwWait);
    if (dwResult == WAIT_TIMEOUT) {
        return FALSE;
    }
    *pdwElapsed += GetTickCount() - t0;  // unsigned: the tick wrap is harmless
    if (PortHas(pPort, PORT_READ_ABORT)) {
        return FALSE;
    }
    if (PortOpenCount(pPort) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return OpenClosing(pOpen) ? FALSE : TRUE;
}

// The read proper, for a counted-in call on a non-null open context.
DWORD ReadCounted(PDMR_OPEN pOpen, PUCHAR pDst, DWORD dwCount) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwError = OpenTransferError(pOpen, GENERIC_READ, pDst, dwCount);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return DMR_FAILED_COUNT;
    }

    EnterCriticalSection(&pPort->csRead);
    READ_BUDGET budget;
    ReadBudgetOf(pPort, dwCount, &budget);
    DWORD dwGot = 0;
    DWORD dwElapsed = 0;  // time spent inside waits only
    while (dwGot < dwCount) {
        if (RxRingWaiting(&pPort->rx) != 0) {
            dwGot += RxCopyOut(pPort, pDst + dwGot, dwCount - dwGot);
        } else {
            DWORD dwWait = 0;
            if (!ReadNextWait(pPort, &budget, dwGot, dwElapsed, &dwWait) || !ReadWait(pOpen, dwWait, &dwElapsed)) {
                break;
            }
        }
        DmrRxFlowRestore(pPort, TRUE);
    }
    LeaveCriticalSection(&pPort->csRead);
    return dwGot;
}

}  // namespace

// Undoes the receive flow control of the dispatch thread. With bLevelTests (the read
// path) XON goes out once free > XoffLim and the lines come up below half full; without
// (the receive purge, ring just emptied) all of them at once. Caller holds csRead or is
// the purge; no core lock below csRead is held, because the backend is called.
//
// Each bit is cleared only after its XON or line call: while the bit stands the
// dispatch thread sends no new XOFF and drops no line, so its next stop always comes
// after our restart. (Clearing first would let a stop slip in between, be overtaken by
// our restart, and leave the peer sending into a full ring with the bit set, so that no
// further stop is ever sent.) Two restorers at once may both restart; a second XON or
// line raise is harmless.
void DmrRxFlowRestore(PDMR_PORT pPort, BOOL bLevelTests) {
    const DWORD dwRestorable = PORT_XOFF_SENT | PORT_RTS_DROPPED | PORT_DTR_DROPPED;
    if (!PortHas(pPort, dwRestorable)) {
        return;  // nothing was stopped: no snapshot, no backend call
    }
    DCB dcb;
    PortGetDcb(pPort, &dcb);
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

    // XON: the same threshold that made the dispatch thread send XOFF, not XonLim.
    if (dcb.fInX && PortHas(pPort, PORT_XOFF_SENT)) {
        DWORD dwFree = pPort->rx.dwSize - RxRingWaiting(&pPort->rx);
        if (!bLevelTests || dwFree > dcb.XoffLim) {
            pFuncs->LinkSendChar(pCtx, (UCHAR)dcb.XonChar);
            PortClear(pPort, dcb.fTXContinueOnXoff ? PORT_XOFF_SENT : (PORT_XOFF_SENT | PORT_TX_HELD));
        }
    }

    // Lines: strictly below half full; the dispatch thread drops them above three
    // quarters, the gap is the hysteresis.
    if (!bLevelTests || 2ull * RxRingWaiting(&pPort->rx) < (unsigned long long)pPort->rx.dwSize) {
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && PortHas(pPort, PORT_RTS_DROPPED)) {
            pFuncs->LinkSetRts(pCtx);
            PortClear(pPort, PORT_RTS_DROPPED);
        }
        if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && PortHas(pPort, PORT_DTR_DROPPED)) {
            pFuncs->LinkSetDtr(pCtx);
            PortClear(pPort, PORT_DTR_DROPPED);
        }
    }
}

extern "C" DWORD DMR_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DMR_FAILED_COUNT;
    }
    // Counted in for the whole call, so DMR_Close releases us and never frees the
    // context under us. Nothing touches pOpen after the leave.
    OpenCallEnter(pOpen);
    DWORD dwResult = ReadCounted(pOpen, (PUCHAR)pBuffer, Count);
    OpenCallLeave(pOpen);
    return dwResult;
}
