// The separate-process column of 'dmrhost bench' in the table, the JSON and the page:
// each figure beside its in-process twin of the same run, and the ratio.
#include <cstdio>
#include <sstream>

#include "bench/bench_cpu.h"
#include "bench/bench_results.h"
#include "bench/bench_svg.h"

namespace dmrhost::bench {
namespace {

// The arguments go through C varargs, so strings must be passed as c_str(). Text beyond 255
// characters is cut, and the newline is added afterwards, so it survives the cut.
template <typename... Args>
std::string Line(const char* fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return std::string(line) + "\n";
}

// The in-process stream of the same write size.
const Stream* InProcess(const Results& r, uint64_t writeSize) {
    // The pointer leads into `r` and is good as long as `r` and its streams are unchanged; null
    // means this run has no in-process stream of that size.
    for (const auto& s : r.streams)
        if (s.ours.writeSize == writeSize) return &s.ours;
    return nullptr;
}

// One figure of both columns, and what the table, the JSON and the page call it.
struct Pair {
    std::string name, unit;
    double inProcess, separate;
    // Above 1 the separate process has the higher figure, which is better for MB/s but worse for
    // times and CPU.
    double RatioOf() const { return Ratio(separate, inProcess); }
};

// The table and the page both take their rows from here, so a figure added once appears in both,
// in this order. The JSON names its members itself.
std::vector<Pair> Pairs(const Results& r) {
    const Separate& s = r.separate;
    std::vector<Pair> p = {
        {"1-byte round trip, median", "us", r.rtOurs.medianUs, s.rt.medianUs},
        {"1-byte round trip, 99th percentile", "us", r.rtOurs.p99Us, s.rt.p99Us},
    };
    for (const auto& x : s.streams) {
        const Stream* in = InProcess(r, x.stream.writeSize);
        // A write size without an in-process twin gets no row, as there is nothing to compare it
        // with.
        if (!in) continue;
        const std::string w = "loopback " + std::to_string(x.stream.writeSize) + " B writes";
        p.push_back({w, "MB/s", in->MBps(), x.stream.MBps()});
        p.push_back({w + ", host CPU per MiB", "s", HostCpuPerMiB(*in), HostCpuPerMiB(x.stream)});
    }
    p.push_back({"RDO1: channel " + std::to_string(kOneChannel) + " alone", "MB/s", r.one.MBps(), s.one.MBps()});
    p.push_back({"RDO1: six channels at once", "MB/s", r.six.MBps(), s.six.MBps()});
    return p;
}

// Counts are divided by the stream's MiB, so streams of different length can be compared: 640
// posts over 64 MiB read as 10.0.
std::string BellsText(const SeparateStream& x) {
    const Stream& s = x.stream;
    char t[160];
    std::snprintf(t, sizeof t, "notify %.1f posts, %.1f rings; interrupt %.1f posts, %.1f rings",
                  PerMiB(x.bells.notifyPosts, s), PerMiB(x.bells.notifyRings, s), PerMiB(x.bells.interruptPosts, s),
                  PerMiB(x.bells.interruptRings, s));
    return t;
}

// The same four figures as BellsText, but through Num instead of rounded to one decimal.
std::string BellsJson(const SeparateStream& x) {
    const Stream& s = x.stream;
    return "{\"notify_posts\": " + Num(PerMiB(x.bells.notifyPosts, s)) +
           ", \"notify_rings\": " + Num(PerMiB(x.bells.notifyRings, s)) +
           ", \"interrupt_posts\": " + Num(PerMiB(x.bells.interruptPosts, s)) +
           ", \"interrupt_rings\": " + Num(PerMiB(x.bells.interruptRings, s)) + "}";
}

// Gives 0 when no stream was read, instead of dividing by zero; 12 allocations in 48 MiB give
// 0.25.
double AllocationsPerMiB(const Separate& s) { return s.mib > 0 ? static_cast<double>(s.allocations) / s.mib : 0; }

}  // namespace

std::string SeparateTable(const Results& r) {
    const Separate& s = r.separate;
    // rfind at position 0 is a prefix test. A note starting with "not " is shown as it stands;
    // another, such as "cannot start a child process", gets "failed: " in front.
    if (!s.measured)
        return "separate process (the modem in a 'dmrhost modem' child): " +
               (s.note.rfind("not ", 0) == 0 ? s.note : "failed: " + s.note) + "\n";
    std::string o =
        Line("separate process: the modem in a 'dmrhost modem' child on CPUs %s", CpuListText(s.modemCpus).c_str());
    // The widths match the rows below: 44 is the indent of 2 plus a name of 42, and 12 is a number
    // of 7, a blank and a unit of 4.
    o += Line("%-44s %12s %12s %8s", "", "in-process", "separate", "sep/in");
    // Seconds get four decimals because CPU per MiB is small: 0.0123 s would read 0.0 with one.
    for (const Pair& p : Pairs(r))
        o += Line("  %-42s %7.*f %-4s %7.*f %-4s %8.2f", p.name.c_str(), p.unit == "s" ? 4 : 1, p.inProcess,
                  p.unit.c_str(), p.unit == "s" ? 4 : 1, p.separate, p.unit.c_str(), p.RatioOf());
    for (const auto& x : s.streams)
        o += Line("  doorbells per MiB at %llu B: %s", static_cast<unsigned long long>(x.stream.writeSize),
                  BellsText(x).c_str());
    o += Line("  %-42s %llu in %.1f MiB", "heap allocations, data path", static_cast<unsigned long long>(s.allocations),
              s.mib);
    return o;
}

std::string SeparateJson(const Results& r) {
    const Separate& s = r.separate;
    std::ostringstream o;
    // Writes one member without enclosing braces, for the caller to place inside an object. All
    // parts are written even when nothing was measured, so the shape stays the same and `measured`
    // tells whether the figures count.
    o << "\"separate_process\": {\"measured\": " << (s.measured ? "true" : "false")
      << ", \"note\": " << JsonString(s.note) << ", \"modem_cpus\": [";
    for (size_t i = 0; i < s.modemCpus.size(); ++i) o << (i ? ", " : "") << s.modemCpus[i];
    o << "],\n    \"round_trip\": " << RoundTripJson(s.rt)
      << ",\n    \"round_trip_to_in_process\": " << Num(Ratio(s.rt.medianUs, r.rtOurs.medianUs))
      << ",\n    \"throughput\": [";
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const SeparateStream& x = s.streams[i];
        const Stream* in = InProcess(r, x.stream.writeSize);
        // A size without an in-process twin is kept here, unlike in the table, with 0 as its
        // ratio.
        o << (i ? ",\n      " : "\n      ") << "{\"write_size\": " << x.stream.writeSize
          << ", \"stream\": " << StreamJson(x.stream, true)
          << ", \"mb_per_s_to_in_process\": " << Num(in ? Ratio(x.stream.MBps(), in->MBps()) : 0.0)
          << ", \"doorbells_per_mib\": " << BellsJson(x) << "}";
    }
    o << "],\n    \"channels\": {\"one\": " << ChannelsJson(s.one) << ", \"six\": " << ChannelsJson(s.six)
      << ", \"six_to_in_process\": " << Num(Ratio(s.six.MBps(), r.six.MBps())) << "}"
      << ",\n    \"allocations\": {\"data_path\": " << Num(s.allocations) << ", \"mib\": " << Num(s.mib)
      << ", \"per_mib\": " << Num(AllocationsPerMiB(s)) << "}}";
    return o.str();
}

