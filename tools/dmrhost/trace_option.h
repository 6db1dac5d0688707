// --trace FILE for the commands that move data: records the host's timeline while the
// command runs and writes it as a Chrome trace at the end (see host/trace.h).
#pragma once

#include <string>

#include "command.h"

namespace dmrhost {

OptionSpec TraceOptionSpec();

// Starts recording when the options ask for it; the file is checked for writing at
// once, so a bad path fails before the run and not after it.
class TraceRecording {
public:
    TraceRecording() = default;
    ~TraceRecording();  // writes the trace if Finish was not called (an error goes to stderr)
    TraceRecording(const TraceRecording&) = delete;
    TraceRecording& operator=(const TraceRecording&) = delete;

    // False with *error when --trace names a file that cannot be written.
    bool Start(const Options& o, std::string* error);
    // Writes the trace (once); true when none was asked for.
    bool Finish(std::string* error);

    // Names the serial port's dispatch thread "dispatch" in the timeline (while
    // "DMR1:" is open).
    static void NameDispatchThread();

private:
    std::string path_;  // empty: not recording
};

}  // namespace dmrhost
