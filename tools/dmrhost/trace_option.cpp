/*
 * Ties a command's run to the host's trace recorder: Start keeps the path once the file has
 * opened, and a non-empty path is what tells Finish, called directly or by the destructor, to
 * write.
 */
#include "trace_option.h"

#include <cstdio>

#include "host/host.h"
#include "host/trace.h"
#include "serial/dmr.h"

namespace dmrhost {

OptionSpec TraceOptionSpec() {
    return {"trace", "FILE", "write a timeline of the run to FILE (Chrome trace: Perfetto, chrome://tracing)"};
}

bool TraceRecording::Start(const Options& o, std::string* error) {
    if (!o.Has("trace")) return true;
    const std::string path = o.Get("trace");
    // Mode "w" empties an existing file at once; an empty path fails like an unopenable one.
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write the trace to '" + path + "'";
        return false;
    }
    std::fclose(f);
    path_ = path;
    host::NameThread("main");
    host::trace::Start();
    return true;
}

bool TraceRecording::Finish(std::string* error) {
    if (path_.empty()) return true;
    const std::string path = std::move(path_);
    // A moved-from string has no guaranteed value; clearing it keeps a second Finish from writing
    // again, even after a failed Write.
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
