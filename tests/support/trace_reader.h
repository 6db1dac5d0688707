// Reads a timeline written by host::trace::Write for tests: checks that it is valid
// JSON of the Chrome trace form and gathers its events by thread name.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/json_reader.h"

namespace testjson {

struct TraceEvent {
    std::string name, phase;  // phase: "X" (span) or "i" (instant)
    double ts = 0, dur = 0;   // microseconds
    double arg = 0;
};

struct Trace {
    bool valid = false;   // parsed, with "traceEvents", every event well formed
    std::string problem;  // why not
    // Events per thread name, in file order; threads without a name are "thread TID".
    std::map<std::string, std::vector<TraceEvent>> byThread;
    size_t Count(const std::string& thread, const std::string& name, const std::string& phase = "") const {
        auto it = byThread.find(thread);
        if (it == byThread.end()) return 0;
        size_t n = 0;
        for (const auto& e : it->second) n += e.name == name && (phase.empty() || e.phase == phase);
        return n;
    }
};

inline Trace ReadTrace(const std::string& path) {
    Trace t;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    Json j;
    JsonParser parser(s);
    if (!parser.Parse(&j)) {
        t.problem = "not valid JSON near byte " + std::to_string(parser.Where());
        return t;
    }
    const JsonArray* events = j["traceEvents"].Array();
    if (events == nullptr) {
        t.problem = "no traceEvents array";
        return t;
    }
    std::map<double, std::string> names;  // tid -> thread name
    for (const Json& e : *events)
        if (e["ph"].String() == "M" && e["name"].String() == "thread_name")
            names[e["tid"].Number()] = e["args"]["name"].String();
    for (const Json& e : *events) {
        const std::string ph = e["ph"].String();
        if (ph == "M") continue;
        if ((ph != "X" && ph != "i") || e["name"].String().empty() || !e["ts"].IsNumber() || e["ts"].Number() < 0 ||
            !e["tid"].IsNumber() || (ph == "X" && !(e["dur"].Number() >= 0))) {
            t.problem = "malformed event '" + e["name"].String() + "' (" + ph + ")";
            return t;
        }
        auto n = names.find(e["tid"].Number());
        if (n == names.end()) {
            t.problem = "event '" + e["name"].String() + "' on a thread without a name";
            return t;
        }
        t.byThread[n->second].push_back(
            {e["name"].String(), ph, e["ts"].Number(), e["dur"].Number(), e["args"]["arg"].Number()});
    }
    t.valid = true;
    return t;
}

}  // namespace testjson
