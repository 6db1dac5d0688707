// The goal table of 'dmrhost bench', in step with the goals the project set for the
// port, and the summary --check ends with.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bench/bench_cpu.h"
#include "bench/bench_results.h"

namespace dmrhost::bench {

// The fields fill independently: an unreadable /proc/cpuinfo leaves the model empty and
// virtualised false, a failing uname leaves the kernel empty. cpus may be 0, which is how
// hardware_concurrency says it does not know.
Machine DescribeMachine() {
    Machine m;
    m.cpus = std::thread::hardware_concurrency();
    m.benchCpus = AllowedCpus();
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // /proc/cpuinfo repeats its block per CPU; the empty() test keeps the first model name.
        if (m.model.empty() && line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) m.model = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        // The leading space in the search stops a match on the tail of a longer flag name.
        if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) m.virtualised = true;
    }
    utsname u{};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}
// The first number in /proc/loadavg is the one-minute average; an unreadable file gives 0.
double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// A zero or negative divisor gives 0, not infinity. That 0 is still a value and satisfies an
// AtMost goal, so a caller that may lack a figure has to say so through IfMeasured.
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
// Divides HostCpuSeconds(), where CpuPerMiB divides cpuSeconds; the CPU goals against the pty use
// this one.
double HostCpuPerMiB(const Stream& s) { return s.MiB() > 0 ? s.HostCpuSeconds() / s.MiB() : 0; }
double SecondsPerMiB(double seconds, const Stream& s) { return s.MiB() > 0 ? seconds / s.MiB() : 0; }

namespace {

// "<= 1.0", "<= 0.15": at least one decimal, as many as the limit has.
std::string Target(const char* op, double limit) {
    char t[32];
    std::snprintf(t, sizeof t, "%s %.1f", op, limit);
    // The printed text is read back and compared exactly: 1.3 survives as "1.3", but 0.15 does not
    // survive one decimal and is printed again as "0.15". Two decimals are the most it writes, so
    // a limit such as 0.125 would be shown rounded.
    if (std::strtod(t + std::strlen(op) + 1, nullptr) != limit) std::snprintf(t, sizeof t, "%s %.2f", op, limit);
    return t;
}
Goal AtMost(const std::string& name, double limit, std::optional<double> v, const std::string& note = {}) {
    // A goal without a value has met == false as well, so readers must test the value before met
    // to tell "not run" from "missed". The limit itself passes, and the note is kept only when
    // there is no value.
    return {name, Target("<=", limit), v, v && *v <= limit, v ? "" : note};
}
Goal AtLeast(const std::string& name, double limit, std::optional<double> v, const std::string& note = {}) {
    return {name, Target(">=", limit), v, v && *v >= limit, v ? "" : note};
}

}  // namespace

// One MB/s is one byte per microsecond, so ring bytes over MB/s is microseconds per turn: 255 B at
// 51 MB/s is 5 us. Without a 4096 B row that moved data the result is 0, which FloorGoals takes as
// not measured.
double TurnUs(const Results& r) {
    for (const auto& s : r.streams)
        if (s.ours.writeSize == 4096 && s.ours.MBps() > 0) return static_cast<double>(kTxRing) / s.ours.MBps();
    return 0;
}

// With a bare hand-off of 0.1 us and 2 us of work per turn the floor is 2.3 us. It means something
// only when both the floor and the hops were measured, since an unmeasured part adds 0.
double TurnFloorUs(const Results& r) { return 3 * r.floor.atomicUs + r.hops.WorkUsPerTurn(); }

