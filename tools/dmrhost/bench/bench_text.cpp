// The table and the JSON of 'dmrhost bench'.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "bench/bench_cpu.h"
#include "bench/bench_results.h"

namespace dmrhost::bench {
namespace {

// ---------------------------------------------------------------- the table
// One formatted line of the table.
template <typename... Args>
void Row(std::ostream& o, const char* fmt, Args... args) {
    // A row longer than 255 characters is cut, yet still ends in a line break because that is
    // added outside the buffer. The arguments go through C varargs: strings must come as c_str(),
    // and integers must have exactly the type the format names.
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    o << line << "\n";
}

// The 1-byte round trip, ours against the pty.
void RoundTripRows(std::ostream& o, const Results& r) {
    // The widths are shared by the whole table: "%9.1f us" fills the same 12 columns as the "%12s"
    // of the heading. Change one and the other has to follow.
    Row(o, "%-34s %12s %12s %9s", "1-byte round trip", "DMR1:", "pty", "ours/pty");
    // These are latencies, so a ratio below 1 means DMR1: is quicker. In the throughput rows
    // further down it is the other way round.
    Row(o, "%-34s %9.1f us %9.1f us %9.2f", "  median", r.rtOurs.medianUs, r.rtPty.medianUs,
        Ratio(r.rtOurs.medianUs, r.rtPty.medianUs));
    Row(o, "%-34s %9.1f us %9.1f us %9.2f", "  99th percentile", r.rtOurs.p99Us, r.rtPty.p99Us,
        Ratio(r.rtOurs.p99Us, r.rtPty.p99Us));
    // uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes
    // it fit %llu on both.
    Row(o, "%-34s %12llu %12llu", "  rounds", static_cast<unsigned long long>(r.rtOurs.rounds),
        static_cast<unsigned long long>(r.rtPty.rounds));
    // Without counted sleeps the rows are left out altogether, so that an uncounted zero is not
    // read as "did not sleep". The pty has no such counters and shows a dash.
    if (r.rtOurs.sleepsCounted) {
        Row(o, "%-34s %12.3f %12s", "  reader sleeps per round", PerRound(r.rtOurs.readerSleeps, r.rtOurs), "-");
        Row(o, "%-34s %12.3f %12s", "  dispatch sleeps per round", PerRound(r.rtOurs.dispatchSleeps, r.rtOurs), "-");
    }
}

// Loopback throughput and its CPU cost, per write size.
void StreamRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %12s %12s %9s", "loopback, 64 KiB reader", "DMR1:", "pty", "ours/pty");
    for (const auto& s : r.streams) {
        const std::string w = std::to_string(s.ours.writeSize) + " B writes";
        // Three cases: both streams complete gives no note; an incomplete one in a run that still
        // verifies as a whole is reported as an overrun, with the lost bytes of both sides added
        // (100 and 20 print as 120); otherwise INCOMPLETE. The verdict is that of the whole run,
        // not of this write size.
        const std::string note = s.ours.complete && s.pty.complete ? ""
                                 : r.Verified() ? "  overrun: " + std::to_string(s.ours.discarded + s.pty.discarded) +
                                                      " bytes lost: the receive buffer was full"
                                                : "  INCOMPLETE";
        // Two spaces and "%-32s" make up the same 34 columns as the "%-34s" labels, so indented
        // rows stay aligned with the heading.
        Row(o, "  %-32s %7.1f MB/s %7.1f MB/s %9.2f%s", w.c_str(), s.ours.MBps(), s.pty.MBps(),
            Ratio(s.ours.MBps(), s.pty.MBps()), note.c_str());
        Row(o, "  %-32s %9.4f s %10.4f s %9.2f", "  CPU per MiB, process", CpuPerMiB(s.ours), CpuPerMiB(s.pty),
            Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty)));
        Row(o, "  %-32s %9.4f s %10.4f s %9.2f", "  CPU per MiB, host (fair)", HostCpuPerMiB(s.ours),
            HostCpuPerMiB(s.pty), Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty)));
        // From here the CPU cost is split by thread, each share divided by the same stream's MiB
        // so that the rows can be compared with the totals above. They carry no ratio column.
        Row(o, "  %-32s %9.4f s %10.4f s", "    writer thread", SecondsPerMiB(s.ours.writerCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.writerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "    reader thread", SecondsPerMiB(s.ours.readerCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.readerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %12s", "    dispatch thread", SecondsPerMiB(s.ours.dispatchCpuSeconds, s.ours), "-");
        // The same field holds the simulator's time for DMR1: and the echo's time for the pty;
        // StreamJson names it accordingly.
        Row(o, "  %-32s %9.4f s %10.4f s", "    far end, left out (sim/echo)",
            SecondsPerMiB(s.ours.farSideCpuSeconds, s.ours), SecondsPerMiB(s.pty.farSideCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "    kernel workers, added",
            SecondsPerMiB(s.ours.kernelWorkerCpuSeconds, s.ours), SecondsPerMiB(s.pty.kernelWorkerCpuSeconds, s.pty));
        Row(o, "  %-32s %9.4f s %10.4f s", "      (before the background)",
            SecondsPerMiB(s.ours.kernelWorkerRawCpuSeconds, s.ours),
            SecondsPerMiB(s.pty.kernelWorkerRawCpuSeconds, s.pty));
        // Sleeps are the waits that really went to sleep, while the row below counts spun ones as
        // well. Read together they show how often spinning was enough.
        Row(o, "  %-32s %12.1f %12s", "  dispatch wake-ups per MiB", PerMiB(s.ours.dispatchSleeps, s.ours), "-");
        Row(o, "  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.dispatchWaits, s.ours), "");
        Row(o, "  %-32s %12.1f %12s", "  writer wake-ups per MiB", PerMiB(s.ours.writerSleeps, s.ours), "-");
        Row(o, "  %-32s %12.1f %12s", "    (waits, spun or slept)", PerMiB(s.ours.writerWaits, s.ours), "");
        // Unlike the wake-up counters, context switches are known for both sides, so this row can
        // fill the pty column.
        Row(o, "  %-32s %12.1f %12.1f", "  writer context switches per MiB", PerMiB(s.ours.writerSwitches, s.ours),
            PerMiB(s.pty.writerSwitches, s.pty));
    }
}

// RDO1: one channel against six at once.
void ChannelRows(std::ostream& o, const Results& r) {
    // The temporary string lives until Row has returned, which is long enough for its c_str().
    // Keeping that pointer in a variable for a later statement would leave it dangling.
    Row(o, "%-34s %7.1f MB/s", ("RDO1: channel " + std::to_string(kOneChannel) + " alone").c_str(), r.one.MBps());
    Row(o, "%-34s %7.1f MB/s %9.2f x one", "RDO1: six channels at once", r.six.MBps(),
        Ratio(r.six.MBps(), r.one.MBps()));
    std::string per;
    for (size_t i = 0; i < r.six.channels.size(); ++i) {
        char b[48];
        // The channels ran at the same time, so each one's bytes are divided by the common
        // duration: 12,000,000 bytes in 2 s print as 6.0, in decimal megabytes. verifiedPerChannel
        // must follow the order of channels and be at least as long. A duration of zero gives 0
        // instead of a division by zero.
        std::snprintf(b, sizeof b, "%s%d: %.1f", i ? ", " : "", r.six.channels[i],
                      r.six.seconds > 0 ? static_cast<double>(r.six.verifiedPerChannel[i]) / 1e6 / r.six.seconds : 0);
        per += b;
    }
    Row(o, "%-34s %s MB/s", "  per channel", per.c_str());
}

// What the idle port costs.
void IdleRows(std::ostream& o, const Results& r) {
    Row(o, "%-34s %12s %12s", ("idle port, " + std::to_string(kIdleWindow.count()) + " ms").c_str(), "wake-ups/s",
        "CPU %");
    for (const IdleThread& t : r.idle) {
        const std::string who = "  " + t.name + " (thread " + std::to_string(t.tid) + ")";
        if (t.found)
            Row(o, "%-34s %12.1f %12.3f", who.c_str(), t.wakeupsPerSecond, t.cpuPercent);
        else
            Row(o, "%-34s %12s %12s", who.c_str(), "gone", "gone");
    }
    // The background is kept as CPU seconds per second; times 100 it becomes a percentage, 0.002
    // printing as 0.200. IdleJson writes the unscaled value.
    Row(o, "%-34s %25.3f", "  kernel workers meanwhile, CPU %", 100.0 * r.kernelBackgroundPerSecond);
}

// The few-CPU ratios, when there are any.
void FewCpuRows(std::ostream& o, const Results& r) {
    // The blank line belongs to this block and is written only with it, so an empty list leaves no
    // gap in the table.
    if (!r.fewCpus.empty()) {
        o << "\n";
        Row(o, "%-34s %10s %8s %8s %8s", "few CPUs, ours/pty", "round trip", "255 B", "4096 B", "65535 B");
        for (const FewCpus& f : r.fewCpus) {
            // Builds labels such as "  on 1 CPU + far 3 (source)". A negative farCpu means that no
            // CPU was set apart for the far side, and the source is named only for a measured
            // entry.
            const std::string on = "  on " + std::to_string(f.cpus) + " CPU" + (f.cpus == 1 ? "" : "s") +
                                   (f.farCpu >= 0 ? " + far " + std::to_string(f.farCpu) : "") +
                                   (f.measured ? " (" + f.source + ")" : "");
            if (!f.measured) {
                Row(o, "%-34s %s", on.c_str(), f.note.c_str());
                continue;
            }
            // The headings fix the order of mbps: 255, 4096, then 65535 bytes. A size missing at
            // the end prints as 0.00 instead of reading past the vector.
            auto at = [&](size_t i) { return i < f.mbps.size() ? f.mbps[i] : 0.0; };
            Row(o, "%-34s %10.2f %8.2f %8.2f %8.2f", on.c_str(), f.roundTrip, at(0), at(1), at(2));
        }
    }
}

// The goals and where we stand; a goal not run points to its hint, each hint printed once.
void GoalRows(std::ostream& o, const Results& r) {
    Row(o, "%-48s %8s %8s  %s", "goal", "target", "now", "");
    std::vector<std::string> hints;
    for (const auto& g : Goals(r)) {
        // A goal with a value is finished here; the rest of the loop handles those without one,
        // where g.value must not be dereferenced.
        if (g.value) {
            Row(o, "%-48s %8s %8.2f  %s", g.name.c_str(), g.target.c_str(), *g.value, g.met ? "met" : "not met");
            continue;
        }
        // Notes are numbered in order of first appearance: goals with the notes A, B, A point to
        // [1], [2], [1]. The iterator is taken anew from insert, since growing the vector may
        // invalidate the old one, and the number is its distance from the start plus one.
        auto at = std::find(hints.begin(), hints.end(), g.note);
        if (at == hints.end()) at = hints.insert(hints.end(), g.note);
        Row(o, "%-48s %8s %8s  [%zu]", g.name.c_str(), g.target.c_str(), "-",
            static_cast<size_t>(at - hints.begin()) + 1);
    }
    // A fixed row without a value: this goal is measured by another program, so it is not part of
    // Goals() and does not appear in the JSON goals.
    Row(o, "%-48s %8s %8s  %s", "ring write raw/ours, chunks >= 255 B", ">= 0.9", "-", "measured by bench_transfers");
    for (size_t i = 0; i < hints.size(); ++i) Row(o, "  [%zu] %s", i + 1, hints[i].c_str());
}

// The machine's hand-off floor, and a turn of channel 2's TX ring against it.
void FloorRows(std::ostream& o, const Results& r) {
    const Floor& f = r.floor;
    if (!f.measured) {
        Row(o, "%-34s not measured: %s", "hand-off floor", f.note.c_str());
        return;
    }
    // The right-hand column expresses every time as a multiple of the bare atomic hand-off, which
    // is why that row itself is a plain 1.0.
    Row(o, "%-34s %9s %12s",
        ("hand-off floor, CPUs " + std::to_string(f.cpuA) + " and " + std::to_string(f.cpuB)).c_str(), "one way",
        "x atomic");
    Row(o, "  %-32s %6.3f us %12.2f", "bare atomic (spinning load)", f.atomicUs, 1.0);
    Row(o, "  %-32s %6.3f us %12.2f", "futex wake-up (sleeping)", f.futexUs, Ratio(f.futexUs, f.atomicUs));
    Row(o, "  %-32s %6.3f us %12.2f", "SetEvent -> WaitForSingleObject", f.eventUs, Ratio(f.eventUs, f.atomicUs));
    const double turn = TurnUs(r);
    Row(o, "  %-32s %6.3f us %12.2f", "turn (255 B at 4096 B writes)", turn, Ratio(turn, f.atomicUs));
    // The floor of a turn includes the work found by the hop measurement, so without hops there is
    // nothing to compare with and the row is dropped. A turn of 3 us over a floor of 2 us shows
    // 1.50.
    if (r.hops.measured)
        Row(o, "  %-32s %6.3f us %12.2f  (turn / floor %.2f)", "floor: 3 hand-offs + work", TurnFloorUs(r),
            Ratio(TurnFloorUs(r), f.atomicUs), Ratio(turn, TurnFloorUs(r)));
}

// A turn hop by hop, from the timeline of its own 4 KiB stream.
void HopRows(std::ostream& o, const Results& r) {
    const Hops& h = r.hops;
    if (!h.measured) {
        Row(o, "%-34s not measured: %s", "a turn hop by hop", h.note.c_str());
        return;
    }
    Row(o, "%-40s %10s %10s %10s", "a turn hop by hop (traced 4 KiB stream)", "mean", "per turn", "us/turn");
    // Hand-offs are marked in the label, which sets them apart from the steps that are summed up
    // as work in the last row.
    for (const Hop& x : h.hops)
        Row(o, "  %-38s %7.3f us %10.2f %10.3f", (x.name + (x.handOff ? " (hand-off)" : "")).c_str(), x.meanUs,
            x.perTurn, x.UsPerTurn());
    // The empty strings keep the mean and per-turn columns blank, so the sum stands under us/turn.
    Row(o, "  %-38s %10s %10s %10.3f", "work per turn", "", "", h.WorkUsPerTurn());
}

}  // namespace

// Writes the sections one after another into a single stream. The blank lines between them are set
// here, except the one before the few-CPU block, which brings its own.
std::string Table(const Results& r) {
    std::ostringstream o;
    Row(o, "dmrhost bench%s: %u CPUs, %s%s, %s", r.quick ? " --quick" : "", r.machine.cpus, r.machine.model.c_str(),
        r.machine.virtualised ? " (virtual machine)" : "", r.machine.kernel.c_str());
    Row(o, "runs on %zu of them: %s%s, load average %.1f", r.machine.benchCpus.size(),
        CpuListText(r.machine.benchCpus).c_str(),
        r.farCpu >= 0 ? ("; the far side on CPU " + std::to_string(r.farCpu)).c_str() : "", r.loadAverage);
    o << "\n";
    RoundTripRows(o, r);
    o << "\n";
    StreamRows(o, r);
    o << "\n";
    ChannelRows(o, r);
    // The network rows are compared with a direct stream of this same run, picked by DirectOf; the
    // JSON passes the same one so that both outputs agree.
    o << "\n" << NetworkSerialTable(r.net, DirectOf(r)) << "\n";
    Row(o, "%-34s %llu in %.1f MiB", "heap allocations, steady state",
        static_cast<unsigned long long>(r.steadyAllocations), r.steadyMiB);
    Row(o, "%-34s %llu bytes, %llu wrong, %llu missing", "verified", static_cast<unsigned long long>(r.VerifiedBytes()),
        static_cast<unsigned long long>(r.Mismatches()), static_cast<unsigned long long>(r.Missing()));
    o << "\n";
    o << SeparateTable(r) << "\n";
    IdleRows(o, r);
    FewCpuRows(o, r);
    o << "\n";
    FloorRows(o, r);
    o << "\n";
    HopRows(o, r);
    o << "\n";
    if (r.traced) o << "(a timeline was recorded during this run: the figures include its cost)\n\n";
    GoalRows(o, r);
    return o.str();
}

// ---------------------------------------------------------------- JSON
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else
            out += c;
    }
    return out + "\"";
}

