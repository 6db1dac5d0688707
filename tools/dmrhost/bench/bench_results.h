// The figures of one 'dmrhost bench' run, what the table, the JSON, the report page and
// the goal table are made from, and the small ratios they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "bench/bench_floor.h"
#include "bench/bench_hops.h"
#include "bench/bench_separate.h"
#include "bench/bench_serve.h"
#include "bench/bench_work.h"

namespace dmrhost::bench {

// The largest is what the port's receive buffer holds: a whole 64 KiB write looped back
// is one byte more, and one receive pass of the dispatch thread stores the echo of a
// write before any reader runs, so that byte would always be thrown away.
constexpr uint64_t kWriteSizes[] = {255, 4096, kPortBufferHolds};
constexpr int kOneChannel = 3;
constexpr unsigned kFewCpus[] = {1, 2};  // the goal table's rows for small machines
constexpr std::chrono::milliseconds kIdleWindow{1000};
constexpr size_t kManyCpus = 4;  // from here the host's threads and the far side's need not share

// ---------------------------------------------------------------- machine
struct Machine {
    unsigned cpus = 0;
    std::vector<int> benchCpus;  // the CPUs this run may use
    std::string model, kernel;
    bool virtualised = false;
};
Machine DescribeMachine();
double LoadAverage();  // the 1-minute figure; 0 when unknown

// ---------------------------------------------------------------- results
struct StreamPair {
    Stream ours, pty;
};

// The round trip and the streams on a few CPUs, ours/pty.
struct FewCpus {
    unsigned cpus = 0;
    bool measured = false;
    std::string source;     // "this run" or "child process"
    unsigned cpusSeen = 0;  // what the run reported it ran on
    bool verified = true;   // the child moved every byte unchanged
    int farCpu = -1;        // the far side's own CPU; -1: none
    double roundTrip = 0;
    std::vector<double> mbps, hostCpu;  // per write size
    std::string note;                   // why it was not measured
};

struct Results {
    Machine machine;
    bool quick = false;
    RoundTrip rtOurs, rtPty;
    std::vector<StreamPair> streams;
    Channels one, six;
    NetworkSerial net;  // bench_serve.cpp
    uint64_t steadyAllocations = 0;
    double steadyMiB = 0;
    std::vector<IdleThread> idle;
    // The kernel workers' CPU per second while this process idled: other processes'
    // share, taken off each stream's figure.
    double kernelBackgroundPerSecond = 0;
    std::vector<FewCpus> fewCpus;
    bool traced = false;     // --trace: the timeline's cost is in the figures
    int farCpu = -1;         // --far-cpu: the far side's own CPU; -1: it shares the host's
    Floor floor;             // the machine's hand-offs, this run
    Hops hops;               // a turn, hop by hop, from a timeline of its own
    double loadAverage = 0;  // the higher of the start's and the end's 1-minute figures
    Separate separate;       // the same workloads with the modem in a process of its own
    // Every byte that came back was right, and every byte came back except where the
    // port may drop them by design (see Stream::overrunPossible).
    static bool Accepted(const Stream& s) { return s.complete || (s.overrunPossible && s.mismatches == 0); }
    bool Verified() const {
        bool ok = rtOurs.mismatches == 0 && rtPty.mismatches == 0 && one.complete && six.complete;
        for (const auto& s : streams) ok = ok && Accepted(s.ours) && Accepted(s.pty);
        for (const auto& f : fewCpus) ok = ok && f.verified;
        return ok && separate.Verified();
    }
    bool Overrun() const {
        for (const auto& s : streams)
            if (!s.ours.complete || !s.pty.complete) return true;
        for (const auto& x : separate.streams)
            if (!x.stream.complete) return true;
        return false;
    }
    uint64_t VerifiedBytes() const {
        uint64_t n = one.verified + six.verified + separate.VerifiedBytes();
        for (const auto& s : streams) n += s.ours.verified + s.pty.verified;
        return n;
    }
    uint64_t Mismatches() const {
        uint64_t n = rtOurs.mismatches + rtPty.mismatches + one.mismatches + six.mismatches + separate.Mismatches();
        for (const auto& s : streams) n += s.ours.mismatches + s.pty.mismatches;
        return n;
    }
    // Stream bytes that never came back (a stalled or overrun stream).
    uint64_t Missing() const {
        uint64_t n = separate.Missing();
        for (const auto& s : streams)
            for (const Stream* x : {&s.ours, &s.pty}) n += x->bytes - std::min(x->bytes, x->verified + x->mismatches);
        return n;
    }
};

double Ratio(double a, double b);
// The direct DMR1: stream the network serial port rows are compared with.
Stream DirectOf(const Results& r);
double PerMiB(uint64_t count, const Stream& s);
double PerRound(uint64_t count, const RoundTrip& rt);
double CpuPerMiB(const Stream& s);
double HostCpuPerMiB(const Stream& s);
double SecondsPerMiB(double seconds, const Stream& s);
// A turn of channel 2's TX ring in the direct 4096 B stream, microseconds; 0 if none.
double TurnUs(const Results& r);
// What a turn costs at the floor: three bare hand-offs and the work between them.
double TurnFloorUs(const Results& r);

// One row of the goal table. A figure this run did not measure has no value and a note
// on how to get it.
struct Goal {
    std::string name, target;
    std::optional<double> value;
    bool met = false;
    std::string note;
};
std::vector<Goal> Goals(const Results& r);
// What --check adds at the end: the goals missed, the ones not run (each hint once),
// and what about the machine may be why. Empty when every goal measured was met.
std::string CheckSummary(const Results& r);
bool AnyGoalMissed(const Results& r);

std::string Table(const Results& r);
std::string Json(const Results& r);
std::string JsonString(const std::string& s);
// The pieces of the JSON that serve more than one section.
std::string Num(double v);  // "null" when not finite
std::string Num(uint64_t v);
std::string StreamJson(const Stream& s, bool ours);
std::string RoundTripJson(const RoundTrip& rt);
std::string ChannelsJson(const Channels& c);
// The separate-process column in the table, in the JSON (one member) and on the page.
std::string SeparateTable(const Results& r);
std::string SeparateJson(const Results& r);
std::string SeparateSection(const Results& r);
// The report page (--report): one HTML file with inline SVG.
std::string ReportPage(const Results& r);
// Says on standard error that the page cannot be written to `path`; false.
bool ReportPathFails(const std::string& path);
// The page to `path`; false (and why on standard error) when it cannot be written.
bool WriteReportPage(const std::string& path, const Results& r);

}  // namespace dmrhost::bench
