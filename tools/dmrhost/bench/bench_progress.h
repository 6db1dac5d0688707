// The progress line of 'dmrhost bench' on standard error: silent for the first second,
// then one line per step, redrawn in place on a terminal.
//
// Threads: drawn from whichever thread does the work, one at a time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_work.h"

namespace dmrhost::bench {

class Progress {
public:
    explicit Progress(int steps) : steps_(steps), start_(std::chrono::steady_clock::now()), tty_(isatty(2) != 0) {}
    ~Progress() { Clear(); }
    void Step(const std::string& what) {
        ++step_;
        what_ = what;
        Show(-1);
    }
    ProgressFn Fn() {
        return [this](uint64_t done, uint64_t total) {
            Show(total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : -1);
        };
    }
    void Clear() {
        if (drawn_ && tty_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    void Show(int percent) {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (now - start_ < std::chrono::seconds(1)) return;
        if (!tty_) {
            // One line per step for a log, without the percentages.
            if (printedStep_ != step_) std::fprintf(stderr, "bench: [%d/%d] %s\n", step_, steps_, what_.c_str());
            printedStep_ = step_;
            return;
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
        if (percent >= 0 && ms - lastMs_ < 200) return;
        lastMs_ = ms;
        std::fprintf(stderr, "\r\033[Kbench: [%d/%d] %s", step_, steps_, what_.c_str());
        if (percent >= 0) std::fprintf(stderr, " %3d%%", percent);
        std::fflush(stderr);
        drawn_ = true;
    }

    const int steps_;
    const std::chrono::steady_clock::time_point start_;
    const bool tty_;
    int step_ = 0, printedStep_ = 0;
    std::string what_;
    long long lastMs_ = -1000;  // when the line was last drawn, in ms from the start
    bool drawn_ = false;
};

}  // namespace dmrhost::bench
