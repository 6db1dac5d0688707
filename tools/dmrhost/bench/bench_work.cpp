// Workloads of 'dmrhost bench'.
//
// Threads: a stream has a writer thread and the caller as reader; they share only
// `stop` (atomic) and the results the writer leaves behind, read after the join. The
// pseudo-terminal's echo thread shares only its loop's `stop_` (atomic) and the slave
// descriptor, which outlives it. Each channel worker owns its handle and counters; the
// caller reads them after the join.
#include "bench/bench_work.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "bench/bench_cpu.h"
#include "ce/windows.h"
#include "core/diag.h"
#include "core/port.h"
#include "dpram/rdo_client.h"
#include "dpram/rdo_layout.h"
#include "host/kernel.h"
#include "host/trace.h"
#include "serial/dmr_threads.h"
#include "sharecode/radio.h"

namespace dmrhost::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReaderBuffer = 65536;
// kInFlight holds on both sides alike. The radio backend carries no flow control, so a
// reader that falls a whole receive ring (64 KiB) behind loses bytes, as on a real
// line; half the ring leaves room for a reader that is scheduled late, and a single
// write never exceeds what the ring holds (kPortBufferHolds).
constexpr int kIdleReadsBeforeGivingUp = 3;  // about three seconds without a byte

uint64_t ThreadVoluntarySwitches() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<uint64_t>(ru.ru_nvcsw);
}

// Stream bytes from `from` on: a window of `size` bytes into this buffer starts at
// from % 251.
std::vector<uint8_t> PatternBuffer(size_t size) {
    std::vector<uint8_t> p(size + 251);
    for (size_t i = 0; i < p.size(); ++i) p[i] = StreamByte(i);
    return p;
}

uint64_t CountMismatches(const uint8_t* got, const uint8_t* want, size_t n) {
    uint64_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += got[i] != want[i];
    return bad;
}

// ---------------------------------------------------------------- pseudo-terminal
class PtyLoop : public Loop {
public:
    ~PtyLoop() override {
        stop_.store(true);
        if (echo_.joinable()) echo_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    bool Open(std::string* error) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        const char* name = ptsname(master_);
        slave_ = name ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
        if (slave_ < 0) {
            *error = std::string("cannot open the pseudo-terminal's slave: ") + std::strerror(errno);
            return false;
        }
        termios t{};
        if (tcgetattr(slave_, &t) != 0) {
            *error = std::string("tcgetattr on the slave: ") + std::strerror(errno);
            return false;
        }
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(slave_, TCSANOW, &t) != 0) {
            *error = std::string("tcsetattr on the slave: ") + std::strerror(errno);
            return false;
        }
        echo_ = std::thread([this] { Echo(); });
        echoTid_.wait(0);  // known before anything pins or counts it
        return true;
    }

    std::string Name() const override { return "pty"; }
    std::vector<int> FarSideThreads() const override {
        const int tid = echoTid_.load();
        return tid ? std::vector<int>{tid} : std::vector<int>{};
    }

    bool WriteAll(const uint8_t* p, size_t n, const std::atomic<bool>& stop) override {
        host::trace::Scope span("pty write", n);
        return WriteFd(master_, p, n, stop);
    }

    long Read(uint8_t* p, size_t n) override {
        host::trace::Scope span("pty read", n);
        pollfd fd{master_, POLLIN, 0};
        const int r = poll(&fd, 1, 1000);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;
        const ssize_t got = read(master_, p, n);
        if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return static_cast<long>(got);
    }

private:
    static bool WriteFd(int fd, const uint8_t* p, size_t n, const std::atomic<bool>& stop) {
        while (n != 0 && !stop.load(std::memory_order_relaxed)) {
            const ssize_t w = write(fd, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 100);
        }
        return n == 0;
    }

    void Echo() {
        NameRole("echo");
        echoTid_.store(host::OsThreadId());
        echoTid_.notify_all();
        std::vector<uint8_t> buf(kReaderBuffer);
        while (!stop_.load(std::memory_order_relaxed)) {
            pollfd pf{slave_, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            host::trace::Scope span("echo");
            const ssize_t got = read(slave_, buf.data(), buf.size());
            if (got <= 0) continue;
            if (!WriteFd(slave_, buf.data(), static_cast<size_t>(got), stop_)) return;
        }
    }

    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> echoTid_{0};  // set by the echo thread as it starts
    std::thread echo_;
};

