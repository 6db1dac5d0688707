// A reader-writer lock for tables that many threads read on every byte moved and that
// change rarely (handles, interrupt bindings). Readers count themselves in one of
// several counters, each on a cache line of its own, picked per thread, so a reader
// writes no line that other threads' readers write too: one shared lock word, moving
// between CPUs on every lookup, cost a few hundred nanoseconds each time. A writer
// raises its flag and waits for every counter to drain.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace host::detail {

// This thread's place among `stripes` counters that threads share out to keep off each
// other's cache lines: threads take places in turn as they first ask, and keep them for
// life. Two threads that share one still only count correctly, they merely share a line.
inline unsigned ThreadStripe(unsigned stripes) {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % stripes;
}

// Readers: count in on their stripe, then look at the writer's flag; a writer: raise the
// flag, then wait for every stripe to drain. Both steps sequentially consistent, so
// either the reader sees the flag (and steps back) or the writer sees the reader.
// Sections on either side are short and never nest, so both sides wait by yielding.
class StripedRwLock {
public:
    unsigned lock_shared() {
        const unsigned s = OwnStripe();
        for (;;) {
            stripes_[s].readers.fetch_add(1);
            if (!writing_.load()) return s;
            stripes_[s].readers.fetch_sub(1, std::memory_order_release);
            while (writing_.load(std::memory_order_acquire)) sched_yield();
        }
    }
    void unlock_shared(unsigned stripe) { stripes_[stripe].readers.fetch_sub(1, std::memory_order_release); }
    void lock() {
        writers_.lock();
        writing_.store(true);
        for (Stripe& s : stripes_) {
            while (s.readers.load(std::memory_order_acquire) != 0) sched_yield();
        }
    }
    void unlock() {
        writing_.store(false, std::memory_order_release);
        writers_.unlock();
    }

private:
    static constexpr unsigned kStripes = 32;
    struct alignas(64) Stripe {
        std::atomic<uint32_t> readers{0};
    };
    static unsigned OwnStripe() { return ThreadStripe(kStripes); }

    Stripe stripes_[kStripes];
    alignas(64) std::atomic<bool> writing_{false};
    std::mutex writers_;  // one writer at a time
};

struct SharedGuard {
    explicit SharedGuard(StripedRwLock& l) : lock(l), stripe(l.lock_shared()) {}
    ~SharedGuard() { lock.unlock_shared(stripe); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    StripedRwLock& lock;
    const unsigned stripe;
};

}  // namespace host::detail
