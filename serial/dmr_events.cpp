// Comm-event masks, the wait on them, and the purge.
//
// Threads that meet here: application threads setting and reading an open context's
// mask, one or more threads blocked in the wait on that context, the delivery side
// (NotifyCommEvents from the dispatch thread and from every write's end), DMR_Close's
// and the process-exit notice's release passes, readers and writers hit by a purge, and
// the dispatch thread's receive pass meeting a receive clear.
//
// Locks: an open context's csEvent around its mask, its abort flag and the reset,
// exchange and set sequence on dwEventData / hCommEvent (NotifyCommEvents stores bits
// and sets hCommEvent under the same lock, so no delivery falls between a waiter's test
// and its wait). csEvent is released before the mask recomputation takes csOpenList,
// because walks take csOpenList -> csEvent. The receive clear takes csRxStore then
// csRxBuf, so neither a receive pass nor a reader's copy interleaves with it; the flow
// restore that follows calls the backend holding no core lock.
//
// Field access: dwEventMask and dwWaitAborted are written under csEvent with release
// stores (walks read the mask without the lock); dwEventData only by atomic operations.
#include <cstring>

#include "serial/dmr.h"

namespace {

void StoreOut(PBYTE pBufOut, PDWORD pdwActualOut, DWORD dwValue) {
    memcpy(pBufOut, &dwValue, sizeof(dwValue));
    *pdwActualOut = sizeof(dwValue);
}

}  // namespace

// Caller (DMR_IOControl) checked the output buffer and count pointer.
BOOL DmrGetWaitMask(PDMR_OPEN pOpen, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    StoreOut(pBufOut, pdwActualOut, LoadDword(&pOpen->dwEventMask));
    return TRUE;
}

// Caller checked the input buffer. Releases a wait in progress on this context with no
// events; events already stored stay and are filtered by the new mask at the next wait.
BOOL DmrSetWaitMask(PDMR_OPEN pOpen, PBYTE pBufIn, DWORD dwLenIn) {
    DWORD dwMask;
    memcpy(&dwMask, pBufIn, sizeof(dwMask));

    EnterCriticalSection(&pOpen->csEvent);
    StoreDword(&pOpen->dwEventMask, dwMask);
    StoreDword(&pOpen->dwWaitAborted, 1);
    SetEvent(pOpen->hCommEvent);
    LeaveCriticalSection(&pOpen->csEvent);

    // Outside csEvent: the recomputation walks openList under csOpenList, which comes
    // first in the lock order.
    DmrRecomputeEventMaskAll(pOpen->pPort);
    return TRUE;
}

// The armed wait itself: the events in the mask that came, or 0 once the wait was
// released (mask change, abort, close) or the port closed.
static DWORD WaitForMaskedEvents(PDMR_OPEN pOpen) {
    PDMR_PORT pPort = pOpen->pPort;
    DWORD dwOut = 0;
    while (PortOpenCount(pPort) != 0) {
        EnterCriticalSection(&pOpen->csEvent);
        // Reset, take and test under the lock the delivery holds while it stores and
        // sets: either the exchange sees the bits or the set comes after the reset.
        ResetEvent(pOpen->hCommEvent);
        DWORD dwTaken = (DWORD)InterlockedExchange((LONG volatile*)&pOpen->dwEventData, 0);
        DWORD dwMask = LoadDword(&pOpen->dwEventMask);
        if ((dwTaken & dwMask) != 0) {
            dwOut = dwTaken & dwMask;  // bits outside the mask are dropped
            LeaveCriticalSection(&pOpen->csEvent);
            break;
        }
        // A mask change or a release pass that came since the flag was cleared had its
        // set swallowed by the reset above; its flag still says so.
        BOOL bReleased = LoadDword(&pOpen->dwWaitAborted) != 0 || OpenClosing(pOpen);
        LeaveCriticalSection(&pOpen->csEvent);
        if (bReleased) {
            break;
        }

        WaitForSingleObject(pOpen->hCommEvent, INFINITE);

        EnterCriticalSection(&pOpen->csEvent);
        bReleased = LoadDword(&pOpen->dwWaitAborted) != 0 || OpenClosing(pOpen);
        LeaveCriticalSection(&pOpen->csEvent);
        if (bReleased) {
            break;  // released: no events
        }
    }

    return dwOut;
}

// Caller checked the output buffer and count pointer, and counted this call in on the
// context (OpenCallEnter), so the close releases it and never frees the context under
// it. The output word and the returned count are written in every outcome.
BOOL DmrWaitOnMask(PDMR_OPEN pOpen, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_PORT pPort = pOpen->pPort;
    if (pPort == NULL || PortOpenCount(pPort) == 0) {
        StoreOut(pBufOut, pdwActualOut, 0);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    EnterCriticalSection(&pOpen->csEvent);
    if (OpenClosing(pOpen)) {
        // The close's release pass may have cleared the mask before this call read it:
        // the wait was released, not called with a wrong mask.
        LeaveCriticalSection(&pOpen->csEvent);
        StoreOut(pBufOut, pdwActualOut, 0);
        return TRUE;
    }
    if (LoadDword(&pOpen->dwEventMask) == 0) {
        LeaveCriticalSection(&pOpen->csEvent);
        // Nothing could ever end this wait; flag and data stay as they are.
        StoreOut(pBufOut, pdwActualOut, 0);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    StoreDword(&pOpen->dwWaitAborted, 0);
    LeaveCriticalSection(&pOpen->csEvent);

    DWORD dwOut = WaitForMaskedEvents(pOpen);

    if (PortOpenCount(pPort) == 0) {
        StoreOut(pBufOut, pdwActualOut, 0);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    StoreOut(pBufOut, pdwActualOut, dwOut);
    return TRUE;
}

// Fixed order: the backend first, then the receive clear with its flow restore, the
// receive abort, the transmit abort. Cannot fail.
BOOL DmrPurge(PDMR_OPEN pOpen, DWORD dwMask) {
    PDMR_PORT pPort = pOpen->pPort;
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;

    pFuncs->LinkPurge(pPort->pLinkCtx, dwMask);

    if (dwMask & PURGE_RXCLEAR) {
        // csRxStore keeps a receive pass from storing bytes that the clear would then
        // drop after they were counted; csRxBuf keeps a reader's copy out.
        EnterCriticalSection(&pPort->csRxStore);
        EnterCriticalSection(&pPort->csRxBuf);
        RxRingDiscard(&pPort->rx);
        LeaveCriticalSection(&pPort->csRxBuf);
        LeaveCriticalSection(&pPort->csRxStore);
        // The ring is empty: undo XOFF and the handshake drops at once.
        DmrRxFlowRestore(pPort, FALSE);
    }

    if (dwMask & PURGE_RXABORT) {
        // Releases only a read waiting right now; the read clears the bit before its
        // next wait, so it does not outlive this purge.
        PortSet(pPort, PORT_READ_ABORT);
        PulseEvent(pPort->hReadEvent);
    }

    if (dwMask & PURGE_TXABORT) {
        // Set, not pulsed: a writer inside the backend finds the event at its next wait.
        PortSet(pPort, PORT_WRITE_ABORT);
        SetEvent(pPort->hWriteEvent);
    }

    // PURGE_TXCLEAR: the core keeps no transmit buffer; the backend saw it above.
    return TRUE;
}
