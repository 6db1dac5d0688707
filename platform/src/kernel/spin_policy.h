// When a thread of the host platform (or the modem simulator) spins before it sleeps,
// and for how long. The one place this is decided; the figures are in spin_policy.cpp.
#pragma once

#include <chrono>

namespace host::detail {

// CPUs this process may really run on: its threads' affinity masks together (not only
// the first caller's), cut by a cgroup CPU quota (cpu.max) when there is one. Read once.
unsigned UsableCpus();

// True when DMR_WAIT_SPIN_US fixes every spin (0 turns spinning off everywhere).
bool SpinFixedByEnvironment();

// Longest spin of a queued waiter before it sleeps (events, thread ends).
std::chrono::nanoseconds WaitSpinLimit();
// A wait that ended within this time was a hand-over between busy threads: the next
// wait on the same object may spin. One that lasted longer waited for something nobody
// was about to do (an idle port): the next one sleeps at once.
inline constexpr std::chrono::microseconds kHandOver{1000};
// Longest spin for a critical section that another thread holds.
std::chrono::nanoseconds LockSpinLimit();
// How long the modem simulator watches its rings after a pass before it sleeps.
std::chrono::nanoseconds PollSpinLimit();

// Whether a spin may start now: false on two usable CPUs for a while after a yield came
// back late or spins kept missing (see the .cpp). Always true elsewhere.
bool SpinAllowedNow();
// One turn of a spin: a pause, or on two usable CPUs a yield of the CPU. False when the
// spinner should stop and sleep: its yield came back late.
bool SpinTurn();
// A yield of the CPU within a spin, timed like SpinTurn's; false when it came back late.
bool SpinYield();

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins in the policy's turns until ready() (true) or the time is up (false). Asks the
// clock only every 16th turn: a turn is far shorter than a clock read.
template <typename Ready>
bool SpinUntil(std::chrono::steady_clock::time_point until, Ready&& ready) {
    for (unsigned i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
        if (!SpinTurn()) return ready();
    }
}
// The same for up to `limit`, when a spin may start now at all.
template <typename Ready>
bool SpinUntil(std::chrono::nanoseconds limit, Ready&& ready) {
    if (limit.count() <= 0 || !SpinAllowedNow()) return false;
    return SpinUntil(std::chrono::steady_clock::now() + limit, ready);
}

}  // namespace host::detail
