// Test support for the serial core: the one header through which tests see or set the
// port's internals that no entry point shows (the receive ring, the dispatch thread's
// handle, the stored settings, the events its threads sleep on, the counters). The
// module never calls any of it, and nothing here stores bytes into the ring: they come
// only through the real receive pass. Each helper takes the locks the code it stands in
// for would take (the lock order in serial/dmr.h), and the ring is reached only through
// its own operations (serial/dmr_rxring.h).
#pragma once

#include <cstring>

#include "serial/dmr.h"

// Empties the ring with both indices at dwAt (below the ring's size), as if a reader had
// taken everything stored up to there. Under csRxStore, then csRxBuf.
inline void DmrTestPlaceRx(PDMR_PORT pPort, DWORD dwAt) {
    EnterCriticalSection(&pPort->csRxStore);
    EnterCriticalSection(&pPort->csRxBuf);
    WriteRelease((LONG volatile*)&pPort->rx.dwRead, (LONG)dwAt);
    WriteRelease((LONG volatile*)&pPort->rx.dwWrite, (LONG)dwAt);
    LeaveCriticalSection(&pPort->csRxBuf);
    LeaveCriticalSection(&pPort->csRxStore);
}

// Raw bytes of the ring buffer: dwCount of them from position dwFrom, wrapping at its
// end, whether they wait or not. Under csRxStore, then csRxBuf.
inline void DmrTestPeekRx(PDMR_PORT pPort, DWORD dwFrom, PUCHAR pDst, DWORD dwCount) {
    EnterCriticalSection(&pPort->csRxStore);
    EnterCriticalSection(&pPort->csRxBuf);
    for (DWORD i = 0; i < dwCount; i++) {
        pDst[i] = pPort->rx.pBuf[(dwFrom + i) % pPort->rx.dwSize];
    }
    LeaveCriticalSection(&pPort->csRxBuf);
    LeaveCriticalSection(&pPort->csRxStore);
}

// The bytes waiting, copied into pDst (room for the ring's size) with the read index
// they start at, from one moment: neither a pass nor a reader runs meanwhile.
inline DWORD DmrTestSnapshotRx(PDMR_PORT pPort, PUCHAR pDst, DWORD* pdwFrom) {
    EnterCriticalSection(&pPort->csRxStore);
    EnterCriticalSection(&pPort->csRxBuf);
    DWORD dwFrom = LoadDword(&pPort->rx.dwRead);
    DWORD dwWaiting = RxRingWaiting(&pPort->rx);
    for (DWORD i = 0; i < dwWaiting; i++) {
        pDst[i] = pPort->rx.pBuf[(dwFrom + i) % pPort->rx.dwSize];
    }
    LeaveCriticalSection(&pPort->csRxBuf);
    LeaveCriticalSection(&pPort->csRxStore);
    *pdwFrom = dwFrom;
    return dwWaiting;
}

inline BOOL DmrTestRxAllZero(PDMR_PORT pPort) {
    BOOL bZero = TRUE;
    EnterCriticalSection(&pPort->csRxBuf);
    for (DWORD i = 0; i < pPort->rx.dwSize && bZero; i++) {
        bZero = pPort->rx.pBuf[i] == 0;
    }
    LeaveCriticalSection(&pPort->csRxBuf);
    return bZero;
}

inline DWORD DmrTestRxWaiting(PDMR_PORT pPort) { return RxRingWaiting(&pPort->rx); }
inline DWORD DmrTestRxRead(PDMR_PORT pPort) { return LoadDword(&pPort->rx.dwRead); }
inline DWORD DmrTestRxWrite(PDMR_PORT pPort) { return LoadDword(&pPort->rx.dwWrite); }
inline DWORD DmrTestRxSize(PDMR_PORT pPort) { return pPort->rx.dwSize; }  // fixed after init
inline BOOL DmrTestRxAllocated(PDMR_PORT pPort) { return pPort->rx.pBuf != NULL; }

