/*
 * Runs the bench workloads with the modem in a process of its own and carries the figures back to
 * the bench that asked for them. RunSeparate starts a second bench with --separate-only; there
 * MeasureSeparateHere opens a session, ModemChild starts the modem, MeasureWorkloads fills a
 * Separate, and Serialise prints it. Back in the first process ParseLine rebuilds the figures from
 * that text. The lines carry bare values without field names, so Serialise and ParseLine must
 * change together, in the same order.
 */
#include "bench/bench_separate.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/bench_cpu.h"
#include "bench/bench_fewcpus.h"
#include "bench/bench_progress.h"
#include "bench/bench_results.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/session.h"
#include "host/trace.h"

extern char** environ;

namespace dmrhost::bench {
namespace {

using namespace std::chrono_literals;

// 'dmrhost modem' started once the session's socket exists (the session waits for it
// inside Session::Open), on its own CPU set, its messages in a file of their own so the
// progress line stays whole. Ends with the session: the modem exits when its host does,
// and is killed if it has not within a few seconds.
class ModemChild {
public:
    ModemChild(std::string socket, std::vector<int> cpus, const std::string& log)
        : socket_(std::move(socket)), cpus_(std::move(cpus)) {
        // args_ must be complete before the next loop takes pointers into its strings, and stay
        // untouched afterwards. Building argv_ here also means the forked child has nothing to
        // allocate before execve.
        args_ = {"dmrhost", "modem", "--attach", socket_, "--serial", "loopback", "--others", "loopback"};
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        // Close-on-exec applies to this descriptor, while the dup2 copies on 1 and 2 stay open in
        // the modem. When the file cannot be opened, logFd_ is negative and the modem keeps the
        // outputs it inherits.
        logFd_ = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The thread starts last, since it reads the socket path, the CPU set, argv_ and logFd_ at
        // once.
        starter_ = std::thread([this] { StartWhenListening(); });
    }
    ~ModemChild() {
        // The thread has to be joined before the log closes, because it may still be about to fork
        // with logFd_.
        Finish();
        if (logFd_ >= 0) close(logFd_);
    }
    ModemChild(const ModemChild&) = delete;
    ModemChild& operator=(const ModemChild&) = delete;

