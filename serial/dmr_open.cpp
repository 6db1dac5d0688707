// Opening and closing the port: DMR_Open, DMR_Close, the release passes that end the
// calls still running through a closing context, the process-exit notice's half-close,
// and the small entry points (power, seek).
//
// Threads that meet here: application threads opening and closing (serialised by
// csOpenClose, which covers the owner test and set, dwOpenCount, dwCounted,
// dwSessionOpen and the first-open / last-close work), the dispatch thread (started and
// stopped here; it walks openList under csOpenList, which is why a context is unlinked
// under that lock before it is freed), and readers, writers and comm-event waiters that
// count themselves in on their context (dwCallsInProgress) and end at their next
// wake-up once dwClosing is set.
//
// Locks taken here: csOpenClose -> csRxStore -> csRxBuf (ring reset; a first open holds
// csRxStore from before it starts the thread to its ring reset, across the backend's
// open),
// csOpenClose -> csOpenList (link, unlink), csOpenClose -> csEvent (release passes),
// csSettings alone (defaults). DispatchStop is called holding csOpenClose only; the dispatch thread
// never takes csOpenClose, so the stop cannot deadlock on it.
#include "serial/dmr.h"

namespace {

const DWORD kAccessRw = GENERIC_READ | GENERIC_WRITE;
const DWORD kFirstOpenClears = PORT_SOFT_FLOW | PORT_TX_HELD | PORT_XOFF_SENT | PORT_DTR_DROPPED | PORT_RTS_DROPPED;

BOOL PortHasThreadBinding(PDMR_PORT pPort) {
    return pPort->pLinkObj != NULL && (pPort->pLinkObj->dwBindFlags & (LINK_BIND_AT_INIT | LINK_BIND_AT_OPEN)) != 0;
}

HANDLE PortDispatchThread(PDMR_PORT pPort) {
    // A compare-exchange of NULL for NULL is an atomic load of the handle.
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&pPort->hDispatchThread, NULL, NULL);
}

// Every close and the exit notice put the dispatch thread back to normal priority.
void PortThreadToNormal(PDMR_PORT pPort) {
    if (!PortHasThreadBinding(pPort)) {
        return;
    }
    HANDLE hThread = PortDispatchThread(pPort);
    if (hThread != NULL) {
        SetThreadPriority(hThread, THREAD_PRIORITY_NORMAL);
    }
}

// The default line settings of every first open. The reserved flag bits (fDummy2) and
// the two reserved words keep whatever they held.
void PortDefaultDcb(PDMR_PORT pPort) {
    EnterCriticalSection(&pPort->csSettings);
    DCB* p = &pPort->dcb;
    p->DCBlength = sizeof(DCB);
    p->BaudRate = CBR_9600;
    p->fBinary = 1;
    p->fParity = 0;
    p->fOutxCtsFlow = 0;
    p->fOutxDsrFlow = 0;
    p->fDtrControl = DTR_CONTROL_ENABLE;
    p->fDsrSensitivity = 0;
    p->fTXContinueOnXoff = 0;
    p->fOutX = 0;
    p->fInX = 0;
    p->fErrorChar = 0;
    p->fNull = 0;
    p->fRtsControl = RTS_CONTROL_ENABLE;
    p->fAbortOnError = 0;
    p->XonLim = DMR_DEFAULT_XON_LIM;
    p->XoffLim = DMR_DEFAULT_XOFF_LIM;
    p->ByteSize = 8;
    p->Parity = NOPARITY;
    p->StopBits = ONESTOPBIT;
    p->XonChar = DMR_DEFAULT_XON_CHAR;
    p->XoffChar = DMR_DEFAULT_XOFF_CHAR;
    p->ErrorChar = DMR_DEFAULT_CR_CHAR;
    p->EofChar = DMR_DEFAULT_CR_CHAR;
    p->EvtChar = DMR_DEFAULT_CR_CHAR;
    LeaveCriticalSection(&pPort->csSettings);
}

