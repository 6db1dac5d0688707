// Waits that spin before they sleep: the spinning waiter is queued from the start, so
// set and pulse treat it exactly like a sleeping one; the spin is bounded by its limit
// and by the wait's own timeout; a wait that outlasts the spin sleeps and uses no CPU.
// Each test runs in its own process, so DMR_WAIT_SPIN_US set at its start is the limit
// that the platform reads once, and so are the CPUs the process may use. The policy
// itself: no spin on one usable CPU, the environment overrides, and a wait after one
// that lasted long sleeps at once.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "host/spin.h"
#include "kernel_util.h"

namespace {

using ktest::Clock;
using ktest::Handle;
using ktest::MsSince;
using ktest::NewEvent;

// A spin long enough that anything the test does within it lands while the waiter spins.
void LongSpin() { setenv("DMR_WAIT_SPIN_US", "2000000", 1); }  // 2 s
void NoSpin() { setenv("DMR_WAIT_SPIN_US", "0", 1); }

struct Waiter {
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<DWORD> id{0};
    std::atomic<bool> done{false};
    uint64_t waits = 0, sleeps = 0;  // read after the join
    std::thread t;
    Waiter(HANDLE ev, DWORD ms) {
        t = std::thread([this, ev, ms] {
            id = GetCurrentThreadId();
            result = WaitForSingleObject(ev, ms);
            waits = host::BlockingWaitsOfThread(id);
            sleeps = host::SleepsOfThread(id);
            done = true;
        });
    }
    void Join() { t.join(); }
};

struct Release {
    const char* name;
    DWORD func;  // EVENT_SET or EVENT_PULSE
};
class ReleaseWhileSpinning : public ::testing::TestWithParam<Release> {};

TEST_P(ReleaseWhileSpinning, ReleasesTheSpinnerWithoutASleep) {
    LongSpin();
    Handle ev(NewEvent());
    Waiter w(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1)) << "a spinning waiter is queued at once";
    ASSERT_TRUE(EventModify(ev.get(), GetParam().func));
    w.Join();
    EXPECT_EQ(w.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(w.waits, 1u) << "it had to wait";
    EXPECT_EQ(w.sleeps, 0u) << "released during its spin";
    EXPECT_EQ(host::WaitersOn(ev.get()), 0);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), (DWORD)WAIT_TIMEOUT) << "the release was consumed, nothing left set";
}

INSTANTIATE_TEST_SUITE_P(Kernel, ReleaseWhileSpinning,
                         ::testing::Values(Release{"Set", EVENT_SET}, Release{"Pulse", EVENT_PULSE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelWaitSpin, AutoResetSetReleasesTheOldestSpinnerOnly) {
    LongSpin();
    Handle ev(NewEvent());
    Waiter first(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    Waiter second(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 2));
    SetEvent(ev.get());
    first.Join();
    EXPECT_EQ(first.result.load(), WAIT_OBJECT_0);
    EXPECT_FALSE(ktest::WaitUntil([&] { return second.done.load(); }, 100)) << "one set, one waiter";
    EXPECT_EQ(host::WaitersOn(ev.get()), 1);
    SetEvent(ev.get());
    second.Join();
    EXPECT_EQ(second.result.load(), WAIT_OBJECT_0);
}

TEST(KernelWaitSpin, PulseWithTwoSpinnersReleasesOneAndLeavesTheEventClear) {
    LongSpin();
    Handle ev(NewEvent());
    Waiter a(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    Waiter b(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 2));
    PulseEvent(ev.get());
    a.Join();
    EXPECT_EQ(host::WaitersOn(ev.get()), 1);
    EXPECT_FALSE(b.done.load());
    PulseEvent(ev.get());
    b.Join();
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), (DWORD)WAIT_TIMEOUT);
}

TEST(KernelWaitSpin, TimeoutShorterThanTheSpinEndsOnTimeWithoutSleeping) {
    LongSpin();
    Handle ev(NewEvent());
    const auto t0 = Clock::now();
    Waiter w(ev.get(), 50);
    w.Join();
    const long long ms = MsSince(t0);
    EXPECT_EQ(w.result.load(), (DWORD)WAIT_TIMEOUT);
    EXPECT_GE(ms, 50) << "the spin does not end a wait early";
    EXPECT_LT(ms, 50 * 5 + 1000) << "nor does it outlast the wait's timeout";
    EXPECT_EQ(w.sleeps, 0u);
    EXPECT_EQ(host::WaitersOn(ev.get()), 0) << "a timed-out spinner leaves the queue";
    SetEvent(ev.get());
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0) << "a later set is kept for the next wait";
}

