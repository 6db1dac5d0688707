// dmrhost bench: the end-to-end measurements of "DMR1:" beside a Linux pseudo-terminal
// pair, in the same run so the machine's noise falls on both: 1-byte round trips,
// loopback streams at three write sizes with every byte checked, CPU time (the
// process's, and the host's fair share) and wake-ups per MiB, the six channels of
// "RDO1:" at once against one, the module's heap allocations in the steady state, the
// wake-ups of an idle port, and the same comparison on 1 and 2 CPUs (child processes).
// A table for a person, or --json for scripts.
//
// Threads: the workloads start their own (bench_work.cpp); the progress line is drawn
// from whichever thread does the work, one at a time. --cpus pins the process before
// the first thread starts, so every thread inherits the CPU set.
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cpu.h"
#include "bench/bench_serve.h"
#include "bench/bench_work.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/trace_option.h"
#include "host/trace.h"

extern char** environ;

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace dmrhost::bench;

constexpr char kName[] = "bench";
// The largest is what the port's receive buffer holds: a whole 64 KiB write looped back
// is one byte more, and one receive pass of the dispatch thread stores the echo of a
// write before any reader runs, so that byte would always be thrown away.
constexpr uint64_t kWriteSizes[] = {255, 4096, kPortBufferHolds};
constexpr int kOneChannel = 3;
constexpr unsigned kFewCpus[] = {1, 2};  // the goal table's rows for small machines
constexpr std::chrono::milliseconds kIdleWindow{1000};

std::vector<OptionSpec> BenchOptions() {
    std::vector<OptionSpec> s = {
        {"quick", "", "a short run (under 20 s): fewer round trips, smaller streams"},
        {"json", "", "print the figures as JSON instead of the table"},
        {"rounds", "N", "1-byte round trips per side (default 20000, quick 2000)"},
        {"mib", "N", "MiB per loopback stream (default 64, quick 4)"},
        {"channel-ms", "N", "duration of each RDO1: channel run in ms (default 2000, quick 500)"},
        {"cpus", "N", "run everything on the first N CPUs this process may use"},
        {"few-cpus", "", "also the comparison on 1 and 2 CPUs, for the goal table (see above)"},
    };
    for (auto& t : TraceOptionSpecs()) s.push_back(t);
    for (auto& o : SessionOptionSpecs()) s.push_back(o);
    return s;
}

const char kDescription[] =
    "Measures the virtual serial port end to end, with the simulated modem looping\n"
    "channel 2 back, and in the same run the same workloads through a Linux\n"
    "pseudo-terminal pair (raw mode, an echo thread on the slave side):\n"
    "  - 1-byte round trips: median and 99th percentile, and for DMR1: the sleeps\n"
    "    per round of the reader and of the port's dispatch thread;\n"
    "  - loopback streams with writes of 255, 4096 and 65535 bytes and a reader with\n"
    "    a 64 KiB buffer, every byte checked: MB/s, process CPU seconds per MiB,\n"
    "    wake-ups per MiB of the port's dispatch thread and of the writer;\n"
    "  - the six channels of RDO1: at once against one channel alone;\n"
    "  - the module's heap allocations per MiB in the steady state (must be 0);\n"
    "  - the network serial port: a socket client through 'dmrhost serve' and through\n"
    "    ser2net's telnet(rfc2217) accepter in front of 'dmrhost pty' (when ser2net is\n"
    "    installed), beside the direct 4096 B stream: MB/s and CPU per MiB with the\n"
    "    servers' own CPU time (not in a run with --cpus);\n"
    "  - an idle port (DMR1: open, no traffic) for a second: wake-ups per second and\n"
    "    CPU of the dispatch thread and of the simulator's threads;\n"
    "  - the round trip and the streams again on 1 and on 2 CPUs, in child processes\n"
    "    pinned to them (--quick sizes, or the sizes given), for the goal table.\n"
    "    A full run without --cpus does this at the end; --quick leaves it out unless\n"
    "    --few-cpus is given; a run on 1 or 2 CPUs (--cpus, or taskset) gives that\n"
    "    row itself.\n"
    "Two CPU figures per stream: the process's CPU time per MiB, and the host's\n"
    "share, fair to both sides: the process less the far end's threads (the\n"
    "simulated modem; the pty's echo thread), plus the kernel's worker threads\n"
    "(system-wide: a pty's line discipline runs there, outside the process), less\n"
    "their rate while the port idles (other processes' share) times the stream's\n"
    "duration.\n"
    "A stream's writer keeps at most 32 KiB in flight (a larger write waits until\n"
    "everything came back), on both sides alike: the radio backend carries no flow\n"
    "control, so more than the port's receive buffer holds (65535 bytes) in flight\n"
    "would lose bytes whenever the reader is late; the port's count of bytes it threw\n"
    "away is shown with any stream that lost some.\n"
    "Figures go to standard output, progress to standard error. The exit status is 1\n"
    "when a byte came back wrong or did not come back.";