// The dispatch thread's handle, read atomically (the thread itself reads it too).
inline HANDLE DmrTestDispatchThread(PDMR_PORT pPort) {
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&pPort->hDispatchThread, NULL, NULL);
}

// The stored settings, replaced as the control codes do (csSettings), without the
// backend calls that come with them.
inline void DmrTestSetTimeouts(PDMR_PORT pPort, const COMMTIMEOUTS* pTimeouts) {
    EnterCriticalSection(&pPort->csSettings);
    pPort->timeouts = *pTimeouts;
    LeaveCriticalSection(&pPort->csSettings);
}
inline void DmrTestSetDcb(PDMR_PORT pPort, const DCB* pDcb) {
    EnterCriticalSection(&pPort->csSettings);
    pPort->dcb = *pDcb;
    LeaveCriticalSection(&pPort->csSettings);
}

// The port a context was opened on (set by DMR_Open, fixed for the context's life).
inline PDMR_PORT DmrTestPortOf(PDMR_OPEN pOpen) { return pOpen->pPort; }
// The access and share mode the context was opened with (fixed for its life).
inline DWORD DmrTestAccess(PDMR_OPEN pOpen) { return pOpen->dwAccess; }
inline DWORD DmrTestShareMode(PDMR_OPEN pOpen) { return pOpen->dwShareMode; }

// The events the port's threads sleep on (set once by DMR_Init / DMR_Open), so a test
// can see who waits on them or wake them as the code that owns them would.
inline HANDLE DmrTestReadEvent(PDMR_PORT pPort) { return pPort->hReadEvent; }
inline HANDLE DmrTestWriteEvent(PDMR_PORT pPort) { return pPort->hWriteEvent; }
inline HANDLE DmrTestDispatchEvent(PDMR_PORT pPort) { return pPort->hDispatchEvent; }
inline HANDLE DmrTestCommEvent(PDMR_OPEN pOpen) { return pOpen->hCommEvent; }

// Counters and words the code keeps atomically, read as it reads them.
inline DWORD DmrTestRxTotal(PDMR_PORT pPort) { return LoadDword(&pPort->dwRxTotal); }
inline DWORD DmrTestRxDiscarded(PDMR_PORT pPort) { return LoadDword(&pPort->dwRxDiscarded); }
inline DWORD DmrTestRxLost(PDMR_PORT pPort) { return LoadDword(&pPort->dwRxLost); }
inline DWORD DmrTestTxTotal(PDMR_PORT pPort) { return LoadDword(&pPort->dwTxTotal); }
inline DWORD DmrTestTxPending(PDMR_PORT pPort) { return LoadDword(&pPort->dwTxPending); }
inline DWORD DmrTestEventMaskAll(PDMR_PORT pPort) { return LoadDword(&pPort->dwEventMaskAll); }
// fixed after init
inline DWORD DmrTestPriority256(PDMR_PORT pPort) { return pPort->dwPriority256; }
inline DWORD DmrTestEventMask(PDMR_OPEN pOpen) { return LoadDword(&pOpen->dwEventMask); }
inline DWORD DmrTestEventData(PDMR_OPEN pOpen) { return LoadDword(&pOpen->dwEventData); }
inline DWORD DmrTestCallsInProgress(PDMR_OPEN pOpen) { return LoadDword(&pOpen->dwCallsInProgress); }
inline DWORD DmrTestWaitAborted(PDMR_OPEN pOpen) { return LoadDword(&pOpen->dwWaitAborted); }

// Copies of the stored settings, taken as the code takes them (csSettings).
inline DCB DmrTestDcb(PDMR_PORT pPort) {
    DCB dcb;
    PortGetDcb(pPort, &dcb);
    return dcb;
}
inline COMMTIMEOUTS DmrTestTimeouts(PDMR_PORT pPort) {
    COMMTIMEOUTS timeouts;
    PortGetTimeouts(pPort, &timeouts);
    return timeouts;
}