// ---------------------------------------------------------------- DMR1:
class PortLoop : public Loop {
public:
    bool Open(std::string* error) { return port_.Open(115200, 1000, error); }
    std::string Name() const override { return "DMR1:"; }
    std::vector<int> FarSideThreads() const override { return SimulatorThreads(); }
    bool WriteAll(const uint8_t* p, size_t n, const std::atomic<bool>& stop) override {
        return port_.WriteAll(p, static_cast<DWORD>(n), stop);
    }
    long Read(uint8_t* p, size_t n) override { return static_cast<long>(port_.Read(p, static_cast<DWORD>(n))); }
    uint64_t Discarded() override { return port_.Stats().dwRxDiscarded; }

private:
    Port port_;
};

// One pass of a stream; the caller adds the measurements around it.
struct Pass {
    uint64_t verified = 0, mismatches = 0, discarded = 0;
    bool complete = false;
    Clock::time_point lastBack{};  // when the last byte came back (the start if none did)
    uint64_t writerWaits = 0, writerSleeps = 0, writerSwitches = 0;
    double writerCpuSeconds = 0, readerCpuSeconds = 0;
};

// Bytes back so far: written by the reader, awaited by the writer; kStopped at the end.
constexpr uint64_t kStopped = ~uint64_t{0};

// The writer thread of a pass: never more than kInFlight ahead of what came back.
void WriteWindowed(Loop& loop, const std::vector<uint8_t>& pattern, uint64_t writeSize, uint64_t bytes,
                   const std::atomic<bool>& stop, std::atomic<uint64_t>& received, Pass& pass, bool& writeFailed) {
    NameRole("writer");
    const double cpu0 = CallingThreadCpuSeconds();
    const DWORD self = GetCurrentThreadId();  // makes the thread known to the platform
    const uint64_t waits0 = host::BlockingWaitsOfThread(self);
    const uint64_t sleeps0 = host::SleepsOfThread(self);
    const uint64_t switches0 = ThreadVoluntarySwitches();
    for (uint64_t pos = 0; pos < bytes && !stop.load(std::memory_order_relaxed);) {
        const uint64_t n = std::min(writeSize, bytes - pos);
        const uint64_t allowed = std::max(loop.InFlight(), n);
        for (uint64_t back = received.load(); back != kStopped && pos - back + n > allowed; back = received.load())
            received.wait(back);
        if (!loop.WriteAll(pattern.data() + pos % 251, n, stop)) {
            writeFailed = true;
            break;
        }
        pos += n;
    }
    pass.writerWaits = host::BlockingWaitsOfThread(self) - waits0;
    pass.writerSleeps = host::SleepsOfThread(self) - sleeps0;
    pass.writerSwitches = ThreadVoluntarySwitches() - switches0;
    pass.writerCpuSeconds = CallingThreadCpuSeconds() - cpu0;
}

// The reader of a pass, on the calling thread: checks what comes back until all has or it stops coming.
void ReadBack(Loop& loop, const std::vector<uint8_t>& pattern, std::vector<uint8_t>& buf, uint64_t bytes,
              uint64_t discarded0, std::atomic<uint64_t>& received, Pass& pass, const ProgressFn& progress) {
    int idle = 0;
    while (received.load(std::memory_order_relaxed) < bytes && idle < kIdleReadsBeforeGivingUp) {
        const long got = loop.Read(buf.data(), buf.size());
        if (got < 0) break;
        if (got == 0) {
            // Bytes the port threw away never come back: no point waiting for them.
            if (loop.Discarded() != discarded0) break;
            ++idle;
            continue;
        }
        idle = 0;
        uint64_t n = static_cast<uint64_t>(got);
        const uint64_t left = bytes - received.load(std::memory_order_relaxed);
        if (n > left) {  // more came back than went out
            pass.mismatches += n - left;
            n = left;
        }
        const uint64_t at = received.load(std::memory_order_relaxed);
        const uint64_t bad = std::memcmp(buf.data(), pattern.data() + at % 251, n) == 0
                                 ? 0
                                 : CountMismatches(buf.data(), pattern.data() + at % 251, n);
        pass.mismatches += bad;
        pass.verified += n - bad;
        received.store(at + n);
        received.notify_one();
        pass.lastBack = Clock::now();
        if (progress) progress(at + n, bytes);
    }
}

