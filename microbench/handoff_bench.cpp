// The platform's hand-offs and dispatch-path calls, each beside its floor measured in
// the same run, as a ratio and a difference:
//   - a spinning hand-off (SetEvent -> a waiter in WaitForSingleObject runs, under the
//     platform's own spin policy) against a bare atomic hand-off between two threads;
//   - a sleeping hand-off (the same with DMR_WAIT_SPIN_US=0, measured by a child run of
//     this program) against a bare futex wake-up;
//   - uncontended SetEvent, PulseEvent, InterruptDone, DeviceIoControl and ReadFile
//     against the least each must do: one atomic exchange, one compare-exchange, or the
//     device's entry point called straight through its pointer.
// A hand-off is half a ping-pong's round trip, the two threads pinned to two CPUs of
// this process's set. Each row alternates floor and ours in short blocks and prints the
// medians of the blocks and of their ratios, so a load shift moves both sides alike.
//
// bench_handoffs [--rounds N]
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/board.h"
#include "host/devices.h"
#include "host/registry.h"
#include "host/spin.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int g_rounds = 15;        // blocks per side of a row
cpu_set_t g_processCpus;  // the set this program started with, before any pinning

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The first two CPUs of the process's set; -1 when it has fewer than two.
std::pair<int, int> TwoCpus() {
    int found[2] = {-1, -1};
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &g_processCpus)) found[n++] = c;
    return {found[0], found[1]};
}

void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ns per one-way hand-off: `iters` round trips of ping (pinned to a) against pong
// (pinned to b), each a pair of hand-offs.
double PingPong(int a, int b, int iters, const std::function<void()>& ping, const std::function<void()>& pong) {
    std::atomic<bool> ready{false};
    std::thread far([&] {
        Pin(b);
        ready.store(true);
        for (int i = 0; i < iters; ++i) pong();
    });
    Pin(a);
    while (!ready.load()) std::this_thread::yield();
    for (int i = 0; i < iters / 10; ++i) ping();  // warm: both threads running, lines placed
    const auto start = Clock::now();
    for (int i = iters / 10; i < iters; ++i) ping();
    const auto end = Clock::now();
    far.join();
    const int timed = iters - iters / 10;
    return std::chrono::duration<double, std::nano>(end - start).count() / timed / 2;
}

// ns per call of f, over n calls.
template <typename F>
double PerCall(int n, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    const auto end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

struct Row {
    const char* what;
    const char* floorName;
    double ours, floor, ratio;
};

// Alternates floor and ours g_rounds times each.
Row Measure(const char* what, const char* floorName, const std::function<double()>& floor,
            const std::function<double()>& ours) {
    std::vector<double> f, o, r;
    for (int i = 0; i < g_rounds; ++i) {
        f.push_back(floor());
        o.push_back(ours());
        r.push_back(o.back() / f.back());
    }
    return Row{what, floorName, Median(o), Median(f), Median(r)};
}

void Print(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        std::printf("%-34s %9.1f ns   %-26s %9.1f ns   %5.2fx  %+7.1f ns\n", row.what, row.ours, row.floorName,
                    row.floor, row.ratio, row.ours - row.floor);
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------- hand-offs
struct AtomicPair {
    alignas(64) std::atomic<uint32_t> turn{0};
};

double AtomicHandOff(int a, int b, int iters) {
    AtomicPair p;
    uint32_t mine = 0, theirs = 0;
    return PingPong(
        a, b, iters,
        [&] {
            p.turn.store(++mine * 2 - 1, std::memory_order_release);
            while (p.turn.load(std::memory_order_acquire) != mine * 2) __builtin_ia32_pause();
        },
        [&] {
            ++theirs;
            while (p.turn.load(std::memory_order_acquire) != theirs * 2 - 1) __builtin_ia32_pause();
            p.turn.store(theirs * 2, std::memory_order_release);
        });
}

long Futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

// Each side sleeps on its own word until the other bumps it and wakes it.
double FutexHandOff(int a, int b, int iters) {
    struct alignas(64) Word {
        std::atomic<uint32_t> v{0};
    } toFar, toNear;
    auto give = [](Word& w) {
        w.v.fetch_add(1);
        Futex(&w.v, FUTEX_WAKE_PRIVATE, 1);
    };
    auto take = [](Word& w, uint32_t& seen) {
        while (w.v.load() == seen) Futex(&w.v, FUTEX_WAIT_PRIVATE, seen);
        ++seen;
    };
    uint32_t nearSeen = 0, farSeen = 0;
    return PingPong(
        a, b, iters,
        [&] {
            give(toFar);
            take(toNear, nearSeen);
        },
        [&] {
            take(toFar, farSeen);
            give(toNear);
        });
}

double EventHandOff(int a, int b, int iters) {
    HANDLE toFar = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE toNear = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const double ns = PingPong(
        a, b, iters,
        [&] {
            SetEvent(toFar);
            WaitForSingleObject(toNear, INFINITE);
        },
        [&] {
            WaitForSingleObject(toFar, INFINITE);
            SetEvent(toNear);
        });
    CloseHandle(toFar);
    CloseHandle(toNear);
    return ns;
}

std::vector<Row> HandOffRows(bool sleeping) {
    const auto [a, b] = TwoCpus();
    if (b < 0) {
        std::printf("hand-offs: fewer than two CPUs in this process's set, not measured\n");
        return {};
    }
    const int iters = sleeping ? 2000 : 20000;
    if (sleeping)
        return {Measure(
            "sleeping hand-off (spin off)", "futex wake-up", [&] { return FutexHandOff(a, b, iters); },
            [&] { return EventHandOff(a, b, iters); })};
    return {Measure(
        "spinning hand-off (adaptive)", "atomic hand-off", [&] { return AtomicHandOff(a, b, iters); },
        [&] { return EventHandOff(a, b, iters); })};
}

// ---------------------------------------------------------------- uncontended calls
// A device whose read and control calls do nothing, to see the file call's own cost.
DWORD_PTR BenInit(LPCTSTR, LPCVOID) { return 1; }
BOOL BenDeinit(DWORD_PTR) { return TRUE; }
DWORD_PTR BenOpen(DWORD_PTR, DWORD, DWORD) { return 2; }
BOOL BenClose(DWORD_PTR) { return TRUE; }
__attribute__((noinline)) DWORD BenRead(DWORD_PTR, LPVOID, DWORD) { return 0; }
__attribute__((noinline)) BOOL BenIoctl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD ret) {
    if (ret) *ret = 0;
    return TRUE;
}

void WriteDriverKey() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\BEN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    const std::u16string prefix = u"BEN", dll = u"bench_devices.dll";
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(prefix.c_str()), 8);
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                   static_cast<DWORD>((dll.size() + 1) * 2));
    const DWORD index = 1;
    RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), 4);
    RegCloseKey(key);
}