std::string Num(double v) {
    // JSON has no NaN or infinity, so a ratio that could not be formed is written as null and the
    // document stays parseable.
    if (!std::isfinite(v)) return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}
// Counters keep all their digits: 1234567 stays as it is, where the double overload would give
// 1.23457e+06. A plain int matches both overloads equally well and does not compile, which is why
// int members are streamed directly.
std::string Num(uint64_t v) { return std::to_string(v); }

// The shared part ends inside the nested threads object. Both branches of the first "if (ours)"
// add their last threads and close it, so a new key for the stream itself has to come after that
// point.
std::string StreamJson(const Stream& s, bool ours) {
    std::ostringstream o;
    o << "{\"mb_per_s\": " << Num(s.MBps()) << ", \"seconds\": " << Num(s.seconds) << ", \"bytes\": " << Num(s.bytes)
      << ", \"verified_bytes\": " << Num(s.verified) << ", \"mismatches\": " << Num(s.mismatches)
      << ", \"complete\": " << (s.complete ? "true" : "false")
      << ", \"overrun_possible\": " << (s.overrunPossible ? "true" : "false")
      << ", \"discarded_bytes\": " << Num(s.discarded) << ", \"cpu_s_per_mib\": " << Num(CpuPerMiB(s))
      << ", \"writer_switches_per_mib\": " << Num(PerMiB(s.writerSwitches, s))
      << ", \"host_cpu_s_per_mib\": " << Num(HostCpuPerMiB(s))
      << ", \"far_side_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s))
      << ", \"kernel_workers_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.kernelWorkerCpuSeconds, s))
      << ", \"kernel_workers_raw_cpu_s_per_mib\": " << Num(SecondsPerMiB(s.kernelWorkerRawCpuSeconds, s))
      << ", \"threads_cpu_s_per_mib\": {\"writer\": " << Num(SecondsPerMiB(s.writerCpuSeconds, s))
      << ", \"reader\": " << Num(SecondsPerMiB(s.readerCpuSeconds, s));
    if (ours) {
        o << ", \"dispatch\": " << Num(SecondsPerMiB(s.dispatchCpuSeconds, s))
          << ", \"simulator\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s)) << "}";
    } else {
        o << ", \"echo\": " << Num(SecondsPerMiB(s.farSideCpuSeconds, s)) << "}";
    }
    // Counters that exist only for our side. The pty object lacks these keys entirely, so a
    // consumer must expect them to be absent, not zero.
    if (ours) {
        o << ", \"dispatch_wakeups_per_mib\": " << Num(PerMiB(s.dispatchSleeps, s))
          << ", \"dispatch_waits_per_mib\": " << Num(PerMiB(s.dispatchWaits, s))
          << ", \"writer_wakeups_per_mib\": " << Num(PerMiB(s.writerSleeps, s))
          << ", \"writer_waits_per_mib\": " << Num(PerMiB(s.writerWaits, s))
          << ", \"allocations\": " << Num(s.allocations);
    }
    o << "}";
    return o.str();
}

