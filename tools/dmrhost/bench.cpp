// dmrhost bench: the end-to-end measurements of "DMR1:" beside a Linux pseudo-terminal
// pair, in the same run so the machine's noise falls on both: 1-byte round trips,
// loopback streams at three write sizes with every byte checked, CPU time and wake-ups
// per MiB, the six channels of "RDO1:" at once against one, and the module's heap
// allocations in the steady state. A table for a person, or --json for scripts.
//
// Threads: the workloads start their own (bench_work.cpp); the progress line is drawn
// from whichever thread does the work, one at a time.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_serve.h"
#include "bench_work.h"
#include "command.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace dmrhost::bench;

constexpr char kName[] = "bench";
// Run takes one DMR1: and one pty stream from each entry, and its step count follows the array's
// size. The help text spells the sizes out, so it has to be edited with them. kNetworkWriteSize
// must stay among them, or DirectOf() finds no stream to compare the network rows with.
constexpr uint64_t kWriteSizes[] = {255, 4096, 65536};
// Has to be one of the channels 1 to 6. It is not channel 2, so its loopback comes from
// cfg.otherChannels.
constexpr int kOneChannel = 3;

std::vector<OptionSpec> BenchOptions() {
    std::vector<OptionSpec> s = {
        {"quick", "", "a short run (under 20 s): fewer round trips, smaller streams"},
        {"json", "", "print the figures as JSON instead of the table"},
        {"rounds", "N", "1-byte round trips per side (default 20000, quick 2000)"},
        {"mib", "N", "MiB per loopback stream (default 64, quick 4)"},
        {"channel-ms", "N", "duration of each RDO1: channel run in ms (default 2000, quick 500)"},
    };
    // The session's options follow the bench's own. Run hands the same list to the parser and to
    // FormatHelp, so an option added here is accepted and documented together.
    for (auto& o : SessionOptionSpecs()) s.push_back(o);
    return s;
}

const char kDescription[] =
    "Measures the virtual serial port end to end, with the simulated modem looping\n"
    "channel 2 back, and in the same run the same workloads through a Linux\n"
    "pseudo-terminal pair (raw mode, an echo thread on the slave side):\n"
    "  - 1-byte round trips: median and 99th percentile;\n"
    "  - loopback streams with writes of 255, 4096 and 65536 bytes and a reader with\n"
    "    a 64 KiB buffer, every byte checked: MB/s, process CPU seconds per MiB,\n"
    "    wake-ups per MiB of the port's dispatch thread and of the writer;\n"
    "  - the six channels of RDO1: at once against one channel alone;\n"
    "  - the module's heap allocations per MiB in the steady state (must be 0).\n"
    "A stream's writer keeps at most 32 KiB in flight (a larger write waits until\n"
    "everything came back), on both sides alike: the radio backend carries no flow\n"
    "control, so a reader that falls a whole 64 KiB receive ring behind loses bytes.\n"
    "Figures go to standard output, progress to standard error. The exit status is 1\n"
    "when a byte came back wrong or did not come back.";

