/*
 * Turns a recorded timeline into the mean cost and the frequency of each step of a ring turn.
 * TracedTurn records a short stream, has the timeline written to a temporary file and passes its
 * path to ReadHops. There the lines are scanned as text, grouped by thread and event name and
 * sorted by time, and the hops are computed from those lists: Work averages the spans of one
 * thread, HandOff pairs points on one thread with spans on another. A failure on the way leaves
 * measured false and a reason in note.
 */
#include "bench/bench_hops.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "host/trace.h"

namespace dmrhost::bench {
namespace {

// Only what the hop table needs from one line of the timeline.
struct Event {
    // An event that is not a span keeps dur at 0 and counts as a point in time.
    double ts = 0, dur = 0;  // microseconds
    bool span = false;
};

// The value after `"key": ` on this line (a number, or the JSON string's text).
bool Field(const std::string& line, const char* key, std::string* text) {
    // This is a text search, not a JSON parser: it needs exactly one space after the colon and
    // takes the first match on the line. When the key is absent, text keeps its old content.
    const std::string k = std::string("\"") + key + "\": ";
    const size_t at = line.find(k);
    if (at == std::string::npos) return false;
    size_t p = at + k.size();
    if (p < line.size() && line[p] == '"') {
        text->clear();
        for (++p; p < line.size() && line[p] != '"'; ++p) {
            // An escape loses its backslash and the next character is taken literally, so an
            // escaped quote does not end the string.
            if (line[p] == '\\' && p + 1 < line.size()) ++p;
            *text += line[p];
        }
        return true;
    }
    const size_t end = line.find_first_of(",}", p);
    *text = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    return true;
}

// Events by thread name, then by event name, in time order.
using ByName = std::map<std::string, std::vector<Event>>;

std::map<std::string, ByName> ReadEvents(std::ifstream& in) {
    std::map<int, std::string> threadName;
    std::vector<std::tuple<int, std::string, Event>> events;
    std::string ph, name, tid, ts, dur, thread;
    for (std::string line; std::getline(in, line);) {
        if (!Field(line, "ph", &ph) || !Field(line, "name", &name) || !Field(line, "tid", &tid)) continue;
        if (ph == "M") {
            // The first "name" on a metadata line is "thread_name" itself; the thread's own name
            // is inside args, so the search starts behind that key.
            const size_t args = line.find("\"args\"");
            if (name == "thread_name" && args != std::string::npos && Field(line.substr(args + 7), "name", &thread))
                threadName[std::atoi(tid.c_str())] = thread;
            continue;
        }
        if (!Field(line, "ts", &ts)) continue;
        Event e;
        e.ts = std::strtod(ts.c_str(), nullptr);
        e.span = ph == "X" && Field(line, "dur", &dur);
        if (e.span) e.dur = std::strtod(dur.c_str(), nullptr);
        events.emplace_back(std::atoi(tid.c_str()), name, e);
    }
    std::map<std::string, ByName> out;
    // Names are joined only after the whole file is read, so a thread's name may come later than
    // its events. Threads with the same name share one list, which is why the lists need sorting:
    // HandOff's binary search relies on time order.
    for (auto& [t, n, e] : events) out[threadName.count(t) ? threadName[t] : "thread"][n].push_back(e);
    for (auto& [t, names] : out)
        for (auto& [n, list] : names)
            std::sort(list.begin(), list.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
    return out;
}

// The result refers into all, or to a shared empty list, so all must outlive it.
const std::vector<Event>& Of(const std::map<std::string, ByName>& all, const std::string& thread,
                             const std::string& name) {
    static const std::vector<Event> none;
    auto t = all.find(thread);
    if (t == all.end()) return none;
    auto n = t->second.find(name);
    return n == t->second.end() ? none : n->second;
}

// A hand-off: for each target span, the first source point since the target thread
// last finished one (its previous span's end, or for a wait its own start), and the
// time from it to the target's start (or, for a wait, its end: when the waiter runs).
Hop HandOff(const std::string& name, const std::vector<Event>& sources, const std::vector<Event>& targets,
            bool targetIsWait, double turns) {
    Hop h{name, true, 0, 0};
    double sum = 0, previousEnd = 0;
    uint64_t n = 0;
    for (const Event& t : targets) {
        const double from = targetIsWait ? t.ts : previousEnd, at = targetIsWait ? t.ts + t.dur : t.ts;
        // Moved on before the skip below, so a target without a source still closes its window.
        // With passes at 10-14 and 20-23 and notifies at 12, 15 and 17, the first pass has no
        // match and the second takes 15: one hand-off of 5 us. The notify at 17 adds nothing, as
        // the pass was already due.
        previousEnd = t.ts + t.dur;
        auto s =
            std::upper_bound(sources.begin(), sources.end(), from, [](double v, const Event& e) { return v < e.ts; });
        if (s == sources.end() || s->ts > at) continue;  // not woken by this source
        sum += at - s->ts;
        ++n;
    }
    h.meanUs = n ? sum / static_cast<double>(n) : 0;
    h.perTurn = turns > 0 ? static_cast<double>(n) / turns : 0;
    return h;
}

double Total(const std::vector<Event>& spans) {
    double sum = 0;
    for (const Event& e : spans) sum += e.dur;
    return sum;
}

// Work on one thread: the spans' mean and count per turn, less the time they waited.
Hop Work(const std::string& name, const std::vector<Event>& spans, double waitedUs, double turns) {
    Hop h{name, false, 0, 0};
    // Four writes totalling 100 us, 60 of them waiting, give 10 us each. The clamp keeps the mean
    // from going negative if the waits exceed the spans.
    if (!spans.empty()) h.meanUs = std::max(0.0, Total(spans) - waitedUs) / static_cast<double>(spans.size());
    h.perTurn = turns > 0 ? static_cast<double>(spans.size()) / turns : 0;
    return h;
}

}  // namespace

// Hand-offs are left out because TurnFloorUs puts three bare atomic ones in their place.
double Hops::WorkUsPerTurn() const {
    double sum = 0;
    for (const Hop& h : hops)
        if (!h.handOff) sum += h.UsPerTurn();
    return sum;
}

Hops ReadHops(const std::string& tracePath, uint64_t bytes) {
    Hops out;
    out.bytes = bytes;
    out.turns = static_cast<double>(bytes) / static_cast<double>(kTxRing);
    std::ifstream in(tracePath);
    if (!in) {
        out.note = "the timeline could not be read";
        return out;
    }
    const auto all = ReadEvents(in);
    const auto& writes = Of(all, "writer", "DMR_Write");
    const auto& writerWaits = Of(all, "writer", "wait");
    const auto& passes = Of(all, "simulator", "modem pass");
    const auto& dispatch = Of(all, "dispatch", "dispatch pass");
    // Only these three lists are required. Without notify, interrupt or SetEvent events the
    // hand-off concerned comes out as 0.
    if (writes.empty() || passes.empty() || dispatch.empty()) {
        out.note = "the timeline has no writer, modem or dispatch pass";
        return out;
    }
    const double t = out.turns;
    // The thread and event names must match what the timeline records, letter for letter. The
    // writer's waits are taken off DMR_Write here because they have a hop of their own below.
    out.hops = {Work("writer: DMR_Write, less its waits", writes, Total(writerWaits), t),
                HandOff("notify -> modem pass", Of(all, "writer", "notify"), passes, false, t),
                Work("modem pass", passes, 0, t),
                HandOff("interrupt -> dispatch pass", Of(all, "simulator", "interrupt"), dispatch, false, t),
                Work("dispatch pass", dispatch, 0, t),
                HandOff("SetEvent -> writer's wait ends", Of(all, "dispatch", "SetEvent"), writerWaits, true, t)};
    out.measured = true;
    return out;
}

Hops TracedTurn(Loop& port, bool userTrace) {
    Hops h;
    if (userTrace) {
        h.note = "not with --trace (the hop pass records a timeline of its own)";
        return h;
    }
    std::string path = (std::filesystem::temp_directory_path() / "dmrhost-bench-turn-XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, so path holds the real name from here on.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        h.note = "no temporary file for the timeline";
        return h;
    }
    close(fd);
    // 1 MiB is about 4112 turns of 255 bytes. ReadHops divides by this figure, so a stream that
    // lost bytes is refused below.
    constexpr uint64_t kTracedBytes = 1024 * 1024;
    host::trace::Start();
    const Stream s = MeasureStream(port, 4096, kTracedBytes, 0, nullptr);
    std::string error;
    if (!host::trace::Write(path, &error))
        h.note = error;
    else if (!s.complete)
        h.note = "the traced stream lost bytes";
    else
        h = ReadHops(path, kTracedBytes);
    // Reached whether or not the timeline was usable, so the temporary file does not stay behind.
    unlink(path.c_str());
    return h;
}

}  // namespace dmrhost::bench
