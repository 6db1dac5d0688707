// A read through "DMR1:" under its timeouts, set as an application sets them; the
// test plays the modem's side, delivering bytes by the real receive pass. Every row of
// the timeout rules as one table of cases, plus the budget taken once, the multiplier
// looked at again, trickling data and the last error of a timed-out read.
#include <atomic>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;

// Bytes that arrive `atMs` after the read started.
struct Arrival {
    int atMs;
    std::string bytes;
};

struct TimeoutCase {
    const char* name;
    struct {
        DWORD interval, multiplier, constant;
    } to;
    std::string buffered;  // in the ring before the read starts
    DWORD want;
    std::vector<Arrival> arrivals;
    DWORD expectGot;
    long long endsAtMs;    // when the read should return
    int stillWaitingAtMs;  // > 0: the read must not have returned by then
};

const DWORD M = MAXDWORD;

const TimeoutCase kCases[] = {
    // I = MAXDWORD, T = 0: at once with what is buffered.
    {"IntervalMaxNoTotalEmpty", {M, 0, 0}, "", 10, {{150, "late"}}, 0, 0, 0},
    {"IntervalMaxNoTotalBuffered", {M, 0, 0}, "abc", 10, {}, 3, 0, 0},
    // I = MAXDWORD, multiplier MAXDWORD, 0 < constant < MAXDWORD.
    {"FirstArrivalBuffered", {M, M, 400}, "abcd", 10, {{100, "late"}}, 4, 0, 0},
    {"FirstArrivalNeverComes", {M, M, 300}, "", 10, {}, 0, 300, 0},
    {"FirstArrivalTakenAtOnce", {M, M, 1500}, "", 10, {{100, "xyz"}, {600, "more"}}, 3, 100, 0},
    // I = 0, T = 0: no limit until n bytes.
    {"NoLimitUntilAllCame", {0, 0, 0}, "", 10, {{100, "abcd"}, {500, "efghij"}}, 10, 500, 400},
    // 0 < I < MAXDWORD, T = 0: no limit for the first byte, then I per empty wait.
    {"IntervalAfterFirstByte", {150, 0, 0}, "", 10, {{400, "abc"}}, 3, 550, 350},
    // The second arrival is due 150 ms into an interval of 300: room for a late feeder,
    // and an interval counted from the first byte would end 150 ms early.
    {"IntervalRestartsPerWait", {300, 0, 0}, "", 10, {{100, "ab"}, {250, "cd"}}, 4, 550, 0},
    // T > 0: a total budget over the waits; after the first byte capped at I too.
    {"TotalBudgetEmpty", {0, 10, 100}, "", 10, {}, 0, 200, 0},
    {"InitialTimeoutsEmpty", {250, 10, 100}, "", 10, {}, 0, 200, 0},
    {"InitialTimeoutsThreeAfter50", {250, 10, 100}, "", 10, {{50, "abc"}}, 3, 200, 0},
    {"TotalCutByInterval", {60, 0, 2000}, "", 10, {{100, "abc"}}, 3, 160, 0},
    {"TotalEndsAllCameEarly", {0, 0, 2000}, "", 4, {{100, "abcd"}}, 4, 100, 0},
    // I = MAXDWORD with a multiplier other than MAXDWORD is an ordinary total budget.
    {"IntervalMaxWithTotal", {M, 10, 100}, "", 10, {{50, "abc"}}, 3, 200, 0},
    {"MultiplierMaxIntervalZero", {0, M, 300}, "", 10, {{100, "abc"}}, 3, 300, 0},
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeoutTable : public PortRig, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTable, ReturnsWhatTheRulesSayWhenTheySayIt) {
    const TimeoutCase& c = GetParam();
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(f, c.to.interval, c.to.multiplier, c.to.constant);
    if (!c.buffered.empty()) StoreQuietly(c.buffered);

    std::string buf(c.want + 8, '\0');
    auto t0 = Clock::now();
    auto read = Async([&] { return Read(f, buf.data(), c.want); });
    std::thread feeder([&] {
        for (const Arrival& a : c.arrivals) {
            std::this_thread::sleep_until(t0 + Ms(a.atMs));
            Deliver(a.bytes);
        }
    });
    if (c.stillWaitingAtMs > 0) {
        std::this_thread::sleep_until(t0 + Ms(c.stillWaitingAtMs));
        EXPECT_TRUE(StillRunning(read, 0ms)) << "returned before " << c.stillWaitingAtMs << " ms";
    }
    Outcome out = read.get();
    // From the test's own start: arrivals are scheduled from it, and the read's start on
    // its thread may come a little later on a loaded machine.
    const long long tookMs = MsSince(t0);
    feeder.join();

    ASSERT_LE(out.result, c.want);
    EXPECT_EQ(out.result, c.expectGot);
    std::string expect = c.buffered;
    for (const Arrival& a : c.arrivals) expect += a.bytes;
    EXPECT_EQ(buf.substr(0, out.result), expect.substr(0, c.expectGot)) << "bytes in order";
    EXPECT_EQ(buf.substr(out.result), std::string(buf.size() - out.result, '\0')) << "nothing written past the count";
    EXPECT_TOOK_ABOUT(tookMs, c.endsAtMs);
    EXPECT_EQ(out.error, 0xBEEFu) << "a timeout is no error";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadTimeoutTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using ReadTimeouts = PortRig;

TEST_F(ReadTimeouts, ZeroBytesReturnAtOnceWhateverTheTimeouts) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    for (COMMTIMEOUTS to :
         {COMMTIMEOUTS{0, 0, 0, 0, 0}, COMMTIMEOUTS{250, 10, 100, 0, 0}, COMMTIMEOUTS{M, M, 5000, 0, 0}}) {
        SetTimeouts(f, to);
        char c = 'x';
        auto t0 = Clock::now();
        EXPECT_EQ(Read(f, &c, 0), 0u);
        EXPECT_LE(MsSince(t0), UpperBound(0));
        EXPECT_EQ(c, 'x');
        EXPECT_EQ(Read(f, nullptr, 0), 0u) << "no buffer is needed for nothing";
    }
}