std::string SeparateSection(const Results& r) {
    const Separate& s = r.separate;
    std::ostringstream o;
    o << "<h2 id=\"separate\">The modem in a process of its own</h2>\n<p>The same workloads with the simulated modem "
         "in "
         "a 'dmrhost modem' child attached over the shared board, beside the in-process figures of this run.</p>\n";
    // The heading and the introduction are already out, so the page's section exists in either
    // case and the note takes the place of the table.
    if (!s.measured) {
        o << "<p>" << XmlText(s.note) << "</p>\n";
        return o.str();
    }
    o << "<table>\n<tr><th>figure</th><th>in-process</th><th>separate</th><th>separate / in-process</th></tr>\n";
    char v[64];
    for (const Pair& p : Pairs(r)) {
        o << "<tr><td>" << XmlText(p.name) << "</td>";
        // Both columns go through the same format, so the precision of a row cannot differ between
        // them.
        for (double x : {p.inProcess, p.separate}) {
            std::snprintf(v, sizeof v, "%.*f %s", p.unit == "s" ? 4 : 1, x, p.unit.c_str());
            o << "<td>" << v << "</td>";
        }
        std::snprintf(v, sizeof v, "%.2f", p.RatioOf());
        o << "<td>" << v << "</td></tr>\n";
    }
    o << "</table>\n<p>Doorbells per MiB (a post sets the peer's pending flag; a ring is an eventfd write, made only "
         "when the peer slept):</p>\n<ul>\n";
    // Follows the streams themselves and not Pairs, so a size left out of the table still has its
    // doorbells listed.
    for (const auto& x : s.streams)
        o << "<li>" << x.stream.writeSize << " B writes: " << XmlText(BellsText(x)) << "</li>\n";
    o << "</ul>\n<p>Heap allocations on the data path: " << s.allocations << ".</p>\n";
    return o.str();
}

}  // namespace dmrhost::bench