Pass RunStream(Loop& loop, uint64_t writeSize, uint64_t bytes, const ProgressFn& progress) {
    const std::vector<uint8_t> pattern = PatternBuffer(std::max<size_t>(writeSize, kReaderBuffer));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    Pass pass;
    bool writeFailed = false;
    const double readerCpu0 = CallingThreadCpuSeconds();
    std::thread writer([&] { WriteWindowed(loop, pattern, writeSize, bytes, stop, received, pass, writeFailed); });

    std::vector<uint8_t> buf(kReaderBuffer);
    pass.lastBack = Clock::now();
    const uint64_t discarded0 = loop.Discarded();
    ReadBack(loop, pattern, buf, bytes, discarded0, received, pass, progress);
    const uint64_t total = received.load();
    stop.store(true);
    received.store(kStopped);  // a writer waiting for the window goes on and sees stop
    received.notify_one();
    writer.join();
    pass.readerCpuSeconds = CallingThreadCpuSeconds() - readerCpu0;
    pass.discarded = loop.Discarded() - discarded0;
    pass.complete = !writeFailed && total == bytes && pass.mismatches == 0;
    return pass;
}

}  // namespace

uint64_t Loop::InFlight() const { return kInFlight; }

std::unique_ptr<Loop> OpenPtyLoop(std::string* error) {
    auto loop = std::make_unique<PtyLoop>();
    if (!loop->Open(error)) return nullptr;
    return loop;
}

std::unique_ptr<Loop> OpenPortLoop(std::string* error) {
    auto loop = std::make_unique<PortLoop>();
    if (!loop->Open(error)) return nullptr;
    return loop;
}

uint32_t DispatchThreadId() {
    const std::vector<DWORD> ids = host::ThreadsRunning(DispatchMain);
    return ids.empty() ? 0 : ids.back();
}

RoundTrip MeasureRoundTrip(Loop& loop, uint64_t rounds, uint32_t dispatchThread, const ProgressFn& progress) {
    RoundTrip rt;
    const uint64_t warmup = std::min<uint64_t>(200, rounds / 10 + 1);
    std::vector<double> us;
    us.reserve(rounds);
    std::atomic<bool> stop{false};
    rt.sleepsCounted = dispatchThread != 0;
    const DWORD self = rt.sleepsCounted ? GetCurrentThreadId() : 0;  // known to the platform now
    for (uint64_t i = 0; i < warmup + rounds; ++i) {
        if (i == warmup && rt.sleepsCounted) {
            rt.readerSleeps = host::SleepsOfThread(self);
            rt.dispatchSleeps = host::SleepsOfThread(dispatchThread);
        }
        const uint8_t out = StreamByte(i);
        uint8_t back = 0;
        const auto t0 = Clock::now();
        long got = 0;
        if (loop.WriteAll(&out, 1, stop)) {
            for (int tries = 0; got == 0 && tries < 2; ++tries) got = loop.Read(&back, 1);
        }
        const auto t1 = Clock::now();
        if (i < warmup) continue;
        if (got != 1 || back != out) ++rt.mismatches;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (progress && (i & 63) == 0) progress(i - warmup, rounds);
    }
    if (rt.sleepsCounted) {
        rt.readerSleeps = host::SleepsOfThread(self) - rt.readerSleeps;
        rt.dispatchSleeps = host::SleepsOfThread(dispatchThread) - rt.dispatchSleeps;
    }
    rt.rounds = us.size();
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        rt.medianUs = us[us.size() / 2];
        rt.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        for (size_t p = 0; p <= 100; ++p) rt.percentilesUs.push_back(us[std::min(us.size() - 1, us.size() * p / 100)]);
    }
    return rt;
}

