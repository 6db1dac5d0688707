// Test support for the serial core: the one header through which tests see or set the
// port's internals that no entry point shows (the receive ring, the dispatch thread's
// handle, the stored settings). The module never calls any of it. Each helper takes the
// locks the code it stands in for would take (the lock order in serial/dmr.h), and the
// ring is reached only through its own operations (serial/dmr_rxring.h).
#pragma once

#include <cstring>

#include "serial/dmr.h"

// A receive pass without the backend: stores through the ring's producer side under
// csRxStore. Returns the bytes stored, fewer than dwCount only when the ring filled up.
inline DWORD DmrTestStoreRx(PDMR_PORT pPort, const UCHAR* pSrc, DWORD dwCount) {
    DWORD dwStored = 0;
    EnterCriticalSection(&pPort->csRxStore);
    while (dwStored < dwCount) {
        PUCHAR pRoom = NULL;
        DWORD n = RxRingRoom(&pPort->rx, &pRoom);
        if (n > dwCount - dwStored) {
            n = dwCount - dwStored;
        }
        if (n == 0) {
            break;
        }
        memcpy(pRoom, pSrc + dwStored, n);
        RxRingCommit(&pPort->rx, n);
        dwStored += n;
    }
    LeaveCriticalSection(&pPort->csRxStore);
    return dwStored;
}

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

inline DWORD DmrTestRxRead(PDMR_PORT pPort) { return LoadDword(&pPort->rx.dwRead); }
inline DWORD DmrTestRxWrite(PDMR_PORT pPort) { return LoadDword(&pPort->rx.dwWrite); }
inline DWORD DmrTestRxSize(PDMR_PORT pPort) { return pPort->rx.dwSize; }  // fixed after init
inline BOOL DmrTestRxAllocated(PDMR_PORT pPort) { return pPort->rx.pBuf != NULL; }

// The dispatch thread's handle, read atomically (the thread itself reads it too).
inline HANDLE DmrTestDispatchThread(PDMR_PORT pPort) {
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&pPort->hDispatchThread, NULL,
                                                     NULL);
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
