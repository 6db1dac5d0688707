// Helpers shared by the kernel-service tests: polling with a deadline (never a bare
// sleep that hopes), a stopwatch on the monotonic clock, and a handle that closes itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ce/windows.h"
#include "host/kernel.h"

namespace ktest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// True as soon as pred holds; false if it still does not after `limitMs`.
inline bool WaitUntil(const std::function<bool()>& pred, int limitMs = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Until `n` threads sleep in a wait on h.
inline bool WaitForWaiters(HANDLE h, int n) {
    return WaitUntil([&] { return host::WaitersOn(h) == n; });
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

inline HANDLE NewEvent(const char16_t* name = nullptr, BOOL manual = FALSE) {
    return CreateEventW(nullptr, manual, FALSE, name);
}

}  // namespace ktest
