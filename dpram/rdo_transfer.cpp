// Ring transfers of the channel device: bytes between a caller's buffer and one
// channel's rings in the DPRAM, then the index register, then the notification.
//
// Concurrency (the locks are stated in dpram/rdo.h): a write touches only the TX ring,
// the TX head register, g_dwTxHead and the stored count with its sequence; a read only
// the RX ring, the RX tail register and g_dwRxTail, so one of each may overlap. The
// counters change only by Interlocked* calls. The modem runs alongside: its register is
// read once per transfer and that snapshot serves the whole call.
//
// Ordering: the accessors behind dpram_io.h store with release and load with acquire,
// so ring bytes are visible to the modem before the index register that covers them,
// and the index register before the notification. No barrier is needed here beyond
// that order of calls.
#include <cstring>

#include "dpram/dpram_io.h"
#include "dpram/rdo.h"
#include "dpram/ring.h"

volatile UCHAR* g_pDpram = (volatile UCHAR*)(UINT_PTR)RDO_DPRAM_BUS_ADDR;
volatile UCHAR* g_pCtrlRegs = (volatile UCHAR*)(UINT_PTR)RDO_CTRL_BUS_ADDR;
DWORD g_dwRxTail[RDO_CHANNELS];
DWORD g_dwTxHead[RDO_CHANNELS];
DWORD g_dwLastTxTail[RDO_CHANNELS];
DWORD g_dwTxStored[RDO_CHANNELS];
DWORD g_dwLastTxTaken[RDO_CHANNELS];
DWORD g_dwTxPairSeq[RDO_CHANNELS];
DWORD g_dwTxFIFOFullCnt;
DWORD g_dwRxFIFORemainCnt;
DWORD g_dwTotalTxCnt[RDO_TOTALS];
DWORD g_dwTotalRxCnt[RDO_TOTALS];

// Words packed per buffer store: a stack batch, no allocation. 128 words take a
// 255-byte chunk in one store.
#define RDO_STORE_BATCH_WORDS 128u

// True where a USHORT keeps its low byte first; folds to a constant.
static inline BOOL RdoLittleEndian(void) {
    const USHORT wProbe = 1;
    UCHAR bFirst;
    memcpy(&bFirst, &wProbe, 1);
    return bFirst == 1;
}

// An index outside its ring would make the transfer walk bytes that were never
// received, or overwrite bytes the modem has not taken, and the byte offsets computed
// from it could leave the ring. Such a transfer is refused whole.
static BOOL RdoIndexInRange(DWORD dwIndex, DWORD dwLen, const WCHAR* pszWhat, DWORD dwChannel, int nLine) {
    if (dwIndex < dwLen) return TRUE;
    NKDbgPrintfW(TEXT("ERROR: %s line %d: "), RDO_SOURCE_NAME, nLine);
    NKDbgPrintfW(TEXT("%s 0x%x out of range on channel %d\r\n"), pszWhat, dwIndex, (int)dwChannel);
    return FALSE;
}

// Copies dwWords words of source bytes (low half first, as a little-endian USHORT
// holds them) into the aligned batch. Sixteen bytes at a time, the last piece
// overlapping the one before it, so the compiler emits plain moves and no byte loop.
static inline void RdoPackLittleEndian(USHORT* pwBatch, const BYTE* pSrc, DWORD dwWords) {
    DWORD i = 0;
    if (dwWords < 8) {
        for (; i < dwWords; ++i) memcpy(&pwBatch[i], pSrc + 2 * i, 2);
        return;
    }
    for (; i + 8 <= dwWords; i += 8) memcpy(&pwBatch[i], pSrc + 2 * i, 16);
    if (i != dwWords) memcpy(&pwBatch[dwWords - 8], pSrc + 2 * (dwWords - 8), 16);
}