// ---------------------------------------------------------------- progress
// Silent for the first second; then one line per step, redrawn in place on a terminal.
class Progress {
public:
    explicit Progress(int steps) : steps_(steps), start_(Clock::now()), tty_(isatty(2) != 0) {}
    ~Progress() { Clear(); }
    void Step(const std::string& what) {
        ++step_;
        what_ = what;
        Show(-1);
    }
    ProgressFn Fn() {
        return [this](uint64_t done, uint64_t total) {
            Show(total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : -1);
        };
    }
    void Clear() {
        if (drawn_ && tty_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    void Show(int percent) {
        const Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::seconds(1)) return;
        if (!tty_) {
            // One line per step for a log, without the percentages.
            if (printedStep_ != step_) std::fprintf(stderr, "bench: [%d/%d] %s\n", step_, steps_, what_.c_str());
            printedStep_ = step_;
            return;
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
        if (percent >= 0 && ms - lastMs_ < 200) return;
        lastMs_ = ms;
        std::fprintf(stderr, "\r\033[Kbench: [%d/%d] %s", step_, steps_, what_.c_str());
        if (percent >= 0) std::fprintf(stderr, " %3d%%", percent);
        std::fflush(stderr);
        drawn_ = true;
    }

    const int steps_;
    const Clock::time_point start_;
    const bool tty_;
    int step_ = 0, printedStep_ = 0;
    std::string what_;
    long long lastMs_ = -1000;  // when the line was last drawn, in ms from the start
    bool drawn_ = false;
};

// ---------------------------------------------------------------- machine
struct Machine {
    unsigned cpus = 0;
    std::vector<int> benchCpus;  // the CPUs this run may use
    std::string model, kernel;
    bool virtualised = false;
};

Machine DescribeMachine() {
    Machine m;
    m.cpus = std::thread::hardware_concurrency();
    m.benchCpus = AllowedCpus();
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (m.model.empty() && line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) m.model = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) m.virtualised = true;
    }
    utsname u{};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}

// ---------------------------------------------------------------- results
struct StreamPair {
    Stream ours, pty;
};

// The round trip and the streams on a few CPUs, ours/pty.
struct FewCpus {
    unsigned cpus = 0;
    bool measured = false;
    std::string source;     // "this run" or "child process"
    unsigned cpusSeen = 0;  // what the run reported it ran on
    bool verified = true;   // the child moved every byte unchanged
    double roundTrip = 0;
    std::vector<double> mbps, hostCpu;  // per write size
    std::string note;                   // why it was not measured
};

struct Results {
    Machine machine;
    bool quick = false;
    RoundTrip rtOurs, rtPty;
    std::vector<StreamPair> streams;
    Channels one, six;
    NetworkSerial net;  // bench_serve.cpp
    uint64_t steadyAllocations = 0;
    double steadyMiB = 0;
    std::vector<IdleThread> idle;
    // The kernel workers' CPU per second while this process idled: other processes'
    // share, taken off each stream's figure.
    double kernelBackgroundPerSecond = 0;
    std::vector<FewCpus> fewCpus;
    bool traced = false;  // --trace: the timeline's cost is in the figures
    // Every byte that came back was right, and every byte came back except where the
    // port may drop them by design (see Stream::overrunPossible).
    static bool Accepted(const Stream& s) { return s.complete || (s.overrunPossible && s.mismatches == 0); }
    bool Verified() const {
        bool ok = rtOurs.mismatches == 0 && rtPty.mismatches == 0 && one.complete && six.complete;
        for (const auto& s : streams) ok = ok && Accepted(s.ours) && Accepted(s.pty);
        for (const auto& f : fewCpus) ok = ok && f.verified;
        return ok;
    }
    bool Overrun() const {
        for (const auto& s : streams)
            if (!s.ours.complete || !s.pty.complete) return true;
        return false;
    }
    uint64_t VerifiedBytes() const {
        uint64_t n = one.verified + six.verified;
        for (const auto& s : streams) n += s.ours.verified + s.pty.verified;
        return n;
    }
    uint64_t Mismatches() const {
        uint64_t n = rtOurs.mismatches + rtPty.mismatches + one.mismatches + six.mismatches;
        for (const auto& s : streams) n += s.ours.mismatches + s.pty.mismatches;
        return n;
    }
    // Stream bytes that never came back (a stalled or overrun stream).
    uint64_t Missing() const {
        uint64_t n = 0;
        for (const auto& s : streams)
            for (const Stream* x : {&s.ours, &s.pty}) n += x->bytes - std::min(x->bytes, x->verified + x->mismatches);
        return n;
    }
};

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
// The direct DMR1: stream the network serial port rows are compared with.
Stream DirectOf(const Results& r) {
    for (const auto& s : r.streams)
        if (s.ours.writeSize == kNetworkWriteSize) return s.ours;
    return {};
}
double PerMiB(uint64_t count, const Stream& s) { return s.MiB() > 0 ? static_cast<double>(count) / s.MiB() : 0; }
double PerRound(uint64_t count, const RoundTrip& rt) {
    return rt.rounds > 0 ? static_cast<double>(count) / static_cast<double>(rt.rounds) : 0;
}
double CpuPerMiB(const Stream& s) { return s.MiB() > 0 ? s.cpuSeconds / s.MiB() : 0; }
double HostCpuPerMiB(const Stream& s) { return s.MiB() > 0 ? s.HostCpuSeconds() / s.MiB() : 0; }
double SecondsPerMiB(double seconds, const Stream& s) { return s.MiB() > 0 ? seconds / s.MiB() : 0; }

// One row of the goal table. A figure this run did not measure has no value and a note
// on how to get it.
struct Goal {
    std::string name, target;
    std::optional<double> value;
    bool met = false;
    std::string note;
};

// "<= 1.0", "<= 0.15": at least one decimal, as many as the limit has.
std::string Target(const char* op, double limit) {
    char t[32];
    std::snprintf(t, sizeof t, "%s %.1f", op, limit);
    if (std::strtod(t + std::strlen(op) + 1, nullptr) != limit) std::snprintf(t, sizeof t, "%s %.2f", op, limit);
    return t;
}
Goal AtMost(const std::string& name, double limit, std::optional<double> v, const std::string& note = {}) {
    return {name, Target("<=", limit), v, v && *v <= limit, v ? "" : note};
}
Goal AtLeast(const std::string& name, double limit, std::optional<double> v, const std::string& note = {}) {
    return {name, Target(">=", limit), v, v && *v >= limit, v ? "" : note};
}

