// The port's dispatch thread: sleeps on the dispatch event (interrupt 0x41, or anyone
// who sets the event by its name), asks the backend which causes are pending and
// serves them until none is left; and the comm-event delivery that the write path
// shares.
//
// Threads that meet here:
// - the dispatch thread: DispatchMain, DispatchService, the receive pass. It is the only
//   producer of the receive ring (serial/dmr_rxring.h), under csRxStore, so the first
//   open's ring reset and the receive purge (which take csRxStore, then csRxBuf) never
//   interleave with a pass. Readers take
//   csRxBuf only, so a reader never waits on the backend call inside a pass.
// - application threads in DMR_Open / DMR_Close / DMR_Deinit: DispatchStart and
//   DispatchStop, holding csOpenClose (never taken by the thread).
// - writers and the dispatch thread: NotifyCommEvents, which walks openList under
//   csOpenList and takes each context's csEvent inside it; DMR_Close unlinks under
//   csOpenList before freeing, so no walk reaches a freed context.
// - hDispatchThread is pointer-sized and atomic: the new thread may read it before its
//   creator has stored it. dwState changes only by atomic OR / AND-NOT.
#include "serial/dmr.h"

namespace {

HANDLE LoadThreadHandle(PDMR_PORT pPort) {
    // Compare-exchange of NULL for NULL: an atomic load of the pointer-sized field.
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&pPort->hDispatchThread, NULL, NULL);
}

void StoreThreadHandle(PDMR_PORT pPort, HANDLE h) {
    InterlockedExchangePointer((PVOID volatile*)&pPort->hDispatchThread, h);
}

// Strips XON and XOFF out of n freshly stored bytes, in place, and follows them in
// PORT_TX_HELD. Returns the bytes left. XOFF wins when both characters are the same.
DWORD RxFilterXonXoff(PDMR_PORT pPort, PUCHAR pNew, DWORD n, UCHAR xon, UCHAR xoff) {
    DWORD i = 0;
    while (i < n) {
        UCHAR b = pNew[i];
        if (b == xoff) {
            PortSet(pPort, PORT_TX_HELD);
        } else if (b == xon) {
            PortClear(pPort, PORT_TX_HELD);
        } else {
            i++;
            continue;
        }
        for (DWORD j = i + 1; j < n; j++) {
            pNew[j - 1] = pNew[j];
        }
        n--;
    }
    return n;
}

// Receive flow control from the fill after a pass, run after every pass (also one that
// stored nothing). The read path and the receive purge undo it.
void RxFlowControl(PDMR_PORT pPort, const DCB* pDcb) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    const unsigned long long size = pPort->rx.dwSize;
    const unsigned long long fill = RxRingWaiting(&pPort->rx);
    const BOOL bAboveThreeQuarters = 4ull * fill > 3ull * size;

    // Each line is dropped before its bit is set, as XOFF below: a reader that sees the
    // bit raises the line at once, and that raise must not come before this drop.
    if (pDcb->fDtrControl == DTR_CONTROL_HANDSHAKE && !PortHas(pPort, PORT_DTR_DROPPED) && bAboveThreeQuarters) {
        pFuncs->LinkClrDtr(pCtx);
        PortSet(pPort, PORT_DTR_DROPPED);
    }
    if (pDcb->fRtsControl == RTS_CONTROL_HANDSHAKE && !PortHas(pPort, PORT_RTS_DROPPED) && bAboveThreeQuarters) {
        pFuncs->LinkClrRts(pCtx);
        PortSet(pPort, PORT_RTS_DROPPED);
    }
    if (pDcb->fInX && !PortHas(pPort, PORT_XOFF_SENT) && size - fill <= pDcb->XoffLim) {
        // Sent before the bit is set: a reader that sees the bit may send XON at once,
        // and that XON must not overtake this XOFF.
        pFuncs->LinkSendChar(pCtx, (UCHAR)pDcb->XoffChar);
        PortSet(pPort, pDcb->fTXContinueOnXoff ? PORT_XOFF_SENT : (PORT_XOFF_SENT | PORT_TX_HELD));
    }
}

}  // namespace

