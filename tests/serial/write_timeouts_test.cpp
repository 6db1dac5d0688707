// A write through "DMR1:" under its timeouts, set as an application sets them; the
// transmit side's state (held, space signalled) is set as the dispatch thread would.
// The 32-bit budget over the summed waits (wrapping, no MAXDWORD case), the backend's
// wait hint, no limit with both members 0, and the 10 ms poll while transmission is held.
#include <atomic>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;
using rec::Slot;
using rec::WriteStep;

// Checks when a write gives up and what it reports then, with a scripted backend that takes few
// bytes or none. A table covers the budget arithmetic and the wait hints, with a helper thread
// supplying transmit-space signals where a case needs them. The remaining tests cover a write
// without limit and writes under PORT_TX_HELD, where the number of RTS raises in toggle mode
// stands for the number of polls.
constexpr DWORD kAll = WriteStep::kAll;

// One write and its expected end. Its budget is multiplier * count + constant in milliseconds,
// modulo 2^32. The backend answers with the steps in order and then with the fallback, each giving
// the bytes taken and the wait hint in milliseconds.
struct BudgetCase {
    const char* name;
    DWORD multiplier, constant;
    DWORD count;
    std::vector<WriteStep> steps;
    WriteStep fallback;
    int signalEveryMs;  // > 0: transmit space is reported this often (with nothing taken)
    DWORD expectGot;
    long long endsAtMs;
    // The value stored before the last pass, not the bytes finally left over: with 40 of 100 taken
    // in a single pass it is still 100.
    DWORD expectPending;
    // Left unchecked where the number of passes depends on timing, as when a signal and the end of
    // the budget fall together.
    size_t expectWrites;  // LinkWrite calls; 0: not checked
};

// First row: 10 * 50 + 100 = 600 ms. In the wrapping row 0x80000000 * 2 is 0 in 32 bits, which
// leaves the constant 150. With MAXDWORD the product for 201 bytes is -201 modulo 2^32, and adding
// 400 gives 199. In the polling row three hints of 20 ms pass before the fallback takes the
// remaining 10 bytes, so the write ends at 60 ms on its fourth call. A hint of 1000 ms is cut to
// the budget of 100.
const BudgetCase kBudgetCases[] = {
    {"FiftyBytesSixHundredMs", 10, 100, 50, {}, {0, 0}, 0, 0, 600, 50, 1},
    {"BudgetSumsTheWaitsAcrossSignals", 10, 100, 50, {{10, 0}}, {0, 0}, 100, 10, 600, 40, 0},
    {"FortyOfHundredThenTimeout", 0, 200, 100, {{40, 0}}, {0, 0}, 0, 40, 200, 100, 1},
    {"BudgetWrapsAt32Bits", 0x80000000u, 150, 2, {}, {0, 0}, 0, 0, 150, 2, 1},
    {"NoMaxdwordCase", MAXDWORD, 400, 201, {}, {0, 0}, 0, 0, 199, 201, 1},
    {"HintPollsWithinTheBudget", 0, 2000, 12, {{0, 20}, {2, 20}, {0, 20}}, {kAll, 0}, 0, 12, 60, 0, 4},
    {"HintLongerThanTheBudget", 0, 100, 8, {}, {0, 1000}, 0, 0, 100, 8, 0},
    {"CompletesWithinTheBudget", 10, 100, 50, {{20, 0}}, {kAll, 0}, 50, 50, 50, 0, 2},
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class WriteBudgetTable : public PortRig, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(WriteBudgetTable, EndsWhenTheSummedWaitsReachTheBudget) {
    const BudgetCase& c = GetParam();
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts(f, {0, 0, 0, c.multiplier, c.constant});
    link.ScriptWrite(c.steps, c.fallback);
    std::string data(c.count, 'w');

    auto write = Async([&] { return Write(f, data); });
    std::atomic<bool> stop{false};
    std::thread signaller([&] {
        while (c.signalEveryMs > 0 && !stop) {
            std::this_thread::sleep_for(Ms(c.signalEveryMs));
            SetEvent(DmrTestWriteEvent(port));
        }
    });
    Outcome out = write.get();
    stop = true;
    signaller.join();

    EXPECT_EQ(out.result, c.expectGot);
    EXPECT_TOOK_ABOUT(out.ms, c.endsAtMs);
    EXPECT_EQ(out.error, 0xBEEFu) << "a timeout is no error";
    EXPECT_EQ(TxPending(), c.expectPending);
    if (c.expectWrites) {
        EXPECT_EQ(link.Count(Slot::LinkWrite), c.expectWrites);
    }
    EXPECT_EQ(link.WrittenString(), data.substr(0, c.expectGot));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteBudgetTable, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

using WriteTimeouts = PortRig;

TEST_F(WriteTimeouts, BothZeroMeansNoLimit) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts(f, {0, 0, 0, 0, 0});
    link.ScriptWrite({{0, 0}, {0, 0}}, {kAll, 0});
    auto write = Async([&] { return Write(f, std::string(50, 'n')); });
    EXPECT_TRUE(StillRunning(write, 700ms)) << "a write without budget gave up";
    EXPECT_EQ(link.Count(Slot::LinkWrite), 1u);
    SetEvent(DmrTestWriteEvent(port));  // space, but the backend still takes nothing
    ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 2, 5s));
    EXPECT_TRUE(StillRunning(write, 200ms));
    SetEvent(DmrTestWriteEvent(port));
    Outcome out = write.get();
    EXPECT_EQ(out.result, 50u);
    EXPECT_GE(out.ms, 700);
    EXPECT_EQ(TxPending(), 0u);
}