// In step with the goals the project set for the port; one row per figure.
std::vector<Goal> Goals(const Results& r) {
    std::vector<Goal> g;
    g.push_back(AtMost("1-byte round trip, ours/pty (median)", 0.15, Ratio(r.rtOurs.medianUs, r.rtPty.medianUs)));
    const double mbLimit[] = {1.2, 1.0, 1.0};
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const auto& s = r.streams[i];
        g.push_back(AtLeast("loopback " + std::to_string(s.ours.writeSize) + " B writes, ours/pty",
                            mbLimit[std::min<size_t>(i, 2)], Ratio(s.ours.MBps(), s.pty.MBps())));
    }
    const double cpuLimit[] = {1.2, 1.5, 1.5};
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const auto& s = r.streams[i];
        g.push_back(AtMost("host CPU per MiB at " + std::to_string(s.ours.writeSize) + " B, ours/pty",
                           cpuLimit[std::min<size_t>(i, 2)], Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty))));
    }
    g.push_back(AtLeast("six RDO1: channels / one", 3.0, Ratio(r.six.MBps(), r.one.MBps())));
    for (const FewCpus& f : r.fewCpus) {
        const std::string on = "on " + std::to_string(f.cpus) + " CPU" + (f.cpus == 1 ? "" : "s") + ": ";
        const double rtLimit = f.cpus == 1 ? 1.0 : 0.5, mbFloor = f.cpus == 1 ? 0.5 : 0.8;
        auto value = [&](double v) { return f.measured ? std::optional<double>(v) : std::nullopt; };
        g.push_back(AtMost(on + "round trip, ours/pty", rtLimit, value(f.roundTrip), f.note));
        for (size_t i = 0; i < std::size(kWriteSizes); ++i)
            g.push_back(AtLeast(on + "loopback " + std::to_string(kWriteSizes[i]) + " B, ours/pty", mbFloor,
                                value(i < f.mbps.size() ? f.mbps[i] : 0), f.note));
    }
    const double alloc = r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0;
    g.push_back({"heap allocations per MiB", "== 0", alloc, r.steadyAllocations == 0, ""});
    // Idle: the busiest thread of each kind counts (the simulator may run several).
    for (const char* kind : {"dispatch", "simulator"}) {
        std::optional<double> worst;
        for (const IdleThread& t : r.idle)
            if (t.name == kind && t.found) worst = std::max(worst.value_or(0), t.wakeupsPerSecond);
        g.push_back(AtMost(std::string("idle port: ") + kind + " wake-ups per s", 1, worst, "thread not found"));
    }
    std::optional<double> idleCpu;
    for (const IdleThread& t : r.idle)
        if (t.found) idleCpu = idleCpu.value_or(0) + t.cpuPercent;
    g.push_back(AtMost("idle port: CPU of those threads, %", 0.05, idleCpu, "threads not found"));
    return g;
}

// ---------------------------------------------------------------- the table
// One formatted line of the table.
template <typename... Args>
void Row(std::ostream& o, const char* fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    o << line << "\n";
}

// The 1-byte round trip, ours against the pty.
void RoundTripRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %12s %12s %9s", "1-byte round trip", "DMR1:", "pty", "ours/pty");
    Row(o, "%-34s %9.1f us %9.1f us %9.2f", "  median", r.rtOurs.medianUs, r.rtPty.medianUs,
        Ratio(r.rtOurs.medianUs, r.rtPty.medianUs));
    Row(o, "%-34s %9.1f us %9.1f us %9.2f", "  99th percentile", r.rtOurs.p99Us, r.rtPty.p99Us,
        Ratio(r.rtOurs.p99Us, r.rtPty.p99Us));
    Row(o, "%-34s %12llu %12llu", "  rounds", static_cast<unsigned long long>(r.rtOurs.rounds),
        static_cast<unsigned long long>(r.rtPty.rounds));
    if (r.rtOurs.sleepsCounted) {
        Row(o, "%-34s %12.3f %12s", "  reader sleeps per round", PerRound(r.rtOurs.readerSleeps, r.rtOurs), "-");
        Row(o, "%-34s %12.3f %12s", "  dispatch sleeps per round", PerRound(r.rtOurs.dispatchSleeps, r.rtOurs), "-");
    }
}

