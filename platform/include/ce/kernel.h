// Kernel services the module calls: locks, events, waits, threads, interrupts,
// heap, last error, interlocked operations, tick count and debug output.
#pragma once

#include "ce/types.h"

// ---- error codes ----
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_OPEN_FAILED 110L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_DATA 13L
#define ERROR_DEVICE_NOT_AVAILABLE 4319L
#define ERROR_BADKEY 1010L

extern "C" {

void SetLastError(DWORD dwErrCode);
DWORD GetLastError(void);

// ---- critical sections (recursive for the owner, as on CE) ----
// The host keeps the real lock outside the record; the record only holds its
// reference, so records that embed a CRITICAL_SECTION keep a fixed layout.
typedef struct _CRITICAL_SECTION {
    void* HostLock;
    DWORD Reserved[2];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs);
void DeleteCriticalSection(LPCRITICAL_SECTION lpcs);
void EnterCriticalSection(LPCRITICAL_SECTION lpcs);
void LeaveCriticalSection(LPCRITICAL_SECTION lpcs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs);

// ---- events and waits ----
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL EventModify(HANDLE hEvent, DWORD func);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

inline BOOL SetEvent(HANDLE h) { return EventModify(h, EVENT_SET); }
inline BOOL ResetEvent(HANDLE h) { return EventModify(h, EVENT_RESET); }
inline BOOL PulseEvent(HANDLE h) { return EventModify(h, EVENT_PULSE); }

// ---- threads ----
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define CREATE_SUSPENDED 0x00000004u
#define CE_PRIORITY_OF_NORMAL 251
#define STILL_ACTIVE 0x00000103u  // GetExitCodeThread of a thread that still runs

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddr,
                    LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread);
void ExitThread(DWORD dwExitCode);
// Lets a thread created with CREATE_SUSPENDED run; returns the previous suspend count
// (0xFFFFFFFF on a bad handle).
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
HANDLE GetCurrentThread(void);
DWORD GetCurrentThreadId(void);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);
int CeGetThreadPriority(HANDLE hThread);
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount(void);

// ---- interlocked operations; all return the old value ----
// Inline over the compiler's atomic builtins, as the target's compiler turns them into
// instructions: a transfer makes several of these, and a call each doubled its cost.
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    LONG expected = Comperand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;  // the old value, whether or not the exchange happened
}
// Unsigned arithmetic: a wrap past LONG's range is defined, as on the target.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return (LONG)__atomic_fetch_add((volatile ULONG*)Addend, (ULONG)Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(LONG volatile* Addend) {  // returns the new value
    return (LONG)__atomic_add_fetch((volatile ULONG*)Addend, 1u, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {  // returns the new value
    return (LONG)__atomic_sub_fetch((volatile ULONG*)Addend, 1u, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// Atomic loads and stores of a shared word (acquire / release ordering).
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline void WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// Pointer-sized swaps (handles, pointers); both return the old value, with full ordering.
// A compare-exchange of NULL for NULL is the idiom for an atomic load.
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand);

// ---- interrupts ----
BOOL InterruptInitialize(DWORD idInt, HANDLE hEvent, LPVOID pvData, DWORD cbData);
void InterruptDone(DWORD idInt);
void InterruptDisable(DWORD idInt);

// ---- local heap ----
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, UINT uBytes);
HLOCAL LocalFree(HLOCAL hMem);

// ---- debug output: wide printf forms %s %d %u %x %X %c, widths, zero padding ----
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

}  // extern "C"