// Empties the ring. csRxStore keeps a receive pass of the dispatch thread (already
// running at a first open) from storing bytes that this would then wipe after they were
// counted; csRxBuf keeps a reader's copy out.
void PortResetRing(PDMR_PORT pPort) {
    EnterCriticalSection(&pPort->csRxStore);
    EnterCriticalSection(&pPort->csRxBuf);
    RxRingReset(&pPort->rx);
    LeaveCriticalSection(&pPort->csRxBuf);
    LeaveCriticalSection(&pPort->csRxStore);
}

// Last-close work: the backend is closed, then the thread it feeds is stopped.
// Caller holds csOpenClose.
void PortLastCloseLocked(PDMR_PORT pPort) {
    if (pPort->pLinkObj != NULL) {
        pPort->pLinkObj->pFuncs->LinkClose(pPort->pLinkCtx);
        if (pPort->pLinkObj->dwBindFlags & LINK_BIND_AT_OPEN) {
            DispatchStop(pPort);
        }
    }
    pPort->dwSessionOpen = 0;
}

// First-open work. FALSE when the thread cannot start or the backend refuses to open;
// *pbStarted says whether a thread start was attempted (the failure path stops it).
// Caller holds csOpenClose.
BOOL PortFirstOpenLocked(PDMR_PORT pPort, BOOL* pbStarted) {
    const LINK_OBJECT* pObj = pPort->pLinkObj;
    const LINK_FUNCS* pFuncs = pObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

    *pbStarted = FALSE;
    // The thread started here may serve at once (an interrupt that was pending before
    // the open fires at the first re-arm). Its receive pass waits until the ring is
    // reset, so the bytes it brings are stored after the reset instead of counted and
    // then wiped by it.
    EnterCriticalSection(&pPort->csRxStore);
    if (pObj->dwBindFlags & LINK_BIND_AT_OPEN) {
        *pbStarted = TRUE;
        if (!DispatchStart(pPort)) {
            LeaveCriticalSection(&pPort->csRxStore);
            return FALSE;
        }
    }

    PortDefaultDcb(pPort);
    StoreDword(&pPort->dwRxTotal, 0);
    StoreDword(&pPort->dwTxTotal, 0);
    StoreDword(&pPort->dwTxPending, 0);
    StoreDword(&pPort->dwRxDiscarded, 0);
    StoreDword(&pPort->dwRxLost, 0);
    PortClear(pPort, kFirstOpenClears);

    // The backend gets snapshots: its pointer arguments never alias a record that a
    // control code may rewrite under csSettings.
    DCB dcb;
    COMMTIMEOUTS timeouts;
    PortGetDcb(pPort, &dcb);
    PortGetTimeouts(pPort, &timeouts);
    pFuncs->LinkSetDcb(pCtx, &dcb);
    pFuncs->LinkSetTimeouts(pCtx, &timeouts);
    if (!pFuncs->LinkOpen(pCtx)) {
        LeaveCriticalSection(&pPort->csRxStore);
        return FALSE;
    }
    pFuncs->LinkPurge(pCtx, PURGE_RXCLEAR);

    PortResetRing(pPort);  // csRxStore again: critical sections are recursive
    LeaveCriticalSection(&pPort->csRxStore);
    if (PortHasThreadBinding(pPort)) {
        HANDLE hThread = PortDispatchThread(pPort);
        if (hThread != NULL) {
            CeSetThreadPriority(hThread, (int)pPort->dwPriority256);
        }
    }
    pPort->dwSessionOpen = 1;
    return TRUE;
}