// Loopback throughput and its CPU cost, per write size.
void StreamRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %12s %12s %9s", "loopback, 64 KiB reader", "DMR1:", "pty", "ours/pty");
    for (const auto& s : r.streams) {
        const std::string w = std::to_string(s.ours.writeSize) + " B writes";
        const std::string note = s.ours.complete && s.pty.complete ? ""
                                 : r.Verified() ? "  overrun: " + std::to_string(s.ours.discarded + s.pty.discarded) +
                                                      " bytes lost: the receive buffer was full"
                                                : "  INCOMPLETE";
        Row(o, "  %-32s %7.1f MB/s %7.1f MB/s %9.2f%s", w.c_str(), s.ours.MBps(), s.pty.MBps(),
            Ratio(s.ours.MBps(), s.pty.MBps()), note.c_str());
        Row(o, "  %-32s %9.4f s %10.4f s %9.2f", "  CPU per MiB, process", CpuPerMiB(s.ours), CpuPerMiB(s.pty),
            Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty)));
        Row(o, "  %-32s %9.4f s %10.4f s %9.2f", "  CPU per MiB, host (fair)", HostCpuPerMiB(s.ours),
            HostCpuPerMiB(s.pty), Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty)));
        Row(o, "  %-32s %9.4f s %10.4f s", "    writer thread", SecondsPerMiB(s.ours.writerCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.writerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "    reader thread", SecondsPerMiB(s.ours.readerCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.readerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %12s", "    dispatch thread", SecondsPerMiB(s.ours.dispatchCpuSeconds, s.ours), "-");
        Row(o, "  %-32s %9.4f s %10.4f s", "    far end, left out (sim/echo)",
            SecondsPerMiB(s.ours.farSideCpuSeconds, s.ours), SecondsPerMiB(s.pty.farSideCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "    kernel workers, added",
            SecondsPerMiB(s.ours.kernelWorkerCpuSeconds, s.ours), SecondsPerMiB(s.pty.kernelWorkerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "      (before the background)",
            SecondsPerMiB(s.ours.kernelWorkerRawCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.kernelWorkerRawCpuSeconds, s.pty));
        Row(o, "  %-32s %12.1f %12s", "  dispatch wake-ups per MiB", PerMiB(s.ours.dispatchSleeps, s.ours), "-");
        Row(o, "  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.dispatchWaits, s.ours), "");
        Row(o, "  %-32s %12.1f %12s", "  writer wake-ups per MiB", PerMiB(s.ours.writerSleeps, s.ours), "-");
        Row(o, "  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.writerWaits, s.ours), "");
        Row(o, "  %-32s %12.1f %12.1f", "  writer context switches per MiB", PerMiB(s.ours.writerSwitches, s.ours),
            PerMiB(s.pty.writerSwitches, s.pty));
    }
}

// RDO1: one channel against six at once.
void ChannelRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %7.1f MB/s", ("RDO1: channel " + std::to_string(kOneChannel) + " alone").c_str(), r.one.MBps());
    Row(o, "%-34s %7.1f MB/s %9.2f x one", "RDO1: six channels at once", r.six.MBps(),
        Ratio(r.six.MBps(), r.one.MBps()));
    std::string per;
    for (size_t i = 0; i < r.six.channels.size(); ++i) {
        char b[48];
        std::snprintf(b, sizeof b, "%s%d: %.1f", i ? ", " : "", r.six.channels[i],
                      r.six.seconds > 0 ? static_cast<double>(r.six.verifiedPerChannel[i]) / 1e6 / r.six.seconds : 0);
        per += b;
    }
    Row(o, "%-34s %s MB/s", "  per channel", per.c_str());
}

// What the idle port costs.
void IdleRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %12s %12s", ("idle port, " + std::to_string(kIdleWindow.count()) + " ms").c_str(), "wake-ups/s",
        "CPU %");
    for (const IdleThread& t : r.idle) {
        const std::string who = "  " + t.name + " (thread " + std::to_string(t.tid) + ")";
        if (t.found)
            Row(o, "%-34s %12.1f %12.3f", who.c_str(), t.wakeupsPerSecond, t.cpuPercent);
        else
            Row(o, "%-34s %12s %12s", who.c_str(), "gone", "gone");
    }
    Row(o, "%-34s %25.3f", "  kernel workers meanwhile, CPU %", 100.0 * r.kernelBackgroundPerSecond);
}

// The few-CPU ratios, when there are any.
void FewCpuRows(std::ostream& o, const Results& r) {
    if (!r.fewCpus.empty()) {
        o << "\n";
        Row(o, "%-34s %10s %8s %8s %8s", "few CPUs, ours/pty", "round trip", "255 B", "4096 B", "65535 B");
        for (const FewCpus& f : r.fewCpus) {
            const std::string on = "  on " + std::to_string(f.cpus) + " CPU" + (f.cpus == 1 ? "" : "s") +
                                   (f.measured ? " (" + f.source + ")" : "");
            if (!f.measured) {
                Row(o, "%-34s %s", on.c_str(), f.note.c_str());
                continue;
            }
            auto at = [&](size_t i) { return i < f.mbps.size() ? f.mbps[i] : 0.0; };
            Row(o, "%-34s %10.2f %8.2f %8.2f %8.2f", on.c_str(), f.roundTrip, at(0), at(1), at(2));
        }
    }
}

// The goals and where we stand.
void GoalRows(std::ostream& o, const Results& r) {
    Row(o, "%-44s %8s %8s  %s", "goal", "target", "now", "");
    for (const auto& g : Goals(r)) {
        if (g.value)
            Row(o, "%-44s %8s %8.2f  %s", g.name.c_str(), g.target.c_str(), *g.value, g.met ? "met" : "not met");
        else
            Row(o, "%-44s %8s %8s  %s", g.name.c_str(), g.target.c_str(), "-", g.note.c_str());
    }
    Row(o, "%-44s %8s %8s  %s", "ring write raw/ours, chunks >= 255 B", ">= 0.9", "-", "measured by bench_transfers");
}

std::string Table(const Results& r) {
    std::ostringstream o;
    Row(o, "dmrhost bench%s: %u CPUs, %s%s, %s", r.quick ? " --quick" : "", r.machine.cpus, r.machine.model.c_str(),
        r.machine.virtualised ? " (virtual machine)" : "", r.machine.kernel.c_str());
    Row(o, "runs on %zu of them: %s", r.machine.benchCpus.size(), CpuListText(r.machine.benchCpus).c_str());
    o << "\n";
    RoundTripRows(o, r);
    o << "\n";
    StreamRows(o, r);
    o << "\n";
    ChannelRows(o, r);
    o << "\n" << NetworkSerialTable(r.net, DirectOf(r)) << "\n";
    Row(o, "%-34s %llu in %.1f MiB", "heap allocations, steady state",
        static_cast<unsigned long long>(r.steadyAllocations), r.steadyMiB);
    Row(o, "%-34s %llu bytes, %llu wrong, %llu missing", "verified", static_cast<unsigned long long>(r.VerifiedBytes()),
        static_cast<unsigned long long>(r.Mismatches()), static_cast<unsigned long long>(r.Missing()));
    o << "\n";
    IdleRows(o, r);
    FewCpuRows(o, r);
    o << "\n";
    if (r.traced) o << "(a timeline was recorded during this run: the figures include its cost)\n\n";
    GoalRows(o, r);
    return o.str();
}

// ---------------------------------------------------------------- JSON
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else
            out += c;
    }
    return out + "\"";
}