// The context that holds read or write access (null if none), under csOpenClose.
inline PDMR_OPEN DmrTestOwner(PDMR_PORT pPort) {
    EnterCriticalSection(&pPort->csOpenClose);
    PDMR_OPEN pOwner = pPort->pOwnerOpen;
    LeaveCriticalSection(&pPort->csOpenClose);
    return pOwner;
}

// The open contexts in the port's list, counted under csOpenList.
inline DWORD DmrTestOpenListLength(PDMR_PORT pPort) {
    DWORD n = 0;
    EnterCriticalSection(&pPort->csOpenList);
    for (PLIST_ENTRY p = pPort->openList.Flink; p != &pPort->openList; p = p->Flink) {
        n++;
    }
    LeaveCriticalSection(&pPort->csOpenList);
    return n;
}

// The context at position dwIndex of the port's list, newest first (null past its end),
// under csOpenList.
inline PDMR_OPEN DmrTestOpenAt(PDMR_PORT pPort, DWORD dwIndex) {
    PDMR_OPEN pFound = NULL;
    EnterCriticalSection(&pPort->csOpenList);
    for (PLIST_ENTRY p = pPort->openList.Flink; p != &pPort->openList; p = p->Flink) {
        if (dwIndex-- == 0) {
            pFound = CONTAINING_RECORD(p, DMR_OPEN, link);
            break;
        }
    }
    LeaveCriticalSection(&pPort->csOpenList);
    return pFound;
}

// True if no thread holds csWrite at this moment (a whole write is not running).
inline BOOL DmrTestWriteLockFree(PDMR_PORT pPort) {
    if (!TryEnterCriticalSection(&pPort->csWrite)) return FALSE;
    LeaveCriticalSection(&pPort->csWrite);
    return TRUE;
}

// A context's comm-event state as a delivery, a release pass or a close would leave it,
// each under its csEvent; a stored mask goes without the recomputation of the port's
// union that the control code makes.
inline void DmrTestStoreEventMask(PDMR_OPEN pOpen, DWORD dwMask) {
    EnterCriticalSection(&pOpen->csEvent);
    StoreDword(&pOpen->dwEventMask, dwMask);
    LeaveCriticalSection(&pOpen->csEvent);
}
inline void DmrTestStoreWaitAborted(PDMR_OPEN pOpen, DWORD dwAborted) {
    EnterCriticalSection(&pOpen->csEvent);
    StoreDword(&pOpen->dwWaitAborted, dwAborted);
    LeaveCriticalSection(&pOpen->csEvent);
}
inline void DmrTestAddEventData(PDMR_OPEN pOpen, DWORD dwEvents) {
    EnterCriticalSection(&pOpen->csEvent);
    InterlockedOr((LONG volatile*)&pOpen->dwEventData, (LONG)dwEvents);
    LeaveCriticalSection(&pOpen->csEvent);
}
inline void DmrTestStoreClosing(PDMR_OPEN pOpen, DWORD dwClosing) { StoreDword(&pOpen->dwClosing, dwClosing); }

// Words the writer keeps, set as it sets them (atomic stores).
inline void DmrTestStoreTxPending(PDMR_PORT pPort, DWORD dwPending) { StoreDword(&pPort->dwTxPending, dwPending); }
// The five counters a first open resets, each set to dwValue as the code stores them.
inline void DmrTestStoreCounters(PDMR_PORT pPort, DWORD dwValue) {
    StoreDword(&pPort->dwRxTotal, dwValue);
    StoreDword(&pPort->dwTxTotal, dwValue);
    StoreDword(&pPort->dwTxPending, dwValue);
    StoreDword(&pPort->dwRxDiscarded, dwValue);
    StoreDword(&pPort->dwRxLost, dwValue);
}

// Set once by DMR_Init.
inline HANDLE DmrTestThreadDoneEvent(PDMR_PORT pPort) { return pPort->hThreadDoneEvent; }
inline const LINK_OBJECT* DmrTestLinkObject(PDMR_PORT pPort) { return pPort->pLinkObj; }
inline PVOID DmrTestLinkContext(PDMR_PORT pPort) { return pPort->pLinkCtx; }
