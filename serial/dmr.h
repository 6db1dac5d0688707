// The virtual serial port "DMR1:": port and open contexts, and the core's operations.
//
// Threads that meet on a port: the device manager's (Init, Deinit, power), application
// threads (open, close, read, write, control codes), the port's dispatch thread, and
// the backend's own calls into "RDO1:".
//
// Lock order (take only downwards; never two at one level):
//   1. csOpenClose   serialises DMR_Open, DMR_Close, the process-exit notice and Deinit's
//                    closes: owner test and set, dwOpenCount, first-open / last-close work
//   2. csRead | csWrite   a whole read / a whole write (never held together)
//   3. csRxStore     the dispatch thread's receive pass (store + publish into rx);
//                    also taken by the ring reset and the receive purge so that no pass
//                    interleaves with them. Readers never take it.
//   4. csRxBuf       a reader's copy out of rx; the reset and purge
//   5. csOpenList    insertion, removal, and every walk of openList
//   6. csEvent       one open context's mask, data, flag and event (one at a time)
//   7. csSettings    dcb and timeouts (leaf: copy in or out, nothing else)
//   then the backend's and the channel device's own locks (csLink, RDO csRead/csWrite).
// Events are set after the lock that decided them is released where the order allows.
//
// Atomics: dwState changes only by InterlockedOr / InterlockedAnd and is read with
// ReadAcquire; the receive ring's indices follow serial/dmr_rxring.h;
// dwOpenCount is written under csOpenClose and read atomically elsewhere; the
// statistics are atomic adds; dwEventMask and dwEventData are changed under csEvent
// and read atomically by walks; dwCallsInProgress and dwClosing are atomic.
#pragma once

#include "ce/windows.h"
#include "serial/dmr_client.h"
#include "serial/dmr_rxring.h"
#include "serial/dmr_threads.h"
#include "sharecode/link.h"

// ---- dwState bits ----
#define PORT_EXIT_THREAD 0x01u
#define PORT_SOFT_FLOW 0x02u
#define PORT_TX_HELD 0x04u
#define PORT_XOFF_SENT 0x08u
#define PORT_DTR_DROPPED 0x10u
#define PORT_RTS_DROPPED 0x20u
#define PORT_READ_ABORT 0x40u
#define PORT_WRITE_ABORT 0x80u

// ---- constants ----
#define DMR_RX_MIN_SIZE 0x10000u
#define DMR_THREAD_START_PRIORITY 0x97
#define DMR_DEFAULT_PRIORITY256 103u
#define DMR_SCRATCH_SIZE 2048u
#define DMR_STOP_WAIT_MS 3000u
#define DMR_RELEASE_PASSES 20u
#define DMR_RELEASE_INTERVAL_MS 100u
#define DMR_KEY_BYTES 512u

// What DMR_Read, DMR_Write and DMR_Seek return when they fail (with the last error set,
// except the seek, which a serial port never supports).
#define DMR_FAILED_COUNT 0xFFFFFFFFu
// The new dispatch thread polls for its creator's store of its handle this often.
#define DMR_HANDLE_POLL_MS 20u
// The stop's pause after the thread has ended, before its handle is closed.
#define DMR_STOP_SETTLE_MS 10u
// While transmission is held nothing signals its release, so a write polls this often.
#define DMR_TX_HELD_POLL_MS 10u

// Timeouts of a new port (kept across closes; an open does not reset them).
#define DMR_DEFAULT_READ_INTERVAL_MS 250u
#define DMR_DEFAULT_READ_MULTIPLIER_MS 10u
#define DMR_DEFAULT_READ_CONSTANT_MS 100u
#define DMR_DEFAULT_WRITE_MULTIPLIER_MS 0u
#define DMR_DEFAULT_WRITE_CONSTANT_MS 0u

// Line settings of every first open that are not plain on/off flags.
#define DMR_DEFAULT_XON_LIM 512
#define DMR_DEFAULT_XOFF_LIM 128
#define DMR_DEFAULT_XON_CHAR 0x11
#define DMR_DEFAULT_XOFF_CHAR 0x13
#define DMR_DEFAULT_CR_CHAR 0x0D  // the error, end-of-file and event characters