std::string Num(double v) {
    if (!std::isfinite(v)) return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}
std::string Num(uint64_t v) { return std::to_string(v); }

std::string StreamJson(const Stream& s, bool ours) {
    std::ostringstream o;
    o << "{\"mb_per_s\": " << Num(s.MBps()) << ", \"seconds\": " << Num(s.seconds) << ", \"bytes\": " << Num(s.bytes)
      << ", \"verified_bytes\": " << Num(s.verified) << ", \"mismatches\": " << Num(s.mismatches)
      << ", \"complete\": " << (s.complete ? "true" : "false")
      << ", \"overrun_possible\": " << (s.overrunPossible ? "true" : "false")
      << ", \"discarded_bytes\": " << Num(s.discarded) << ", \"cpu_s_per_mib\": " << Num(CpuPerMiB(s))
      << ", \"writer_switches_per_mib\": " << Num(PerMiB(s.writerSwitches, s))
      << ", \"host_cpu_s_per_mib\": " << Num(HostCpuPerMiB(s))
      << ", \"far_side_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s))
      << ", \"kernel_workers_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.kernelWorkerCpuSeconds, s))
      << ", \"kernel_workers_raw_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.kernelWorkerRawCpuSeconds, s))
      << ", \"threads_cpu_s_per_mib\": {\"writer\": " << Num(SecondsPerMiB(s.writerCpuSeconds, s))
      << ", \"reader\": " << Num(SecondsPerMiB(s.readerCpuSeconds, s));
    if (ours) {
        o << ", \"dispatch\": " << Num(SecondsPerMiB(s.dispatchCpuSeconds, s))
          << ", \"simulator\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s)) << "}";
    } else {
        o << ", \"echo\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s)) << "}";
    }
    if (ours) {
        o << ", \"dispatch_wakeups_per_mib\": " << Num(PerMiB(s.dispatchSleeps, s))
          << ", \"dispatch_waits_per_mib\": " << Num(PerMiB(s.dispatchWaits, s))
          << ", \"writer_wakeups_per_mib\": " << Num(PerMiB(s.writerSleeps, s))
          << ", \"writer_waits_per_mib\": " << Num(PerMiB(s.writerWaits, s))
          << ", \"allocations\": " << Num(s.allocations);
    }
    o << "}";
    return o.str();
}

std::string RoundTripJson(const RoundTrip& rt) {
    std::ostringstream o;
    o << "{\"rounds\": " << Num(rt.rounds) << ", \"median_us\": " << Num(rt.medianUs)
      << ", \"p99_us\": " << Num(rt.p99Us) << ", \"mismatches\": " << Num(rt.mismatches);
    if (rt.sleepsCounted) {
        o << ", \"reader_sleeps_per_round\": " << Num(PerRound(rt.readerSleeps, rt))
          << ", \"dispatch_sleeps_per_round\": " << Num(PerRound(rt.dispatchSleeps, rt));
    }
    o << "}";
    return o.str();
}

std::string ChannelsJson(const Channels& c) {
    std::ostringstream o;
    o << "{\"channels\": [";
    for (size_t i = 0; i < c.channels.size(); ++i) o << (i ? ", " : "") << c.channels[i];
    o << "], \"mb_per_s\": " << Num(c.MBps()) << ", \"seconds\": " << Num(c.seconds)
      << ", \"verified_bytes\": " << Num(c.verified) << ", \"mismatches\": " << Num(c.mismatches)
      << ", \"complete\": " << (c.complete ? "true" : "false") << ", \"verified_per_channel\": [";
    for (size_t i = 0; i < c.verifiedPerChannel.size(); ++i) o << (i ? ", " : "") << c.verifiedPerChannel[i];
    o << "]}";
    return o.str();
}

void MachineJson(std::ostream& o, const Results& r) {
    o << "{\n  \"machine\": {\"cpus\": " << r.machine.cpus << ", \"model\": " << JsonString(r.machine.model)
      << ", \"kernel\": " << JsonString(r.machine.kernel)
      << ", \"virtualised\": " << (r.machine.virtualised ? "true" : "false")
      << ", \"bench_cpus\": " << r.machine.benchCpus.size() << ", \"bench_cpu_list\": [";
    for (size_t i = 0; i < r.machine.benchCpus.size(); ++i) o << (i ? ", " : "") << r.machine.benchCpus[i];
    o << "]},\n";
}

void ThroughputJson(std::ostream& o, const Results& r) {
    o << "  \"throughput\": [";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const auto& s = r.streams[i];
        o << (i ? ",\n    " : "\n    ") << "{\"write_size\": " << s.ours.writeSize
          << ",\n     \"ours\": " << StreamJson(s.ours, true) << ",\n     \"pty\": " << StreamJson(s.pty, false)
          << ",\n     \"ratio_mb_per_s\": " << Num(Ratio(s.ours.MBps(), s.pty.MBps()))
          << ", \"ratio_cpu_per_mib\": " << Num(Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty)))
          << ", \"ratio_host_cpu_per_mib\": " << Num(Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty))) << "}";
    }
    o << "],\n";
}

