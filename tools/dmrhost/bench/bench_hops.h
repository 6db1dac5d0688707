// Where a turn of channel 2's TX ring goes, read from a timeline (host/trace.h) of a
// 4 KiB loopback stream through "DMR1:": the three hand-offs (the writer's notify to
// the modem's pass, the modem's interrupt to the dispatch thread's pass, the dispatch
// thread's SetEvent to the writer's wait ending) and the work between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_work.h"

namespace dmrhost::bench {

constexpr uint64_t kTxRing = 255;  // channel 2's TX ring: the bytes one turn moves

struct Hop {
    std::string name;
    bool handOff = false;  // a hand-off between threads, else work on one thread
    double meanUs = 0;     // per occurrence
    double perTurn = 0;    // occurrences per turn
    double UsPerTurn() const { return meanUs * perTurn; }
};

struct Hops {
    bool measured = false;
    std::string note;  // why not
    uint64_t bytes = 0;
    double turns = 0;       // bytes / kTxRing
    std::vector<Hop> hops;  // in the order a turn goes through them
    double WorkUsPerTurn() const;
};

// Reads a timeline written by host::trace::Write while `bytes` went through the port.
Hops ReadHops(const std::string& tracePath, uint64_t bytes);
// A short 4 KiB stream through `port` with the timeline on, read back hop by hop. Not
// while the user's own timeline records (userTrace): starting one would drop what it holds.
Hops TracedTurn(Loop& port, bool userTrace);

}  // namespace dmrhost::bench