Stream MeasureStream(Loop& loop, uint64_t writeSize, uint64_t bytes, uint32_t dispatchThread,
                     const ProgressFn& progress) {
    // A short pass first, so the figures are of the steady state: threads started,
    // caches warm, every lazy first-use done.
    RunStream(loop, writeSize, std::min<uint64_t>(bytes / 16 + 1, 256 * 1024), nullptr);

    Stream s;
    s.writeSize = writeSize;
    s.bytes = bytes;
    s.overrunPossible = writeSize > kPortBufferHolds;
    const uint64_t dispatch0 = dispatchThread ? host::BlockingWaitsOfThread(dispatchThread) : 0;
    const uint64_t dispatchSleeps0 = dispatchThread ? host::SleepsOfThread(dispatchThread) : 0;
    const uint64_t alloc0 = host::GetCounters().allocations;
    const std::vector<int> farSide = loop.FarSideThreads();
    const int dispatchTid = dispatchThread ? host::OsThreadOfCe(dispatchThread) : 0;
    auto cpuOf = [](const std::vector<int>& tids) {
        double sum = 0;
        for (int tid : tids) sum += std::max(0.0, host::ThreadCpuSeconds(tid));
        return sum;
    };
    // The scan of the kernel's threads is left out of the process's window.
    const double workers0 = KernelWorkersCpuSeconds();
    const double farSide0 = cpuOf(farSide);
    const double dispatchCpu0 = dispatchTid ? cpuOf({dispatchTid}) : 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    const Pass pass = RunStream(loop, writeSize, bytes, progress);
    // A stream that lost bytes waited seconds for them before it gave up: its rate is
    // that of what came back, up to the last byte that did.
    s.seconds = std::chrono::duration<double>((pass.complete ? Clock::now() : pass.lastBack) - t0).count();
    s.cpuSeconds = ProcessCpuSeconds() - cpu0;
    s.dispatchCpuSeconds = dispatchTid ? cpuOf({dispatchTid}) - dispatchCpu0 : 0;
    s.farSideCpuSeconds = cpuOf(farSide) - farSide0;
    s.kernelWorkerRawCpuSeconds = std::max(0.0, KernelWorkersCpuSeconds() - workers0);
    s.kernelWorkerCpuSeconds = s.kernelWorkerRawCpuSeconds;
    s.writerCpuSeconds = pass.writerCpuSeconds;
    s.readerCpuSeconds = pass.readerCpuSeconds;
    s.allocations = host::GetCounters().allocations - alloc0;
    s.dispatchWaits = dispatchThread ? host::BlockingWaitsOfThread(dispatchThread) - dispatch0 : 0;
    s.dispatchSleeps = dispatchThread ? host::SleepsOfThread(dispatchThread) - dispatchSleeps0 : 0;
    s.verified = pass.verified;
    s.mismatches = pass.mismatches;
    s.complete = pass.complete;
    s.discarded = pass.discarded;
    s.writerWaits = pass.writerWaits;
    s.writerSleeps = pass.writerSleeps;
    s.writerSwitches = pass.writerSwitches;
    return s;
}