void IdleJson(std::ostream& o, const Results& r) {
    o << "  \"idle\": {\"window_ms\": " << kIdleWindow.count()
      << ", \"kernel_workers_cpu_s_per_s\": " << Num(r.kernelBackgroundPerSecond) << ", \"threads\": [";
    for (size_t i = 0; i < r.idle.size(); ++i) {
        const IdleThread& t = r.idle[i];
        o << (i ? ", " : "") << "{\"name\": " << JsonString(t.name) << ", \"tid\": " << t.tid
          << ", \"found\": " << (t.found ? "true" : "false") << ", \"wakeups_per_s\": " << Num(t.wakeupsPerSecond)
          << ", \"cpu_percent\": " << Num(t.cpuPercent) << "}";
    }
    o << "]},\n";
}

void FewCpusJson(std::ostream& o, const Results& r) {
    o << "  \"few_cpus\": [";
    for (size_t i = 0; i < r.fewCpus.size(); ++i) {
        const FewCpus& f = r.fewCpus[i];
        auto list = [&](const std::vector<double>& v) {
            std::string s = "[";
            for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + Num(v[k]);
            return s + "]";
        };
        o << (i ? ",\n    " : "\n    ") << "{\"cpus\": " << f.cpus
          << ", \"measured\": " << (f.measured ? "true" : "false") << ", \"source\": " << JsonString(f.source)
          << ", \"note\": " << JsonString(f.note) << ", \"cpus_seen\": " << f.cpusSeen
          << ", \"verified\": " << (f.verified ? "true" : "false")
          << ", \"ratio_round_trip\": " << (f.measured ? Num(f.roundTrip) : "null")
          << ", \"ratio_mb_per_s\": " << list(f.mbps) << ", \"ratio_host_cpu_per_mib\": " << list(f.hostCpu) << "}";
    }
    o << "],\n";
}

void GoalsJson(std::ostream& o, const Results& r) {
    o << "  \"goals\": [";
    const auto goals = Goals(r);
    for (size_t i = 0; i < goals.size(); ++i)
        o << (i ? ",\n    " : "\n    ") << "{\"name\": " << JsonString(goals[i].name)
          << ", \"target\": " << JsonString(goals[i].target)
          << ", \"value\": " << (goals[i].value ? Num(*goals[i].value) : "null")
          << ", \"met\": " << (goals[i].met ? "true" : "false") << ", \"note\": " << JsonString(goals[i].note) << "}";
    o << "]\n}\n";
}

std::string Json(const Results& r) {
    std::ostringstream o;
    MachineJson(o, r);
    o << "  \"quick\": " << (r.quick ? "true" : "false") << ", \"traced\": " << (r.traced ? "true" : "false") << ",\n";
    o << "  \"round_trip\": {\"ours\": " << RoundTripJson(r.rtOurs) << ",\n    \"pty\": " << RoundTripJson(r.rtPty)
      << ",\n    \"ratio_median\": " << Num(Ratio(r.rtOurs.medianUs, r.rtPty.medianUs))
      << ", \"ratio_p99\": " << Num(Ratio(r.rtOurs.p99Us, r.rtPty.p99Us)) << "},\n";
    ThroughputJson(o, r);
    o << "  \"channels\": {\"one\": " << ChannelsJson(r.one) << ",\n    \"six\": " << ChannelsJson(r.six)
      << ",\n    \"ratio\": " << Num(Ratio(r.six.MBps(), r.one.MBps())) << "},\n";
    o << "  " << NetworkSerialJson(r.net, DirectOf(r)) << ",\n";
    o << "  \"allocations\": {\"steady_state\": " << Num(r.steadyAllocations) << ", \"mib\": " << Num(r.steadyMiB)
      << ", \"per_mib\": " << Num(r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0.0)
      << "},\n";
    IdleJson(o, r);
    FewCpusJson(o, r);
    o << "  \"verified\": {\"ok\": " << (r.Verified() ? "true" : "false") << ", \"bytes\": " << Num(r.VerifiedBytes())
      << ", \"mismatches\": " << Num(r.Mismatches()) << ", \"missing\": " << Num(r.Missing()) << "},\n";
    GoalsJson(o, r);
    return o.str();
}

// ---------------------------------------------------------------- few CPUs
// Every number that follows "key": in our own JSON, in order (lists are skipped).
std::vector<double> NumbersAfter(const std::string& text, const std::string& key) {
    std::vector<double> out;
    const std::string k = "\"" + key + "\": ";
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
        const char* p = text.c_str() + at + k.size();
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end != p) out.push_back(v);
    }
    return out;
}

// The figures of this run as a few-CPU row.
FewCpus FromThisRun(const Results& r, unsigned cpus) {
    FewCpus f;
    f.cpus = cpus;
    f.measured = true;
    f.source = "this run";
    f.cpusSeen = static_cast<unsigned>(r.machine.benchCpus.size());
    f.roundTrip = Ratio(r.rtOurs.medianUs, r.rtPty.medianUs);
    for (const auto& s : r.streams) {
        f.mbps.push_back(Ratio(s.ours.MBps(), s.pty.MBps()));
        f.hostCpu.push_back(Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty)));
    }
    return f;
}