    // The session no longer waits for the first modem, so the child's end cannot hold it.
    void Settled() { attached_.store(true); }
    // Waits for the child to end after its host's session closed: "" when it ended
    // cleanly, else how it ended (a fault of the modem's side, e.g. a sanitizer's).
    std::string Finish() {
        // Cancel first, then join: after the join no new child can be forked and nobody else waits
        // for the pid. Exchanging pid_ with 0 makes a second call return "", which is what happens
        // when the destructor follows an explicit Finish.
        cancel_.store(true);
        if (starter_.joinable()) starter_.join();
        const pid_t pid = pid_.exchange(0);
        return pid > 0 ? Reap(pid) : std::string();
    }

private:
    void StartWhenListening() {
        struct stat st {};
        // Looks every 1 ms for up to 30 s. A path that exists but is no socket counts as not there
        // yet. On cancel or timeout the thread returns without starting a modem, and pid_ stays 0.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             stat(socket_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode);) {
            if (cancel_.load() || std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(1ms);
        }
        // Filled before the fork, so the child has just the system call left to make.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus_) CPU_SET(c, &set);
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            sched_setaffinity(0, sizeof set, &set);
            if (logFd_ >= 0) dup2(logFd_, 1), dup2(logFd_, 2);
            execve("/proc/self/exe", argv_.data(), environ);
            // Reached when execve fails; the watching loop below then reports exit 127. _exit
            // skips the exit handlers and stream buffers copied from the parent.
            _exit(127);
        }
        if (pid < 0) return Abandon("cannot start a 'dmrhost modem' process");
        // From here Finish has a child to reap.
        pid_.store(pid);
        // The session waits for the first modem without a way out but a stop signal:
        // a child that ends before it attached would leave the bench waiting forever.
        while (!attached_.load() && !cancel_.load()) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child is already reaped, so Finish must neither wait for this pid nor signal
                // a number the kernel may have given to another process.
                pid_.store(0);
                // 0: it attached and its host went away (a session that failed after
                // the attach); the session's own error follows.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
                // A child ended by a signal has no exit code and is shown as -1.
                return Abandon("the 'dmrhost modem' process ended before it attached (exit " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Ends the whole process from the starter thread, as the main thread may be blocked inside the
    // session's opening. _Exit runs no destructors, so nothing tries to join this very thread.
    [[noreturn]] void Abandon(const std::string& why) {
        std::fprintf(stderr, "\ndmrhost bench: %s; its messages are in the file beside the debug log (*.modem)\n",
                     why.c_str());
        std::_Exit(kExitFailure);
    }
    static std::string Reap(pid_t pid) {
        // Asks every 5 ms for up to 5 s, then kills the child and waits for good, so no zombie is
        // left. Exit 0 gives "", exit 3 gives "ended with exit 3", signal 11 gives "ended by
        // signal 11".
        int status = 0;
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (WIFEXITED(status))
                    return WEXITSTATUS(status) == 0 ? "" : "ended with exit " + std::to_string(WEXITSTATUS(status));
                return "ended by signal " + std::to_string(WTERMSIG(status));
            }
            std::this_thread::sleep_for(5ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return "did not end within 5 s of its host's (killed)";
    }

    const std::string socket_;
    const std::vector<int> cpus_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    int logFd_ = -1;
    // cancel_ ends both the wait for the socket and the watch on the child; attached_ ends just
    // the watch.
    std::atomic<bool> cancel_{false}, attached_{false};
    std::atomic<pid_t> pid_{0};
    std::thread starter_;
};

// `a` is the earlier snapshot: 100 posts before and 160 after give 60. The values are positional
// and follow the field order of Doorbells.
Doorbells Since(const host::DoorbellStats& a, const host::DoorbellStats& b) {
    return {b.notifyPosts - a.notifyPosts, b.notifyRings - a.notifyRings, b.interruptPosts - a.interruptPosts,
            b.interruptRings - a.interruptRings};
}

// "run.log" with ".modem" becomes "run.log.modem", while a device such as "/dev/null" is used as
// it is, since a suffix would name a different file under /dev.
std::string SideFile(const std::string& debugLog, const char* suffix) {
    return debugLog.rfind("/dev/", 0) == 0 ? debugLog : debugLog + suffix;
}

// ---------------------------------------------------------------- the child's side
void MeasureWorkloads(Session& session, const SeparatePlan& plan, Progress& progress, Separate& s) {
    // A step that fails leaves its reason in the note and returns with `measured` still false; the
    // figures taken before it stay in `s`.
    std::string error;
    const std::chrono::milliseconds run(plan.channelMs);
    {
        auto port = OpenPortLoop(&error);
        if (!port) {
            s.note = error;
            return;
        }
        const uint32_t dispatch = DispatchThreadId();
        host::NameCeThread(dispatch, "dispatch");
        progress.Step("separate process: 1-byte round trips through DMR1:");
        s.rt = MeasureRoundTrip(*port, plan.rounds, dispatch, progress.Fn());
        for (uint64_t w : kWriteSizes) {
            progress.Step("separate process: loopback with " + std::to_string(w) + " B writes");
            // The board's counters keep running, so a snapshot on each side of the stream keeps
            // the bells of the round trips and of the other write sizes out of this one.
            const host::DoorbellStats before = session.SharedBoard()->Stats();
            SeparateStream x;
            x.stream = MeasureStream(*port, w, plan.bytes, dispatch, progress.Fn());
            x.bells = Since(before, session.SharedBoard()->Stats());
            s.streams.push_back(x);
        }
    }  // DMR1: closed: the channel runs read channel 2 themselves
    progress.Step("separate process: RDO1: channel " + std::to_string(kOneChannel) + " alone");
    if (!MeasureChannels({kOneChannel}, run, &s.one, &error)) {
        s.note = error;
        return;
    }
    progress.Step("separate process: RDO1: six channels at once");
    if (!MeasureChannels({1, 2, 3, 4, 5, 6}, run, &s.six, &error)) {
        s.note = error;
        return;
    }
    // Set last, so it vouches for every workload above.
    s.measured = true;
}

// The figures as lines of words, what RunSeparate reads back. The host's CPU goes as
// the process's (the modem's threads are in another process) and the kernel workers'
// as measured: the bench that reads it takes their background off.
std::string Serialise(const Separate& s) {
    // 17 significant digits are enough for a double to come back from text with exactly the same
    // value.
    std::ostringstream o;
    o.precision(17);
    const RoundTrip& rt = s.rt;
    o << "rt " << rt.rounds << " " << rt.mismatches << " " << rt.medianUs << " " << rt.p99Us << "\n";
    for (const SeparateStream& x : s.streams) {
        const Stream& t = x.stream;
        o << "stream " << t.writeSize << " " << t.bytes << " " << t.verified << " " << t.mismatches << " " << t.complete
          << " " << t.discarded << " " << t.overrunPossible << " " << t.seconds << " "
          << t.cpuSeconds - t.farSideCpuSeconds << " " << t.kernelWorkerRawCpuSeconds << " " << t.allocations << " "
          << x.bells.notifyPosts << " " << x.bells.notifyRings << " " << x.bells.interruptPosts << " "
          << x.bells.interruptRings << "\n";
    }
    // Of each channel list just its length is sent, followed by the totals.
    for (const Channels* c : {&s.one, &s.six})
        o << (c == &s.one ? "one " : "six ") << c->channels.size() << " " << c->verified << " " << c->mismatches << " "
          << c->complete << " " << c->seconds << "\n";
    if (!s.fault.empty()) o << "fault " << s.fault << "\n";
    return o.str();
}

// ---------------------------------------------------------------- the parent's side
bool ParseLine(const std::string& line, Separate& s) {
    // Returns false when a line of a known kind has a missing or malformed field. Stream lines
    // append and add to the totals, so each child's output is to be parsed into a fresh Separate.
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "rt") {
        in >> s.rt.rounds >> s.rt.mismatches >> s.rt.medianUs >> s.rt.p99Us;
    } else if (kind == "stream") {
        SeparateStream x;
        Stream& t = x.stream;
        in >> t.writeSize >> t.bytes >> t.verified >> t.mismatches >> t.complete >> t.discarded >> t.overrunPossible >>
            t.seconds >> t.cpuSeconds >> t.kernelWorkerRawCpuSeconds >> t.allocations >> x.bells.notifyPosts >>
            x.bells.notifyRings >> x.bells.interruptPosts >> x.bells.interruptRings;
        // No background figure is known here, so the adjusted value starts out equal to the raw
        // one.
        t.kernelWorkerCpuSeconds = t.kernelWorkerRawCpuSeconds;
        s.allocations += t.allocations;
        s.mib += t.MiB();
        s.streams.push_back(x);
    } else if (kind == "fault") {
        // Skips the blank after the keyword, then takes the rest of the line, spaces included.
        std::getline(in >> std::ws, s.fault);
        return true;
    } else if (kind == "one" || kind == "six") {
        Channels& c = kind == "one" ? s.one : s.six;
        size_t n = 0;
        in >> n >> c.verified >> c.mismatches >> c.complete >> c.seconds;
        // Default entries that carry nothing but the count; RunSeparate tests that the list for
        // six channels is not empty.
        c.channels.resize(n);
    } else {
        return true;  // not ours: a line another part of the child printed
    }
    return !in.fail();
}

}  // namespace

int MeasureSeparateHere(const Options& o, const SeparatePlan& plan) {
    constexpr char kName[] = "bench";
    // Lives outside the session's callbacks because it is created while the session is configured
    // and has to outlast it, so that the modem's end can be judged after the host is gone.
    std::optional<ModemChild> child;
    std::string modemLog;
    Separate s;
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        cfg.channel2 = "loopback";
        cfg.otherChannels = "loopback";
        cfg.externalModem = true;
        // The process id in the name keeps two benches running at once from meeting on one socket.
        cfg.listenModem =
            (std::filesystem::temp_directory_path() / ("dmrhost-bench-" + std::to_string(getpid()) + ".modem"))
                .string();
        // Before any thread starts, so that every one of them inherits the CPU set.
        if (!PinHostCpus(plan.cpus, plan.farCpu, &error)) return UsageError(kName, error);
        // Read after the pinning, so without a far CPU the modem shares the CPUs the host was
        // given.
        s.modemCpus = plan.farCpu >= 0 ? std::vector<int>{plan.farCpu} : AllowedCpus();
        modemLog = SideFile(cfg.debugLog, ".modem");
        child.emplace(cfg.listenModem, s.modemCpus, modemLog);
        return std::nullopt;
    };
    const int rc = RunInSession(kName, o, configure, [&](Session& session) {
        // Once this body runs the session is open, so a modem that ends from now on is left for
        // Finish to report instead of aborting the bench.
        child->Settled();
        Progress progress(5);
        MeasureWorkloads(session, plan, progress, s);
        return s.measured ? kExitOk : Failure(kName, s.note);
    });
    // A failed session prints no figures; the modem is then collected by ModemChild's destructor.
    if (rc != kExitOk) return rc;
    const std::string ended = child->Finish();
    if (!ended.empty()) s.fault = "the 'dmrhost modem' process " + ended + " (its messages are in " + modemLog + ")";
    // Printed even after a fault or a mismatch, with the exit code carrying the verdict; the
    // parent still shows such figures.
    std::fputs(Serialise(s).c_str(), stdout);
    return s.Verified() ? kExitOk : kExitFailure;
}