TEST(KernelWaitSpin, WithoutSpinEveryWaitThatIsNotSatisfiedSleeps) {
    NoSpin();
    Handle ev(NewEvent());
    Waiter w(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    SetEvent(ev.get());
    w.Join();
    EXPECT_EQ(w.waits, 1u);
    EXPECT_EQ(w.sleeps, 1u);
}

double ThreadCpuMs(pthread_t t) {
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return -1;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The default spin is short: a thread left waiting goes to sleep and stops using the
// CPU, so an idle port costs nothing.
TEST(KernelWaitSpin, ALongWaitSleepsAfterABriefSpinAndUsesNoCpu) {
    Handle ev(NewEvent());
    Waiter w(ev.get(), INFINITE);
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    const double cpu0 = ThreadCpuMs(w.t.native_handle());
    ASSERT_GE(cpu0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time for it to sit idle, not a sync
    const double cpu = ThreadCpuMs(w.t.native_handle()) - cpu0;
    SetEvent(ev.get());
    w.Join();
    EXPECT_EQ(w.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(w.sleeps, 1u) << "it slept";
    EXPECT_LT(cpu, 250.0) << "a waiting thread does not keep spinning";
}

// ---------------------------------------------------------------- the policy
// Narrows this process to `count` of the CPUs it may use now; false if it has fewer.
bool KeepCpus(int count) {
    cpu_set_t now, keep;
    CPU_ZERO(&keep);
    if (sched_getaffinity(0, sizeof now, &now) != 0) return false;
    int kept = 0;
    for (int c = 0; c < CPU_SETSIZE && kept < count; ++c) {
        if (!CPU_ISSET(c, &now)) continue;
        CPU_SET(c, &keep);
        ++kept;
    }
    return kept == count && sched_setaffinity(0, sizeof keep, &keep) == 0;
}

bool CpuQuotaSet() {
    std::ifstream max("/sys/fs/cgroup/cpu.max");
    std::string quota;
    return max >> quota && quota != "max";
}

TEST(KernelSpinPolicy, OneUsableCpuMeansNoSpinAnywhere) {
    unsetenv("DMR_WAIT_SPIN_US");
    ASSERT_TRUE(KeepCpus(1));
    EXPECT_EQ(host::UsableCpus(), 1u) << "the affinity mask counts, not the machine";
    EXPECT_EQ(host::ModemPollSpin().count(), 0) << "a spinner would hold the only CPU";
}

TEST(KernelSpinPolicy, AThreadPinnedToOneCpuDoesNotMakeTheProcessOneCpu) {
    unsetenv("DMR_WAIT_SPIN_US");
    if (CpuQuotaSet()) GTEST_SKIP() << "a CPU quota may cut the count below the mask";
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "one CPU is all there is";
    unsigned seen = 0;
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &process)) continue;
            CPU_SET(c, &one);
            break;
        }
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        seen = host::UsableCpus();  // the first question of the process comes from here
    });
    pinned.join();
    EXPECT_EQ(seen, static_cast<unsigned>(CPU_COUNT(&process)));
    EXPECT_GT(host::ModemPollSpin().count(), 0) << "its threads have CPUs to spin on";
}

// The affinity mask decides, not the machine: on one usable CPU the thread a spinner
// waits for cannot run meanwhile, so nothing spins; from two up the modem polls
// briefly (on two, yielding its CPU each turn).
struct CpuCase {
    const char* name;
    int cpus;
    bool spins;
};
class SpinByUsableCpus : public ::testing::TestWithParam<CpuCase> {};

