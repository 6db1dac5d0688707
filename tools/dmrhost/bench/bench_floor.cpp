// Threads: each ping-pong has two threads (the caller and one it starts) that share
// only the atomics or events of that ping-pong; the caller reads the result after the
// join.
#include "bench/bench_floor.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/kernel.h"
#include "host/trace.h"

namespace dmrhost::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 15;

void PinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The calling thread's affinity, put back when the measurement ends.
class KeepAffinity {
public:
    KeepAffinity() {
        CPU_ZERO(&set_);
        sched_getaffinity(0, sizeof set_, &set_);
    }
    ~KeepAffinity() { sched_setaffinity(0, sizeof set_, &set_); }

private:
    cpu_set_t set_;
};

// `ping(i)` on the caller (pinned to a) and `pong(i)` on a thread of its own (pinned to
// b) for `rounds` rounds per batch; the median batch's time per hand-off (half a round).
double PingPong(int a, int b, int rounds, const std::function<void(int)>& ping, const std::function<void(int)>& pong,
                const char* name) {
    KeepAffinity keep;
    PinCallingThread(a);
    const int total = rounds * kBatches;
    std::thread other([&] {
        host::NameThread(name);
        host::NameCurrentThread(name);
        PinCallingThread(b);
        for (int i = 0; i < total; ++i) pong(i);
    });
    std::vector<double> perHandOff;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto t0 = Clock::now();
        for (int i = batch * rounds; i < (batch + 1) * rounds; ++i) ping(i);
        const auto t1 = Clock::now();
        perHandOff.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / (2.0 * rounds));
    }
    other.join();
    std::sort(perHandOff.begin(), perHandOff.end());
    return perHandOff[perHandOff.size() / 2];
}

// The other side's turn comes when the word reaches the round's next value.
double AtomicHandOff(int a, int b) {
    std::atomic<uint32_t> word{0};
    auto await = [&](uint32_t v) {
        while (word.load(std::memory_order_acquire) != v) {
        }
    };
    return PingPong(
        a, b, 20000,
        [&](int i) {
            word.store(2 * i + 1, std::memory_order_release);
            await(2 * i + 2);
        },
        [&](int i) {
            await(2 * i + 1);
            word.store(2 * i + 2, std::memory_order_release);
        },
        "floor atomic");
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// Each side sleeps on its own word until the other changes it and wakes it.
double FutexHandOff(int a, int b) {
    std::atomic<uint32_t> toPong{0}, toPing{0};
    auto pass = [](std::atomic<uint32_t>& w, uint32_t v) {
        w.store(v, std::memory_order_release);
        Futex(&w, FUTEX_WAKE, 1);
    };
    auto sleepUntil = [](std::atomic<uint32_t>& w, uint32_t v) {
        for (uint32_t seen; (seen = w.load(std::memory_order_acquire)) != v;) Futex(&w, FUTEX_WAIT, seen);
    };
    return PingPong(
        a, b, 1000,
        [&](int i) {
            pass(toPong, i + 1);
            sleepUntil(toPing, i + 1);
        },
        [&](int i) {
            sleepUntil(toPong, i + 1);
            pass(toPing, i + 1);
        },
        "floor futex");
}

// The platform's hand-off as the module uses it: auto-reset events, the waiter's own
// policy (spin, then sleep) deciding how it waits.
double EventHandOff(int a, int b) {
    HANDLE toPong = CreateEventW(nullptr, FALSE, FALSE, nullptr), toPing = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (toPong == nullptr || toPing == nullptr) return 0;
    const double us = PingPong(
        a, b, 1000,
        [&](int) {
            SetEvent(toPong);
            WaitForSingleObject(toPing, INFINITE);
        },
        [&](int) {
            WaitForSingleObject(toPong, INFINITE);
            SetEvent(toPing);
        },
        "floor event");
    CloseHandle(toPong);
    CloseHandle(toPing);
    return us;
}

}  // namespace

Floor MeasureFloor(const std::vector<int>& cpus) {
    Floor f;
    if (cpus.size() < 2) {
        f.note = "needs 2 CPUs";
        return f;
    }
    f.cpuA = cpus[0];
    f.cpuB = cpus[1];
    f.atomicUs = AtomicHandOff(f.cpuA, f.cpuB);
    f.futexUs = FutexHandOff(f.cpuA, f.cpuB);
    f.eventUs = EventHandOff(f.cpuA, f.cpuB);
    f.measured = f.atomicUs > 0 && f.futexUs > 0 && f.eventUs > 0;
    if (!f.measured) f.note = "the platform could not create an event";
    return f;
}

}  // namespace dmrhost::bench