TEST_F(ReadTimeouts, BudgetIsTakenOnceAtTheStart) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(f, 0, 0, 300);
    char buf[8];
    auto read = Async([&] { return Read(f, buf, 8); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));  // the read has taken its budget
    SetReadTimeouts(f, 0, 0, 5000);                    // a later change does not lengthen this read
    Outcome out = read.get();
    EXPECT_EQ(out.result, 0u);
    EXPECT_TOOK_ABOUT(out.ms, 300);
}

TEST_F(ReadTimeouts, MultiplierIsLookedAtAgainAfterBytesCame) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(f, M, 10, 500);  // T = 600: an ordinary budget at the start
    char buf[10];
    auto read = Async([&] { return Read(f, buf, 10); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));  // started under the ordinary budget
    // The read began before it blocked, so its own clock spans this whole wait.
    ASSERT_TRUE(StillRunning(read, 100ms));
    SetReadTimeouts(f, M, M, 500);  // now the "take what came" rule applies
    Deliver("abc");
    Outcome out = read.get();
    // The bytes came 100 ms after t0, so a read that has them waited for them. Its own
    // clock starts when its thread does, which a loaded machine may delay, so only the
    // upper end is measured on it.
    EXPECT_EQ(out.result, 3u);
    EXPECT_LT(out.ms, 550) << "did not wait out the budget";
}

TEST_F(ReadTimeouts, TricklingDataDoesNotOutlastTheTotalBudget) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(f, 0, 0, 300);  // no interval cap: only the summed waits end it
    std::vector<char> buf(1000);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread feeder([&] {
        while (!stop) {
            std::this_thread::sleep_for(20ms);
            ++sent;  // counted first: the read can never hold a byte not yet counted
            Deliver("t");
        }
    });
    Outcome out = Async([&] { return Read(f, buf.data(), 1000); }).get();
    int sentByThen = sent;
    EXPECT_TRUE(Eventually([&] { return sent.load() > sentByThen; }));
    stop = true;
    feeder.join();

    EXPECT_GE(out.result, 1u);
    EXPECT_LE(out.result, static_cast<DWORD>(sentByThen));
    EXPECT_GT(sent.load(), static_cast<int>(out.result)) << "bytes kept coming after the read ended";
    EXPECT_TOOK_ABOUT(out.ms, 300);
    EXPECT_EQ(std::string(buf.data(), out.result), std::string(out.result, 't'));
}

TEST_F(ReadTimeouts, TimedOutReadKeepsTheLastErrorAndTheBytes) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(f, 50, 0, 400);
    char buf[10] = {};
    auto read = Async([&] { return Read(f, buf, 10); }, ERROR_GEN_FAILURE);
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    Deliver("hello");
    Outcome out = read.get();
    EXPECT_EQ(out.result, 5u);
    EXPECT_EQ(out.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Fill(), 0u) << "copied bytes are not given back";
}

}  // namespace