// ---------------------------------------------------------------- progress
// Silent for the first second; then one line per step, redrawn in place on a terminal.
class Progress {
public:
    // The silent first second counts from construction, which Run does only after the session has
    // booted. The number of steps is just the total shown; nothing checks that as many Step()
    // calls follow.
    explicit Progress(int steps) : steps_(steps), start_(Clock::now()), tty_(isatty(2) != 0) {}
    ~Progress() { Clear(); }
    void Step(const std::string& what) {
        ++step_;
        what_ = what;
        // -1 means no percentage yet, and it also passes the 200 ms limit in Show(), so a new step
        // appears at once.
        Show(-1);
    }
    // The returned function holds a plain pointer to this object and must not outlive it. A total
    // of 0 gives -1 instead of a division by zero; 16 of 64 gives 25.
    ProgressFn Fn() {
        return [this](uint64_t done, uint64_t total) {
            Show(total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : -1);
        };
    }
    void Clear() {
        // Returns to column 0 and erases to the end of the line. Resetting drawn_ makes a second
        // call, such as the destructor's after Run has called Clear() itself, do nothing.
        if (drawn_ && tty_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    void Show(int percent) {
        const Clock::time_point now = Clock::now();
        // A step that starts within the first second is not lost: the next progress callback after
        // that second shows it, because what_ and step_ are already set.
        if (now - start_ < std::chrono::seconds(1)) return;
        if (!tty_) {
            // One line per step for a log, without the percentages.
            if (printedStep_ != step_) std::fprintf(stderr, "bench: [%d/%d] %s\n", step_, steps_, what_.c_str());
            // Remembers the step last logged, so that the many callbacks within one step add a
            // single line to a log file.
            printedStep_ = step_;
            return;
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
        // Limits redraws by percentage to one per 200 ms: after a draw at 1200 ms, a callback at
        // 1350 ms is skipped and one at 1400 ms is drawn.
        if (percent >= 0 && ms - lastMs_ < 200) return;
        lastMs_ = ms;
        std::fprintf(stderr, "\r\033[Kbench: [%d/%d] %s", step_, steps_, what_.c_str());
        if (percent >= 0) std::fprintf(stderr, " %3d%%", percent);
        // The line has no newline at its end, so it is flushed explicitly.
        std::fflush(stderr);
        drawn_ = true;
    }

    const int steps_;
    const Clock::time_point start_;
    const bool tty_;
    // step_ is raised before it is shown, so steps count from 1 and the first one always differs
    // from printedStep_.
    int step_ = 0, printedStep_ = 0;
    std::string what_;
    long long lastMs_ = -1000;  // when the line was last drawn, in ms from the start
    bool drawn_ = false;
};

// ---------------------------------------------------------------- machine
struct Machine {
    unsigned cpus = 0;
    std::string model, kernel;
    bool virtualised = false;
};

Machine DescribeMachine() {
    Machine m;
    // The standard library may return 0 here when it cannot tell the number of CPUs.
    m.cpus = std::thread::hardware_concurrency();
    // If the file cannot be opened the loop does not run, and the model stays empty and
    // virtualised stays false.
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // The file repeats its block for each CPU; only the first model name is kept. On
        // architectures without such a line the model stays empty.
        if (m.model.empty() && line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) m.model = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        // Linux lists this flag on x86 when the CPU reports that it runs under a hypervisor. The
        // leading space anchors the match to the start of a flag's name.
        if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) m.virtualised = true;
    }
    utsname u{};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}

// ---------------------------------------------------------------- results
struct StreamPair {
    // Both sides are measured with the same write size and byte count, so the reports read
    // writeSize from ours alone.
    Stream ours, pty;
};

// Run fills this in as the workloads finish; Goals(), Table() and Json() only read it. The methods
// derive the verdict and the totals anew on each call, so no cached sum can fall out of step with
// the streams.
struct Results {
    Machine machine;
    bool quick = false;
    RoundTrip rtOurs, rtPty;
    std::vector<StreamPair> streams;
    Channels one, six;
    NetworkSerial net;  // bench_serve.cpp
    // Summed over the DMR1: streams of all write sizes, together with steadyMiB. The pty side, the
    // round trips and the channel runs do not count.
    uint64_t steadyAllocations = 0;
    double steadyMiB = 0;
    // Every byte that came back was right, and every byte came back except where the
    // port may drop them by design (see Stream::overrunPossible).
    static bool Accepted(const Stream& s) { return s.complete || (s.overrunPossible && s.mismatches == 0); }
    bool Verified() const {
        // The network streams are not part of this verdict; Run asks net.Verified() for them
        // separately.
        bool ok = rtOurs.mismatches == 0 && rtPty.mismatches == 0 && one.complete && six.complete;
        for (const auto& s : streams) ok = ok && Accepted(s.ours) && Accepted(s.pty);
        return ok;
    }
    bool Overrun() const {
        // True for any incomplete stream, whatever the cause. Only together with Verified() does
        // it mean an accepted overrun, which is why Run tests both.
        for (const auto& s : streams)
            if (!s.ours.complete || !s.pty.complete) return true;
        return false;
    }
    uint64_t VerifiedBytes() const {
        // Counts the channel runs and both sides of the streams, but neither the round trips nor
        // the network streams.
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
        // Wrong bytes did arrive, so they are not missing: of 1000 bytes with 900 verified and 40
        // wrong, 60 are missing. The min() keeps the unsigned subtraction from wrapping if more
        // arrived than was sent.
        for (const auto& s : streams)
            for (const Stream* x : {&s.ours, &s.pty}) n += x->bytes - std::min(x->bytes, x->verified + x->mismatches);
        return n;
    }
};

// A divisor of zero gives 0, so a side without a figure prints as 0.00 and not as infinity or NaN.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
// The direct DMR1: stream the network serial port rows are compared with.
Stream DirectOf(const Results& r) {
    // The result is a copy. Without a stream of that write size the caller gets a default Stream.
    for (const auto& s : r.streams)
        if (s.ours.writeSize == kNetworkWriteSize) return s.ours;
    return {};
}
// Scales a counter to the stream's size so that runs of different --mib compare: 640 sleeps in 64
// MiB are 10 per MiB. An empty stream gives 0.
double PerMiB(uint64_t count, const Stream& s) { return s.MiB() > 0 ? static_cast<double>(count) / s.MiB() : 0; }
double CpuPerMiB(const Stream& s) { return s.MiB() > 0 ? s.cpuSeconds / s.MiB() : 0; }

// target is only text for the reports; met is computed separately, so a changed limit must be
// changed in both places in Goals().
struct Goal {
    std::string name, target;
    double value;
    bool met;
};

// Builds one list for both the table and the JSON, in the same order: one round-trip goal, one
// speed goal and one CPU goal per write size, then channels and allocations. Run does not consult
// it, so a missed goal leaves the exit status alone.
std::vector<Goal> Goals(const Results& r) {
    std::vector<Goal> g;
    // Lower is better here: a median of 20 us against 50 us on the pty gives 0.40 and meets the
    // goal.
    const double rt = Ratio(r.rtOurs.medianUs, r.rtPty.medianUs);
    g.push_back({"1-byte round trip, ours/pty (median)", "<= 0.5", rt, rt <= 0.5});
    for (const auto& s : r.streams) {
        const double v = Ratio(s.ours.MBps(), s.pty.MBps());
        g.push_back({"loopback " + std::to_string(s.ours.writeSize) + " B writes, ours/pty", ">= 1.0", v, v >= 1.0});
    }
    for (const auto& s : r.streams) {
        const double v = Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty));
        g.push_back({"CPU per MiB at " + std::to_string(s.ours.writeSize) + " B, ours/pty", "<= 1.5", v, v <= 1.5});
    }
    const double ch = Ratio(r.six.MBps(), r.one.MBps());
    g.push_back({"six RDO1: channels / one", ">= 3.0", ch, ch >= 3.0});
    const double alloc = r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0;
    // Judged by the raw count and not by the rate: one allocation in 400 MiB prints as 0.00 and
    // still misses the goal.
    g.push_back({"heap allocations per MiB", "== 0", alloc, r.steadyAllocations == 0});
    return g;
}

