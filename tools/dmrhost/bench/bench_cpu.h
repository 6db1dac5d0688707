// What 'dmrhost bench' reads from the kernel about CPUs and CPU time: the CPUs this
// process may run on (and pinning it to some of them), the CPU time of the process,
// of the calling thread and of the kernel's worker threads, and the wake-ups and CPU
// of given threads over an idle window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dmrhost::bench {

// The CPUs this process may run on (its affinity mask), ascending.
std::vector<int> AllowedCpus();
// "0-3,8" for a person.
std::string CpuListText(const std::vector<int>& cpus);
// Pins the calling thread, and so every thread it starts afterwards, to the first n
// allowed CPUs other than farCpu (n 0: all of them; farCpu -1: none kept apart). False
// with *error when fewer are allowed, farCpu is not allowed, or the call fails.
bool PinHostCpus(unsigned n, int farCpu, std::string* error);
// Moves these threads of the process to one CPU.
void PinThreads(const std::vector<int>& tids, int cpu);
// The simulated modem's threads: named "simulator" for the timeline, or "sim ..." in the OS.
std::vector<int> SimulatorThreads();
// Names the calling thread for the timeline and in the OS (top -H, perf, gdb).
void NameRole(const char* role);

double ProcessCpuSeconds();
double CallingThreadCpuSeconds();
// CPU time of the kernel's worker threads ("kworker"), system-wide: where the kernel
// does work for a process outside it, e.g. a pseudo-terminal's line discipline. Other
// processes' kernel work lands there too; the bench measures its rate while it idles
// and takes it off.
double KernelWorkersCpuSeconds();

// A thread's wake-ups and CPU over a window, per second.
struct IdleThread {
    std::string name;
    int tid = 0;
    double wakeupsPerSecond = 0;
    double cpuPercent = 0;  // of one CPU
    bool found = false;     // the thread lived through the window
};
// Samples each named thread's voluntary context switches and CPU time at the start
// and the end of `window` (the caller sleeps through it).
std::vector<IdleThread> MeasureIdleThreads(const std::vector<std::pair<std::string, int>>& threads,
                                           std::chrono::milliseconds window);

}  // namespace dmrhost::bench