// Stores dwWords whole words from an odd source (two bytes each, low half first) at
// pWord: packed into an aligned batch first, since a word cannot be loaded from an odd
// address on every target (one buffer store per batch, in source order).
static void RdoStoreOddSourceWords(volatile USHORT* pWord, const BYTE* pSrc, DWORD dwWords) {
    while (dwWords != 0) {
        USHORT awBatch[RDO_STORE_BATCH_WORDS];
        DWORD k = dwWords < RDO_STORE_BATCH_WORDS ? dwWords : RDO_STORE_BATCH_WORDS;
        if (RdoLittleEndian()) {
            RdoPackLittleEndian(awBatch, pSrc, k);
        } else {
            DWORD i;
            for (i = 0; i < k; ++i) awBatch[i] = (USHORT)(pSrc[2 * i] | ((USHORT)pSrc[2 * i + 1] << 8));
        }
        WRITE_REGISTER_BUFFER_USHORT(pWord, awBatch, k);
        pWord += k;
        pSrc += 2 * k;
        dwWords -= k;
    }
}

// Stores dwWords whole words from pSrc (two bytes each, low half first) at pWord, in
// source order, with buffer stores only.
static inline void RdoStoreWords(volatile USHORT* pWord, const BYTE* pSrc, DWORD dwWords) {
    if (RdoLittleEndian() && ((UINT_PTR)pSrc & 1u) == 0) {
        // The source bytes already are the words, low half first, and aligned.
        WRITE_REGISTER_BUFFER_USHORT(pWord, (PUSHORT)pSrc, dwWords);
        return;
    }
    RdoStoreOddSourceWords(pWord, pSrc, dwWords);
}

// Stores n bytes after index head by the DPRAM's 16-bit store rules and returns the
// index of the last byte stored. The caller checked that n bytes are free.
static DWORD RdoStoreChunk(volatile UCHAR* pRing, DWORD dwLen, DWORD dwHead, const BYTE* pSrc, DWORD n) {
    DWORD dwNext;  // index of the next byte to store; always even below

    if ((dwHead & 1u) == 0) {
        // The next byte is the high half of a word whose low half (index head) the
        // modem may not have taken yet: keep that half as read. An even head is at
        // most L - 2, so head + 1 never wraps.
        volatile USHORT* pWord = (volatile USHORT*)(pRing + dwHead);
        USHORT wOld = READ_REGISTER_USHORT(pWord);
        WRITE_REGISTER_USHORT(pWord, (USHORT)((wOld & 0x00FFu) | ((USHORT)pSrc[0] << 8)));
        ++pSrc;
        --n;
        dwHead += 1;
    }
    dwNext = dwHead + 1 == dwLen ? 0 : dwHead + 1;

    // Whole words, in runs up to the end of the ring so the loop itself never tests
    // for the wrap; a run ends exactly at L because L and dwNext are even. Each run
    // is one buffer store of whole words, in source order.
    while (n >= 2) {
        DWORD dwWords = (dwLen - dwNext) / 2;
        DWORD dwWant = n / 2;
        volatile USHORT* pWord = (volatile USHORT*)(pRing + dwNext);
        if (dwWords > dwWant) dwWords = dwWant;
        n -= 2 * dwWords;
        dwNext += 2 * dwWords;
        if (dwNext == dwLen) dwNext = 0;
        RdoStoreWords(pWord, pSrc, dwWords);
        pSrc += 2 * dwWords;
    }

    // A last odd byte: the high half is free space (or the byte the modem took last
    // when this byte fills the ring), so 0 there loses nothing.
    if (n == 1) {
        WRITE_REGISTER_USHORT((volatile USHORT*)(pRing + dwNext), (USHORT)pSrc[0]);
        dwNext += 1;
    }
    return dwNext == 0 ? dwLen - 1 : dwNext - 1;
}

// The stored count and the TX head register change inside an odd sequence count, so a
// status request can tell a pair it read from one torn by this write. Each store is a
// release: the odd count is visible before either value, and both before the even one.
// Caller holds the device's csWrite (the only writer of the three).
static void RdoPublishTxPair(DWORD n, const RDO_CHANNEL_INFO* pInfo, DWORD dwHead, DWORD dwChunk) {
    LONG volatile* plSeq = (LONG volatile*)&g_dwTxPairSeq[n];
    LONG volatile* plStored = (LONG volatile*)&g_dwTxStored[n];
    const LONG lSeq = ReadAcquire(plSeq);
    WriteRelease(plSeq, lSeq + 1);
    WriteRelease(plStored, (LONG)((DWORD)ReadAcquire(plStored) + dwChunk));
    DpramWrite16(pInfo->dwTxHead, (USHORT)dwHead);
    WriteRelease(plSeq, lSeq + 2);
}