// ---------------------------------------------------------------- the table
std::string Table(const Results& r) {
    std::ostringstream o;
    char line[256];
    // Formats into the shared buffer, which cuts a row at 255 characters. The arguments go through
    // C varargs, so strings are passed as c_str() and 64-bit counts are cast to match %llu.
    auto row = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        o << line << "\n";
    };
    row("dmrhost bench%s: %u CPUs, %s%s, %s", r.quick ? " --quick" : "", r.machine.cpus, r.machine.model.c_str(),
        r.machine.virtualised ? " (virtual machine)" : "", r.machine.kernel.c_str());
    o << "\n";
    row("%-34s %12s %12s %9s", "1-byte round trip", "DMR1:", "pty", "ours/pty");
    row("%-34s %9.1f us %9.1f us %9.2f", "  median", r.rtOurs.medianUs, r.rtPty.medianUs,
        Ratio(r.rtOurs.medianUs, r.rtPty.medianUs));
    row("%-34s %9.1f us %9.1f us %9.2f", "  99th percentile", r.rtOurs.p99Us, r.rtPty.p99Us,
        Ratio(r.rtOurs.p99Us, r.rtPty.p99Us));
    row("%-34s %12llu %12llu", "  rounds", static_cast<unsigned long long>(r.rtOurs.rounds),
        static_cast<unsigned long long>(r.rtPty.rounds));
    o << "\n";
    row("%-34s %12s %12s %9s", "loopback, 64 KiB reader", "DMR1:", "pty", "ours/pty");
    for (const auto& s : r.streams) {
        const std::string w = std::to_string(s.ours.writeSize) + " B writes";
        // The note is empty when both sides are complete. Otherwise the verdict of the whole run
        // chooses between an accepted overrun and an incomplete stream.
        row("  %-32s %7.1f MB/s %7.1f MB/s %9.2f%s", w.c_str(), s.ours.MBps(), s.pty.MBps(),
            Ratio(s.ours.MBps(), s.pty.MBps()),
            s.ours.complete && s.pty.complete ? "" : r.Verified() ? "  overrun: the reader fell a ring behind" : "  INCOMPLETE");
        row("  %-32s %9.4f s %10.4f s %9.2f", "  CPU per MiB", CpuPerMiB(s.ours), CpuPerMiB(s.pty),
            Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty)));
        // The dispatch thread belongs to the port, so the pty column has no figure. Sleeps are
        // listed apart from waits, which also include those that ended while spinning.
        row("  %-32s %12.1f %12s", "  dispatch wake-ups per MiB", PerMiB(s.ours.dispatchSleeps, s.ours), "-");
        row("  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.dispatchWaits, s.ours), "");
        row("  %-32s %12.1f %12s", "  writer wake-ups per MiB", PerMiB(s.ours.writerSleeps, s.ours), "-");
        row("  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.writerWaits, s.ours), "");
        row("  %-32s %12.1f %12.1f", "  writer context switches per MiB", PerMiB(s.ours.writerSwitches, s.ours),
            PerMiB(s.pty.writerSwitches, s.pty));
    }
    o << "\n";
    row("%-34s %7.1f MB/s", ("RDO1: channel " + std::to_string(kOneChannel) + " alone").c_str(), r.one.MBps());
    row("%-34s %7.1f MB/s %9.2f x one", "RDO1: six channels at once", r.six.MBps(), Ratio(r.six.MBps(), r.one.MBps()));
    std::string per;
    for (size_t i = 0; i < r.six.channels.size(); ++i) {
        char b[48];
        // channels and verifiedPerChannel run in parallel by index, and all channels share one
        // duration. MB is a million bytes here: 30,000,000 bytes in 2 s print as 15.0.
        std::snprintf(b, sizeof b, "%s%d: %.1f", i ? ", " : "", r.six.channels[i],
                      r.six.seconds > 0 ? static_cast<double>(r.six.verifiedPerChannel[i]) / 1e6 / r.six.seconds : 0);
        per += b;
    }
    row("%-34s %s MB/s", "  per channel", per.c_str());
    // DirectOf() supplies the direct DMR1: stream as the yardstick for the network rows.
    o << "\n" << NetworkSerialTable(r.net, DirectOf(r)) << "\n";
    row("%-34s %llu in %.1f MiB", "heap allocations, steady state", static_cast<unsigned long long>(r.steadyAllocations),
        r.steadyMiB);
    row("%-34s %llu bytes, %llu wrong, %llu missing", "verified", static_cast<unsigned long long>(r.VerifiedBytes()),
        static_cast<unsigned long long>(r.Mismatches()), static_cast<unsigned long long>(r.Missing()));
    o << "\n";
    row("%-44s %8s %8s  %s", "goal", "target", "now", "");
    for (const auto& g : Goals(r)) row("%-44s %8s %8.2f  %s", g.name.c_str(), g.target.c_str(), g.value, g.met ? "met" : "not met");
    return o.str();
}

