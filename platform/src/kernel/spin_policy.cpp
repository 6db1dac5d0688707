// The spin-or-sleep policy of the host platform.
//
// A hand-over between two threads that spin costs a few cache lines moving between
// cores; one through the scheduler costs a futex wake, perhaps an idle CPU woken, a
// context switch and the sleeper's cache refilled, tens of times more. Bytes of one
// stream turn over the rings faster than that, so a waiter that spins catches most
// hand-overs without a sleep (docs/performance.md has the figures). A turn of
// the port passes three or four threads (writer or reader, modem, dispatch thread), and
// each one's wait spans the others' work and wake-ups: with a spin no longer than one
// sleeping hand-over, one hop that sleeps makes every other wait of that turn outlast
// its spin, they sleep too, and so does the next turn, for good. A spin that outlasts
// two sleeping hops absorbs the odd sleep, and the next turn is a spinning one again.
// A spin only helps while the thread it waits for runs on another CPU at the same
// time: with one usable CPU the spinner burns the very time slice the other thread
// needs, so there it never spins. Figures:
//   - waits (events, thread ends): up to 100 us, and only while the last wait on the
//     same object ended within 1 ms, a hand-over even when the wake-up went through the
//     scheduler on a busy machine (a waiter nobody is about to wake, such as a reader on
//     an idle port, sleeps at once and stays asleep);
//   - critical sections: up to 30 us, which covers a ring transfer of a few KiB held
//     under the lock even behind others: six channels' callers queue at the channel
//     device's one write lock and one read lock, and a waiter that sleeps there makes
//     every later hand-over of the lock a wake-up through the scheduler;
//   - the modem simulator after a pass: up to 100 us for the next notify, as firmware
//     that polls its rings while traffic flows (it sleeps once none comes; yielding its
//     CPU now and then: sim/modem.cpp says why);
//   - none of them on one usable CPU (affinity mask, CPU quota): the thread a spinner
//     waits for cannot run meanwhile;
//   - on two usable CPUs the same spins, but each turn of one yields the CPU instead of
//     pausing. A turn of the port hands over among four threads (writer, reader,
//     dispatch thread, modem), so the thread a spinner waits for is as often waiting for
//     a CPU as running: the yield lets it run on the spinner's CPU, and CPUs kept busy
//     by yielding spinners never need a cross-CPU wake-up of an idle virtual CPU
//     (three or four per turn). Beside a thread that does not yield (any
//     busy process on the same CPUs) a yield gives away that thread's whole time slice
//     (milliseconds), and spinners then starve the threads they wait for. So a yield is
//     timed: one that came back later than 500 us (the port's own threads give the CPU
//     back within their few microseconds of a turn, tens under a sanitizer) ends its
//     spin, and so do 4 spins in a row, anywhere in the process, that missed their
//     hand-over (beside a busy thread the scheduler may also hand a yielder its CPU
//     straight back while the thread it waits for stays queued behind that busy
//     thread). Then no spin starts anywhere in the process for 20 ms, twice as long
//     (up to 1 s) each time the first spins after that fail again. Under busy load
//     that leaves a probe of a few milliseconds a second, otherwise the sleeping
//     hand-overs of one CPU per thread. Pausing spins (instead of yielding) and letting
//     only some of the threads spin were both tried and lost;
//   - a spin that missed 4 times in a row (a machine with more runnable threads than
//     CPUs: the releaser waits for a CPU, perhaps for the spinner's own) shrinks to a
//     fifth, with a full one every 16th spin: spins that keep missing cost three spins
//     and a wake-up per round trip;
//   - DMR_WAIT_SPIN_US=N (0..10000000) replaces all three limits with N us, whatever
//     the CPUs (such spins pause, never yield), and turns off the adaptive rules (tests
//     use it to force a spin or a sleep).
#include "kernel/spin_policy.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/spin.h"
#include "host/trace.h"

namespace host::detail {
namespace {

constexpr unsigned kMinCpusToSpin = 2;
// Below this, each turn of a spin yields the CPU.
constexpr unsigned kMinCpusToPause = 3;
constexpr std::chrono::microseconds kLateYield{500};
constexpr std::chrono::milliseconds kShutFirst{20};
constexpr std::chrono::milliseconds kShutLongest{1000};
constexpr uint32_t kMissesBeforeSpinsOff = 4;

// The CPUs of every thread of the process together, not only the caller's: a thread
// pinned to one CPU (a measurement pins threads by role) that asks first must not make
// the whole process look like one CPU, where nothing would ever spin.
unsigned AffinityCpus() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(tasks)) {
            const int tid = std::atoi(e->d_name);
            cpu_set_t one;
            CPU_ZERO(&one);
            if (tid > 0 && sched_getaffinity(tid, sizeof one, &one) == 0) CPU_OR(&all, &all, &one);
        }
        closedir(tasks);
    }
    if (CPU_COUNT(&all) == 0 && sched_getaffinity(0, sizeof all, &all) != 0) return 1;
    const int n = CPU_COUNT(&all);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The tightest cgroup v2 quota on the way from this process's cgroup up to the root;
// 0 when none is set.
unsigned QuotaCpus() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (path.empty()) return 0;
    unsigned best = 0;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            const double q = std::strtod(quota.c_str(), nullptr);
            const auto cpus = static_cast<unsigned>(std::max(1.0, std::ceil(q / period)));
            if (best == 0 || cpus < best) best = cpus;
        }
        if (path == "/" || path.empty()) break;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return best;
}