// Takes a context out of the list and frees it. Unlinking under csOpenList is what
// keeps the walks (comm events, mask recomputation) from reaching freed memory.
void OpenFree(PDMR_PORT pPort, PDMR_OPEN pOpen) {
    EnterCriticalSection(&pPort->csOpenList);
    RemoveEntryList(&pOpen->link);
    LeaveCriticalSection(&pPort->csOpenList);
    if (pOpen->hCommEvent != NULL) {
        CloseHandle(pOpen->hCommEvent);
    }
    DeleteCriticalSection(&pOpen->csEvent);
    LocalFree(pOpen);
}

}  // namespace

// Ends the calls still running through a closing context: each pass aborts a comm-event
// wait and wakes a read or write, then gives them 100 ms to leave. After the usual 20
// passes the close keeps waiting the same way, because freeing the context under a
// running call would hand it freed memory. Caller holds csOpenClose and has set
// dwClosing, so every released call ends instead of waiting again.
void DmrReleaseCalls(PDMR_OPEN pOpen) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwPass = 0;
    while (LoadDword(&pOpen->dwCallsInProgress) != 0) {
        EnterCriticalSection(&pOpen->csEvent);
        StoreDword(&pOpen->dwEventMask, 0);
        StoreDword(&pOpen->dwWaitAborted, 1);
        SetEvent(pOpen->hCommEvent);
        LeaveCriticalSection(&pOpen->csEvent);
        if (pOpen->dwAccess & kAccessRw) {
            SetEvent(pPort->hReadEvent);
            SetEvent(pPort->hWriteEvent);
        }
        Sleep(DMR_RELEASE_INTERVAL_MS);
        dwPass++;
        if (dwPass == DMR_RELEASE_PASSES) {
            NKDbgPrintfW(TEXT("ERROR: %s line %d: calls still running after %u passes, waiting on\r\n"),
                         TEXT("serial/dmr_open"), __LINE__, dwPass);
        }
    }
}

BOOL DmrProcessExitNotice(PDMR_OPEN pOpen) {
    PDMR_PORT pPort = pOpen->pPort;
    if (pPort == NULL) {
        return FALSE;
    }
    EnterCriticalSection(&pPort->csOpenClose);
    if (!pOpen->dwCounted) {
        // Already taken out of the count (a second notice): lowering it again would
        // uncount another process's context.
        LeaveCriticalSection(&pPort->csOpenClose);
        return FALSE;
    }
    pOpen->dwCounted = 0;
    StoreDword(&pPort->dwOpenCount, pPort->dwOpenCount - 1);
    PortThreadToNormal(pPort);
    StoreDword(&pOpen->dwClosing, 1);
    DmrReleaseCalls(pOpen);
    LeaveCriticalSection(&pPort->csOpenClose);
    return TRUE;
}

// A fresh open context with its comm event; NULL with the failing call's error.
static PDMR_OPEN OpenContextNew(PDMR_PORT pPort, DWORD AccessCode, DWORD ShareMode) {
    PDMR_OPEN pOpen = (PDMR_OPEN)LocalAlloc(LPTR, sizeof(DMR_OPEN));
    if (pOpen == NULL) {
        return NULL;
    }
    pOpen->pPort = pPort;
    pOpen->dwAccess = AccessCode;
    pOpen->dwShareMode = ShareMode;
    pOpen->hCommEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pOpen->hCommEvent == NULL) {
        // A context without its event could never be woken from a comm-event wait.
        LocalFree(pOpen);
        return NULL;
    }
    InitializeCriticalSection(&pOpen->csEvent);
    return pOpen;
}

// The first open of a session (under csOpenClose, pOpen already listed): finishes a
// session an exit notice left open, then starts the port. On failure pOpen is undone.
static BOOL SessionStartLocked(PDMR_PORT pPort, PDMR_OPEN pOpen) {
    if (pPort->dwSessionOpen) {
        // An exit notice took the count to 0 and its close has not come yet: finish
        // that session before this open starts a fresh one.
        PortLastCloseLocked(pPort);
    }
    BOOL bStarted = FALSE;
    if (PortFirstOpenLocked(pPort, &bStarted)) {
        return TRUE;
    }
    if (bStarted) {
        DispatchStop(pPort);  // ends the thread if it started, releases the interrupt
    }
    if (pPort->pOwnerOpen == pOpen) {
        pPort->pOwnerOpen = NULL;
    }
    OpenFree(pPort, pOpen);
    return FALSE;
}

