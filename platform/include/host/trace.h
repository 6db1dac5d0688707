// A timeline of the host side, for a person to see where a turn's time goes: calls into
// the devices' entry points, waits, sleeps, event sets, notify writes, interrupts and
// the simulated modem's passes, per thread, written as a Chrome trace (JSON
// "traceEvents", opens in Perfetto or chrome://tracing). And the names of the threads
// behind it, which also let a measurement find a thread's OS id and its CPU time.
//
// Off, every trace point is one relaxed load of a flag. On, each thread records into
// a fixed ring of its own (the newest events win), allocated once when the thread
// records its first event; nothing on the data path allocates or takes a lock. The
// module never includes this: its events come from the platform calls it makes.
//
// Threads: any thread may record and name itself; Start and Write are for one
// controlling thread. Write is meant for the end of a run; events recorded while it
// writes are safe but may be left out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce/windows.h"

namespace host {

// ---------------------------------------------------------------- threads by name
// Names the calling thread ("simulator", "writer", ...): the timeline shows the name,
// and ThreadsNamed finds the thread. A later name replaces an earlier one.
void NameThread(const std::string& name);
// Called by the platform as a thread it created starts, so the thread can be found by
// its CE id (and named from outside, as a driver's threads must be).
void NoteCeThread(DWORD ceThreadId);
// Names the thread with this CE id, now or as it starts (a thread that was just
// created may not have run yet).
void NameCeThread(DWORD ceThreadId, const std::string& name);
// The OS id (gettid) of the calling thread, of a CE thread (0 when unknown), and of
// every thread that was given this name, in the order they were named.
int OsThreadId();
int OsThreadOfCe(DWORD ceThreadId);
std::vector<int> ThreadsNamed(const std::string& name);
// CPU time of a thread of this process, from the kernel's account; -1 when the thread
// is gone. Voluntary context switches likewise (each one a sleep, so a wake-up).
double ThreadCpuSeconds(int osThreadId);
int64_t ThreadVoluntarySwitches(int osThreadId);

// ---------------------------------------------------------------- the timeline
namespace trace {

namespace detail {
inline std::atomic<bool> g_on{false};
uint64_t Now();  // ns, steady clock
void Record(const char* name, const void* entry, uint64_t start, uint64_t end, bool instant, uint64_t arg);
}  // namespace detail

inline bool On() { return detail::g_on.load(std::memory_order_relaxed); }

// A point in time on the calling thread ("notify", "interrupt", "sleep", ...), with one
// number shown as its argument. The name must be a string literal (it is kept by
// address).
inline void Instant(const char* name, uint64_t arg = 0) {
    if (On()) detail::Record(name, nullptr, 0, 0, true, arg);
}

// A span on the calling thread from construction to destruction. Given the entry point
// it calls, the timeline names the span after that function ("DMR_Write") when the
// executable exports it, after `name` otherwise.
class Scope {
public:
    explicit Scope(const char* name, uint64_t arg = 0) : Scope(name, nullptr, arg) {}
    template <typename R, typename... A>
    Scope(const char* name, R (*entry)(A...), uint64_t arg = 0)
        : Scope(name, reinterpret_cast<const void*>(entry), arg) {}
    ~Scope() {
        if (start_ != 0) detail::Record(name_, entry_, start_, detail::Now(), false, arg_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Scope(const char* name, const void* entry, uint64_t arg)
        : name_(name), entry_(entry), arg_(arg), start_(On() ? detail::Now() : 0) {}
    const char* name_;
    const void* entry_;
    uint64_t arg_;
    uint64_t start_;  // 0: tracing was off when the span began
};

// Events each thread keeps by default (the newest of them).
constexpr size_t kDefaultEventsPerThread = 1 << 16;

// Starts recording (again: what earlier runs recorded is dropped). The ring size
// (rounded up to a power of two) holds for threads that record their first event
// after the call; a thread keeps the ring it has.
void Start(size_t eventsPerThread = kDefaultEventsPerThread);
bool Recording();
// Stops recording and writes everything kept as a Chrome trace. Spans from the end of
// a wait without timeout to the InterruptDone that follows it on the same thread (an
// interrupt service thread's work for one interrupt) are added as "dispatch pass", and
// the end of every wait that went to sleep as a "wake-up" point (its argument: ns
// asleep). False with *error when the file cannot be written.
bool Write(const std::string& path, std::string* error);

}  // namespace trace
}  // namespace host