// Caller holds the device's csWrite.
DWORD RdoChannelWrite(DWORD dwChannel, const BYTE* pSrc, DWORD dwCount) {
    const RDO_CHANNEL_INFO* pInfo;
    DWORD dwLen, dwHead, dwTail, dwFree, dwChunk;

    if (dwChannel == 0 || dwChannel > RDO_CHANNELS) return 0;
    pInfo = &g_RdoChannels[dwChannel - 1];
    dwLen = pInfo->dwTxLen;
    dwHead = g_dwTxHead[dwChannel - 1];
    dwTail = DpramRead16(pInfo->dwTxTail);  // the one snapshot

    if (!RdoIndexInRange(dwTail, dwLen, TEXT("TX tail"), dwChannel, __LINE__) ||
        !RdoIndexInRange(dwHead, dwLen, TEXT("TX head"), dwChannel, __LINE__))
        return 0;

    dwFree = RingFree(dwHead, dwTail, dwLen);
    // With one snapshot a second pass would always find the ring full, so a call is
    // counted once when it asks for more than the room found at entry, and also when
    // there was no room at all (a 0-byte request included).
    if (dwFree == 0 || dwCount > dwFree) InterlockedIncrement((LONG volatile*)&g_dwTxFIFOFullCnt);
    dwChunk = dwCount < dwFree ? dwCount : dwFree;
    if (dwChunk != 0) dwHead = RdoStoreChunk(DpramByteAt(pInfo->dwTxRing), dwLen, dwHead, pSrc, dwChunk);

    WriteRelease((LONG volatile*)&g_dwTxHead[dwChannel - 1], (LONG)dwHead);
    RdoPublishTxPair(dwChannel - 1, pInfo, dwHead, dwChunk);
    RdoRaiseNotification(pInfo);
    return dwChunk;
}

// Caller holds the device's csRead; dwChannel is 1..6.
DWORD RdoChannelRead(DWORD dwChannel, BYTE* pDst, DWORD dwCapacity) {
    const RDO_CHANNEL_INFO* pInfo = &g_RdoChannels[dwChannel - 1];
    DWORD dwLen = pInfo->dwRxLen;
    DWORD dwTail = g_dwRxTail[dwChannel - 1];
    DWORD dwHead = DpramRead16(pInfo->dwRxHead);  // the one snapshot
    DWORD dwWaiting, n, dwLeft, dwNext;
    volatile UCHAR* pRing;

    if (!RdoIndexInRange(dwHead, dwLen, TEXT("RX head"), dwChannel, __LINE__) ||
        !RdoIndexInRange(dwTail, dwLen, TEXT("RX tail"), dwChannel, __LINE__))
        return 0;

    dwWaiting = RingWaiting(dwHead, dwTail, dwLen);
    if (dwWaiting == 0) return 0;

    n = dwCapacity < dwWaiting ? dwCapacity : dwWaiting;
    pRing = DpramByteAt(pInfo->dwRxRing);
    dwNext = dwTail + 1 == dwLen ? 0 : dwTail + 1;
    dwLeft = n;
    // Runs up to the end of the ring, so the byte loop has no wrap test.
    while (dwLeft != 0) {
        DWORD dwRun = dwLen - dwNext;
        if (dwRun > dwLeft) dwRun = dwLeft;
        READ_REGISTER_BUFFER_UCHAR(pRing + dwNext, pDst, dwRun);  // byte by byte, in order
        pDst += dwRun;
        dwLeft -= dwRun;
        dwNext += dwRun;
        if (dwNext == dwLen) dwNext = 0;
    }
    if (n != 0) dwTail = dwNext == 0 ? dwLen - 1 : dwNext - 1;

    if (dwCapacity < dwWaiting) InterlockedIncrement((LONG volatile*)&g_dwRxFIFORemainCnt);

    WriteRelease((LONG volatile*)&g_dwRxTail[dwChannel - 1], (LONG)dwTail);
    DpramWrite16(pInfo->dwRxTail, (USHORT)dwTail);
    RdoRaiseNotification(pInfo);
    return n;
}