extern "C" DWORD_PTR DMR_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    PDMR_PORT pPort = (PDMR_PORT)hDeviceContext;
    if (pPort == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const DWORD dwRw = AccessCode & kAccessRw;

    EnterCriticalSection(&pPort->csOpenClose);
    if (dwRw != 0 && pPort->pOwnerOpen != NULL) {
        LeaveCriticalSection(&pPort->csOpenClose);
        SetLastError(ERROR_INVALID_ACCESS);
        return 0;
    }

    PDMR_OPEN pOpen = OpenContextNew(pPort, AccessCode, ShareMode);
    if (pOpen == NULL) {
        LeaveCriticalSection(&pPort->csOpenClose);
        return 0;  // the allocator's or the event's error stands
    }

    if (dwRw != 0) {
        pPort->pOwnerOpen = pOpen;
    }
    EnterCriticalSection(&pPort->csOpenList);
    InsertHeadList(&pPort->openList, &pOpen->link);
    LeaveCriticalSection(&pPort->csOpenList);

    if (pPort->dwOpenCount == 0 && !SessionStartLocked(pPort, pOpen)) {
        LeaveCriticalSection(&pPort->csOpenClose);
        SetLastError(ERROR_OPEN_FAILED);
        return 0;
    }

    pOpen->dwCounted = 1;
    StoreDword(&pPort->dwOpenCount, pPort->dwOpenCount + 1);
    LeaveCriticalSection(&pPort->csOpenClose);
    return (DWORD_PTR)pOpen;
}

extern "C" BOOL DMR_Close(DWORD_PTR hOpenContext) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL || pOpen->pPort == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PDMR_PORT pPort = pOpen->pPort;

    EnterCriticalSection(&pPort->csOpenClose);
    // A context that an exit notice already uncounted is not counted out again, but its
    // close still completes: refusing it would leave it linked, and owner, for ever.
    if (pOpen->dwCounted) {
        pOpen->dwCounted = 0;
        StoreDword(&pPort->dwOpenCount, pPort->dwOpenCount - 1);
    }
    PortThreadToNormal(pPort);

    StoreDword(&pOpen->dwClosing, 1);
    DmrReleaseCalls(pOpen);

    if (pPort->dwOpenCount == 0 && pPort->dwSessionOpen) {
        PortLastCloseLocked(pPort);
    }
    if (pPort->pOwnerOpen == pOpen) {
        pPort->pOwnerOpen = NULL;
    }
    OpenFree(pPort, pOpen);
    // The freed context's mask no longer counts for the port.
    DmrRecomputeEventMaskAll(pPort);
    LeaveCriticalSection(&pPort->csOpenClose);
    return TRUE;
}

extern "C" DWORD DMR_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type) {
    return DMR_FAILED_COUNT;  // a serial port has no position
}

extern "C" BOOL DMR_PowerUp(DWORD_PTR hDeviceContext) {
    PDMR_PORT pPort = (PDMR_PORT)hDeviceContext;
    if (pPort == NULL || pPort->pLinkObj == NULL) {
        return TRUE;
    }
    return pPort->pLinkObj->pFuncs->LinkPowerOn(pPort->pLinkCtx);
}

extern "C" BOOL DMR_PowerDown(DWORD_PTR hDeviceContext) {
    PDMR_PORT pPort = (PDMR_PORT)hDeviceContext;
    if (pPort == NULL || pPort->pLinkObj == NULL) {
        return TRUE;
    }
    return pPort->pLinkObj->pFuncs->LinkPowerOff(pPort->pLinkCtx);
}