// "dmrhost bench --quick --cpus N --json" in a child process, and its ratios. Its
// progress goes to our standard error.
FewCpus RunOnFewCpus(unsigned cpus, const std::vector<std::string>& passOn, const std::string& debugLog) {
    FewCpus f;
    f.cpus = cpus;
    f.source = "child process";
    std::vector<std::string> args = {"dmrhost", "bench", "--quick", "--json", "--cpus", std::to_string(cpus)};
    args.insert(args.end(), passOn.begin(), passOn.end());
    // Its own debug log, so this run's is not overwritten.
    args.insert(args.end(), {"--debug-log",
                             debugLog.rfind("/dev/", 0) == 0 ? debugLog : debugLog + ".cpus" + std::to_string(cpus)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        f.note = "cannot start a child process";
        return f;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
    }
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) {
        f.note = "cannot start a child process";
        return f;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<double> seen = NumbersAfter(text, "bench_cpus"), rt = NumbersAfter(text, "ratio_median"),
                              mb = NumbersAfter(text, "ratio_mb_per_s"),
                              cpu = NumbersAfter(text, "ratio_host_cpu_per_mib");
    if ((code != kExitOk && code != kExitFailure) || seen.empty() || rt.empty() || mb.size() < std::size(kWriteSizes) ||
        cpu.size() < std::size(kWriteSizes)) {
        f.note = "the child process failed (exit " + std::to_string(code) + ")";
        return f;
    }
    f.measured = true;
    f.verified = code == kExitOk;  // 1: a byte came back wrong or not at all
    f.cpusSeen = static_cast<unsigned>(seen[0]);
    f.roundTrip = rt[0];
    f.mbps.assign(mb.begin(), mb.begin() + std::size(kWriteSizes));
    f.hostCpu.assign(cpu.begin(), cpu.begin() + std::size(kWriteSizes));
    return f;
}

// ---------------------------------------------------------------- the run
// What the command line asks for.
struct Plan {
    uint64_t rounds = 0, mib = 0, channelMs = 0, cpus = 0;
    bool children = false;            // the few-CPU rows from child processes
    size_t onCpus = 0;                // CPUs this process may use
    std::vector<std::string> passOn;  // options the child processes get too
    int childRuns = 0;
};

// The sizes and the CPU count; a usage error ends the command.
std::optional<int> ReadSizes(const Options& o, Results& r, Plan* plan) {
    std::string error;
    r.quick = o.Has("quick");
    if (!o.GetNumber("rounds", r.quick ? 2000 : 20000, 1, 10000000, &plan->rounds, &error) ||
        !o.GetNumber("mib", r.quick ? 4 : 64, 1, 65536, &plan->mib, &error) ||
        !o.GetNumber("channel-ms", r.quick ? 500 : 2000, 10, 600000, &plan->channelMs, &error))
        return UsageError(kName, error);
    if (o.Has("cpus") && !o.GetNumber("cpus", 0, 1, 4096, &plan->cpus, &error)) return UsageError(kName, error);
    return std::nullopt;
}

// The few-CPU rows: from this run when it runs on that many (by --cpus or by the
// affinity it was started with), else from child processes when asked for (or in a
// full run without --cpus); none for more CPUs than this process may use.
void PlanFewCpus(const Options& o, const Results& r, Plan* plan) {
    plan->children = o.Has("few-cpus") || (!r.quick && plan->cpus == 0);
    plan->onCpus = r.machine.benchCpus.size();
    for (const char* name : {"rounds", "mib", "channel-ms", "registry"})
        if (o.Has(name)) plan->passOn.insert(plan->passOn.end(), {std::string("--") + name, o.Get(name)});
    for (unsigned n : kFewCpus) plan->childRuns += plan->children && n < plan->onCpus;
}

// The idle port's wake-ups, and the kernel's background rate taken out of the streams.
void MeasureIdle(Session& session, uint32_t dispatch, Results& r) {
    // The last bytes of the streams drained first, so the window sees an idle port.
    for (int i = 0; i < 1000 && !session.Modem().Idle(2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::pair<std::string, int>> idleThreads = {{"dispatch", host::OsThreadOfCe(dispatch)}};
    for (int tid : host::ThreadsNamed("simulator")) idleThreads.emplace_back("simulator", tid);
    const double workers0 = KernelWorkersCpuSeconds();
    const auto idle0 = Clock::now();
    r.idle = MeasureIdleThreads(idleThreads, kIdleWindow);
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idle0).count();
    r.kernelBackgroundPerSecond = std::max(0.0, KernelWorkersCpuSeconds() - workers0) / idleSeconds;
    for (auto& s : r.streams) {
        s.ours.SubtractKernelBackground(r.kernelBackgroundPerSecond);
        s.pty.SubtractKernelBackground(r.kernelBackgroundPerSecond);
    }
}

// Round trips, the streams and the idle port, through DMR1: and the pty side by side.
std::optional<int> MeasureOnPort(Session& session, Loop& pty, const Plan& plan, Progress& progress, Results& r) {
    std::string error;
    auto port = OpenPortLoop(&error);
    if (!port) return Failure(kName, error);
    const uint32_t dispatch = DispatchThreadId();
    host::NameCeThread(dispatch, "dispatch");

    progress.Step("1-byte round trips through DMR1:");
    r.rtOurs = MeasureRoundTrip(*port, plan.rounds, dispatch, progress.Fn());
    progress.Step("1-byte round trips through the pty");
    r.rtPty = MeasureRoundTrip(pty, plan.rounds, 0, progress.Fn());

    const uint64_t bytes = plan.mib * 1024 * 1024;
    for (uint64_t w : kWriteSizes) {
        StreamPair p;
        progress.Step("loopback with " + std::to_string(w) + " B writes through DMR1:");
        p.ours = MeasureStream(*port, w, bytes, dispatch, progress.Fn());
        progress.Step("loopback with " + std::to_string(w) + " B writes through the pty");
        p.pty = MeasureStream(pty, w, bytes, 0, progress.Fn());
        r.steadyAllocations += p.ours.allocations;
        r.steadyMiB += p.ours.MiB();
        r.streams.push_back(p);
    }

    progress.Step("DMR1: open and idle");
    MeasureIdle(session, dispatch, r);
    return std::nullopt;
}  // DMR1: closed: from here on only the bench reads channel 2

// Everything that needs the booted module; `progress` is made here and lives on.
int MeasureInSession(Session& session, const Plan& plan, std::optional<Progress>& progress, Results& r) {
    std::string error;
    auto pty = OpenPtyLoop(&error);
    if (!pty) return Failure(kName, error);

    const int steps =
        2 + 2 * static_cast<int>(std::size(kWriteSizes)) + 1 + 2 + (plan.cpus == 0 ? 2 : 0) + plan.childRuns;
    progress.emplace(steps);
    if (auto rc = MeasureOnPort(session, *pty, plan, *progress, r)) return *rc;
    // The network serial port rows start servers of their own: not in a pinned run
    // (the few-CPU children among them), whose figures are the port's alone.
    if (plan.cpus == 0)
        r.net = MeasureNetworkSerial(
            plan.mib * 1024 * 1024, [&](const std::string& s) { progress->Step(s); }, progress->Fn());
    else
        r.net.serve.note = r.net.ser2net.note = "not run with --cpus";

    progress->Step("RDO1: channel " + std::to_string(kOneChannel) + " alone");
    if (!MeasureChannels({kOneChannel}, std::chrono::milliseconds(plan.channelMs), &r.one, &error))
        return Failure(kName, error);
    progress->Step("RDO1: six channels at once");
    if (!MeasureChannels({1, 2, 3, 4, 5, 6}, std::chrono::milliseconds(plan.channelMs), &r.six, &error))
        return Failure(kName, error);
    return kExitOk;
}

// After the session closed: the few-CPU rows, some from child processes of their own.
void FewCpuRows(const Plan& plan, const std::string& debugLog, Progress& progress, Results& r) {
    for (unsigned n : kFewCpus) {
        if (n == plan.onCpus) {
            r.fewCpus.push_back(FromThisRun(r, n));
        } else if (n > plan.onCpus) {
            FewCpus f;
            f.cpus = n;
            f.note =
                "not run: this process may use " + std::to_string(plan.onCpus) + " CPU" + (plan.onCpus == 1 ? "" : "s");
            r.fewCpus.push_back(f);
        } else if (plan.children) {
            progress.Step("the comparison on " + std::to_string(n) + " CPU" + (n == 1 ? "" : "s") + " (child process)");
            r.fewCpus.push_back(RunOnFewCpus(n, plan.passOn, debugLog));
        } else {
            FewCpus f;
            f.cpus = n;
            f.note = "not run: dmrhost bench --quick --cpus " + std::to_string(n) + " (or --few-cpus)";
            r.fewCpus.push_back(f);
        }
    }
}

// The figures on standard output, what went wrong on standard error; the exit code.
int Report(const Options& o, const Results& r) {
    std::fputs((o.Has("json") ? Json(r) : Table(r)).c_str(), stdout);
    if (r.Verified() && r.Overrun()) {
        std::fprintf(stderr,
                     "dmrhost bench: a stream with writes larger than %llu bytes lost bytes: its reader was not "
                     "scheduled in time (the port has no flow control); its figures cover what came back\n",
                     static_cast<unsigned long long>(kPortBufferHolds));
    }
    for (const FewCpus& f : r.fewCpus)
        if (!f.verified)
            std::fprintf(stderr,
                         "dmrhost bench: on %u CPU%s, bytes came back wrong or not at all (its report is above)\n",
                         f.cpus, f.cpus == 1 ? "" : "s");
    if (!r.net.Verified()) {
        std::fprintf(stderr, "dmrhost bench: a network serial port stream lost or changed bytes\n");
        return kExitFailure;
    }
    if (!r.Verified()) {
        std::fprintf(stderr,
                     "dmrhost bench: %llu bytes came back wrong and %llu not at all (this backend has no flow "
                     "control: a reader that falls a whole receive ring behind loses bytes)\n",
                     static_cast<unsigned long long>(r.Mismatches()), static_cast<unsigned long long>(r.Missing()));
        return kExitFailure;
    }
    return kExitOk;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, BenchOptions(), argc, argv, &o)) return *done;
    Results r;
    Plan plan;
    if (auto rc = ReadSizes(o, r, &plan)) return *rc;
    TraceRecording trace;
    std::string debugLog;
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        cfg.channel2 = "loopback";
        cfg.otherChannels = "loopback";
        debugLog = cfg.debugLog;
        // Before any thread starts, so that every one of them inherits the CPU set.
        if (plan.cpus != 0 && !PinToFirstCpus(static_cast<unsigned>(plan.cpus), &error))
            return UsageError(kName, error);
        r.machine = DescribeMachine();
        if (auto rc = trace.Start(kName, o)) return rc;
        r.traced = o.Has("trace");
        PlanFewCpus(o, r, &plan);
        return std::nullopt;
    };
    std::optional<Progress> progress;
    bool measured = false;  // else the trace is written by its destructor, as on any early end
    const int rc = RunInSession(kName, o, configure, [&](Session& session) {
        const int code = MeasureInSession(session, plan, progress, r);
        measured = code == kExitOk;
        return code;
    });
    if (!measured) return rc;
    FewCpuRows(plan, debugLog, *progress, r);
    progress->Clear();
    std::string error;
    if (!trace.Finish(&error)) return Failure(kName, error);
    return Report(o, r);
}

CommandRegistrar g_register({kName, "measure DMR1: end to end beside a Linux pseudo-terminal", Run});

}  // namespace
}  // namespace dmrhost