namespace {

// A reason that already starts with "not " stands as it is ("not with --trace ..."); "no temporary
// file ..." becomes "not run: no temporary file ...".
std::string NotRun(const std::string& why) { return why.rfind("not ", 0) == 0 ? why : "not run: " + why; }

// The value is computed before the call even when measured is false, so callers that go through a
// pointer or an index must guard that expression themselves.
std::optional<double> IfMeasured(bool measured, double v) { return measured ? std::optional<double>(v) : std::nullopt; }

// The pointer goes into r.streams and is good only while r lives unchanged; null means that size
// was not streamed.
const StreamPair* StreamOf(const Results& r, uint64_t writeSize) {
    for (const auto& s : r.streams)
        if (s.ours.writeSize == writeSize) return &s;
    return nullptr;
}

// The hand-off floor and the turn against it.
void FloorGoals(const Results& r, std::vector<Goal>& g) {
    const std::string noFloor = NotRun(r.floor.note);
    g.push_back(AtMost("event hand-off / bare atomic hand-off", 2.0,
                       IfMeasured(r.floor.measured, Ratio(r.floor.eventUs, r.floor.atomicUs)), noFloor));
    // The turn needs three sources: the floor, the traced hops for the work, and the untraced 4096
    // B stream for the turn time itself.
    const bool turn = r.floor.measured && r.hops.measured && TurnUs(r) > 0;
    g.push_back(AtMost("turn / floor (three hand-offs + work)", 1.5, IfMeasured(turn, Ratio(TurnUs(r), TurnFloorUs(r))),
                       !r.floor.measured ? noFloor : NotRun(r.hops.note)));
}

// Ours against the pty at the sizes that carry the goal, on all the host's CPUs.
void StreamGoals(const Results& r, std::vector<Goal>& g) {
    for (uint64_t w : {uint64_t{4096}, kPortBufferHolds}) {
        const StreamPair* s = StreamOf(r, w);
        g.push_back(AtLeast("loopback " + std::to_string(w) + " B writes, ours/pty", 1.3,
                            IfMeasured(s, s ? Ratio(s->ours.MBps(), s->pty.MBps()) : 0), "not run"));
    }
    for (uint64_t w : {uint64_t{4096}, kPortBufferHolds}) {
        const StreamPair* s = StreamOf(r, w);
        g.push_back(AtMost("host CPU per MiB at " + std::to_string(w) + " B, ours/pty", 1.5,
                           IfMeasured(s, s ? Ratio(HostCpuPerMiB(s->ours), HostCpuPerMiB(s->pty)) : 0), "not run"));
    }
}

void FewCpuGoals(const Results& r, std::vector<Goal>& g) {
    for (const FewCpus& f : r.fewCpus) {
        const std::string on = std::to_string(f.cpus) + " host CPU" + (f.cpus == 1 ? "" : "s") + " + far CPU: ";
        // A single host CPU gets looser limits: round trip at most 0.5 of the pty's and throughput
        // at least 0.8 of it, against 0.3 and 1.0 with more CPUs. The figures in FewCpus are
        // compared directly, so they must already be ratios.
        const double rtLimit = f.cpus == 1 ? 0.5 : 0.3, mbFloor = f.cpus == 1 ? 0.8 : 1.0;
        g.push_back(AtMost(on + "round trip, ours/pty", rtLimit, IfMeasured(f.measured, f.roundTrip), f.note));
        // mbps runs parallel to kWriteSizes. In a measured entry a missing size counts as 0 and
        // misses its goal.
        for (size_t i = 0; i < std::size(kWriteSizes); ++i)
            g.push_back(AtLeast(on + std::to_string(kWriteSizes[i]) + " B, ours/pty", mbFloor,
                                IfMeasured(f.measured, i < f.mbps.size() ? f.mbps[i] : 0), f.note));
    }
}

// What the port costs while nothing moves, and on the data paths.
void SteadyGoals(const Results& r, std::vector<Goal>& g) {
    const double alloc = r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0;
    // The verdict uses the raw count, not the rate: one allocation in 1000 MiB prints as 0.00 but
    // still misses the goal.
    g.push_back({"heap allocations per MiB", "== 0", alloc, r.steadyAllocations == 0, ""});
    // Idle: the busiest thread of each kind counts (the simulator may run several).
    for (const char* kind : {"dispatch", "simulator"}) {
        // Stays empty until a thread of this kind is found, so "no such thread" is not mistaken
        // for "no wake-ups". Two simulators at 0.2 and 1.4 per second give 1.4, a miss.
        std::optional<double> worst;
        for (const IdleThread& t : r.idle)
            if (t.name == kind && t.found) worst = std::max(worst.value_or(0), t.wakeupsPerSecond);
        g.push_back(AtMost(std::string("idle port: ") + kind + " wake-ups per s", 1, worst, "thread not found"));
    }
    // Unlike the wake-ups this is a sum over the found threads, whatever their kind: the 0.05 % is
    // shared by all of them.
    std::optional<double> idleCpu;
    for (const IdleThread& t : r.idle)
        if (t.found) idleCpu = idleCpu.value_or(0) + t.cpuPercent;
    g.push_back(AtMost("idle port: CPU of those threads, %", 0.05, idleCpu, "threads not found"));
}

// The modem in a process of its own against in-process, same run. Throughput only on
// many CPUs: on few, the child's threads and the host's share them.
void SeparateGoals(const Results& r, std::vector<Goal>& g) {
    const Separate& s = r.separate;
    const std::string note = NotRun(s.note.empty() ? "not measured" : s.note);
    g.push_back(AtMost("separate process: round trip / in-process", 1.5,
                       IfMeasured(s.measured, Ratio(s.rt.medianUs, r.rtOurs.medianUs)), note));
    const bool many = r.machine.benchCpus.size() >= kManyCpus;
    for (size_t i = 0; i < std::size(kWriteSizes); ++i) {
        const StreamPair* in = StreamOf(r, kWriteSizes[i]);
        // The index test comes before streams[i] is read below; s.streams has to be in the order
        // of kWriteSizes.
        const bool both = s.measured && many && in && i < s.streams.size();
        g.push_back(AtLeast("separate process: " + std::to_string(kWriteSizes[i]) + " B MB/s / in-process", 0.8,
                            IfMeasured(both, both ? Ratio(s.streams[i].stream.MBps(), in->ours.MBps()) : 0),
                            many ? note : "not run: on fewer than " + std::to_string(kManyCpus) + " CPUs"));
    }
}

}  // namespace

