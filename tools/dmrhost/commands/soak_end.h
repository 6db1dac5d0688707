// When the soak's reader stops: a rule of its own so that it can be checked case by case.
#pragma once

#include <chrono>
#include <cstdint>

namespace dmrhost {

enum class SoakEnd { GoOn, AllBack, WriterFailed, Missing, Idle, Interrupted };

struct SoakEndInput {
    bool gotBytes = false;    // the last read brought something
    uint64_t received = 0;    // bytes the checker placed so far
    uint64_t expected = 0;    // the stream's length
    bool damaging = false;    // a checker test: the run goes on to its quiet end
    bool writerDone = false;  // the writer published its last count
    bool writerFailed = false;
    bool interrupted = false;  // a stop signal came
    std::chrono::steady_clock::duration sinceLastByte{};
    std::chrono::steady_clock::duration idleTimeout{};
};

// Every byte back ends the run at once, whatever the writer has published: the last
// bytes often come back before its write call returns, and waiting for that would add a
// read timeout or the second below to the run's time. Otherwise a read that brought
// something goes on; a writer that is done and a second without bytes mean the rest is
// missing; and nothing for the idle timeout gives up. A stop signal ends it before
// anything else: the user wants the figures so far.
inline SoakEnd NextSoakEnd(const SoakEndInput& in) {
    if (in.interrupted) return SoakEnd::Interrupted;
    if (!in.damaging && in.received >= in.expected) return SoakEnd::AllBack;
    if (in.gotBytes) return SoakEnd::GoOn;
    if (in.writerFailed) return SoakEnd::WriterFailed;
    if (in.writerDone && in.sinceLastByte > std::chrono::seconds(1)) return SoakEnd::Missing;
    if (in.sinceLastByte > in.idleTimeout) return SoakEnd::Idle;
    return SoakEnd::GoOn;
}

}  // namespace dmrhost