std::string RoundTripJson(const RoundTrip& rt) {
    std::ostringstream o;
    o << "{\"rounds\": " << Num(rt.rounds) << ", \"median_us\": " << Num(rt.medianUs)
      << ", \"p99_us\": " << Num(rt.p99Us) << ", \"mismatches\": " << Num(rt.mismatches);
    o << ", \"percentiles_us\": [";
    for (size_t i = 0; i < rt.percentilesUs.size(); ++i) o << (i ? ", " : "") << Num(rt.percentilesUs[i]);
    o << "]";
    // As in the table, uncounted sleeps leave their keys out.
    if (rt.sleepsCounted) {
        o << ", \"reader_sleeps_per_round\": " << Num(PerRound(rt.readerSleeps, rt))
          << ", \"dispatch_sleeps_per_round\": " << Num(PerRound(rt.dispatchSleeps, rt));
    }
    o << "}";
    return o.str();
}

std::string ChannelsJson(const Channels& c) {
    std::ostringstream o;
    o << "{\"channels\": [";
    for (size_t i = 0; i < c.channels.size(); ++i) o << (i ? ", " : "") << c.channels[i];
    o << "], \"mb_per_s\": " << Num(c.MBps()) << ", \"seconds\": " << Num(c.seconds)
      << ", \"verified_bytes\": " << Num(c.verified) << ", \"mismatches\": " << Num(c.mismatches)
      << ", \"complete\": " << (c.complete ? "true" : "false") << ", \"verified_per_channel\": [";
    // Raw byte counts in the order of the channels array, not rates; together with seconds they
    // give the per-channel MB/s of the table.
    for (size_t i = 0; i < c.verifiedPerChannel.size(); ++i) o << (i ? ", " : "") << c.verifiedPerChannel[i];
    o << "]}";
    return o.str();
}

