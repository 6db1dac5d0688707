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
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_cpu.h"
#include "bench/bench_fewcpus.h"
#include "bench/bench_progress.h"
#include "bench/bench_results.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/session.h"
#include "core/trace_option.h"
#include "host/trace.h"

extern char** environ;

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace dmrhost::bench;

constexpr char kName[] = "bench";
std::vector<OptionDef> BenchOptions() {
    std::vector<OptionDef> s = {
        {"quick", "", "a short run (under 20 s): fewer round trips, smaller streams"},
        {"json", "", "print the figures as JSON instead of the table"},
        {"rounds", "N", "1-byte round trips per side (default 20000, quick 2000)"},
        {"mib", "N", "MiB per loopback stream (default 64, quick 4)"},
        {"channel-ms", "N", "duration of each RDO1: channel run in ms (default 2000, quick 500)"},
        {"cpus", "N", "run everything on the first N CPUs this process may use"},
        {"few-cpus", "", "also the comparison on 1 and 2 CPUs, for the goal table (see above)"},
        {"far-cpu", "N", "the far side (simulator threads; the pty's echo thread) alone on CPU N, as on the device"},
        {"no-separate", "", "leave out the separate-process column (the modem in a 'dmrhost modem' child)"},
        {"separate-only", "", "only the separate-process workloads, as lines for the bench that started this one"},
        {"check", "", "exit 1 when a goal is missed, with a summary of what and why"},
        {"report", "FILE", "also write the figures as one HTML page with pictures (no network needed)"},
    };
    for (auto& t : TraceOptionDefs()) s.push_back(t);
    for (auto& o : SessionOptionDefs()) s.push_back(o);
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
    "  - the separate-process column: the round trips, the streams and the channels\n"
    "    again with the modem in a 'dmrhost modem' child attached over the shared\n"
    "    board (its messages go to a file beside the debug log, *.modem), beside the\n"
    "    in-process figures as ratios, and the board's doorbells per MiB;\n"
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
    "The few-CPU rows keep the far side on a CPU of its own (--far-cpu, else the\n"
    "last CPU this process may use), as the modem is its own processor on the device;\n"
    "the pty's kernel workers cannot be confined by an unprivileged process: their CPU\n"
    "time is counted to the host.\n"
    "The hand-off floor: one thread seeing another's store, as a spinning load, as a\n"
    "futex wake-up and as SetEvent -> WaitForSingleObject, between two CPUs; a turn\n"
    "(channel 2's 255-byte TX ring at 4096 B writes) is shown against it, and hop by\n"
    "hop from a timeline of a 4 KiB stream of its own (not with --trace).\n"
    "--trace writes a Chrome trace-event JSON file: it opens in Perfetto's UI\n"
    "(ui.perfetto.dev, Open trace file) or in chrome://tracing.\n"
    "Figures go to standard output, progress to standard error. The exit status is 1\n"
    "when a byte came back wrong or did not come back, and with --check when a goal\n"
    "was missed.";

// ---------------------------------------------------------------- the run
// What the command line asks for.
struct Plan {
    uint64_t rounds = 0, mib = 0, channelMs = 0, cpus = 0;
    int farCpu = -1;                  // --far-cpu; -1: the far side shares the host's CPUs
    int childFarCpu = -1;             // the far side's CPU in the few-CPU children
    std::vector<int> allowed;         // the CPUs this process was started with
    bool children = false;            // the few-CPU rows from child processes
    size_t onCpus = 0;                // CPUs this process may use
    std::vector<std::string> passOn;  // options the child processes get too
    int childRuns = 0;
    bool separate = false;  // the separate-process column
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
    uint64_t far = 0;
    if (o.Has("far-cpu")) {
        if (!o.GetNumber("far-cpu", 0, 0, CPU_SETSIZE - 1, &far, &error)) return UsageError(kName, error);
        plan->farCpu = static_cast<int>(far);
    }
    if (o.Has("report") && o.Has("trace"))
        return UsageError(kName, "--report records a timeline of its own: give --trace in a run without --report");
    return std::nullopt;
}

// The few-CPU rows: from this run when it runs on that many (by --cpus or by the
// affinity it was started with), else from child processes when asked for (or in a
// full run without --cpus); none for more CPUs than this process may use.
void PlanFewCpus(const Options& o, const Results& r, const std::vector<int>& allowed, Plan* plan) {
    plan->children = o.Has("few-cpus") || (!r.quick && plan->cpus == 0);
    plan->onCpus = r.machine.benchCpus.size();
    // The children's far side: this run's, else the last CPU, the host's being the first.
    plan->childFarCpu = plan->farCpu >= 0 ? plan->farCpu : allowed.back();
    plan->allowed = allowed;
    for (const char* name : {"rounds", "mib", "channel-ms", "registry"})
        if (o.Has(name)) plan->passOn.insert(plan->passOn.end(), {std::string("--") + name, o.Get(name)});
    for (unsigned n : kFewCpus) plan->childRuns += plan->children && n < plan->onCpus;
    plan->separate = !o.Has("no-separate");
}

// The idle port's wake-ups, and the kernel's background rate taken out of the streams.
void MeasureIdle(Session& session, uint32_t dispatch, Results& r) {
    // The last bytes of the streams drained first, so the window sees an idle port.
    for (int i = 0; i < 1000 && !session.Modem().Idle(2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::pair<std::string, int>> idleThreads = {{"dispatch", host::OsThreadOfCe(dispatch)}};
    for (int tid : SimulatorThreads()) idleThreads.emplace_back("simulator", tid);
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

    // The simulator's threads place themselves (SessionConfig::simulatorCpus); the pty's
    // echo thread is not the session's, so it is moved here.
    if (plan.farCpu >= 0) PinThreads(pty.FarSideThreads(), plan.farCpu);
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

    progress.Step("a turn hop by hop: a traced 4 KiB stream");
    r.hops = TracedTurn(*port, r.traced);

    progress.Step("DMR1: open and idle");
    MeasureIdle(session, dispatch, r);
    return std::nullopt;
}  // DMR1: closed: from here on only the bench reads channel 2

// Everything that needs the booted module; `progress` is made here and lives on.
int MeasureInSession(Session& session, const Plan& plan, std::optional<Progress>& progress, Results& r) {
    std::string error;
    auto pty = OpenPtyLoop(&error);
    if (!pty) return Failure(kName, error);

    const int steps = 3 + 2 * static_cast<int>(std::size(kWriteSizes)) + 1 + 2 + (plan.cpus == 0 ? 2 : 0) +
                      plan.childRuns + 1 + (plan.separate ? 1 : 0);
    progress.emplace(steps);
    // The floor first, while nothing else of this run competes for the CPUs.
    progress->Step("the hand-off floor");
    r.floor = MeasureFloor(r.machine.benchCpus);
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

// After the session closed, on the same CPUs: the modem in a child process, on the far
// CPU when one is given, else sharing the host's as the in-process simulator did.
SeparatePlan SeparatePlanOf(const Plan& plan) {
    SeparatePlan sp;
    sp.rounds = plan.rounds;
    sp.bytes = plan.mib * 1024 * 1024;
    sp.channelMs = plan.channelMs;
    sp.cpus = static_cast<unsigned>(plan.cpus);
    sp.farCpu = plan.farCpu;
    // The sizes go as numbers of their own; the registry as given.
    for (size_t i = 0; i + 1 < plan.passOn.size(); i += 2)
        if (plan.passOn[i] == "--registry") sp.passOn.insert(sp.passOn.end(), {plan.passOn[i], plan.passOn[i + 1]});
    return sp;
}

// Child processes choose their CPUs, the far side's among them, from all this process
// was started with; only this thread is left to inherit the set from.
void RestoreStartedCpus(const Plan& plan) {
    cpu_set_t started;
    CPU_ZERO(&started);
    for (int c : plan.allowed) CPU_SET(c, &started);
    sched_setaffinity(0, sizeof started, &started);
}

void SeparateColumn(const Plan& plan, const std::string& debugLog, Progress& progress, Results& r) {
    if (!plan.separate) {
        r.separate.note = "not run: --no-separate";
        return;
    }
    progress.Step("the modem in a process of its own (child process)");
    SeparatePlan sp = SeparatePlanOf(plan);
    sp.debugLog = debugLog;
    RestoreStartedCpus(plan);
    r.separate = RunSeparate(sp);
    for (auto& x : r.separate.streams) x.stream.SubtractKernelBackground(r.kernelBackgroundPerSecond);
}

// After the session closed: the few-CPU rows, some from child processes of their own.
void FewCpuRows(const Plan& plan, const std::string& debugLog, Progress& progress, Results& r) {
    RestoreStartedCpus(plan);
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
            r.fewCpus.push_back(RunOnFewCpus(n, plan.childFarCpu, plan.passOn, debugLog));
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
    if (o.Has("report") && !WriteReportPage(o.Get("report"), r)) return kExitFailure;
    // The summary ends the table; beside JSON it goes with the other messages.
    if (o.Has("check")) std::fputs(("\n" + CheckSummary(r)).c_str(), o.Has("json") ? stderr : stdout);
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
    if (!r.separate.fault.empty()) {
        std::fprintf(stderr, "dmrhost bench: %s\n", r.separate.fault.c_str());
        return kExitFailure;
    }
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
    return o.Has("check") && AnyGoalMissed(r) ? kExitFailure : kExitOk;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, BenchOptions(), argc, argv, &o)) return *done;
    Results r;
    Plan plan;
    if (auto rc = ReadSizes(o, r, &plan)) return *rc;
    if (o.Has("separate-only")) {
        return MeasureSeparateHere(o, SeparatePlanOf(plan));
    }
    // A page that cannot be written fails before the run and not after it.
    if (o.Has("report") && !std::ofstream(o.Get("report"), std::ios::app) && !ReportPathFails(o.Get("report")))
        return kExitFailure;
    TraceRecording trace;
    std::string debugLog;
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        cfg.channel2 = "loopback";
        cfg.otherChannels = "loopback";
        if (plan.farCpu >= 0) cfg.simulatorCpus = {plan.farCpu};
        // Before any thread starts, so that every one of them inherits the CPU set.
        const std::vector<int> allowed = AllowedCpus();
        if (!PinHostCpus(static_cast<unsigned>(plan.cpus), plan.farCpu, &error)) return UsageError(kName, error);
        r.farCpu = plan.farCpu;
        r.machine = DescribeMachine();
        r.loadAverage = LoadAverage();
        if (auto rc = trace.Start(kName, o)) return rc;
        r.traced = o.Has("trace");
        PlanFewCpus(o, r, allowed, &plan);
        debugLog = cfg.debugLog;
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
    SeparateColumn(plan, debugLog, *progress, r);
    FewCpuRows(plan, debugLog, *progress, r);
    r.loadAverage = std::max(r.loadAverage, LoadAverage());
    progress->Clear();
    std::string error;
    if (!trace.Finish(&error)) return Failure(kName, error);
    return Report(o, r);
}

CommandRegistrar g_register({kName, "measure DMR1: end to end beside a Linux pseudo-terminal", Run});

}  // namespace
}  // namespace dmrhost
