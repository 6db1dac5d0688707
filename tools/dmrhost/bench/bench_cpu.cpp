/*
 * Reads affinity masks, CPU clocks and /proc entries, and keeps no state of its own between calls.
 * AllowedCpus supplies the list that PinHostCpus chooses from, so after a successful pin a later
 * call starts from the narrowed mask. The CPU time functions return running totals, so a cost is
 * the difference between two readings. MeasureIdleThreads takes both readings itself, around a
 * sleep.
 */
#include "bench/bench_cpu.h"

#include <dirent.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/kernel.h"
#include "host/trace.h"

namespace dmrhost::bench {
namespace {

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that cannot be opened gives an empty string, which fails the name prefix tests below and
// parses as 0. That covers a /proc entry whose thread or process ends between the directory read
// and the open.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // An empty list stands for failure here, and PinHostCpus then returns false whatever its
    // arguments.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

std::string CpuListText(const std::vector<int>& cpus) {
    std::string out;
    // Each pass takes one run of consecutive numbers, i to j. For {0,1,2,3,8} the first pass stops
    // at j = 3 and writes "0-3", and the second writes ",8". The list must be ascending for runs
    // to be found.
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(cpus[i]);
        if (j > i) out += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

bool PinHostCpus(unsigned n, int farCpu, std::string* error) {
    const std::vector<int> all = AllowedCpus();
    if (farCpu >= 0 && std::find(all.begin(), all.end(), farCpu) == all.end()) {
        *error = "--far-cpu " + std::to_string(farCpu) + ": this process may run on " + CpuListText(all);
        return false;
    }
    std::vector<int> allowed;
    // A farCpu of -1 equals no CPU number, so nothing is filtered out then.
    for (int c : all)
        if (c != farCpu) allowed.push_back(c);
    if (allowed.empty()) {
        *error = "--far-cpu " + std::to_string(farCpu) + ": no CPU is left for the host (this process may run on " +
                 CpuListText(all) + ")";
        return false;
    }
    if (n > allowed.size()) {
        *error = "--cpus " + std::to_string(n) + ": this process may run on " + std::to_string(allowed.size()) +
                 " CPU" + (allowed.size() == 1 ? "" : "s") + " (" + CpuListText(allowed) + ")" +
                 (farCpu >= 0 ? " besides the far side's" : "");
        return false;
    }
    if (n == 0 && farCpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    // With CPUs 0-3 allowed, farCpu 0 and n 2, allowed is {1,2,3} and the set becomes {1,2}; n 0
    // would take all three.
    for (size_t i = 0; i < (n ? n : allowed.size()); ++i) CPU_SET(allowed[i], &set);
    // Pid 0 means the calling thread alone. Threads already running keep their masks, so this has
    // to come before the threads it should cover are started.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        *error = "--cpus " + std::to_string(n) + ": the kernel refused the CPU set";
        return false;
    }
    return true;
}

void PinThreads(const std::vector<int>& tids, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    for (int tid : tids) sched_setaffinity(tid, sizeof set, &set);  // a thread that ended has nothing to pin
}

std::vector<int> SimulatorThreads() {
    std::vector<int> tids = host::ThreadsNamed("simulator");
    // Threads the simulator names in the OS itself ("sim ch1".."sim ch6").
    if (DIR* task = opendir("/proc/self/task")) {
        while (dirent* d = readdir(task)) {
            // Skips "." and ".."; the other entries are thread ids.
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            const int tid = std::atoi(d->d_name);
            // rfind with position 0 is a prefix test. The search in tids keeps a thread that
            // carries both names from being listed twice.
            if (FirstLine(std::string("/proc/self/task/") + d->d_name + "/comm").rfind("sim ", 0) == 0 &&
                std::find(tids.begin(), tids.end(), tid) == tids.end())
                tids.push_back(tid);
        }
        closedir(task);
    }
    return tids;
}

void NameRole(const char* role) {
    host::NameThread(role);
    host::NameCurrentThread(role);
}

double ProcessCpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }
double CallingThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

double KernelWorkersCpuSeconds() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    uint64_t ns = 0;
    while (dirent* d = readdir(proc)) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + d->d_name;
        if (FirstLine(dir + "/comm").rfind("kworker", 0) != 0) continue;
        // strtoull stops at the space after the first field. The sum covers the workers that exist
        // during this scan.
        ns += std::strtoull(FirstLine(dir + "/schedstat").c_str(), nullptr, 10);  // ns on a CPU
    }
    closedir(proc);
    return static_cast<double>(ns) / 1e9;
}

std::vector<IdleThread> MeasureIdleThreads(const std::vector<std::pair<std::string, int>>& threads,
                                           std::chrono::milliseconds window) {
    std::vector<IdleThread> out;
    std::vector<int64_t> switches0;
    std::vector<double> cpu0;
    for (const auto& [name, tid] : threads) {
        // The three vectors share one index per thread, and found stays false until the second
        // readings are in.
        out.push_back({name, tid, 0, 0, false});
        switches0.push_back(host::ThreadVoluntarySwitches(tid));
        cpu0.push_back(host::ThreadCpuSeconds(tid));
    }
    // The rates divide by the time measured here, not by window, because a sleep can overrun.
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t switches = host::ThreadVoluntarySwitches(out[i].tid);
        const double cpu = host::ThreadCpuSeconds(out[i].tid);
        // A negative value in any of the four readings leaves the thread not found, with both
        // rates at 0.
        out[i].found = switches0[i] >= 0 && cpu0[i] >= 0 && switches >= 0 && cpu >= 0;
        if (!out[i].found) continue;
        // 50 switches over 2.0 s give 25 per second, and 0.02 s of CPU over the same time gives 1
        // percent.
        out[i].wakeupsPerSecond = static_cast<double>(switches - switches0[i]) / seconds;
        // A thread's CPU clock never runs back, but on a 32-bit x87 build two equal
        // readings can differ by a rounding step once one of them has left a register.
        out[i].cpuPercent = 100.0 * std::max(0.0, cpu - cpu0[i]) / seconds;
    }
    return out;
}

}  // namespace dmrhost::bench