namespace {

void MachineJson(std::ostream& o, const Results& r) {
    // Opens the root object and leaves it open for the sections that follow. This has to be the
    // first piece written, and GoalsJson, which closes the root, the last.
    o << "{\n  \"machine\": {\"cpus\": " << r.machine.cpus << ", \"model\": " << JsonString(r.machine.model)
      << ", \"kernel\": " << JsonString(r.machine.kernel)
      << ", \"virtualised\": " << (r.machine.virtualised ? "true" : "false")
      << ", \"bench_cpus\": " << r.machine.benchCpus.size() << ", \"bench_cpu_list\": [";
    for (size_t i = 0; i < r.machine.benchCpus.size(); ++i) o << (i ? ", " : "") << r.machine.benchCpus[i];
    o << "]},\n";
}

void ThroughputJson(std::ostream& o, const Results& r) {
    o << "  \"throughput\": [";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const auto& s = r.streams[i];
        // The separator is written before an entry, so the last one has no trailing comma, which
        // JSON forbids. The write size is taken from our stream and stands for the pair.
        o << (i ? ",\n    " : "\n    ") << "{\"write_size\": " << s.ours.writeSize
          << ",\n     \"ours\": " << StreamJson(s.ours, true) << ",\n     \"pty\": " << StreamJson(s.pty, false)
          << ",\n     \"ratio_mb_per_s\": " << Num(Ratio(s.ours.MBps(), s.pty.MBps()))
          << ", \"ratio_cpu_per_mib\": " << Num(Ratio(CpuPerMiB(s.ours), CpuPerMiB(s.pty)))
          << ", \"ratio_host_cpu_per_mib\": " << Num(Ratio(HostCpuPerMiB(s.ours), HostCpuPerMiB(s.pty))) << "}";
    }
    o << "],\n";
}

