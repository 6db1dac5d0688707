// The serial port's receive ring: the only code that knows its index arithmetic.
//
// Who touches it (the locks live in DMR_PORT; see the lock order in serial/dmr.h):
// - producer: the dispatch thread's receive pass. Holding csRxStore it asks for the
//   contiguous room at the write index (RxRingRoom), lets the backend fill it in place,
//   and publishes what was stored (RxRingCommit: bytes first, then dwWrite with release).
// - consumer: the reader, holding csRxBuf (under csRead), copies out one contiguous
//   chunk at a time (RxRingCopyOut: acquire of dwWrite, copy, release of dwRead).
// - clears: the receive purge (RxRingDiscard) and the first open (RxRingReset), holding
//   csRxStore then csRxBuf, so neither a pass nor a copy interleaves with them.
// - counts: RxRingWaiting from any thread, lock-free, from one acquire load of each index.
// pBuf and dwSize are fixed between RxRingAlloc (DMR_Init) and RxRingRelease (Deinit).
//
// Index convention: an index names the next byte (the write index the next byte to
// store, the read index the next byte to hand out); read == write is empty; one byte
// always stays free, so a ring of dwSize bytes holds at most dwSize - 1. The counts are
// the same as the DPRAM rings' (waiting = write - read modulo the size), but those name
// the last byte processed, a convention shared with the modem on the far side. Here
// the convention decides where the room offered to the backend starts, and the sizes
// of those offers at the wrap are part of what the backend sees (a pass reads straight
// into the ring): naming the next byte offers dwSize - 1 bytes from byte 0 after a
// clear, and everything from the write index to the buffer's end while the reader is
// behind the writer but not at byte 0. Shifting to the other convention would move
// every offer at the wrap by one byte.
#pragma once

#include "ce/windows.h"

typedef struct _DMR_RXRING {
    PUCHAR pBuf;    // fixed after RxRingAlloc
    DWORD dwSize;   // fixed after RxRingAlloc
    DWORD dwRead;   // consumer index: release stores under csRxBuf
    DWORD dwWrite;  // producer index: release stores under csRxStore
} DMR_RXRING, *PDMR_RXRING;

// A zeroed ring of dwSize bytes (never 0), both indices at 0. FALSE without memory.
BOOL RxRingAlloc(PDMR_RXRING pRing, DWORD dwSize);
void RxRingRelease(PDMR_RXRING pRing);

// Bytes waiting to be read, from one consistent pair of index loads. Any thread.
DWORD RxRingWaiting(const DMR_RXRING* pRing);

// Producer (csRxStore): the contiguous free room starting at the write index, and its
// address in *ppDst. 0 when the ring is full.
DWORD RxRingRoom(const DMR_RXRING* pRing, PUCHAR* ppDst);
// Producer (csRxStore): publishes dwCount bytes stored at the room's address, at most
// the room last returned.
void RxRingCommit(PDMR_RXRING pRing, DWORD dwCount);

// Consumer (csRxBuf): copies at most dwMax waiting bytes into pDst, never past the end
// of the buffer (a wrapped fill comes out in two calls). Returns the count copied.
DWORD RxRingCopyOut(PDMR_RXRING pRing, PUCHAR pDst, DWORD dwMax);

// Clears (csRxStore, then csRxBuf). Both zero every byte. The purge drops what waits
// and leaves the write index where it is; the first open's reset puts both at 0.
void RxRingDiscard(PDMR_RXRING pRing);
void RxRingReset(PDMR_RXRING pRing);
