/*
 * Turns a run's byte and error counts into one line of progress text and prints it no more often
 * than the chosen interval. Update goes by the elapsed time in the figures it is given and reads
 * no clock itself; End closes a line left open on the terminal.
 */
#include "commands/soak_progress.h"

#include <cinttypes>

namespace dmrhost {

std::string ProgressText(const SoakFigures& f) {
    const double secs = std::chrono::duration<double>(f.elapsed).count();
    const double rate = secs > 0 ? static_cast<double>(f.received) / secs : 0.0;
    const double mib = 1024.0 * 1024.0;
    char left[32] = "time left unknown";
    // The subtraction is unsigned and would wrap if more arrived than the total, so the text then
    // stays "time left unknown".
    if (rate > 0 && f.total >= f.received)
        std::snprintf(left, sizeof left, "%.0f s left", static_cast<double>(f.total - f.received) / rate);
    char text[160];
    std::snprintf(text, sizeof text, "%.1f MiB of %.1f MiB (%.1f%%), %.2f MB/s, errors %" PRIu64 ", %s",
                  static_cast<double>(f.received) / mib, static_cast<double>(f.total) / mib,
                  f.total ? 100.0 * static_cast<double>(f.received) / static_cast<double>(f.total) : 0.0, rate / 1e6,
                  f.errors, left);
    return text;
}

SoakProgress::SoakProgress(FILE* out, bool terminal, std::chrono::steady_clock::duration every)
    : out_(out), terminal_(terminal), every_(every), next_(every) {}

void SoakProgress::Update(const SoakFigures& f) {
    if (every_ == every_.zero() || f.elapsed < next_) return;
    // Counted from this print, so a late call does not cause a burst: with an interval of 1 s and
    // a call at 3.5 s, the next line is due at 4.5 s.
    next_ = f.elapsed + every_;
    if (terminal_) {
        // Back to the line's start, and the rest of the old line cleared.
        std::fprintf(out_, "\r%s\033[K", ProgressText(f).c_str());
        lineOpen_ = true;
    } else {
        std::fprintf(out_, "progress: %s\n", ProgressText(f).c_str());
    }
    std::fflush(out_);
}

void SoakProgress::End() {
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    lineOpen_ = false;
}

}  // namespace dmrhost
