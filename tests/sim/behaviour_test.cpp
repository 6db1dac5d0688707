// The modem's behaviours on their own, driven with chosen times so that guard times
// and pauses are tested without waiting on a clock.
#include "sim/behaviour.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::Clock;

// Checks the simulated modem's behaviours: an AT command responder, a loopback, a sink, a pattern
// source and a script of steps. Feed hands over bytes and then ticks at the same instant, so its
// result holds both the direct answer and what is due at that moment, while Tick lets time pass
// without input. Echo setting, unfinished line, data mode and script position stay in the object
// between calls, so the order of the calls and their rising times matter.
std::string Feed(sim::Behaviour& b, std::string_view in, Clock::time_point now) {
    Bytes out;
    b.OnHostBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()), now, out);
    b.OnTick(now, 1 << 20, out);
    return std::string(out.begin(), out.end());
}

// The room of 1 << 20 bytes, which Feed passes too, is far larger than the replies expected here
// and does not cut them.
std::string Tick(sim::Behaviour& b, Clock::time_point now) {
    Bytes out;
    b.OnTick(now, 1 << 20, out);
    return std::string(out.begin(), out.end());
}

// ---------------------------------------------------------------- command mode
struct CommandCase {
    const char* input;
    const char* reply;  // after the echo
};

class AtCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(AtCommand, AnswersWithFramedResult) {
    // A new responder per case keeps a dial in one from leaving the next in data mode. Echo is on
    // by default, so the expected text starts with the input, its CR included.
    sim::AtResponder at;
    const auto& c = GetParam();
    const std::string got = Feed(at, c.input, Clock::now());
    EXPECT_EQ(got, std::string(c.input) + c.reply) << "input " << c.input;
}