HANDLE OpenBenchDevice() {
    host::DeviceEntryPoints ep;
    ep.Init = BenInit;
    ep.Deinit = BenDeinit;
    ep.Open = BenOpen;
    ep.Close = BenClose;
    ep.Read = BenRead;
    ep.IOControl = BenIoctl;
    host::RegisterModule(u"bench_devices.dll", u"BEN", ep);
    WriteDriverKey();
    if (ActivateDeviceEx(u"Drivers\\BuiltIn\\BEN", nullptr, 0, nullptr) == nullptr) return INVALID_HANDLE_VALUE;
    return CreateFileW(u"BEN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::vector<Row> CallRows() {
    constexpr int n = 200000;
    std::vector<Row> rows;
    alignas(64) std::atomic<uint32_t> flag{0};
    auto exchange = [&] { return PerCall(n, [&] { flag.exchange(1); }); };
    auto cas = [&] {
        return PerCall(n, [&] {
            uint32_t seen = flag.load(std::memory_order_relaxed);
            while (!flag.compare_exchange_weak(seen, seen & 1u, std::memory_order_acq_rel)) {
            }
        });
    };

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    rows.push_back(Measure("SetEvent, no waiter", "atomic exchange", exchange,
                           [&] { return PerCall(n, [&] { SetEvent(event); }); }));
    rows.push_back(Measure("PulseEvent, no waiter", "atomic exchange", exchange,
                           [&] { return PerCall(n, [&] { PulseEvent(event); }); }));
    constexpr DWORD kIrq = 0x41;
    if (InterruptInitialize(kIrq, event, nullptr, 0)) {
        rows.push_back(Measure("InterruptDone, nothing latched", "compare-exchange", cas,
                               [&] { return PerCall(n, [&] { InterruptDone(kIrq); }); }));
        InterruptDisable(kIrq);
    }
    CloseHandle(event);

    HANDLE file = OpenBenchDevice();
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("file calls: the bench device did not open (error %lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return rows;
    }
    // Called through a volatile pointer, so the floor really makes the indirect call.
    DWORD (*volatile read)(DWORD_PTR, LPVOID, DWORD) = BenRead;
    BOOL (*volatile ioctl)(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) = BenIoctl;
    BYTE buf[4];
    DWORD got = 0;
    rows.push_back(Measure(
        "DeviceIoControl into a device", "entry point called directly",
        [&] { return PerCall(n, [&] { ioctl(2, 0x65, nullptr, 0, buf, sizeof buf, &got); }); },
        [&] { return PerCall(n, [&] { DeviceIoControl(file, 0x65, nullptr, 0, buf, sizeof buf, &got, nullptr); }); }));
    rows.push_back(Measure(
        "ReadFile from a device", "entry point called directly",
        [&] { return PerCall(n, [&] { got = read(2, buf, sizeof buf); }); },
        [&] { return PerCall(n, [&] { ReadFile(file, buf, sizeof buf, &got, nullptr); }); }));
    CloseHandle(file);
    host::DeviceManagerShutdown();
    return rows;
}

// The sleeping rows run in a child of this program with every spin off.
int RunSleepingChild(const char* self) {
    std::string rounds = std::to_string(g_rounds);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--sleeping"), const_cast<char*>("--rounds"),
                    rounds.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DMR_WAIT_SPIN_US=", 17) != 0) env.push_back(*e);
    std::string off = "DMR_WAIT_SPIN_US=0";
    env.push_back(off.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // The child starts on the whole set again, not on the CPU this thread was pinned to.
    pthread_setaffinity_np(pthread_self(), sizeof g_processCpus, &g_processCpus);
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
        std::printf("sleeping hand-off: could not start the child run\n");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool sleeping = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sleeping") == 0) {
            sleeping = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            g_rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_handoffs [--rounds N]\n");
            return 2;
        }
    }
    sched_getaffinity(0, sizeof g_processCpus, &g_processCpus);
    // The policy counts the CPUs of the process's threads once, at its first question:
    // asked here, before the two threads pin themselves, it sees the whole set (asked by
    // two threads pinned to a CPU each it would see two, where spins yield).
    host::UsableCpus();
    host::RegistryReset();
    if (sleeping) {
        Print(HandOffRows(true));
        return 0;
    }
    std::printf("%-34s %12s   %-26s %12s   %6s  %10s\n", "figure", "ours", "floor", "floor", "ratio", "ours-floor");
    Print(CallRows());
    Print(HandOffRows(false));
    return RunSleepingChild(argv[0]);
}
