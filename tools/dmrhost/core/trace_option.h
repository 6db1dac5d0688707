// --trace FILE for the commands that move data: records the host's timeline while the
// command runs and writes it as a Chrome trace at the end (see host/trace.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.h"

namespace dmrhost {

// --trace FILE and --trace-events N.
std::vector<OptionDef> TraceOptionDefs();

// Starts recording when the options ask for it; the file is checked for writing at
// once, so a bad path fails before the run and not after it.
class TraceRecording {
public:
    TraceRecording() = default;
    ~TraceRecording();  // writes the trace if Finish was not called (an error goes to stderr)
    TraceRecording(const TraceRecording&) = delete;
    TraceRecording& operator=(const TraceRecording&) = delete;

    // The command's exit code when it should end here: a usage error for
    // --trace-events out of range, a failure for a file that cannot be written.
    std::optional<int> Start(const std::string& command, const Options& o);
    // Writes the trace (once); true when none was asked for.
    bool Finish(std::string* error);

    // Names the serial port's dispatch thread "dispatch" in the timeline (while
    // "DMR1:" is open).
    static void NameDispatchThread();

private:
    std::string path_;  // empty: not recording
};

}  // namespace dmrhost
