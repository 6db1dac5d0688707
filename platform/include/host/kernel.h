// What tests and measurements see of the platform's kernel: the census of live objects,
// counters, fault injection, the threads of a routine and the waiters on a handle, and
// the emulated application processes. Implemented in platform/src/kernel/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ce/windows.h"

namespace host {

struct Census {
    long heapBlocks = 0;        // LocalAlloc blocks alive
    long handles = 0;           // kernel handles open (events, threads, files, keys)
    long events = 0;            // event objects alive
    long criticalSections = 0;  // initialised, not yet deleted
    long threads = 0;           // threads created and not yet ended
    bool operator==(const Census&) const = default;
};
Census GetCensus();
std::string CensusText(const Census& c);

// Counters for measurements: allocations since start, waits that blocked.
struct Counters {
    uint64_t allocations = 0;
    uint64_t blockingWaits = 0;  // WaitForSingleObject calls that had to wait (spun or slept)
};
Counters GetCounters();
// Blocking waits done by one thread (by its CE handle or thread id). A wait counts the
// moment it has to wait, so a thread blocked right now already shows it.
uint64_t BlockingWaitsOfThread(DWORD threadId);
// Of those, the waits that went to sleep: a wait first spins for a few microseconds
// (DMR_WAIT_SPIN_US) and sleeps only when nothing released it meanwhile. Counted while
// the thread lives (0 once it ended and its handle is closed).
uint64_t SleepsOfThread(DWORD threadId);
// Ids of the live threads that CreateThread started with this routine, in id order
// (so a measurement can find a driver's own thread, e.g. a port's dispatch thread).
std::vector<DWORD> ThreadsRunning(LPTHREAD_START_ROUTINE routine);

// Fault injection: the Nth call from now (1 = the next) of LocalAlloc, or of an
// object creation (CreateEventW, CreateThread, InterruptInitialize, CreateFileW,
// RegOpenKeyExW), fails as the real call would when out of resources.
void FailNthAllocation(int n);
void FailNthObjectCreation(int n);
void ClearFaults();
// How many allocations / object creations were attempted since the last ClearFaults.
int AllocationsAttempted();
int ObjectCreationsAttempted();

// Threads asleep right now in a wait on this event or thread handle; -1 when the handle
// is neither. Lets a test act once a waiter is surely queued instead of sleeping on hope.
int WaitersOn(HANDLE h);

// Emulated application processes. A thread belongs to process 0 unless it says
// otherwise; handles opened by a thread belong to its process.
void SetCurrentProcess(DWORD processId);
DWORD CurrentProcess();

// Names the calling thread in the OS (what top -H, perf and gdb show), cut to the
// 15 characters the OS keeps. Costs one system call; call it once as a thread starts.
void NameCurrentThread(const char* name);

}  // namespace host
