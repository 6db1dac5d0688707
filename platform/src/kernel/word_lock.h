// The lock of a waitable's queue: one word, taken for the few instructions a set, a
// pulse or a queueing waiter needs. A setter and a waiter that arrive at once (every
// ping-pong: the woken thread sets the event its partner is just queueing on) would,
// with a plain mutex, send the loser to sleep in the kernel and make the hand-off a
// wake-up through the scheduler; here the loser spins under the platform's lock policy
// (none on one usable CPU) and sleeps on the word only after that.
//
// Word: 0 free, 1 held, 2 held and someone may sleep on it (the unlock then wakes one,
// after the word is free again, so no waiter wakes into a held lock).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kernel/spin_policy.h"

namespace host::detail {

class WordLock {
public:
    void lock() {
        uint32_t expected = 0;
        if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) LockContended();
    }
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) == 2) Futex(FUTEX_WAKE_PRIVATE, 1);
    }

private:
    void LockContended() {
        if (SpinUntil(LockSpinLimit(), [this] {
                uint32_t expected = 0;
                // Looks before it tries, so spinners do not bounce the word's line.
                return word_.load(std::memory_order_relaxed) == 0 &&
                       word_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
            }))
            return;
        while (word_.exchange(2, std::memory_order_acquire) != 0) Futex(FUTEX_WAIT_PRIVATE, 2);
    }
    void Futex(int op, uint32_t value) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
    }

    std::atomic<uint32_t> word_{0};
};

}  // namespace host::detail