TEST_P(SpinByUsableCpus, FollowsTheAffinityMask) {
    unsetenv("DMR_WAIT_SPIN_US");
    if (CpuQuotaSet()) GTEST_SKIP() << "a CPU quota may cut the count below the mask";
    if (!KeepCpus(GetParam().cpus)) GTEST_SKIP() << "too few CPUs available";
    EXPECT_EQ(host::UsableCpus(), static_cast<unsigned>(GetParam().cpus));
    if (GetParam().spins) {
        EXPECT_GT(host::ModemPollSpin().count(), 0);
        EXPECT_LE(host::ModemPollSpin(), std::chrono::microseconds(100)) << "briefly";
    } else {
        EXPECT_EQ(host::ModemPollSpin().count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(KernelSpinPolicy, SpinByUsableCpus,
                         ::testing::Values(CpuCase{"Two", 2, true}, CpuCase{"Three", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelSpinPolicy, TheEnvironmentFixesEverySpinWhateverTheCpus) {
    setenv("DMR_WAIT_SPIN_US", "7", 1);
    ASSERT_TRUE(KeepCpus(1));
    EXPECT_EQ(host::ModemPollSpin(), std::chrono::microseconds(7));
}

// A waiter nobody was about to wake (its last wait on the event ran into its timeout)
// does not spin next time: it sleeps at once, however soon it is released.
TEST(KernelSpinPolicy, AWaitAfterALongOneSleepsWithoutSpinning) {
    unsetenv("DMR_WAIT_SPIN_US");
    if (host::UsableCpus() < 2) GTEST_SKIP() << "no spin on one CPU anyway";
    Handle ev(NewEvent());
    // Long enough that its spin ends before the timeout even when one of the spin's
    // yields (two CPUs) gives the CPU away for a whole time slice of a loaded machine.
    Waiter first(ev.get(), 300);
    first.Join();
    ASSERT_EQ(first.result.load(), (DWORD)WAIT_TIMEOUT);
    ASSERT_EQ(first.sleeps, 1u) << "it outlasted its spin";
    Waiter second(ev.get(), INFINITE);
    // Set within a microsecond or so of the waiter queueing: a spinning waiter would be
    // released in its spin.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (host::WaitersOn(ev.get()) != 1 && Clock::now() < until) {
    }
    ASSERT_EQ(host::WaitersOn(ev.get()), 1);
    SetEvent(ev.get());
    second.Join();
    EXPECT_EQ(second.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(second.sleeps, 1u) << "it went to sleep without a spin";
}

// On two usable CPUs a spin yields its CPU each turn; a yield that gives the CPU to a
// thread that does not yield back (a busy process), or spins that keep missing, turn
// every spin of the process off for a while, then spins come back. From three CPUs up
// spins pause and neither turns them off.
struct BusyCase {
    const char* name;
    int cpus;
    bool turnsOff;
};
class SpinsBesideBusyThreads : public ::testing::TestWithParam<BusyCase> {
protected:
    void SetUp() override {
        unsetenv("DMR_WAIT_SPIN_US");
        if (CpuQuotaSet()) GTEST_SKIP() << "a CPU quota may cut the count below the mask";
        if (!KeepCpus(GetParam().cpus)) GTEST_SKIP() << "too few CPUs available";
        ASSERT_EQ(host::UsableCpus(), static_cast<unsigned>(GetParam().cpus));
        ASSERT_TRUE(host::SpinAllowedNow()) << "nothing has turned spins off yet";
    }
    // Checks the spins are off just after `since` (when little time passed: on a loaded
    // machine this thread may lose its CPU for longer than they stay off), and that
    // they come back.
    void ExpectOffThenBackOn(Clock::time_point since) {
        const bool allowed = host::SpinAllowedNow();
        if (MsSince(since) < 5) {
            EXPECT_FALSE(allowed) << "spins are off for a while";
        }
        EXPECT_TRUE(ktest::WaitUntil([] { return host::SpinAllowedNow(); }, 20000)) << "and then come back";
    }
};

TEST_P(SpinsBesideBusyThreads, AYieldToABusyThreadEndsTheSpin) {
    // A busy thread and this one share one CPU, so a yield hands that thread its CPU.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::atomic<bool> stop{false}, pinned{false};
    std::thread busy([&] {
        pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    // Until the busy thread runs on this CPU a yield has nobody to give it to.
    if (!ktest::WaitUntil([&] { return pinned.load(); })) {
        stop = true;
        busy.join();
        FAIL() << "the busy thread never ran on the test's CPU";
    }
    bool late = false;
    Clock::time_point at{};
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Where yields can end a spin one soon does; elsewhere a few show none does.
    const int tries = GetParam().turnsOff ? 1000000 : 50;
    for (int i = 0; i < tries && !late && Clock::now() < until; ++i) {
        late = !host::SpinYield();
        at = Clock::now();
    }
    stop = true;
    busy.join();
    if (!GetParam().turnsOff) {
        EXPECT_FALSE(late) << "a yield never ends a pausing spin";
        EXPECT_TRUE(host::SpinAllowedNow());
        return;
    }
    ASSERT_TRUE(late) << "some yield gave the busy thread a time slice";
    ExpectOffThenBackOn(at);
}

TEST_P(SpinsBesideBusyThreads, SpinsThatKeepMissingTurnSpinsOffEverywhere) {
    host::SpinGovernor a, b;
    // Misses broken by a caught hand-over are the odd late wake-up: spins stay on.
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3; ++i) (i % 2 ? a : b).Record(false);
        a.Record(true);
        ASSERT_TRUE(host::SpinAllowedNow()) << "round " << round;
    }
    for (int i = 0; i < 4; ++i) (i % 2 ? a : b).Record(false);
    const auto at = Clock::now();
    if (!GetParam().turnsOff) {
        EXPECT_TRUE(host::SpinAllowedNow()) << "pausing spins shrink by their governor only";
        return;
    }
    ExpectOffThenBackOn(at);
}

INSTANTIATE_TEST_SUITE_P(KernelSpinPolicy, SpinsBesideBusyThreads,
                         ::testing::Values(BusyCase{"Two", 2, true}, BusyCase{"Three", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Spins that keep ending in a sleep (a machine with more runnable threads than CPUs)
// shrink, with a full one now and then; one that catches its hand-over restores them.
TEST(KernelSpinGovernor, SpinsThatKeepMissingShrinkUntilOneCatchesItsHandOver) {
    unsetenv("DMR_WAIT_SPIN_US");
    using std::chrono::microseconds;
    const microseconds full(100);
    host::SpinGovernor g;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(g.Next(full), full) << "miss " << i << " of a few in a row";
        g.Record(false);
    }
    ASSERT_EQ(g.Next(full), full);
    g.Record(false);
    int fullSpins = 0, shortSpins = 0;
    for (int i = 0; i < 32; ++i) {
        const std::chrono::nanoseconds next = g.Next(full);
        if (next == full) {
            ++fullSpins;
        } else {
            EXPECT_EQ(next, microseconds(20)) << "a fifth";
            ++shortSpins;
        }
        g.Record(false);
    }
    EXPECT_EQ(fullSpins, 2) << "every 16th spin still full";
    EXPECT_EQ(shortSpins, 30);
    g.Record(true);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g.Next(full), full) << "after a caught hand-over";
}

TEST(KernelSpinGovernor, MissesBetweenCaughtHandOversNeverShrinkTheSpin) {
    unsetenv("DMR_WAIT_SPIN_US");
    const std::chrono::microseconds full(100);
    host::SpinGovernor g;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(g.Next(full), full) << "round " << round;
            g.Record(false);
        }
        ASSERT_EQ(g.Next(full), full) << "round " << round;
        g.Record(true);
    }
}

TEST(KernelSpinGovernor, TheEnvironmentKeepsEverySpinAtItsLength) {
    setenv("DMR_WAIT_SPIN_US", "7", 1);
    const std::chrono::microseconds full(7);
    host::SpinGovernor g;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(g.Next(full), full) << "spin " << i;
        g.Record(false);
    }
}

// ---------------------------------------------------------------- finding threads
DWORD WINAPI_Park(LPVOID ev) { return WaitForSingleObject(static_cast<HANDLE>(ev), INFINITE); }
DWORD WINAPI_Other(LPVOID ev) { return WaitForSingleObject(static_cast<HANDLE>(ev), INFINITE); }

TEST(KernelThreadsByRoutine, ListsTheLiveThreadsOfOneRoutineInIdOrder) {
    Handle go(NewEvent(nullptr, TRUE));
    DWORD a = 0, b = 0, c = 0;
    Handle ta(CreateThread(nullptr, 0, WINAPI_Park, go.get(), 0, &a));
    Handle tb(CreateThread(nullptr, 0, WINAPI_Other, go.get(), 0, &b));
    Handle tc(CreateThread(nullptr, 0, WINAPI_Park, go.get(), 0, &c));
    ASSERT_TRUE(ta && tb && tc);
    EXPECT_EQ(host::ThreadsRunning(WINAPI_Park), (std::vector<DWORD>{a, c}));
    EXPECT_EQ(host::ThreadsRunning(WINAPI_Other), (std::vector<DWORD>{b}));
    SetEvent(go.get());
    for (HANDLE t : {ta.get(), tb.get(), tc.get()}) ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(host::ThreadsRunning(WINAPI_Park).empty()) << "ended threads are not listed";
    EXPECT_TRUE(host::ThreadsRunning(WINAPI_Other).empty());
}

TEST(KernelThreadsByRoutine, SleepsAreCountedPerThreadByIdOrHandle) {
    NoSpin();
    Handle go(NewEvent());
    DWORD id = 0;
    Handle t(CreateThread(nullptr, 0, WINAPI_Park, go.get(), 0, &id));
    ASSERT_TRUE(t);
    // Queued first, counted just after: wait for the count, then see it is one.
    ASSERT_TRUE(ktest::WaitUntil([&] { return host::SleepsOfThread(id) != 0; })) << "counted as it goes to sleep";
    EXPECT_EQ(host::SleepsOfThread(id), 1u);
    SetEvent(go.get());
    ASSERT_EQ(WaitForSingleObject(t.get(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(host::SleepsOfThread(static_cast<DWORD>(reinterpret_cast<uintptr_t>(t.get()))), 1u);
    EXPECT_EQ(host::SleepsOfThread(0xFFFFFFF0u), 0u) << "an unknown thread has none";
}

}  // namespace
