// Kernel objects of the host platform that threads wait on (events and threads), and
// the tallies behind the census. Shared by the kernel room and the rooms above it.
//
// Concurrency: every Waitable guards its state with its own lock `m` (word_lock.h); the census
// tallies are atomics. Lock order: interrupt table -> waitable; handle table and
// waitables never nest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/spin.h"
#include "kernel/handles.h"
#include "kernel/spin_policy.h"
#include "kernel/word_lock.h"

namespace host::detail {

// Live-object tallies that the census reports; each is changed by whoever creates or
// destroys the object, from any thread.
struct Tally {
    std::atomic<long> heapBlocks{0};
    std::atomic<long> handles{0};
    std::atomic<long> events{0};
    std::atomic<long> criticalSections{0};
    std::atomic<long> threads{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> blockingWaits{0};
};
Tally& Tallies();

// Where a wait counts itself: the global tally always, and the waiting thread's own
// counters when it is known (null otherwise).
struct WaitCounters {
    std::atomic<uint64_t>* blocking = nullptr;
    std::atomic<uint64_t>* sleeps = nullptr;
};

// Something a thread can wait for. Waiters queue in arrival order, so a pulse or an
// auto-reset set releases the one that has waited longest, and only a thread that was
// already waiting. A queued waiter may first spin for a few microseconds (WaitSpinLimit)
// before it sleeps: it is queued all the while, so set and pulse treat it exactly as a
// sleeping one, and a wake-up that comes quickly costs no trip through the scheduler. It
// spins only while the last wait on the object was a hand-over (see spin_policy.h), so
// a waiter that nobody is about to wake sleeps at once.
class Waitable : public KernelObject {
public:
    Waitable(const ObjectType& type, bool manualReset, bool initiallySignalled)
        : KernelObject(type), manualReset_(manualReset), signalled_(initiallySignalled) {}

    // WAIT_OBJECT_0 or WAIT_TIMEOUT. Counts itself in `counts` the moment it has to wait
    // (it is queued) and the moment it goes to sleep after its spin, so a wait that is
    // still in progress already shows.
    DWORD Wait(DWORD milliseconds, const WaitCounters& counts);
    void Set();
    void Pulse();
    void Reset();
    bool IsSignalled();
    int WaiterCount();

private:
    struct Waiter {
        // Set (release) under the waitable's m by the releaser, as its last touch of the
        // node; read (acquire) by the waiter with or without m.
        std::atomic<bool> released{false};
        Waiter* next = nullptr;  // guarded by m
    };
    // How a queued wait went: whether it slept after its spin, and when it was queued.
    struct Outcome {
        bool slept = false;
        std::chrono::steady_clock::time_point queued;
    };
    // Caller holds m (in lock), nothing was signalled, the wait may block: queues, spins
    // up to `spin`, then sleeps until released or the time is up.
    DWORD WaitQueued(std::unique_lock<WordLock>& lock, DWORD milliseconds, const WaitCounters& counts,
                     std::chrono::nanoseconds spin, Outcome* outcome);
    // Caller holds m. Releases the oldest waiter and adds its parking slot to *wake
    // (woken once m is dropped); false when none waits.
    bool ReleaseOneLocked(uint64_t* wake);
    void ReleaseAllLocked(uint64_t* wake);
    void UnlinkLocked(Waiter* w);

    // A set and its waiter's wake-up move the line of the queue and its lock between
    // their CPUs and no other: the hints below, written by waiters only, and the
    // reference counts before the object sit on lines of their own.
    alignas(64) WordLock m;
    const bool manualReset_;
    bool signalled_;          // guarded by m
    Waiter* head_ = nullptr;  // guarded by m: oldest waiter first
    Waiter* tail_ = nullptr;  // guarded by m
    // Whether the last wait that had to wait was a hand-over (kHandOver); any waiter
    // reads and writes it (a hint: a lost update only costs one spin or one sleep).
    alignas(64) std::atomic<bool> lastWaitShort_{true};
    host::SpinGovernor governor_;  // shortens the spins here while they keep missing
};

inline constexpr ObjectType kEventType{};
inline constexpr ObjectType kThreadType{};

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool initial) : Waitable(kEventType, manualReset, initial) {
        Tallies().events.fetch_add(1);
    }
    ~EventObject() override { Tallies().events.fetch_sub(1); }
};

// One per thread the platform knows: threads made by CreateThread, and any other thread
// (main, test threads) the first time it asks for itself. Signalled once the thread ended.
class ThreadObject : public Waitable {
public:
    ThreadObject(DWORD id, bool ceThread) : Waitable(kThreadType, true, false), id(id), ceThread(ceThread) {}

    const DWORD id;
    const bool ceThread;                                  // made by CreateThread (ExitThread can unwind it)
    LPTHREAD_START_ROUTINE routine = nullptr;             // CreateThread's routine; set before the thread is published
    std::atomic<int> priority256{CE_PRIORITY_OF_NORMAL};  // any thread reads and writes
    std::atomic<uint64_t> blockingWaits{0};               // incremented by the thread itself
    std::atomic<uint64_t> sleeps{0};                      // likewise: blocking waits that slept after their spin
    std::atomic<DWORD> exitCode{STILL_ACTIVE};

    // Start gate of a thread created suspended.
    std::mutex startLock;
    std::condition_variable startCv;
    DWORD suspendCount = 0;  // guarded by startLock
};

std::shared_ptr<ThreadObject> CurrentThreadObject();
// The same without touching the reference count (null only when out of memory); valid
// while the calling thread runs.
ThreadObject* CurrentThreadRaw();
// Makes the calling thread known as `self` (the trampoline of CreateThread does this).
void AdoptCurrentThread(std::shared_ptr<ThreadObject> self);
DWORD NewThreadId();
void RegisterThread(const std::shared_ptr<ThreadObject>& t);
void UnregisterThread(const ThreadObject& t);
// The thread named by a handle, resolving the pseudo-handle; null (last error set) if none.
std::shared_ptr<ThreadObject> ResolveThread(HANDLE h);

constexpr uintptr_t kCurrentThreadPseudoHandle = 0x41;

// Whom the calling thread works for right now ("DMR1" inside that device's entry
// points; null elsewhere), so the threads a driver starts there carry its name in the
// OS. The device manager sets it around every entry-point call, innermost call winning.
class CallerScope {
public:
    explicit CallerScope(const char* caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    const char* outer_;
};
// The OS name of a thread that `routine` runs, started on behalf of `caller` (null for
// none): "DMR1 dispatch" for DispatchMain started inside DMR1:'s entry points.
std::string ThreadNameFor(const char* caller, LPTHREAD_START_ROUTINE routine);

}  // namespace host::detail
