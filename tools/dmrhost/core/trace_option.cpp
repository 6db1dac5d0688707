/*
 * Ties the trace options to the host's recorder. Start checks the options and begins recording,
 * and Finish writes the file, called by the command or else by the destructor. A non-empty path_
 * is what marks a recording as pending.
 */
#include "core/trace_option.h"

#include <cstdio>

#include "host/kernel.h"
#include "host/trace.h"
#include "serial/dmr_threads.h"

namespace dmrhost {

std::vector<OptionDef> TraceOptionDefs() {
    return {{"trace", "FILE", "write a timeline of the run to FILE (Chrome trace: Perfetto, chrome://tracing)"},
            {"trace-events", "N", "events each thread keeps for it, the newest (default 65536)"}};
}

std::optional<int> TraceRecording::Start(const std::string& command, const Options& o) {
    uint64_t events = 0;
    std::string error;
    // Checked even without --trace, so a count outside 16 to 16777216 is a usage error either way.
    if (!o.GetNumber("trace-events", host::trace::kDefaultEventsPerThread, 16, 1 << 24, &events, &error))
        return UsageError(command, error);
    if (!o.Has("trace")) return std::nullopt;
    const std::string path = o.Get("trace");
    // Opened only to prove it can be written; this already empties an existing file.
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    if (f == nullptr) return Failure(command, "cannot write the trace to '" + path + "'");
    std::fclose(f);
    path_ = path;
    host::NameThread("main");
    host::trace::Start(events);
    return std::nullopt;
}

bool TraceRecording::Finish(std::string* error) {
    if (path_.empty()) return true;
    const std::string path = std::move(path_);
    // Cleared before writing, so a failed write is reported once and the destructor does not try
    // again.
    path_.clear();
    return host::trace::Write(path, error);
}

void TraceRecording::NameDispatchThread() {
    for (DWORD id : host::ThreadsRunning(DispatchMain)) host::NameCeThread(id, "dispatch");
}

TraceRecording::~TraceRecording() {
    std::string error;
    if (!Finish(&error)) std::fprintf(stderr, "dmrhost: %s\n", error.c_str());
}

}  // namespace dmrhost
