/*
 * Fills a FewCpus row either from results already in memory or by running this same program again
 * with a CPU limit. On the second path RunChild collects the child's JSON, NumbersAfter picks the
 * ratios out of it by key, and the exit code helps decide whether they count. When that path
 * fails, the row comes back with a note saying why.
 */
#include "bench/bench_fewcpus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/command.h"

extern char** environ;

namespace dmrhost::bench {
namespace {

// Every number that follows "key": in our own JSON, in order (lists are skipped).
std::vector<double> NumbersAfter(const std::string& text, const std::string& key) {
    std::vector<double> out;
    const std::string k = "\"" + key + "\": ";
    // The quotes, colon and single space are part of the match, so the JSON writer must keep that
    // spacing. The text "k": 1.5, "k": [2] yields just 1.5, as strtod consumes nothing at the
    // bracket.
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
        const char* p = text.c_str() + at + k.size();
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end != p) out.push_back(v);
    }
    return out;
}

}  // namespace

bool RunChild(std::vector<std::string> args, std::string* out, int* exitCode) {
    std::vector<char*> argv;
    // argv borrows the strings' own buffers, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or read would never report end of
    // file.
    close(pipeFds[1]);
    if (spawned == 0) {
        char buf[4096];
        // The pipe is drained before waitpid, because a child blocked on a full pipe would never
        // exit.
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
            if (n > 0)
                out->append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    // pid is meaningful only after a successful spawn, so that is tested first. A child ended by a
    // signal still returns true, with exit code -1.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return false;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

FewCpus FromThisRun(const Results& r, unsigned cpus) {
    FewCpus f;
    f.cpus = cpus;
    f.farCpu = r.farCpu;
    f.measured = true;
    f.source = "this run";
    f.cpusSeen = static_cast<unsigned>(r.machine.benchCpus.size());
    f.roundTrip = Ratio(r.rtOurs.medianUs, r.rtPty.medianUs);
    // Entry i of mbps and of hostCpu belongs to the same stream, with our figure first and the
    // pty's second in each ratio.
    for (const auto& s : r.streams) {
        f.mbps.push_back(Ratio(s.ours.MBps(), s.pty.MBps()));
        f.hostCpu.push_back(Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty)));
    }
    return f;
}

// The child's log path gets a suffix, so "run.log" with 2 CPUs becomes "run.log.cpus2". A path
// under /dev/ is passed unchanged, since a suffix would no longer name the device.
FewCpus RunOnFewCpus(unsigned cpus, int farCpu, const std::vector<std::string>& passOn, const std::string& debugLog) {
    FewCpus f;
    f.cpus = cpus;
    f.farCpu = farCpu;
    f.source = "child process";
    std::vector<std::string> args = {"dmrhost",       "bench",  "--quick",           "--json",
                                     "--no-separate", "--cpus", std::to_string(cpus)};
    if (farCpu >= 0) args.insert(args.end(), {"--far-cpu", std::to_string(farCpu)});
    args.insert(args.end(), passOn.begin(), passOn.end());
    // Its own debug log, so this run's is not overwritten.
    args.insert(args.end(), {"--debug-log",
                             debugLog.rfind("/dev/", 0) == 0 ? debugLog : debugLog + ".cpus" + std::to_string(cpus)});
    std::string text;
    int code = -1;
    if (!RunChild(args, &text, &code)) {
        f.note = "cannot start a child process";
        return f;
    }
    const std::vector<double> seen = NumbersAfter(text, "bench_cpus"), rt = NumbersAfter(text, "ratio_median"),
                              mb = NumbersAfter(text, "ratio_mb_per_s"),
                              cpu = NumbersAfter(text, "ratio_host_cpu_per_mib");
    // kExitFailure is accepted too, as long as the figures are there; the row is then measured but
    // not verified. Checking the sizes first is what makes seen[0], rt[0] and the ranges below
    // valid.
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

}  // namespace dmrhost::bench