void IdleJson(std::ostream& o, const Results& r) {
    o << "  \"idle\": {\"window_ms\": " << kIdleWindow.count()
      << ", \"kernel_workers_cpu_s_per_s\": " << Num(r.kernelBackgroundPerSecond) << ", \"threads\": [";
    for (size_t i = 0; i < r.idle.size(); ++i) {
        const IdleThread& t = r.idle[i];
        o << (i ? ", " : "") << "{\"name\": " << JsonString(t.name) << ", \"tid\": " << t.tid
          << ", \"found\": " << (t.found ? "true" : "false") << ", \"wakeups_per_s\": " << Num(t.wakeupsPerSecond)
          << ", \"cpu_percent\": " << Num(t.cpuPercent) << "}";
    }
    o << "]},\n";
}

void FewCpusJson(std::ostream& o, const Results& r) {
    o << "  \"few_cpus\": [";
    for (size_t i = 0; i < r.fewCpus.size(); ++i) {
        const FewCpus& f = r.fewCpus[i];
        auto list = [&](const std::vector<double>& v) {
            std::string s = "[";
            for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + Num(v[k]);
            return s + "]";
        };
        // Entries that were not measured stay in the array with their note and a null round-trip
        // ratio, so a consumer should look at "measured" first.
        o << (i ? ",\n    " : "\n    ") << "{\"cpus\": " << f.cpus
          << ", \"measured\": " << (f.measured ? "true" : "false") << ", \"source\": " << JsonString(f.source)
          << ", \"note\": " << JsonString(f.note) << ", \"cpus_seen\": " << f.cpusSeen
          << ", \"verified\": " << (f.verified ? "true" : "false") << ", \"far_cpu\": " << f.farCpu
          << ", \"ratio_round_trip\": " << (f.measured ? Num(f.roundTrip) : "null")
          << ", \"ratio_mb_per_s\": " << list(f.mbps) << ", \"ratio_host_cpu_per_mib\": " << list(f.hostCpu) << "}";
    }
    o << "],\n";
}