// One receive pass: the contiguous room at the ring's write index is offered to the
// backend; with no room the waiting bytes are read into a stack scratch area and
// dropped, so a full ring never stalls the backend. Allocates nothing.
void DispatchReceivePass(PDMR_PORT pPort) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    DCB dcb;
    PortGetDcb(pPort, &dcb);

    EnterCriticalSection(&pPort->csRxStore);
    PUCHAR pRoom = NULL;
    const DWORD dwRoom = RxRingRoom(&pPort->rx, &pRoom);

    if (dwRoom > 0) {
        DWORD n = dwRoom;
        DWORD dwLost = pFuncs->LinkRead(pCtx, pRoom, &n);
        AddDword(&pPort->dwRxLost, dwLost);
        if (n > dwRoom) {
            n = dwRoom;  // never publish more than was offered
        }
        if (PortHas(pPort, PORT_SOFT_FLOW) && n > 0) {
            n = RxFilterXonXoff(pPort, pRoom, n, (UCHAR)dcb.XonChar, (UCHAR)dcb.XoffChar);
        }
        AddDword(&pPort->dwRxTotal, n);
        RxRingCommit(&pPort->rx, n);
    } else {
        UCHAR scratch[DMR_SCRATCH_SIZE];
        DWORD n = DMR_SCRATCH_SIZE;
        pFuncs->LinkRead(pCtx, scratch, &n);
        AddDword(&pPort->dwRxDiscarded, n > DMR_SCRATCH_SIZE ? DMR_SCRATCH_SIZE : n);
    }
    LeaveCriticalSection(&pPort->csRxStore);

    RxFlowControl(pPort, &dcb);
}

BOOL DispatchStart(PDMR_PORT pPort) {
    const LINK_OBJECT* pObj = pPort->pLinkObj;
    PVOID pData = pObj->pFuncs->LinkIntrData(pPort);
    if (!InterruptInitialize(pObj->dwSysIntr, pPort->hDispatchEvent, pData, 0)) {
        return FALSE;
    }
    InterruptDone(pObj->dwSysIntr);

    PortClear(pPort, PORT_EXIT_THREAD);
    StoreThreadHandle(pPort, NULL);
    // A completion left over from a thread that outlived an earlier stop must not end
    // the next stop's wait early.
    ResetEvent(pPort->hThreadDoneEvent);
    HANDLE hThread = CreateThread(NULL, 0, DispatchMain, pPort, 0, NULL);
    if (hThread == NULL) {
        return FALSE;
    }
    StoreThreadHandle(pPort, hThread);
    CeSetThreadPriority(hThread, DMR_THREAD_START_PRIORITY);
    return TRUE;
}

DWORD WINAPI DispatchMain(LPVOID pvPort) {
    PDMR_PORT pPort = (PDMR_PORT)pvPort;
    const LINK_OBJECT* pObj = pPort->pLinkObj;

    if (pObj->dwBindFlags & (LINK_BIND_AT_INIT | LINK_BIND_AT_OPEN)) {
        // The thread can run before its creator has stored the handle.
        while (LoadThreadHandle(pPort) == NULL && !PortHas(pPort, PORT_EXIT_THREAD)) {
            Sleep(DMR_HANDLE_POLL_MS);
        }
    }
    while (!PortHas(pPort, PORT_EXIT_THREAD)) {
        HANDLE hEvent = pPort->hDispatchEvent;
        if (hEvent == NULL || WaitForSingleObject(hEvent, INFINITE) != WAIT_OBJECT_0) {
            break;  // nothing can wake this thread any more
        }
        DispatchService(pPort);
        InterruptDone(pObj->dwSysIntr);
    }
    // Set on every way out, so a stop that arrived while a service ran returns as soon
    // as the thread has ended instead of waiting out its bound.
    SetEvent(pPort->hThreadDoneEvent);
    return 0;
}