Separate RunSeparate(const SeparatePlan& plan) {
    Separate s;
    s.modemCpus = plan.farCpu >= 0 ? std::vector<int>{plan.farCpu} : AllowedCpus();
    // The size travels in whole MiB: 67108864 bytes become "64", and a remainder would be dropped.
    std::vector<std::string> args = {"dmrhost",
                                     "bench",
                                     "--separate-only",
                                     "--rounds",
                                     std::to_string(plan.rounds),
                                     "--mib",
                                     std::to_string(plan.bytes / (1024 * 1024)),
                                     "--channel-ms",
                                     std::to_string(plan.channelMs)};
    if (plan.cpus) args.insert(args.end(), {"--cpus", std::to_string(plan.cpus)});
    if (plan.farCpu >= 0) args.insert(args.end(), {"--far-cpu", std::to_string(plan.farCpu)});
    args.insert(args.end(), plan.passOn.begin(), plan.passOn.end());
    args.insert(args.end(), {"--debug-log", SideFile(plan.debugLog, ".separate")});
    std::string text;
    int code = -1;
    if (!RunChild(args, &text, &code)) {
        s.note = "cannot start a child process";
        return s;
    }
    std::istringstream in(text);
    bool parsed = true;
    // ParseLine stands on the left of && so that it runs for every line, even after one has
    // failed.
    for (std::string line; std::getline(in, line);) parsed = ParseLine(line, s) && parsed;
    // kExitFailure is accepted because the child also returns it with a full set of figures that
    // did not verify. The other conditions tell that case from a child that broke off early.
    s.measured = parsed && (code == kExitOk || code == kExitFailure) && s.rt.rounds > 0 &&
                 s.streams.size() == std::size(kWriteSizes) && !s.six.channels.empty();
    if (!s.measured) s.note = "the separate-process child failed (exit " + std::to_string(code) + "; see above)";
    return s;
}

// Without a measurement the channel runs may not have taken place, so their `complete` is not
// asked for; a fault or a mismatch still fails.
bool Separate::Verified() const {
    bool ok = fault.empty() && rt.mismatches == 0 && (!measured || (one.complete && six.complete));
    for (const auto& x : streams) ok = ok && Results::Accepted(x.stream);
    return ok;
}

uint64_t Separate::VerifiedBytes() const {
    uint64_t n = one.verified + six.verified;
    for (const auto& x : streams) n += x.stream.verified;
    return n;
}

uint64_t Separate::Mismatches() const {
    uint64_t n = rt.mismatches + one.mismatches + six.mismatches;
    for (const auto& x : streams) n += x.stream.mismatches;
    return n;
}

// The min keeps the unsigned subtraction from wrapping. Of 1000 bytes with 900 verified and 50
// wrong, 50 are missing; with 1010 accounted for, the result is 0.
uint64_t Separate::Missing() const {
    uint64_t n = 0;
    for (const auto& x : streams)
        n += x.stream.bytes - std::min(x.stream.bytes, x.stream.verified + x.stream.mismatches);
    return n;
}

}  // namespace dmrhost::bench
