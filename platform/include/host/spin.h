// The platform's one spin policy, for whatever polls instead of waiting on an object (the
// modem simulator's watch of its rings; the kernel's own waits use it too). Implemented
// in platform/src/kernel/spin_policy.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "ce/windows.h"

namespace host {

// CPUs this process may run on (its threads' affinity masks together, cut by a cgroup
// CPU quota); read once.
unsigned UsableCpus();
// How long the modem simulator may watch its rings after a pass before it sleeps: the
// platform's one spin policy decides (none on one usable CPU; DMR_WAIT_SPIN_US
// overrides).
std::chrono::nanoseconds ModemPollSpin();
// For such a watch, as the policy wants it: whether a spin may start now (not for a
// while after a yield came back late on two usable CPUs); one turn of it (a pause, or a
// yield on two usable CPUs); a yield of the CPU. The last two return false when the
// spinner should stop and sleep: a yield came back late, the CPUs are wanted elsewhere.
bool SpinAllowedNow();
bool SpinTurn();
bool SpinYield();
// Shortens spins that keep missing. After a few spins in a row that ended in a sleep
// anyway (the thread waited for was not running: a machine busier than its CPUs, where
// a long spin only takes a CPU from the threads that would release it), the next spins
// are a fifth as long, every 16th one still full, so quick hand-overs are noticed again.
// On two usable CPUs, four misses in a row over all governors also turn every spin of
// the process off for a while.
// One per object spun on; a hint any thread may update (relaxed atomics).
class SpinGovernor {
public:
    // How long the next spin may last, `full` being the policy's limit.
    std::chrono::nanoseconds Next(std::chrono::nanoseconds full);
    // Whether that spin ended with what it waited for (false: it went to sleep).
    void Record(bool caught);

private:
    std::atomic<uint32_t> misses_{0};  // spins in a row that ended in a sleep
    std::atomic<uint32_t> spins_{0};   // spins so far, for the full-length probe
};

}  // namespace host
