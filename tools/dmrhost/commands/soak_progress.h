// The soak's progress while it runs: on a terminal one line rewritten in place a few
// times a second; otherwise (a log, a pipe) a line every so often, so a long run
// shows it is alive without flooding the file. Reader thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace dmrhost {

struct SoakFigures {
    uint64_t received = 0;  // bytes checked so far
    uint64_t total = 0;     // the stream's length
    uint64_t errors = 0;    // lost + duplicated + reordered so far
    std::chrono::steady_clock::duration elapsed{};
};

// "12.0 MiB of 256.0 MiB (4.7%), 38.21 MB/s, errors 0, 6 s left"
std::string ProgressText(const SoakFigures& f);

class SoakProgress {
public:
    // every: the time between lines; zero prints none.
    SoakProgress(FILE* out, bool terminal, std::chrono::steady_clock::duration every);
    // Prints when the next line is due.
    void Update(const SoakFigures& f);
    // Before the result: ends a line left open on the terminal.
    void End();

private:
    FILE* const out_;
    const bool terminal_;
    const std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::duration next_;
    bool lineOpen_ = false;
};

}  // namespace dmrhost
