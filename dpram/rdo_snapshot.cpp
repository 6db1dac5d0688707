// The diagnostics snapshot of the channel device (see rdo_snapshot.h).
//
// Concurrency: no lock. The host copies are written with WriteRelease under csRead or
// csWrite and read here with ReadAcquire; the counters change only by Interlocked*
// calls; the registers and ring bytes go through the window accessors. The TX head and
// its stored count are read with the status request's pair read, which may retry while
// a write is between its stores but never waits for a lock.
#include "dpram/rdo_snapshot.h"

#include "dpram/dpram_io.h"
#include "dpram/rdo.h"

static_assert(AT_RX_BUF + RDO_SNAP_AT_BYTES == g_RdoChannels[0].dwTxRing + g_RdoChannels[0].dwTxLen &&
                  AT_TX_BUF == g_RdoChannels[0].dwTxRing,
              "the dumped channel-1 bytes are its two rings");

static inline DWORD RdoSnapLoad(DWORD* pdw) { return (DWORD)ReadAcquire((LONG const volatile*)pdw); }

static DWORD RdoSnapRange(DWORD dwIndex, DWORD dwLen, DWORD dwBit) { return dwIndex < dwLen ? 0 : dwBit; }

static void RdoSnapChannel(DWORD n, RDO_CHANNEL_SNAPSHOT* pCh) {
    const RDO_CHANNEL_INFO* pInfo = &g_RdoChannels[n];
    DWORD dwTxHead, dwTxStored;

    pCh->dwRxLen = pInfo->dwRxLen;
    pCh->dwTxLen = pInfo->dwTxLen;
    pCh->dwNotify = pInfo->dwNotify;
    pCh->wRxHead = DpramRead16(pInfo->dwRxHead);
    pCh->wRxTail = DpramRead16(pInfo->dwRxTail);
    RdoReadTxPair(n, pInfo, &dwTxHead, &dwTxStored);
    pCh->wTxHead = (WORD)dwTxHead;
    pCh->dwTxStored = dwTxStored;
    pCh->wTxTail = DpramRead16(pInfo->dwTxTail);
    pCh->dwHostRxTail = RdoSnapLoad(&g_dwRxTail[n]);
    pCh->dwHostTxHead = RdoSnapLoad(&g_dwTxHead[n]);
    pCh->dwLastTxTail = RdoSnapLoad(&g_dwLastTxTail[n]);
    pCh->dwLastTxTaken = RdoSnapLoad(&g_dwLastTxTaken[n]);

    pCh->dwOutOfRange = RdoSnapRange(pCh->wRxHead, pCh->dwRxLen, RDO_SNAP_RX_HEAD) |
                        RdoSnapRange(pCh->wRxTail, pCh->dwRxLen, RDO_SNAP_RX_TAIL) |
                        RdoSnapRange(pCh->wTxHead, pCh->dwTxLen, RDO_SNAP_TX_HEAD) |
                        RdoSnapRange(pCh->wTxTail, pCh->dwTxLen, RDO_SNAP_TX_TAIL) |
                        RdoSnapRange(pCh->dwHostRxTail, pCh->dwRxLen, RDO_SNAP_HOST_RX_TAIL) |
                        RdoSnapRange(pCh->dwHostTxHead, pCh->dwTxLen, RDO_SNAP_HOST_TX_HEAD);
}

BOOL RdoTakeSnapshot(PRDO_SNAPSHOT pSnap) {
    DWORD i;
    if (pSnap == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pSnap->dwDpramBus = DpramBusAddress(0);
    pSnap->wHostReady = DpramRead16(DPRAM_HOST_READY);
    pSnap->wReserved = 0;
    for (i = 0; i < RDO_CHANNELS; ++i) RdoSnapChannel(i, &pSnap->aChannel[i]);

    pSnap->dwTxFIFOFullCnt = RdoSnapLoad(&g_dwTxFIFOFullCnt);
    pSnap->dwRxFIFORemainCnt = RdoSnapLoad(&g_dwRxFIFORemainCnt);
    for (i = 0; i < RDO_TOTALS; ++i) {
        pSnap->adwTotalTxCnt[i] = RdoSnapLoad(&g_dwTotalTxCnt[i]);
        pSnap->adwTotalRxCnt[i] = RdoSnapLoad(&g_dwTotalRxCnt[i]);
    }

    // Byte by byte, as the buffer dump reads them.
    READ_REGISTER_BUFFER_UCHAR(DpramByteAt(AT_RX_BUF), pSnap->abAtRings, RDO_SNAP_AT_BYTES);
    READ_REGISTER_BUFFER_UCHAR(DpramByteAt(RADIO_FATAL_ERROR_BUF), pSnap->abFatalArea, RDO_SNAP_FATAL_BYTES);
    return TRUE;
}