void DispatchService(PDMR_PORT pPort) {
    if (PortHas(pPort, PORT_EXIT_THREAD) || pPort->hDispatchEvent == NULL) {
        return;  // DispatchMain ends the thread and signals its completion
    }
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

    BOOL bReceived = FALSE;
    DWORD dwCauses = pFuncs->LinkPoll(pCtx);
    while (dwCauses != 0) {
        if (dwCauses & RX_CAUSE_DATA) {
            DispatchReceivePass(pPort);
            bReceived = TRUE;
        }
        if (dwCauses & RX_CAUSE_TX_FREE) {
            pFuncs->LinkWake(pCtx);
            SetEvent(pPort->hWriteEvent);
        }
        if (dwCauses & RX_CAUSE_8) {
            pFuncs->LinkCause8(pCtx);
        }
        if (dwCauses & RX_CAUSE_1) {
            pFuncs->LinkCause1(pCtx);
        }
        dwCauses = pFuncs->LinkPoll(pCtx);
    }
    // Once per service, after every cause was drained, and also when every byte of it
    // was thrown away.
    if (bReceived) {
        SetEvent(pPort->hReadEvent);
        NotifyCommEvents(pPort, EV_RXCHAR);
    }
}

BOOL DispatchStop(PDMR_PORT pPort) {
    HANDLE hThread = LoadThreadHandle(pPort);
    if (hThread != NULL) {
        CeSetThreadPriority(hThread, CeGetThreadPriority(GetCurrentThread()));
        PortSet(pPort, PORT_EXIT_THREAD);
        SetEvent(pPort->hDispatchEvent);
        DWORD dwStart = GetTickCount();
        if (WaitForSingleObject(pPort->hThreadDoneEvent, DMR_STOP_WAIT_MS) == WAIT_OBJECT_0) {
            // The completion is the thread's last act on the port; waiting for the
            // thread itself (within what is left of the bound) makes "ended" exact.
            DWORD dwSpent = GetTickCount() - dwStart;
            if (dwSpent < DMR_STOP_WAIT_MS) {
                WaitForSingleObject(hThread, DMR_STOP_WAIT_MS - dwSpent);
            }
        } else {
            NKDbgPrintfW(TEXT("ERROR: %s line %d: dispatch thread did not end in %u ms\r\n"),
                         TEXT("serial/dmr_dispatch"), __LINE__, DMR_STOP_WAIT_MS);
        }
        Sleep(DMR_STOP_SETTLE_MS);
        CloseHandle(hThread);
        StoreThreadHandle(pPort, NULL);
    }
    if (pPort->pLinkObj != NULL) {
        InterruptDone(pPort->pLinkObj->dwSysIntr);
        InterruptDisable(pPort->pLinkObj->dwSysIntr);
    }
    return TRUE;
}

void NotifyCommEvents(PDMR_PORT pPort, DWORD dwEvents) {
    if (PortOpenCount(pPort) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    if ((LoadDword(&pPort->dwEventMaskAll) & dwEvents) == 0) {
        return;  // no context waits for any of them
    }
    EnterCriticalSection(&pPort->csOpenList);
    for (PLIST_ENTRY p = pPort->openList.Flink; p != &pPort->openList; p = p->Flink) {
        PDMR_OPEN pOpen = CONTAINING_RECORD(p, DMR_OPEN, link);
        BOOL bWake = FALSE;
        EnterCriticalSection(&pOpen->csEvent);
        if (LoadDword(&pOpen->dwEventMask) & dwEvents) {
            InterlockedOr((LONG volatile*)&pOpen->dwEventData, (LONG)dwEvents);
            bWake = TRUE;
        }
        LeaveCriticalSection(&pOpen->csEvent);
        // Set after csEvent, still under csOpenList so the context cannot be freed.
        if (bWake) {
            SetEvent(pOpen->hCommEvent);
        }
    }
    LeaveCriticalSection(&pPort->csOpenList);
}

void DmrRecomputeEventMaskAll(PDMR_PORT pPort) {
    EnterCriticalSection(&pPort->csOpenList);
    DWORD dwAll = 0;
    for (PLIST_ENTRY p = pPort->openList.Flink; p != &pPort->openList; p = p->Flink) {
        PDMR_OPEN pOpen = CONTAINING_RECORD(p, DMR_OPEN, link);
        dwAll |= LoadDword(&pOpen->dwEventMask);
    }
    StoreDword(&pPort->dwEventMaskAll, dwAll);
    LeaveCriticalSection(&pPort->csOpenList);
}
