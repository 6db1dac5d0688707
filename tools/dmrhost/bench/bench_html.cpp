// The report page of 'dmrhost bench --report FILE': the run's figures as pictures, in
// one self-contained page (inline SVG and CSS, no script, nothing fetched).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/bench_cpu.h"
#include "bench/bench_results.h"
#include "bench/bench_svg.h"

namespace dmrhost::bench {
namespace {

std::string Fixed(double v, int decimals = 2) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The title and caption are escaped, but the id goes in as it is and must be a plain word.
void Section(std::ostringstream& o, const char* id, const char* title, const std::string& caption) {
    o << "<h2 id=\"" << id << "\">" << XmlText(title) << "</h2>\n<p>" << XmlText(caption) << "</p>\n";
}

void Throughput(std::ostringstream& o, const Results& r) {
    Series ours{"DMR1:", {}}, pty{"pty", {}}, serve{"dmrhost serve", {}}, ser2net{"ser2net + pty", {}};
    for (const auto& s : r.streams) {
        ours.points.emplace_back(static_cast<double>(s.ours.writeSize), s.ours.MBps());
        pty.points.emplace_back(static_cast<double>(s.pty.writeSize), s.pty.MBps());
    }
    // The vector copies both series, so they have to be filled before this line. A server that did
    // not run adds no series at all.
    std::vector<Series> all = {ours, pty};
    for (auto [row, series] : {std::pair{&r.net.serve, &serve}, std::pair{&r.net.ser2net, &ser2net}})
        if (row->ran) {
            // Placed at the size the socket client writes, so the point lines up with the direct
            // streams of the same write size.
            series->points.emplace_back(static_cast<double>(kNetworkWriteSize), row->stream.MBps());
            all.push_back(*series);
        }
    Section(o, "throughput", "Throughput against write size",
            "Loopback streams, every byte checked; the network rows (one point each) stream 4096 B writes through a "
            "socket client.");
    o << LineChart("write size, bytes (log scale)", "MB/s", all, true);
}

// The index into percentilesUs is itself the percentage: the entry at 50 is drawn at y = 50 with
// its time as x, so the curve climbs from the fastest rounds to the slowest.
void RoundTrips(std::ostringstream& o, const Results& r) {
    std::vector<Series> all;
    for (auto [name, rt] : {std::pair{"DMR1:", &r.rtOurs}, std::pair{"pty", &r.rtPty}}) {
        Series s{name, {}};
        for (size_t p = 0; p < rt->percentilesUs.size(); ++p)
            s.points.emplace_back(rt->percentilesUs[p], static_cast<double>(p));
        all.push_back(s);
    }
    Section(o, "round-trip", "Round-trip distribution",
            "1-byte round trips: the share of rounds (percent) that took at most the time on the x axis. Median " +
                Fixed(r.rtOurs.medianUs, 1) + " us ours, " + Fixed(r.rtPty.medianUs, 1) + " us the pty's.");
    o << LineChart("round trip, microseconds (log scale)", "% of rounds", all, true);
}

void ThreadCpu(std::ostringstream& o, const Results& r) {
    std::vector<std::string> labels;
    Series writer{"writer", {}}, reader{"reader", {}}, dispatch{"dispatch", {}}, far{"far side (sim/echo)", {}},
        workers{"kernel workers", {}};
    for (const auto& s : r.streams)
        for (const Stream* x : {&s.ours, &s.pty}) {
            // Taken before the label is added, so g is the index of the label that follows. The
            // first write size gets groups 0 (ours) and 1 (pty), the next 2 and 3.
            const double g = static_cast<double>(labels.size());
            labels.push_back((x == &s.ours ? "DMR1: " : "pty ") + std::to_string(x->writeSize) + " B");
            // Seconds per MiB times 1000 is milliseconds: 0.02 s over 4 MiB shows as 5. A stream
            // that moved nothing shows 0.
            writer.points.emplace_back(g, 1000 * SecondsPerMiB(x->writerCpuSeconds, *x));
            reader.points.emplace_back(g, 1000 * SecondsPerMiB(x->readerCpuSeconds, *x));
            dispatch.points.emplace_back(g, 1000 * SecondsPerMiB(x->dispatchCpuSeconds, *x));
            far.points.emplace_back(g, 1000 * SecondsPerMiB(x->farSideCpuSeconds, *x));
            workers.points.emplace_back(g, 1000 * SecondsPerMiB(x->kernelWorkerCpuSeconds, *x));
        }
    Section(o, "thread-cpu", "CPU per thread",
            "CPU milliseconds per MiB moved, per thread of each stream; the kernel workers less their background "
            "rate.");
    o << BarChart("CPU ms per MiB", labels, {writer, reader, dispatch, far, workers});
}

void Turn(std::ostringstream& o, const Results& r) {
    Section(o, "turn", "A turn hop by hop",
            "Channel 2's 255-byte TX ring, from a timeline of a 4 KiB stream (the timeline's own cost included).");
    // The heading is already written, so a run without hops keeps the section and gives the reason
    // in place of the chart.
    if (!r.hops.measured) {
        o << "<p>Not measured: " << XmlText(r.hops.note) << "</p>\n";
        return;
    }
    std::vector<std::string> labels;
    Series perTurn{"us per turn", {}};
    for (const Hop& h : r.hops.hops) {
        // The bar is the mean times the occurrences per turn, so a step that happens rarely weighs
        // little: a write of 40 us seen 0.0625 times per turn counts 2.5 us.
        perTurn.points.emplace_back(static_cast<double>(labels.size()), h.UsPerTurn());
        labels.push_back(h.name + (h.handOff ? " (hand-off)" : ""));
    }
    Series floor{"floor", {}};
    if (r.floor.measured) {
        labels.push_back("bare atomic hand-off");
        // Here the label goes in first, hence the size less one. The bar shows a single bare
        // hand-off, while the floor in the text below counts three.
        floor.points.emplace_back(static_cast<double>(labels.size() - 1), r.floor.atomicUs);
    }
    o << BarChart("microseconds per turn", labels, {perTurn, floor});
    // TurnUs comes from the stream run without the timeline, so it need not equal the sum of the
    // bars above.
    o << "<p>Turn at 4096 B writes without the timeline: " << Fixed(TurnUs(r), 3)
      << " us; floor (three bare hand-offs + "
      << "work): " << Fixed(TurnFloorUs(r), 3) << " us.</p>\n";
}

void GoalTable(std::ostringstream& o, const Results& r) {
    Section(o, "goals", "Goals", "Where this run stands against the project's goals.");
    o << "<table>\n<tr><th>goal</th><th>target</th><th>now</th><th></th></tr>\n";
    // The value is tested before met, both for the row's class and for the last cell, because a
    // goal that was not run also has met == false. The class names "missed" and "notrun" are the
    // ones the style sheet in ReportPage colours.
    for (const Goal& g : Goals(r))
        o << "<tr class=\""
          << (!g.value ? "notrun"
              : g.met  ? "met"
                       : "missed")
          << "\"><td>" << XmlText(g.name) << "</td><td>" << XmlText(g.target) << "</td><td>"
          << (g.value ? Fixed(*g.value) : "-") << "</td><td>"
          << XmlText(!g.value ? g.note
                     : g.met  ? "met"
                              : "not met")
          << "</td></tr>\n";
    o << "</table>\n";
}

}  // namespace

// Builds the whole page in memory and touches no file. Text that comes from the machine passes
// through XmlText, since a CPU model or kernel name may hold characters that are markup. A farCpu
// below 0 means that no CPU was set for the far side, and the phrase is dropped.
std::string ReportPage(const Results& r) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n<meta "
         "charset=\"utf-8\"/>\n"
         "<title>dmrhost bench</title>\n<style>\nbody { font-family: sans-serif; max-width: 60em; margin: 1em auto; }\n"
         "td, th { padding: 2px 8px; text-align: left; }\ntr.missed td { color: #b00; }\n"
         "tr.notrun td { color: #888; }\n</style>\n</head>\n<body>\n<h1>dmrhost bench"
      << (r.quick ? " --quick" : "") << "</h1>\n<p>" << XmlText(r.machine.model) << ", " << r.machine.cpus << " CPUs, "
      << XmlText(r.machine.kernel) << (r.machine.virtualised ? " (virtual machine)" : "") << "; the bench on CPUs "
      << XmlText(CpuListText(r.machine.benchCpus))
      << (r.farCpu >= 0 ? ", the far side on CPU " + std::to_string(r.farCpu) : std::string()) << "; load average "
      << Fixed(r.loadAverage, 1) << ".</p>\n";
    Throughput(o, r);
    RoundTrips(o, r);
    ThreadCpu(o, r);
    Turn(o, r);
    // SeparateSection returns its markup as a string, whereas the other sections write into the
    // stream; the calls here set the order on the page.
    o << SeparateSection(r);
    GoalTable(o, r);
    o << "</body>\n</html>\n";
    return o.str();
}

// Returns false so that a caller can report the failure and return it in one expression.
bool ReportPathFails(const std::string& path) {
    std::fprintf(stderr, "dmrhost bench: cannot write the report page to '%s': give a path in a folder you can write\n",
                 path.c_str());
    return false;
}

bool WriteReportPage(const std::string& path, const Results& r) {
    // An existing file is emptied at once, so a write that fails later does not leave the old
    // report in place.
    std::ofstream out(path, std::ios::trunc);
    out << ReportPage(r);
    // Closing flushes the last buffered bytes, so the state is tested only afterwards. A failed
    // open, write or flush leaves the stream in a failed state, and the one test below covers them
    // all.
    out.close();
    return out ? true : ReportPathFails(path);
}

}  // namespace dmrhost::bench