// In step with the goals the project set for the port; one row per figure.
std::vector<Goal> Goals(const Results& r) {
    std::vector<Goal> g;
    FloorGoals(r, g);
    StreamGoals(r, g);
    FewCpuGoals(r, g);
    SeparateGoals(r, g);
    g.push_back(AtLeast("six RDO1: channels / one", 2.0, Ratio(r.six.MBps(), r.one.MBps())));
    // Both servers must have run for a ratio; when one did not, the note is that one's, with serve
    // looked at first.
    const bool net = r.net.serve.ran && r.net.ser2net.ran;
    g.push_back(AtLeast("serve / fair ser2net, same client", 5.0,
                        IfMeasured(net, Ratio(r.net.serve.stream.MBps(), r.net.ser2net.stream.MBps())),
                        NotRun(r.net.serve.ran ? r.net.ser2net.note : r.net.serve.note)));
    SteadyGoals(r, g);
    return g;
}

// Goals that were not run do not count as missed. The table is rebuilt from r on each call.
bool AnyGoalMissed(const Results& r) {
    for (const Goal& g : Goals(r))
        if (g.value && !g.met) return true;
    return false;
}

// Returns an empty string when every goal was run and met. Goals that were only not run still give
// a summary, but without the lines about the machine.
std::string CheckSummary(const Results& r) {
    std::ostringstream o;
    std::vector<std::string> missed, hints;
    size_t notRun = 0;
    for (const Goal& g : Goals(r)) {
        if (g.value && !g.met) {
            char v[32];
            // The comparison used the unrounded value, so 1.504 against a limit of 1.5 is listed
            // as "1.50, goal <= 1.5".
            std::snprintf(v, sizeof v, "%.2f", *g.value);
            missed.push_back(g.name + ": " + v + ", goal " + g.target);
        } else if (!g.value) {
            ++notRun;
            // Rows often share one reason, so each reason is printed once, in order of first
            // appearance, while notRun counts rows: two goals lacking the floor give "2 not run"
            // and one line.
            if (std::find(hints.begin(), hints.end(), g.note) == hints.end()) hints.push_back(g.note);
        }
    }
    if (missed.empty() && notRun == 0) return {};
    o << "summary: " << missed.size() << " goal" << (missed.size() == 1 ? "" : "s") << " missed";
    if (notRun) o << ", " << notRun << " not run";
    o << "\n";
    for (const auto& m : missed) o << "  missed: " << m << "\n";
    for (const auto& h : hints) o << "  " << h << "\n";
    if (!missed.empty()) {
        const size_t cpus = r.machine.benchCpus.size();
        // A load of 3.0 on 4 bench CPUs is 0.75 per CPU, above the 0.5 at which the advice about
        // other work is printed.
        const double perCpu = cpus ? r.loadAverage / static_cast<double>(cpus) : 0;
        char m[256];
        std::snprintf(m, sizeof m, "  the machine: %zu CPU%s for the bench, load average %.1f (%.2f per CPU)%s\n", cpus,
                      cpus == 1 ? "" : "s", r.loadAverage, perCpu, r.machine.virtualised ? ", a virtual machine" : "");
        o << m;
        if (perCpu > 0.5)
            o << "  other work shared these CPUs: spinning hand-offs lose their CPU to it, so the ratios fall;\n"
                 "  run again on a quiet machine (or with --far-cpu and --cpus on CPUs nothing else uses)\n";
        if (cpus < kManyCpus) o << "  fewer than 4 CPUs: the host's threads and the far side share them\n";
        if (r.traced) o << "  a timeline was recorded (--trace): its cost is in the figures\n";
    }
    return o.str();
}

}  // namespace dmrhost::bench