void FloorJson(std::ostream& o, const Results& r) {
    const Floor& f = r.floor;
    // The numbers are written even when nothing was measured; "measured" and "note" say whether
    // they count. turn_floor_us depends on the hops instead and is 0 when those were not measured.
    o << "  \"floor\": {\"measured\": " << (f.measured ? "true" : "false") << ", \"note\": " << JsonString(f.note)
      << ", \"cpus\": [" << f.cpuA << ", " << f.cpuB << "], \"atomic_us\": " << Num(f.atomicUs)
      << ", \"futex_us\": " << Num(f.futexUs) << ", \"event_us\": " << Num(f.eventUs)
      << ", \"turn_us\": " << Num(TurnUs(r)) << ", \"turn_per_atomic\": " << Num(Ratio(TurnUs(r), f.atomicUs))
      << ", \"turn_floor_us\": " << Num(r.hops.measured ? TurnFloorUs(r) : 0.0) << "},\n";
    // A second top-level member from the same function; a change here must keep the comma between
    // floor and hops as well as the one after hops.
    o << "  \"hops\": {\"measured\": " << (r.hops.measured ? "true" : "false")
      << ", \"note\": " << JsonString(r.hops.note) << ", \"bytes\": " << Num(r.hops.bytes)
      << ", \"work_us_per_turn\": " << Num(r.hops.WorkUsPerTurn()) << ", \"hops\": [";
    for (size_t i = 0; i < r.hops.hops.size(); ++i) {
        const Hop& h = r.hops.hops[i];
        o << (i ? ", " : "") << "{\"name\": " << JsonString(h.name)
          << ", \"hand_off\": " << (h.handOff ? "true" : "false") << ", \"mean_us\": " << Num(h.meanUs)
          << ", \"per_turn\": " << Num(h.perTurn) << "}";
    }
    o << "]},\n";
}