namespace {

struct ChannelWorker {
    int channel = 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    uint64_t sent = 0, verified = 0, mismatches = 0;
    bool complete = false;
};

void CloseAll(std::vector<ChannelWorker>& workers) {
    for (auto& w : workers)
        if (w.h != INVALID_HANDLE_VALUE) CloseHandle(w.h);
}

// A handle on RDO1: per channel, each bound to its channel; on failure none is left open.
bool OpenChannels(const std::vector<int>& channels, std::vector<ChannelWorker>& workers, std::string* error) {
    for (size_t i = 0; i < channels.size(); ++i) {
        ChannelWorker& w = workers[i];
        w.channel = channels[i];
        w.h = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        if (w.h == INVALID_HANDLE_VALUE || w.h == nullptr) {
            w.h = INVALID_HANDLE_VALUE;
            *error = "cannot open RDO1: for channel " + std::to_string(w.channel) + " (error " +
                     std::to_string(GetLastError()) + ")";
            CloseAll(workers);
            return false;
        }
        RDO_BIND_INFO info;
        DWORD returned = 0;
        if (!RadioBuildBindInfo(&info, static_cast<DWORD>(w.channel), 0, nullptr) ||
            !DeviceIoControl(w.h, IOCTL_RDO_BIND_CHANNEL, &info, sizeof info, nullptr, 0, &returned, nullptr)) {
            *error = "cannot bind RDO1: to channel " + std::to_string(w.channel) + " (error " +
                     std::to_string(GetLastError()) + ")";
            CloseAll(workers);
            return false;
        }
    }
    return true;
}

// One channel's thread: whole rings out until writeUntil, everything back checked, then drained.
void PumpChannel(ChannelWorker& me, DWORD chunk, const std::vector<uint8_t>& pattern, const std::atomic<bool>& go,
                 const Clock::time_point& writeUntil) {
    std::vector<uint8_t> buf(4096);
    uint64_t got = 0;
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    const auto drainUntil = writeUntil + std::chrono::seconds(10);
    for (;;) {
        const auto now = Clock::now();
        const bool writing = now < writeUntil;
        bool moved = false;
        if (writing) {
            DWORD w = 0;
            if (WriteFile(me.h, pattern.data() + me.sent % 251, chunk, &w, nullptr)) {
                me.sent += w;
                moved = w != 0;
            }
        }
        DWORD r = 0;
        if (ReadFile(me.h, buf.data(), static_cast<DWORD>(buf.size()), &r, nullptr) && r != 0) {
            uint64_t n = std::min<uint64_t>(r, me.sent - got);
            me.mismatches += r - n;  // more back than went out
            const uint64_t bad = CountMismatches(buf.data(), pattern.data() + got % 251, n);
            me.mismatches += bad;
            me.verified += n - bad;
            got += n;
            moved = true;
        }
        if (!writing && got == me.sent) {
            me.complete = me.mismatches == 0;
            break;
        }
        if (!writing && now > drainUntil) break;
        if (!moved) std::this_thread::yield();
    }
}

Channels Summary(const std::vector<int>& channels, double seconds, const std::vector<ChannelWorker>& workers) {
    Channels out{};
    out.channels = channels;
    out.seconds = seconds;
    out.complete = true;
    for (const auto& w : workers) {
        out.verifiedPerChannel.push_back(w.verified);
        out.verified += w.verified;
        out.mismatches += w.mismatches;
        out.complete = out.complete && w.complete;
    }
    return out;
}

}  // namespace

bool MeasureChannels(const std::vector<int>& channels, std::chrono::milliseconds run, Channels* out,
                     std::string* error) {
    std::vector<ChannelWorker> workers(channels.size());
    if (!OpenChannels(channels, workers, error)) return false;

    DWORD txLen[RDO_CHANNELS];
    {
        const RDO_SNAPSHOT snap = TakeSnapshot();
        for (unsigned n = 0; n < RDO_CHANNELS; ++n) txLen[n] = snap.aChannel[n].dwTxLen;
    }
    std::atomic<bool> go{false};
    const std::vector<uint8_t> pattern = PatternBuffer(4096);
    std::vector<std::thread> threads;
    Clock::time_point start, writeUntil;
    for (auto& w : workers) {
        threads.emplace_back([&, pw = &w] {
            NameRole(("channel " + std::to_string(pw->channel)).c_str());
            const DWORD chunk = txLen[pw->channel - 1] - 1;  // a whole ring
            PumpChannel(*pw, chunk, pattern, go, writeUntil);
        });
    }
    start = Clock::now();
    writeUntil = start + run;
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CloseAll(workers);
    *out = Summary(channels, seconds, workers);
    return true;
}

}  // namespace dmrhost::bench
