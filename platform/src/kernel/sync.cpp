// Critical sections: recursive for the owning thread, as on CE. The host lock lives
// outside the record, which only holds its address.
//
// A contended enter spins for a few microseconds before it sleeps in the kernel (the
// limit comes from spin_policy.cpp, and is none when only one CPU is usable): a ring
// transfer holds the lock for a microsecond or two, far less than a sleep and a wake-up
// cost.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ce/kernel.h"
#include "kernel/kernel_objects.h"

namespace {

// Identifies the calling thread by the address of one of its thread-locals: unique among
// live threads, never 0, and free to read.
uintptr_t SelfId() {
    thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
}

class HostCriticalSection {
public:
    void Enter() {
        const uintptr_t self = SelfId();
        if (owner_.load(std::memory_order_relaxed) == self) {  // only this thread stores self
            ++depth_;
            return;
        }
        if (!lock_.try_lock()) SpinThenLock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    bool TryEnter() {
        const uintptr_t self = SelfId();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (!lock_.try_lock()) return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void Leave() {
        if (owner_.load(std::memory_order_relaxed) != SelfId()) {
            // Leaving a lock this thread does not hold would hand mutual exclusion away.
            std::fprintf(stderr, "LeaveCriticalSection by a thread that does not own it\n");
            std::abort();
        }
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        lock_.unlock();
    }

private:
    void SpinThenLock() {
        // Looks before it tries, so spinners do not bounce the lock's line.
        if (host::detail::SpinUntil(host::detail::LockSpinLimit(),
                                    [this] { return owner_.load(std::memory_order_relaxed) == 0 && lock_.try_lock(); }))
            return;
        lock_.lock();
    }

    std::mutex lock_;
    // The holding thread (0 when free): stored by the holder only, so the holder's own
    // test is exact; others read it as a hint for their spin.
    std::atomic<uintptr_t> owner_{0};
    unsigned depth_ = 0;  // guarded by lock_ (changed by the holder only)
};

HostCriticalSection* HostLockOf(LPCRITICAL_SECTION lpcs, const char* call) {
    auto* lock = lpcs ? static_cast<HostCriticalSection*>(lpcs->HostLock) : nullptr;
    if (lock == nullptr) {
        // Entering a lock that was never initialised (or already deleted) would lose
        // mutual exclusion silently; stop loudly instead.
        std::fprintf(stderr, "%s on a critical section that is not initialised\n", call);
        std::abort();
    }
    return lock;
}

}  // namespace

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (lpcs == nullptr) return;
    lpcs->HostLock = new (std::nothrow) HostCriticalSection;
    lpcs->Reserved[0] = lpcs->Reserved[1] = 0;
    if (lpcs->HostLock == nullptr) {
        std::fprintf(stderr, "InitializeCriticalSection: out of memory\n");
        std::abort();
    }
    host::detail::Tallies().criticalSections.fetch_add(1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (lpcs == nullptr || lpcs->HostLock == nullptr) return;
    delete static_cast<HostCriticalSection*>(lpcs->HostLock);
    lpcs->HostLock = nullptr;
    host::detail::Tallies().criticalSections.fetch_sub(1);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpcs) { HostLockOf(lpcs, "EnterCriticalSection")->Enter(); }

void LeaveCriticalSection(LPCRITICAL_SECTION lpcs) { HostLockOf(lpcs, "LeaveCriticalSection")->Leave(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs) {
    return HostLockOf(lpcs, "TryEnterCriticalSection")->TryEnter() ? TRUE : FALSE;
}

}  // extern "C"
