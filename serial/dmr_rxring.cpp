// The receive ring's operations; the contract is at the top of serial/dmr_rxring.h.
#include "serial/dmr_rxring.h"

#include <cstring>

namespace {

DWORD RingLoad(const DWORD* p) { return (DWORD)ReadAcquire((LONG const volatile*)p); }
void RingStore(DWORD* p, DWORD v) { WriteRelease((LONG volatile*)p, (LONG)v); }
DWORD RingMin(DWORD a, DWORD b) { return a < b ? a : b; }

DWORD RingWaitingOf(DWORD dwRead, DWORD dwWrite, DWORD dwSize) {
    return (dwWrite >= dwRead) ? (dwWrite - dwRead) : (dwSize - dwRead + dwWrite);
}

}  // namespace

BOOL RxRingAlloc(PDMR_RXRING pRing, DWORD dwSize) {
    pRing->pBuf = (PUCHAR)LocalAlloc(LPTR, dwSize);
    if (pRing->pBuf == NULL) {
        return FALSE;
    }
    pRing->dwSize = dwSize;
    pRing->dwRead = 0;
    pRing->dwWrite = 0;
    return TRUE;
}

void RxRingRelease(PDMR_RXRING pRing) {
    if (pRing->pBuf != NULL) {
        LocalFree(pRing->pBuf);
        pRing->pBuf = NULL;
    }
}

DWORD RxRingWaiting(const DMR_RXRING* pRing) {
    DWORD r = RingLoad(&pRing->dwRead);
    DWORD w = RingLoad(&pRing->dwWrite);
    return RingWaitingOf(r, w, pRing->dwSize);
}

DWORD RxRingRoom(const DMR_RXRING* pRing, PUCHAR* ppDst) {
    const DWORD dwRead = RingLoad(&pRing->dwRead);  // acquire: the reader is done below it
    const DWORD dwWrite = RingLoad(&pRing->dwWrite);
    *ppDst = pRing->pBuf + dwWrite;
    if (dwRead > dwWrite) {
        return dwRead - dwWrite - 1;
    }
    // Up to the end of the buffer, less the byte that stays free when the reader is at 0.
    return pRing->dwSize - dwWrite - (dwRead == 0 ? 1u : 0u);
}

void RxRingCommit(PDMR_RXRING pRing, DWORD dwCount) {
    const DWORD dwWrite = RingLoad(&pRing->dwWrite);
    // Release: the bytes are in the ring before a reader can see the new index.
    RingStore(&pRing->dwWrite, (dwWrite + dwCount) % pRing->dwSize);
}

DWORD RxRingCopyOut(PDMR_RXRING pRing, PUCHAR pDst, DWORD dwMax) {
    DWORD dwRead = RingLoad(&pRing->dwRead);
    // Acquire pairs with the producer's release of dwWrite: the bytes below it are in
    // place before we copy them.
    DWORD dwWrite = RingLoad(&pRing->dwWrite);
    DWORD dwWaiting = RingWaitingOf(dwRead, dwWrite, pRing->dwSize);
    DWORD dwChunk = RingMin(RingMin(dwWaiting, pRing->dwSize - dwRead), dwMax);
    if (dwChunk != 0) {
        memcpy(pDst, pRing->pBuf + dwRead, dwChunk);
        // Release: the copy is finished before the producer may reuse the room.
        RingStore(&pRing->dwRead, (dwRead + dwChunk) % pRing->dwSize);
    }
    return dwChunk;
}

void RxRingDiscard(PDMR_RXRING pRing) {
    RingStore(&pRing->dwRead, RingLoad(&pRing->dwWrite));
    memset(pRing->pBuf, 0, pRing->dwSize);
}

void RxRingReset(PDMR_RXRING pRing) {
    memset(pRing->pBuf, 0, pRing->dwSize);
    RingStore(&pRing->dwRead, 0);
    RingStore(&pRing->dwWrite, 0);
}