typedef struct _DMR_PORT {
    CRITICAL_SECTION csWrite;
    CRITICAL_SECTION csRead;
    const LINK_OBJECT* pLinkObj;  // set once by DMR_Init
    PVOID pLinkCtx;               // set once by DMR_Init
    HANDLE hDispatchEvent;
    HANDLE hReadEvent;
    HANDLE hThreadDoneEvent;
    HANDLE hWriteEvent;
    HANDLE hDispatchThread;  // atomic pointer-sized (read by the thread while its creator stores it)
    DWORD dwPriority256;
    DWORD dwRxDiscarded;    // atomic adds
    DWORD dwRxLost;         // atomic adds
    DWORD dwRxTotal;        // atomic adds
    DWORD dwTxTotal;        // atomic adds
    DWORD dwTxPending;      // atomic store by the writer, read by comm status
    DCB dcb;                // csSettings
    COMMTIMEOUTS timeouts;  // csSettings
    DWORD dwOpenCount;      // written under csOpenClose, read atomically
    DWORD dwState;          // InterlockedOr / InterlockedAnd only
    DWORD dwEventMaskAll;   // recomputed under csOpenList, read atomically
    DMR_RXRING rx;          // the receive ring (csRxStore / csRxBuf, see its header)
    CRITICAL_SECTION csRxBuf;
    LIST_ENTRY openList;  // csOpenList
    CRITICAL_SECTION csOpenList;
    struct _DMR_OPEN* pOwnerOpen;  // csOpenClose
    // Added for safe concurrency (see the lock order above).
    CRITICAL_SECTION csOpenClose;
    CRITICAL_SECTION csRxStore;
    CRITICAL_SECTION csSettings;
    DWORD dwInitFlags;  // which of the above were initialised (for the failure paths)
    // csOpenClose: 1 from a successful first open until its last-close work (LinkClose,
    // thread stop) has run. An exit notice can take the count to 0 before the close that
    // does that work, so the count alone cannot say whether it is still due.
    DWORD dwSessionOpen;
} DMR_PORT, *PDMR_PORT;

typedef struct _DMR_OPEN {
    PDMR_PORT pPort;
    DWORD dwAccess;
    DWORD dwShareMode;
    DWORD dwCallsInProgress;  // atomic: blocking calls running through this context
    HANDLE hCommEvent;
    DWORD dwEventMask;    // csEvent (read atomically by walks)
    DWORD dwEventData;    // csEvent + atomic exchange / or
    DWORD dwWaitAborted;  // csEvent
    CRITICAL_SECTION csEvent;
    LIST_ENTRY link;  // csOpenList
    DWORD dwClosing;  // atomic: set when the close (or exit notice) starts; calls end at their next wake-up
    DWORD dwCounted;  // csOpenClose: 1 while this context is counted in dwOpenCount
} DMR_OPEN, *PDMR_OPEN;

// ---- shared helpers (inline so every file uses the same rule) ----
inline DWORD PortState(PDMR_PORT p) { return (DWORD)ReadAcquire((LONG volatile*)&p->dwState); }
inline BOOL PortHas(PDMR_PORT p, DWORD bits) { return (PortState(p) & bits) != 0; }
inline void PortSet(PDMR_PORT p, DWORD bits) { InterlockedOr((LONG volatile*)&p->dwState, (LONG)bits); }
inline void PortClear(PDMR_PORT p, DWORD bits) { InterlockedAnd((LONG volatile*)&p->dwState, (LONG)~bits); }
inline DWORD LoadDword(const DWORD* p) { return (DWORD)ReadAcquire((LONG const volatile*)p); }
inline void StoreDword(DWORD* p, DWORD v) { WriteRelease((LONG volatile*)p, (LONG)v); }
inline void AddDword(DWORD* p, DWORD v) { InterlockedExchangeAdd((LONG volatile*)p, (LONG)v); }
inline DWORD PortOpenCount(PDMR_PORT p) { return LoadDword(&p->dwOpenCount); }