// Lower case and a trailing blank are accepted. A dial answers CONNECT without OK, ATO is refused
// because there is no call to return to, and a lone CR gives nothing beyond its echo.
INSTANTIATE_TEST_SUITE_P(
    Commands, AtCommand,
    ::testing::Values(CommandCase{"AT\r", "\r\nOK\r\n"}, CommandCase{"at\r", "\r\nOK\r\n"},
                      CommandCase{"AT \r", "\r\nOK\r\n"},
                      CommandCase{"ATI\r", "\r\nTarnel DMR radio modem (simulated)\r\n\r\nOK\r\n"},
                      CommandCase{"AT+CSQ\r", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
                      CommandCase{"AT+CGMI\r", "\r\nTarnel\r\n\r\nOK\r\n"},
                      CommandCase{"AT+CGMM\r", "\r\nDMR-1 simulated\r\n\r\nOK\r\n"},
                      CommandCase{"AT+CGMR\r", "\r\n1.0-sim\r\n\r\nOK\r\n"}, CommandCase{"ATE1\r", "\r\nOK\r\n"},
                      CommandCase{"ATH\r", "\r\nOK\r\n"}, CommandCase{"ATDT5551234\r", "\r\nCONNECT\r\n"},
                      CommandCase{"atd\r", "\r\nCONNECT\r\n"}, CommandCase{"ATX\r", "\r\nERROR\r\n"},
                      CommandCase{"AT+FOO\r", "\r\nERROR\r\n"}, CommandCase{"HELLO\r", "\r\nERROR\r\n"},
                      CommandCase{"ATO\r", "\r\nERROR\r\n"}, CommandCase{"\r", ""}));

TEST(AtResponder, LineFeedAfterCrIsIgnored) {
    sim::AtResponder at({.guard = 1000ms, .echo = false});
    // If the LF were kept, the second line would start with it and no longer read as ATI.
    EXPECT_EQ(Feed(at, "AT\r\nATI\r\n", Clock::now()),
              "\r\nOK\r\n\r\nTarnel DMR radio modem (simulated)\r\n\r\nOK\r\n");
}

TEST(AtResponder, EchoOffStopsTheEchoFromTheNextCharacterOn) {
    sim::AtResponder at;
    // The command that turns echo off is itself still echoed.
    EXPECT_EQ(Feed(at, "ATE0\r", Clock::now()), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(Feed(at, "AT\r", Clock::now()), "\r\nOK\r\n");
    // Echo is still off while these characters arrive, so only the result comes back; the next
    // command is echoed again.
    EXPECT_EQ(Feed(at, "ATE1\r", Clock::now()), "\r\nOK\r\n");
    EXPECT_EQ(Feed(at, "AT\r", Clock::now()), "AT\r\r\nOK\r\n");
}

TEST(AtResponder, CommandSplitAcrossCallsIsOneCommand) {
    sim::AtResponder at({.guard = 1000ms, .echo = false});
    // The unfinished line is kept between calls, and nothing is answered until the CR arrives.
    EXPECT_EQ(Feed(at, "A", Clock::now()), "");
    EXPECT_EQ(Feed(at, "T+C", Clock::now()), "");
    EXPECT_EQ(Feed(at, "SQ\r", Clock::now()), "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

TEST(AtResponder, BackspaceEditsTheLine) {
    sim::AtResponder at({.guard = 1000ms, .echo = false});
    // The backspace removes the X and leaves ATI, where ATX would have given ERROR. The code 0x7f
    // deletes in the same way.
    EXPECT_EQ(Feed(at, "ATX\bI\r", Clock::now()), "\r\nTarnel DMR radio modem (simulated)\r\n\r\nOK\r\n");
    EXPECT_EQ(Feed(at, "ATZ\x7f\r", Clock::now()), "\r\nOK\r\n");
}

TEST(AtResponder, OverlongLineIsRefusedAndTheNextOneWorks) {
    sim::AtResponder at({.guard = 1000ms, .echo = false});
    // The line passes the limit, yet it gives a single ERROR: the surplus is not taken for another
    // command.
    std::string longLine = "AT" + std::string(sim::AtResponder::kMaxLine + 10, 'A') + "\r";
    EXPECT_EQ(Feed(at, longLine, Clock::now()), "\r\nERROR\r\n");
    EXPECT_EQ(Feed(at, "AT\r", Clock::now()), "\r\nOK\r\n");
}

// ---------------------------------------------------------------- data mode
class AtDataMode : public ::testing::Test {
protected:
    void SetUp() override {
        t0 = Clock::now();
        // The dial happens at t0, and the tests give their times as offsets from it.
        ASSERT_EQ(Feed(at, "ATD1\r", t0), "\r\nCONNECT\r\n");
        ASSERT_TRUE(at.InDataMode());
    }
    // With a guard of 100 ms, input at t0 + 200 ms follows enough silence, while input 20 ms after
    // another byte does not.
    sim::AtResponder at{{.guard = 100ms, .echo = false}};
    Clock::time_point t0;
};

TEST_F(AtDataMode, EchoesEveryByteIncludingCommandsAndCr) {
    // The length is passed because the text holds a NUL after nine characters, where a plain C
    // string would end. With the NUL and 0xff that makes 11 bytes.
    const std::string data("hello AT\r\x00\xff", 11);
    // The echo option is off, so the bytes that return come from data mode itself.
    EXPECT_EQ(Feed(at, data, t0 + 1ms), data);
    EXPECT_TRUE(at.InDataMode());
}

TEST_F(AtDataMode, EscapeWithGuardTimesReturnsToCommandMode) {
    // The plus signs are returned at once, as they may still turn out to be data. They arrive at
    // 200 ms, so the closing guard ends at 300 ms: 250 is too early and 301 is late enough.
    EXPECT_EQ(Feed(at, "+++", t0 + 200ms), "+++");
    EXPECT_EQ(Tick(at, t0 + 250ms), "") << "the guard after the escape has not passed yet";
    EXPECT_TRUE(at.InDataMode());
    EXPECT_EQ(Tick(at, t0 + 301ms), "\r\nOK\r\n");
    EXPECT_FALSE(at.InDataMode());
    EXPECT_EQ(Feed(at, "AT\r", t0 + 400ms), "\r\nOK\r\n");
    // Still connected: ATO goes back online, ATH hangs up, after which ATO is refused.
    EXPECT_EQ(Feed(at, "ATO\r", t0 + 500ms), "\r\nCONNECT\r\n");
    EXPECT_TRUE(at.InDataMode());
}

TEST_F(AtDataMode, EscapeWithoutSilenceBeforeIsData) {
    // This byte restarts the silence. The plus signs follow after 20 ms instead of 100, so even a
    // long pause behind them does not leave data mode.
    EXPECT_EQ(Feed(at, "x", t0 + 200ms), "x");
    EXPECT_EQ(Feed(at, "+++", t0 + 220ms), "+++");
    EXPECT_EQ(Tick(at, t0 + 1000ms), "");
    EXPECT_TRUE(at.InDataMode());
}

TEST_F(AtDataMode, DataRightAfterTheEscapeCancelsIt) {
    EXPECT_EQ(Feed(at, "+++", t0 + 200ms), "+++");
    // Arrives 50 ms after the plus signs, inside the closing guard, and so turns them into plain
    // data.
    EXPECT_EQ(Feed(at, "y", t0 + 250ms), "y");
    EXPECT_EQ(Tick(at, t0 + 1000ms), "");
    EXPECT_TRUE(at.InDataMode());
}

TEST_F(AtDataMode, HangUpAfterEscapeEndsTheCall) {
    Feed(at, "+++", t0 + 200ms);
    ASSERT_EQ(Tick(at, t0 + 400ms), "\r\nOK\r\n");
    EXPECT_EQ(Feed(at, "ATH\r", t0 + 500ms), "\r\nOK\r\n");
    EXPECT_EQ(Feed(at, "ATO\r", t0 + 600ms), "\r\nERROR\r\n");
    EXPECT_FALSE(at.InDataMode());
}

// ---------------------------------------------------------------- loopback, sink, source
TEST(Loopback, SendsEveryByteBack) {
    sim::Loopback lb;
    std::string all;
    // All 256 values are sent, so a byte with a special meaning elsewhere, such as NUL, CR or '+',
    // would show up if it were treated differently.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(Feed(lb, all, Clock::now()), all);
}

TEST(Sink, TakesAndKeepsWithoutAnswering) {
    // The flag decides whether the bytes are kept; they are counted either way.
    sim::Sink keep(true);
    EXPECT_EQ(Feed(keep, "abc", Clock::now()), "");
    EXPECT_EQ(Feed(keep, "de", Clock::now()), "");
    EXPECT_EQ(keep.Count(), 5u);
    const Bytes got = keep.Received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
    sim::Sink count(false);
    Feed(count, "xyz", Clock::now());
    EXPECT_EQ(count.Count(), 3u);
    EXPECT_TRUE(count.Received().empty());
}

TEST(Source, ProducesThePatternWithinRoomAndTotal) {
    sim::Source src(1000);
    const auto now = Clock::now();
    Bytes out;
    src.OnTick(now, 600, out);
    ASSERT_EQ(out.size(), 600u) << "never more than the room";
    // The room limits what one call adds, not the size of out. The second call appends the 400
    // bytes still missing from the total to the 600 already there.
    src.OnTick(now, 600, out);
    ASSERT_EQ(out.size(), 1000u) << "never more than the total";
    src.OnTick(now, 600, out);
    EXPECT_EQ(out.size(), 1000u);
    // The pattern runs on across calls: byte 600, the first of the second call, is
    // SourceByte(600).
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sim::SourceByte(i)) << "byte " << i;
    EXPECT_EQ(src.Produced(), 1000u);
    EXPECT_NE(sim::SourceByte(0), sim::SourceByte(256)) << "period differs from a ring length";
}

TEST(Source, RateLimitFollowsTheClock) {
    // The total of 0 does not stop the output here. The first tick only starts the clock, and 100
    // ms later 100 bytes are due. By 1000 ms out holds 1000, of which 900 are new.
    sim::Source src(0, 1000);  // 1000 bytes per second
    const auto t0 = Clock::now();
    Bytes out;
    src.OnTick(t0, 1 << 20, out);
    EXPECT_EQ(out.size(), 0u);
    src.OnTick(t0 + 100ms, 1 << 20, out);
    EXPECT_EQ(out.size(), 100u);
    src.OnTick(t0 + 1000ms, 1 << 20, out);
    EXPECT_EQ(out.size(), 1000u);
}

// ---------------------------------------------------------------- script
TEST(Script, RunsStepsInOrder) {
    sim::Script s;
    s.Send("hello").Expect("AT\r").Send("\r\nOK\r\n").Pause(50ms).Send("done");
    const auto t0 = Clock::now();
    EXPECT_EQ(Tick(s, t0), "hello") << "leading sends go out at once";
    EXPECT_FALSE(s.Done());
    EXPECT_EQ(Feed(s, "A", t0), "");
    // The CR completes the expected text, and the send that follows goes out within the same call.
    // The 50 ms pause then counts from t0, so a tick at 20 ms yields nothing and one at 60 ms
    // yields "done".
    EXPECT_EQ(Feed(s, "T\r", t0), "\r\nOK\r\n");
    EXPECT_EQ(Tick(s, t0 + 20ms), "");
    EXPECT_FALSE(s.Done());
    EXPECT_EQ(Tick(s, t0 + 60ms), "done");
    EXPECT_TRUE(s.Done());
    EXPECT_TRUE(s.WaitDone(0ms));
    EXPECT_EQ(s.Failure(), "");
    // Bytes that arrive after the last step are not a mismatch; they are set aside for Extra.
    EXPECT_EQ(Feed(s, "late", t0 + 70ms), "");
    const Bytes extra = s.Extra();
    EXPECT_EQ(std::string(extra.begin(), extra.end()), "late");
}

TEST(Script, MismatchStopsTheScriptAndSaysWhere) {
    sim::Script s;
    s.Expect("ABC").Send("never");
    // A and B match, and X arrives where C was expected. Counted from zero that is position 2, and
    // the message names both bytes, 0x43 for C and 0x58 for X.
    EXPECT_EQ(Feed(s, "ABX", Clock::now()), "");
    EXPECT_FALSE(s.WaitDone(10ms));
    EXPECT_NE(s.Failure().find("position 2"), std::string::npos) << s.Failure();
    EXPECT_NE(s.Failure().find("0x43"), std::string::npos) << s.Failure();
    EXPECT_NE(s.Failure().find("0x58"), std::string::npos) << s.Failure();
}

TEST(Script, WaitDoneTimesOutWhileStepsRemain) {
    sim::Script s;
    s.Expect("x");
    const auto t0 = Clock::now();
    EXPECT_FALSE(s.WaitDone(50ms));
    const auto waited = Clock::now() - t0;
    // The bound lies 5 ms below the timeout and so tolerates a wait that ends slightly early.
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 2000ms);
}

TEST(MakeBehaviour, KnowsTheFourKindsOnly) {
    for (const char* k : {"at", "loopback", "sink", "source"}) {
        auto b = sim::MakeBehaviour(k);
        ASSERT_TRUE(b) << k;
        EXPECT_EQ(b->Name(), k);
    }
    // An unknown kind gives an empty result, not a default behaviour, so callers have to test it
    // before use.
    EXPECT_FALSE(sim::MakeBehaviour("fax"));
    EXPECT_FALSE(sim::MakeBehaviour(""));
}

}  // namespace