// ---------------------------------------------------------------- JSON
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash before them; the comma keeps both appends under
        // the one if.
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else out += c;
    }
    return out + "\"";
}

std::string Num(double v) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}
// Counts need this overload to stay exact: 67108864 printed through the double version would read
// 6.71089e+07.
std::string Num(uint64_t v) { return std::to_string(v); }

std::string StreamJson(const Stream& s, bool ours) {
    std::ostringstream o;
    o << "{\"mb_per_s\": " << Num(s.MBps()) << ", \"seconds\": " << Num(s.seconds) << ", \"bytes\": " << Num(s.bytes)
      << ", \"verified_bytes\": " << Num(s.verified) << ", \"mismatches\": " << Num(s.mismatches)
      << ", \"complete\": " << (s.complete ? "true" : "false")
      << ", \"overrun_possible\": " << (s.overrunPossible ? "true" : "false") << ", \"cpu_s_per_mib\": " << Num(CpuPerMiB(s))
      << ", \"writer_switches_per_mib\": " << Num(PerMiB(s.writerSwitches, s));
    // These counters describe the port's own threads and the module, so the pty object leaves the
    // keys out; zeros would look like measurements.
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
    o << "{\"rounds\": " << Num(rt.rounds) << ", \"median_us\": " << Num(rt.medianUs) << ", \"p99_us\": " << Num(rt.p99Us)
      << ", \"mismatches\": " << Num(rt.mismatches) << "}";
    return o.str();
}