// Settings snapshots (csSettings is a leaf lock).
inline void PortGetDcb(PDMR_PORT p, DCB* out) {
    EnterCriticalSection(&p->csSettings);
    *out = p->dcb;
    LeaveCriticalSection(&p->csSettings);
}
inline void PortGetTimeouts(PDMR_PORT p, COMMTIMEOUTS* out) {
    EnterCriticalSection(&p->csSettings);
    *out = p->timeouts;
    LeaveCriticalSection(&p->csSettings);
}

// Blocking calls count themselves in on their open context for the close.
inline void OpenCallEnter(PDMR_OPEN o) { InterlockedIncrement((LONG volatile*)&o->dwCallsInProgress); }
inline void OpenCallLeave(PDMR_OPEN o) { InterlockedDecrement((LONG volatile*)&o->dwCallsInProgress); }
inline BOOL OpenClosing(PDMR_OPEN o) { return LoadDword(&o->dwClosing) != 0; }

// What a read or write checks on its counted-in context before it touches the port:
// the port still open, the access the transfer needs (GENERIC_READ or GENERIC_WRITE),
// and a buffer for the bytes. ERROR_SUCCESS, or the error the call fails with.
inline DWORD OpenTransferError(PDMR_OPEN o, DWORD dwNeed, const void* pBuf, DWORD dwCount) {
    if (o->pPort == NULL || PortOpenCount(o->pPort) == 0) return ERROR_INVALID_HANDLE;
    if ((o->dwAccess & dwNeed) == 0) return ERROR_INVALID_ACCESS;
    if (pBuf == NULL && dwCount != 0) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// ---- core operations ----
BOOL DispatchStart(PDMR_PORT pPort);
BOOL DispatchStop(PDMR_PORT pPort);
// DispatchMain, the thread itself: serial/dmr_threads.h (tools find the thread by it).
void DispatchService(PDMR_PORT pPort);  // returns at once when the thread is to end
// The receive pass DispatchService makes for RX_CAUSE_DATA; the ring's only producer
// (takes csRxStore). Readers are woken by the service after its last cause, not here.
void DispatchReceivePass(PDMR_PORT pPort);
// The backend's way back in (declared in sharecode/link.h too, the link's upcall):
// stores the events in every open context whose mask asks for one of them and wakes its
// comm-event wait; nothing happens while the port is not open. Takes csOpenList, then
// each open context's csEvent; callable from any thread that holds no serial core lock.
void NotifyCommEvents(PDMR_PORT pPort, DWORD dwEvents);
// Release passes of the close and the exit notice (caller holds csOpenClose).
void DmrReleaseCalls(PDMR_OPEN pOpen);
// First half of a close for a process-exit notice: uncounts the context (once), puts the
// dispatch thread back to normal priority and releases its calls. Takes csOpenClose.
// FALSE when there was nothing to do (the context was no longer counted). The close that
// follows completes (unlink, free, owner slot, and the last-close work when due).
BOOL DmrProcessExitNotice(PDMR_OPEN pOpen);
// Recompute dwEventMaskAll from every open context (takes csOpenList).
void DmrRecomputeEventMaskAll(PDMR_PORT pPort);
// Receive-side flow restore used by the read path (bLevelTests) and the purge (not).
void DmrRxFlowRestore(PDMR_PORT pPort, BOOL bLevelTests);
// Control codes of the comm-event and purge group (called from DMR_IOControl).
BOOL DmrGetWaitMask(PDMR_OPEN pOpen, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);
BOOL DmrSetWaitMask(PDMR_OPEN pOpen, PBYTE pBufIn, DWORD dwLenIn);
BOOL DmrWaitOnMask(PDMR_OPEN pOpen, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);
BOOL DmrPurge(PDMR_OPEN pOpen, DWORD dwMask);

// ---- stream entry points ----
extern "C" {
DWORD_PTR DMR_Init(LPCTSTR pContext, LPCVOID lpvBusContext);
BOOL DMR_Deinit(DWORD_PTR hDeviceContext);
DWORD_PTR DMR_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
BOOL DMR_Close(DWORD_PTR hOpenContext);
DWORD DMR_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
DWORD DMR_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
DWORD DMR_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);
BOOL DMR_PowerUp(DWORD_PTR hDeviceContext);
BOOL DMR_PowerDown(DWORD_PTR hDeviceContext);
BOOL DMR_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                   PDWORD pdwActualOut);
}