// DMR_WAIT_SPIN_US in nanoseconds, or -1 when unset or not a number in range.
long long EnvironmentSpinNs() {
    static const long long ns = [] {
        const char* env = std::getenv("DMR_WAIT_SPIN_US");
        if (env == nullptr) return -1LL;
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end == env || *end != 0 || v < 0 || v > 10000000) return -1LL;  // up to 10 s
        return static_cast<long long>(v) * 1000;
    }();
    return ns;
}

std::chrono::nanoseconds Limit(std::chrono::microseconds byDefault) {
    const long long env = EnvironmentSpinNs();
    if (env >= 0) return std::chrono::nanoseconds(env);
    if (UsableCpus() < kMinCpusToSpin) return std::chrono::nanoseconds(0);
    return byDefault;
}

}  // namespace

unsigned UsableCpus() {
    static const unsigned cpus = [] {
        const unsigned affinity = AffinityCpus();
        const unsigned quota = QuotaCpus();
        return quota != 0 && quota < affinity ? quota : affinity;
    }();
    return cpus;
}

bool SpinFixedByEnvironment() { return EnvironmentSpinNs() >= 0; }

namespace {

// Spins yield below three usable CPUs (on one none start), but not when the environment
// fixes the spins: those pause, as tests expect of them whatever the CPUs.
bool SpinsYield() {
    static const bool yield = UsableCpus() < kMinCpusToPause && !SpinFixedByEnvironment();
    return yield;
}

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hints shared by every spinner of the process (any thread may update them).
std::atomic<long long> g_spinsOffUntil{0};  // steady-clock ns
std::atomic<long long> g_spinsOffFor{0};    // the last such pause, ns

void TurnSpinsOff(long long now) {
    const long long until = g_spinsOffUntil.load(std::memory_order_relaxed);
    if (now < until) return;  // another spinner met the same load just now
    const long long last = g_spinsOffFor.load(std::memory_order_relaxed);
    const long long first = std::chrono::nanoseconds(kShutFirst).count();
    const long long longest = std::chrono::nanoseconds(kShutLongest).count();
    // Late again within one pause of the spins coming back: the load is still there.
    const long long length = now < until + last ? std::min(last * 2, longest) : first;
    g_spinsOffFor.store(length, std::memory_order_relaxed);
    g_spinsOffUntil.store(now + length, std::memory_order_relaxed);
    host::trace::Instant("spins off");
}

// Spins that missed in a row, over every object spun on.
std::atomic<uint32_t> g_missesInARow{0};

void NoteSpin(bool caught) {
    if (!SpinsYield()) return;
    if (caught) {
        if (g_missesInARow.load(std::memory_order_relaxed) != 0) g_missesInARow.store(0, std::memory_order_relaxed);
        return;
    }
    if (g_missesInARow.fetch_add(1, std::memory_order_relaxed) + 1 < kMissesBeforeSpinsOff) return;
    g_missesInARow.store(0, std::memory_order_relaxed);
    TurnSpinsOff(NowNs());
}

}  // namespace

bool SpinAllowedNow() { return !SpinsYield() || NowNs() >= g_spinsOffUntil.load(std::memory_order_relaxed); }

bool SpinYield() {
    if (!SpinsYield()) {
        sched_yield();
        return true;
    }
    const long long start = NowNs();
    sched_yield();
    const long long end = NowNs();
    if (end - start <= std::chrono::nanoseconds(kLateYield).count()) return true;
    TurnSpinsOff(end);
    return false;
}

bool SpinTurn() {
    if (SpinsYield()) return SpinYield();
    CpuRelax();
    return true;
}

std::chrono::nanoseconds WaitSpinLimit() {
    static const std::chrono::nanoseconds limit = Limit(std::chrono::microseconds(100));
    return limit;
}

std::chrono::nanoseconds LockSpinLimit() {
    static const std::chrono::nanoseconds limit = Limit(std::chrono::microseconds(30));
    return limit;
}

std::chrono::nanoseconds PollSpinLimit() {
    static const std::chrono::nanoseconds limit = Limit(std::chrono::microseconds(100));
    return limit;
}

}  // namespace host::detail

namespace host {

std::chrono::nanoseconds ModemPollSpin() { return detail::PollSpinLimit(); }
bool SpinAllowedNow() { return detail::SpinAllowedNow(); }
bool SpinTurn() { return detail::SpinTurn(); }
bool SpinYield() { return detail::SpinYield(); }

namespace {
constexpr uint32_t kMissesBeforeShortSpins = 4;
constexpr uint32_t kFullSpinEvery = 16;
constexpr int kShortSpinDivisor = 5;
}  // namespace

std::chrono::nanoseconds SpinGovernor::Next(std::chrono::nanoseconds full) {
    if (detail::SpinFixedByEnvironment()) return full;
    if (misses_.load(std::memory_order_relaxed) < kMissesBeforeShortSpins) return full;
    if (spins_.fetch_add(1, std::memory_order_relaxed) % kFullSpinEvery == 0) return full;
    return full / kShortSpinDivisor;
}

void SpinGovernor::Record(bool caught) {
    detail::NoteSpin(caught);
    if (caught) {
        // Stored only on a change: spins that keep catching write nothing here.
        if (misses_.load(std::memory_order_relaxed) != 0) misses_.store(0, std::memory_order_relaxed);
    } else if (misses_.load(std::memory_order_relaxed) < kMissesBeforeShortSpins) {
        misses_.fetch_add(1, std::memory_order_relaxed);
    }
}
unsigned UsableCpus() { return detail::UsableCpus(); }

}  // namespace host