void GoalsJson(std::ostream& o, const Results& r) {
    o << "  \"goals\": [";
    const auto goals = Goals(r);
    // A goal without a value is written as null, next to its note, so it can be told from one that
    // was measured and missed.
    for (size_t i = 0; i < goals.size(); ++i)
        o << (i ? ",\n    " : "\n    ") << "{\"name\": " << JsonString(goals[i].name)
          << ", \"target\": " << JsonString(goals[i].target)
          << ", \"value\": " << (goals[i].value ? Num(*goals[i].value) : "null")
          << ", \"met\": " << (goals[i].met ? "true" : "false") << ", \"note\": " << JsonString(goals[i].note) << "}";
    // The only section without a trailing comma, because the closing brace of the root object
    // follows at once.
    o << "]\n}\n";
}

}  // namespace

// Assembles the document by plain text output, with no JSON library to check it. Each section but
// the last must end in a comma, and a new one belongs between MachineJson and GoalsJson.
std::string Json(const Results& r) {
    std::ostringstream o;
    MachineJson(o, r);
    o << "  \"quick\": " << (r.quick ? "true" : "false") << ", \"traced\": " << (r.traced ? "true" : "false") << ",\n";
    o << "  \"round_trip\": {\"ours\": " << RoundTripJson(r.rtOurs) << ",\n    \"pty\": " << RoundTripJson(r.rtPty)
      << ",\n    \"ratio_median\": " << Num(Ratio(r.rtOurs.medianUs, r.rtPty.medianUs))
      << ", \"ratio_p99\": " << Num(Ratio(r.rtOurs.p99Us, r.rtPty.p99Us)) << "},\n";
    ThroughputJson(o, r);
    o << "  \"channels\": {\"one\": " << ChannelsJson(r.one) << ",\n    \"six\": " << ChannelsJson(r.six)
      << ",\n    \"ratio\": " << Num(Ratio(r.six.MBps(), r.one.MBps())) << "},\n";
    // The indent and the comma are added here, so NetworkSerialJson has to return a bare member,
    // key included; the same holds for SeparateJson below.
    o << "  " << NetworkSerialJson(r.net, DirectOf(r)) << ",\n";
    // per_mib is 0 when no steady-state data was moved, which avoids dividing by zero; 10
    // allocations in 4 MiB give 2.5.
    o << "  \"allocations\": {\"steady_state\": " << Num(r.steadyAllocations) << ", \"mib\": " << Num(r.steadyMiB)
      << ", \"per_mib\": " << Num(r.steadyMiB > 0 ? static_cast<double>(r.steadyAllocations) / r.steadyMiB : 0.0)
      << "},\n";
    o << "  " << SeparateJson(r) << ",\n";
    IdleJson(o, r);
    FewCpusJson(o, r);
    FloorJson(o, r);
    o << "  \"far_cpu\": " << r.farCpu << ", \"load_average\": " << Num(r.loadAverage) << ",\n";
    o << "  \"verified\": {\"ok\": " << (r.Verified() ? "true" : "false") << ", \"bytes\": " << Num(r.VerifiedBytes())
      << ", \"mismatches\": " << Num(r.Mismatches()) << ", \"missing\": " << Num(r.Missing()) << "},\n";
    GoalsJson(o, r);
    return o.str();
}

}  // namespace dmrhost::bench
