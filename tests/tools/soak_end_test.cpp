// The soak reader's end rule, case by case: a run that got every byte back must end at
// once, without waiting for the writer's own count (which used to add a second of
// nothing to the soak's time whenever the last bytes beat the writer's return).
#include "commands/soak_end.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using dmrhost::NextSoakEnd;
using dmrhost::SoakEnd;
using dmrhost::SoakEndInput;

// One row of the table: what is printed when the row fails, so it has to tell the rows apart.
struct EndCase {
    const char* what;
    SoakEndInput in;
    SoakEnd want;
};

// Fixes the expected count at 1000 and the idle timeout at 30 s, so 999 received is one byte short
// and a quiet of 31 s is past the timeout. The flags not set here keep the defaults of
// SoakEndInput.
SoakEndInput In(bool got, uint64_t received, bool writerDone, std::chrono::milliseconds quiet) {
    SoakEndInput in;
    in.gotBytes = got;
    in.received = received;
    in.expected = 1000;
    in.writerDone = writerDone;
    in.sinceLastByte = quiet;
    in.idleTimeout = 30s;
    return in;
}

// Takes a copy and returns it, so it can wrap In() inside a table row. With this flag, 1010 bytes
// received of 1000 do not end the run; quiet after the writer is done does.
SoakEndInput Damaging(SoakEndInput in) {
    in.damaging = true;
    return in;
}

// The failure ends the run only on an empty read: the row with bytes still coming expects GoOn.
SoakEndInput WriterFailed(SoakEndInput in) {
    in.writerFailed = true;
    return in;
}

// A stop outranks a full count: 1000 of 1000 with this flag is Interrupted, not AllBack.
SoakEndInput Interrupted(SoakEndInput in) {
    in.interrupted = true;
    return in;
}

// Rows at 900 ms and 1100 ms bracket the one-second quiet limit, which applies only once the
// writer is done.
TEST(SoakEnd, EachStateEndsTheRunAsItShould) {
    const EndCase cases[] = {
        {"all back, writer done", In(true, 1000, true, 0ms), SoakEnd::AllBack},
        {"all back before the writer returned", In(true, 1000, false, 0ms), SoakEnd::AllBack},
        {"all back, then an empty read", In(false, 1000, false, 100ms), SoakEnd::AllBack},
        {"bytes still coming", In(true, 999, false, 0ms), SoakEnd::GoOn},
        {"a quiet read mid-stream", In(false, 500, false, 200ms), SoakEnd::GoOn},
        {"writer done, quiet under a second", In(false, 999, true, 900ms), SoakEnd::GoOn},
        {"writer done, quiet over a second", In(false, 999, true, 1100ms), SoakEnd::Missing},
        {"writer busy, quiet over a second", In(false, 999, false, 1100ms), SoakEnd::GoOn},
        {"nothing for the idle timeout", In(false, 10, false, 31s), SoakEnd::Idle},
        {"writer failed, empty read", WriterFailed(In(false, 10, false, 0ms)), SoakEnd::WriterFailed},
        {"writer failed, bytes still coming", WriterFailed(In(true, 10, false, 0ms)), SoakEnd::GoOn},
        {"damage run: a full count is no end", Damaging(In(true, 1010, true, 0ms)), SoakEnd::GoOn},
        {"damage run: its quiet end", Damaging(In(false, 1010, true, 1100ms)), SoakEnd::Missing},
        {"a stop signal mid-stream", Interrupted(In(true, 500, false, 0ms)), SoakEnd::Interrupted},
        {"a stop signal as the last byte came", Interrupted(In(true, 1000, false, 0ms)), SoakEnd::Interrupted},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const EndCase& c : cases) {
        EXPECT_EQ(static_cast<int>(NextSoakEnd(c.in)), static_cast<int>(c.want)) << c.what;
    }
}

}  // namespace