TEST_F(WriteTimeouts, HeldTransmissionUsesUpTheBudgetWithoutTheBackend) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts(f, {0, 0, 0, 0, 300});
    PortSet(port, PORT_TX_HELD);
    link.Clear();
    Outcome out = Async([&] { return Write(f, std::string(20, 'h')); }).get();
    EXPECT_EQ(out.result, 0u);
    EXPECT_TOOK_ABOUT(out.ms, 300);
    EXPECT_EQ(link.Count(Slot::LinkWrite), 0u);
    EXPECT_EQ(TxPending(), 20u);
}

TEST_F(WriteTimeouts, HeldTransmissionIsPolledEveryTenMsAndGoesOutWhenReleased) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts(f, {0, 0, 0, 0, 0});
    // In toggle mode every pass raises RTS first: the count of raises counts the polls.
    EditDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; });
    PortSet(port, PORT_TX_HELD);
    link.Clear();
    auto t0 = Clock::now();
    auto write = Async([&] { return Write(f, std::string(20, 'h')); });
    std::this_thread::sleep_until(t0 + 300ms);
    const size_t polls = link.Count(Slot::LinkSetRts);
    const long long heldMs = MsSince(t0);
    EXPECT_GE(polls, 3u) << "no polling while held";
    EXPECT_LE(polls, static_cast<size_t>(heldMs / 10 + 2)) << "polled faster than every 10 ms";
    EXPECT_EQ(link.Count(Slot::LinkWrite), 0u);
    EXPECT_TRUE(StillRunning(write, 0ms));

    // Nothing signals the release: the next poll finds the hold lifted.
    auto released = Clock::now();
    PortClear(port, PORT_TX_HELD);
    ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 1, 5s));
    EXPECT_LE(MsSince(released), UpperBound(10));
    Outcome out = write.get();
    EXPECT_EQ(out.result, 20u);
    EXPECT_EQ(link.WrittenString(), std::string(20, 'h'));
    EXPECT_EQ(link.Names({Slot::LinkWrite, Slot::LinkClrRts}).back(), "LinkClrRts");
}

TEST_F(WriteTimeouts, HeldPollIsCutToTheRemainingBudget) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts(f, {0, 0, 0, 0, 25});  // 10 + 10 + 5
    EditDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; });
    PortSet(port, PORT_TX_HELD);
    link.Clear();
    Outcome out = Async([&] { return Write(f, "abc"); }).get();
    EXPECT_EQ(out.result, 0u);
    EXPECT_TOOK_ABOUT(out.ms, 25);
    EXPECT_GE(link.Count(Slot::LinkSetRts), 2u);
    EXPECT_LE(link.Count(Slot::LinkSetRts), 6u);
}

}  // namespace