std::string ChannelsJson(const Channels& c) {
    std::ostringstream o;
    o << "{\"channels\": [";
    // The separator goes before every element but the first, since JSON allows no trailing comma.
    // The other lists here are built the same way.
    for (size_t i = 0; i < c.channels.size(); ++i) o << (i ? ", " : "") << c.channels[i];
    o << "], \"mb_per_s\": " << Num(c.MBps()) << ", \"seconds\": " << Num(c.seconds)
      << ", \"verified_bytes\": " << Num(c.verified) << ", \"mismatches\": " << Num(c.mismatches)
      << ", \"complete\": " << (c.complete ? "true" : "false") << ", \"verified_per_channel\": [";
    for (size_t i = 0; i < c.verifiedPerChannel.size(); ++i) o << (i ? ", " : "") << c.verifiedPerChannel[i];
    o << "]}";
    return o.str();
}

std::string Json(const Results& r) {
    std::ostringstream o;
    o << "{\n  \"machine\": {\"cpus\": " << r.machine.cpus << ", \"model\": " << JsonString(r.machine.model)
      << ", \"kernel\": " << JsonString(r.machine.kernel)
      << ", \"virtualised\": " << (r.machine.virtualised ? "true" : "false") << "},\n";
    o << "  \"quick\": " << (r.quick ? "true" : "false") << ",\n";
    o << "  \"round_trip\": {\"ours\": " << RoundTripJson(r.rtOurs) << ",\n    \"pty\": " << RoundTripJson(r.rtPty)
      << ",\n    \"ratio_median\": " << Num(Ratio(r.rtOurs.medianUs, r.rtPty.medianUs))
      << ", \"ratio_p99\": " << Num(Ratio(r.rtOurs.p99Us, r.rtPty.p99Us)) << "},\n";
    o << "  \"throughput\": [";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const auto& s = r.streams[i];
        o << (i ? ",\n    " : "\n    ") << "{\"write_size\": " << s.ours.writeSize
          << ",\n     \"ours\": " << StreamJson(s.ours, true) << ",\n     \"pty\": " << StreamJson(s.pty, false)
          << ",\n     \"ratio_mb_per_s\": " << Num(Ratio(s.ours.MBps(), s.pty.MBps()))
          << ", \"ratio_cpu_per_mib\": " << Num(Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty))) << "}";
    }
    o << "],\n";
    o << "  \"channels\": {\"one\": " << ChannelsJson(r.one) << ",\n    \"six\": " << ChannelsJson(r.six)
      << ",\n    \"ratio\": " << Num(Ratio(r.six.MBps(), r.one.MBps())) << "},\n";
    // No key is written here, so NetworkSerialJson() has to return its member with the key
    // included, and without a comma at the end.
    o << "  " << NetworkSerialJson(r.net, DirectOf(r)) << ",\n";
    o << "  \"allocations\": {\"steady_state\": " << Num(r.steadyAllocations) << ", \"mib\": " << Num(r.steadyMiB)
      << ", \"per_mib\": " << Num(r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0.0)
      << "},\n";
    o << "  \"verified\": {\"ok\": " << (r.Verified() ? "true" : "false") << ", \"bytes\": " << Num(r.VerifiedBytes())
      << ", \"mismatches\": " << Num(r.Mismatches()) << ", \"missing\": " << Num(r.Missing()) << "},\n";
    o << "  \"goals\": [";
    const auto goals = Goals(r);
    for (size_t i = 0; i < goals.size(); ++i)
        o << (i ? ",\n    " : "\n    ") << "{\"name\": " << JsonString(goals[i].name)
          << ", \"target\": " << JsonString(goals[i].target) << ", \"value\": " << Num(goals[i].value)
          << ", \"met\": " << (goals[i].met ? "true" : "false") << "}";
    o << "]\n}\n";
    return o.str();
}

