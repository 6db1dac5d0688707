// The separate-process column of 'dmrhost bench': the same workloads with the simulated
// modem in a 'dmrhost modem' child attached over the shared board, as the modem is a
// processor of its own on the device, and the board's doorbells per MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_work.h"

namespace dmrhost {
class Options;
}

namespace dmrhost::bench {

// The board's doorbells over a stream: a post is a flag set for the peer, a ring an
// eventfd write because the peer slept.
struct Doorbells {
    uint64_t notifyPosts = 0, notifyRings = 0;        // host -> modem
    uint64_t interruptPosts = 0, interruptRings = 0;  // modem -> host
};

struct SeparateStream {
    Stream stream;
    Doorbells bells;
};

struct Separate {
    bool measured = false;
    std::string note;   // why it was not measured, or what failed
    std::string fault;  // the modem process ended badly after the figures (a sanitizer's report)
    std::vector<int> modemCpus;
    RoundTrip rt;
    std::vector<SeparateStream> streams;  // per write size, as the in-process ones
    Channels one, six;
    uint64_t allocations = 0;  // the module's, on the data path (the streams)
    double mib = 0;
    bool Verified() const;
    uint64_t VerifiedBytes() const;
    uint64_t Mismatches() const;
    uint64_t Missing() const;
};

struct SeparatePlan {
    uint64_t rounds = 0, bytes = 0, channelMs = 0;
    unsigned cpus = 0;                // the host's CPUs, as --cpus (0: all this process may use)
    int farCpu = -1;                  // the modem child's own CPU; -1: it shares the host's
    std::vector<std::string> passOn;  // options the child gets too (--registry)
    std::string debugLog;             // this run's; the child's is named after it
};

// The column from a 'dmrhost bench --separate-only' child: a session of its own with
// --modem external, whose board cannot share a process with an in-process one.
Separate RunSeparate(const SeparatePlan& plan);
// The body of 'dmrhost bench --separate-only': the session, a 'dmrhost modem' child on
// the far CPU (or the host's), the workloads, the figures on standard output for
// RunSeparate. `o` holds the session options.
int MeasureSeparateHere(const Options& o, const SeparatePlan& plan);

}  // namespace dmrhost::bench