// ---------------------------------------------------------------- the run
int Run(int argc, char** argv) {
    Options o;
    std::string error;
    const auto optionList = BenchOptions();
    // Parsing comes before the check for help, so a bad option beside --help still ends in a usage
    // error.
    if (!o.Parse(argc, argv, optionList, &error)) return UsageError(kName, error);
    if (o.Has("help")) {
        std::fputs(FormatHelp("dmrhost bench [options]", kDescription, optionList).c_str(), stdout);
        return kExitOk;
    }
    Results r;
    // Read first because the defaults of the three sizes below depend on it. A size given
    // explicitly still wins over --quick.
    r.quick = o.Has("quick");
    uint64_t rounds = 0, mib = 0, channelMs = 0;
    // The arguments after the name are the default, the lowest and the highest value accepted. The
    // chain stops at the first option that fails, so error describes that one.
    if (!o.GetNumber("rounds", r.quick ? 2000 : 20000, 1, 10000000, &rounds, &error) ||
        !o.GetNumber("mib", r.quick ? 4 : 64, 1, 65536, &mib, &error) ||
        !o.GetNumber("channel-ms", r.quick ? 500 : 2000, 10, 600000, &channelMs, &error))
        return UsageError(kName, error);
    SessionConfig cfg;
    if (!SessionConfigFrom(o, &cfg, &error)) return UsageError(kName, error);
    // Set after the options were read, so the command line cannot change it: each workload checks
    // the bytes that come back and needs every channel looped.
    cfg.channel2 = "loopback";
    cfg.otherChannels = "loopback";
    r.machine = DescribeMachine();

    Session session;
    // The module has to be running before OpenPortLoop() and the channel runs can use it, and it
    // stays open until the last of them is done.
    if (!session.Open(cfg, &error)) return Failure(kName, error);
    auto pty = OpenPtyLoop(&error);
    if (!pty) return Failure(kName, error);

    // Two round trips, a stream per side for each write size, two steps reported by the network
    // measurement and two channel runs: 2 + 2 * 3 + 2 + 2 = 12. A new Step() call needs its share
    // here, or the display runs past its total.
    const int steps = 2 + 2 * static_cast<int>(std::size(kWriteSizes)) + 2 + 2;
    Progress progress(steps);
    {
        auto port = OpenPortLoop(&error);
        if (!port) return Failure(kName, error);
        // Asked for once the port is open. MeasureStream() uses it to count the wake-ups of that
        // thread.
        const uint32_t dispatch = DispatchThreadId();

        progress.Step("1-byte round trips through DMR1:");
        r.rtOurs = MeasureRoundTrip(*port, rounds, progress.Fn());
        progress.Step("1-byte round trips through the pty");
        r.rtPty = MeasureRoundTrip(*pty, rounds, progress.Fn());

        // The highest --mib of 65536 gives 2^36 bytes, far within 64 bits.
        const uint64_t bytes = mib * 1024 * 1024;
        for (uint64_t w : kWriteSizes) {
            StreamPair p;
            // The two sides of one write size run back to back, so that a slow change in the
            // machine's load touches both about equally.
            progress.Step("loopback with " + std::to_string(w) + " B writes through DMR1:");
            p.ours = MeasureStream(*port, w, bytes, dispatch, progress.Fn());
            progress.Step("loopback with " + std::to_string(w) + " B writes through the pty");
            // 0 stands for no dispatch thread, as the pty has none.
            p.pty = MeasureStream(*pty, w, bytes, 0, progress.Fn());
            r.steadyAllocations += p.ours.allocations;
            r.steadyMiB += p.ours.MiB();
            r.streams.push_back(p);
        }
    }  // DMR1: closed: from here on only the bench reads channel 2
    // Must stay after the block above, whose end closes the port and leaves channel 2 to this
    // measurement. The lambda lets it name its own steps on the same progress line.
    r.net = MeasureNetworkSerial(mib * 1024 * 1024, [&](const std::string& s) { progress.Step(s); }, progress.Fn());

    progress.Step("RDO1: channel " + std::to_string(kOneChannel) + " alone");
    // This run lasts for a set time and not for a set number of bytes, so --mib does not affect
    // it.
    if (!MeasureChannels({kOneChannel}, std::chrono::milliseconds(channelMs), &r.one, &error))
        return Failure(kName, error);
    progress.Step("RDO1: six channels at once");
    // Same duration as the single channel, which makes the two rates comparable. Channel 2 is
    // among the six and must have no other reader by now.
    if (!MeasureChannels({1, 2, 3, 4, 5, 6}, std::chrono::milliseconds(channelMs), &r.six, &error))
        return Failure(kName, error);
    // Removes the progress line before the figures are printed, since both may share one terminal.
    progress.Clear();

    // Torn down in the reverse order of opening; the port on DMR1: is already gone, so nothing
    // here still uses the session when it closes.
    pty.reset();
    session.Close();
    // The figures are printed before any verdict, so a failed run still shows what was measured.
    std::fputs((o.Has("json") ? Json(r) : Table(r)).c_str(), stdout);
    // An accepted overrun is only explained on standard error and does not change the exit status
    // by itself.
    if (r.Verified() && r.Overrun()) {
        std::fprintf(stderr,
                     "dmrhost bench: a stream with writes larger than %llu bytes lost bytes: its reader was not "
                     "scheduled for a whole receive ring (the port has no flow control); its figures cover what "
                     "came back\n",
                     static_cast<unsigned long long>(kInFlight));
    }
    // Checked on its own because Results::Verified() leaves the network streams out. It returns at
    // once, so the message below is not printed as well.
    if (!r.net.Verified()) {
        std::fprintf(stderr, "dmrhost bench: a network serial port stream lost or changed bytes\n");
        return kExitFailure;
    }
    if (!r.Verified()) {
        // Wrong and missing bytes are given separately: the missing count covers the streams
        // alone, while the wrong count also includes round trips and channel runs.
        std::fprintf(stderr,
                     "dmrhost bench: %llu bytes came back wrong and %llu not at all (this backend has no flow "
                     "control: a reader that falls a whole receive ring behind loses bytes)\n",
                     static_cast<unsigned long long>(r.Mismatches()), static_cast<unsigned long long>(r.Missing()));
        return kExitFailure;
    }
    return kExitOk;
}

// Constructed during static initialization, so the command is registered before main() starts. Run
// has internal linkage and is reached through this entry.
CommandRegistrar g_register({kName, "measure DMR1: end to end beside a Linux pseudo-terminal", Run});

}  // namespace
}  // namespace dmrhost
