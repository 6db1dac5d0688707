// Line settings and line codes: the DTR / RTS handshake refusals, set line settings with
// its line calls in each combination, a refusing backend, software flow control by
// code with writes stalling and resuming, and the comm status.
#include <string>
#include <vector>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;
using rec::Slot;

// The fills and thresholds below are worked out for this ring size. DcbLines asserts it against
// the port, so a changed size fails there instead of giving puzzling line calls.
constexpr DWORD kRing = 65536;
// The comparison is strict: 65536 * 3 / 4 = 49152 bytes still count as room, and 49153 is the
// first fill that lowers a handshake line.
constexpr DWORD kAboveThreeQuarters = 49153;
constexpr DWORD kThreeQuarters = 49152;

// ---- DTR / RTS codes under the handshake ----

struct LineCodeCase {
    const char* name;
    DWORD code;
    int dtrControl;
    int rtsControl;
    bool ok;
    const char* call;  // nullptr: no backend call
};

// A line's code is refused just when that same line is under handshake. The accepted rows often
// put the other line under handshake to show that it has no say, and the toggle rows show that
// RTS_CONTROL_TOGGLE does not block the RTS codes.
const LineCodeCase kLineCodes[] = {
    {"SetDtrUnderDtrHandshake", IOCTL_SERIAL_SET_DTR, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, false, nullptr},
    {"ClrDtrUnderDtrHandshake", IOCTL_SERIAL_CLR_DTR, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, false, nullptr},
    {"SetDtrUnderEnable", IOCTL_SERIAL_SET_DTR, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, true, "LinkSetDtr"},
    {"ClrDtrUnderDisable", IOCTL_SERIAL_CLR_DTR, DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE, true, "LinkClrDtr"},
    {"SetRtsUnderRtsHandshake", IOCTL_SERIAL_SET_RTS, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, false, nullptr},
    {"ClrRtsUnderRtsHandshake", IOCTL_SERIAL_CLR_RTS, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, false, nullptr},
    {"SetRtsUnderToggle", IOCTL_SERIAL_SET_RTS, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, true, "LinkSetRts"},
    {"ClrRtsUnderToggle", IOCTL_SERIAL_CLR_RTS, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, true, "LinkClrRts"},
    {"SetRtsUnderEnable", IOCTL_SERIAL_SET_RTS, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, true, "LinkSetRts"},
    {"ClrRtsUnderDisable", IOCTL_SERIAL_CLR_RTS, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, true, "LinkClrRts"},
};

class LineCodes : public CodeRig, public ::testing::WithParamInterface<LineCodeCase> {};

TEST_P(LineCodes, HandshakeOwnsItsLine) {
    const LineCodeCase& c = GetParam();
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fDtrControl = c.dtrControl;
    dcb.fRtsControl = c.rtsControl;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    // Taken after SetDcb, which may change state bits itself, so the comparison at the end covers
    // the line code alone.
    const DWORD stateBefore = State();
    link.Clear();

    Result r = IoctlNoBuf(f, c.code);
    EXPECT_EQ(r.ok, c.ok ? TRUE : FALSE);
    // A successful code leaves the last error as it was, hence the sentinel and not zero.
    EXPECT_EQ(r.error, c.ok ? kErrSentinel : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::vector<std::string> want;
    if (c.call) want.emplace_back(c.call);
    EXPECT_EQ(link.Names(), want);
    // Driving a line by code must not touch the dropped bits. They record what flow control did,
    // and set line settings reads them.
    EXPECT_EQ(State(), stateBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineCodes, ::testing::ValuesIn(kLineCodes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- set line settings: the line calls in every combination ----

struct DcbLinesCase {
    const char* name;
    int dtrControl;
    int rtsControl;
    DWORD droppedBefore;  // PORT_DTR_DROPPED / PORT_RTS_DROPPED set beforehand
    // Bytes waiting in the receive ring when the settings arrive. It matters just for a line under
    // handshake, as DisableToggle shows with a full ring.
    DWORD fill;
    std::vector<std::string> calls;  // line calls after LinkSetDcb, in order
    DWORD droppedAfter;
};

// Plain modes drive the line directly, and toggle makes no RTS call. Under handshake the result
// depends on the fill and the dropped bit. Above three quarters, DTR goes down if its bit was
// clear, which sets the bit, while RTS goes down if its bit was already set, which keeps it. In
// the other handshake cases the line is raised and the bit ends clear.
std::vector<DcbLinesCase> DcbLinesCases() {
    const DWORD D = PORT_DTR_DROPPED, R = PORT_RTS_DROPPED;
    // A table of cases, laid out by hand.
    // clang-format off
    return {
        {"DisableDisable", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0, 0, {"LinkClrDtr", "LinkClrRts"}, 0},
        {"EnableEnable", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 0, 0, {"LinkSetDtr", "LinkSetRts"}, 0},
        {"DisableEnable", DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, 0, 0, {"LinkClrDtr", "LinkSetRts"}, 0},
        {"EnableDisable", DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, 0, 0, {"LinkSetDtr", "LinkClrRts"}, 0},
        {"EnableToggle", DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, 0, 0, {"LinkSetDtr"}, 0},
        {"DisableToggle", DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE, 0, kAboveThreeQuarters, {"LinkClrDtr"}, 0},
        // DTR handshake, RTS plain: DTR is settled first in every case.
        {"DtrHsEmptyRtsEnable", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, 0, 0, {"LinkSetDtr", "LinkSetRts"}, 0},
        {"DtrHsFullRtsEnable", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, 0, kAboveThreeQuarters,
         {"LinkClrDtr", "LinkSetRts"}, D},
        {"DtrHsFullRtsDisable", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE, 0, kAboveThreeQuarters,
         {"LinkClrDtr", "LinkClrRts"}, D},
        {"DtrHsAtThreeQuarters", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, 0, kThreeQuarters,
         {"LinkSetDtr", "LinkSetRts"}, 0},
        {"DtrHsAlreadyDroppedFull", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, D, kAboveThreeQuarters,
         {"LinkSetDtr", "LinkSetRts"}, 0},
        {"DtrHsDroppedEmpty", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, D, 0, {"LinkSetDtr"}, 0},
        // RTS handshake: lowered only where flow control had lowered it already.
        {"RtsHsDroppedFull", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, R, kAboveThreeQuarters,
         {"LinkSetDtr", "LinkClrRts"}, R},
        {"RtsHsUpFull", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, 0, kAboveThreeQuarters,
         {"LinkSetDtr", "LinkSetRts"}, 0},
        {"RtsHsDroppedEmpty", DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE, R, 0, {"LinkClrDtr", "LinkSetRts"}, 0},
        {"RtsHsDroppedAtThreeQuarters", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, R, kThreeQuarters,
         {"LinkSetDtr", "LinkSetRts"}, 0},
        // Both under handshake.
        {"BothHsFullNoneDropped", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, 0, kAboveThreeQuarters,
         {"LinkClrDtr", "LinkSetRts"}, D},
        {"BothHsFullBothDropped", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, D | R, kAboveThreeQuarters,
         {"LinkSetDtr", "LinkClrRts"}, R},
        {"BothHsEmptyBothDropped", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, D | R, 0,
         {"LinkSetDtr", "LinkSetRts"}, 0},
        // A line leaving handshake keeps the bit: only the handshake branches touch it.
        {"DroppedBitsKeptOutsideHandshake", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, D | R, 0,
         {"LinkSetDtr", "LinkSetRts"}, D | R},
    };
    // clang-format on
}

class DcbLines : public CodeRig, public ::testing::WithParamInterface<DcbLinesCase> {};

// The port is put into an exact ring fill and dropped state by hand, then one set request is sent.
// Call order, the record handed on, the resulting bits and the stored DCB are all checked against
// the row.
TEST_P(DcbLines, BackendGetsTheRecordThenDtrThenRts) {
    const DcbLinesCase& c = GetParam();
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(DmrTestRxSize(port), kRing);
    // Wrapped, so the fill is computed across the end of the ring.
    ArrangeRing(kRing - 1000, c.fill);
    // Guards the setup. Reading starts at 64536, so a fill of 49153 ends at 64536 + 49153 - 65536
    // = 48153, below the start. A plain subtraction without wrapping would give the wrong fill.
    ASSERT_EQ(Fill(), c.fill);
    // Both bits are cleared before the row's are set, so nothing left by the open can leak into a
    // case.
    PortClear(port, PORT_DTR_DROPPED | PORT_RTS_DROPPED);
    PortSet(port, c.droppedBefore);
    link.Clear();

    DCB dcb = DefaultDcb();
    dcb.BaudRate = 38400;
    dcb.XonLim = 77;  // stored and handed on only
    dcb.fDtrControl = c.dtrControl;
    dcb.fRtsControl = c.rtsControl;
    Result r = SetDcb(o, dcb);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(r.actual, kCountSentinel);

    auto names = link.Names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "LinkSetDcb") << "the backend sees the record before any line call";
    EXPECT_EQ(LineCalls(link), c.calls);
    // The extra one is LinkSetDcb. EnableToggle, for example, must produce two calls in total:
    // LinkSetDcb and LinkSetDtr.
    EXPECT_EQ(names.size(), c.calls.size() + 1) << "no other backend call";
    auto dcbs = link.CallsOf(Slot::LinkSetDcb);
    ASSERT_EQ(dcbs.size(), 1u);
    EXPECT_EQ(std::memcmp(&dcbs[0].dcb, &dcb, sizeof dcb), 0) << "LinkSetDcb receives the new record";
    // Masked to the two dropped bits, because the rest of the state word is not this table's
    // concern.
    EXPECT_EQ(State() & (PORT_DTR_DROPPED | PORT_RTS_DROPPED), c.droppedAfter);
    DCB back = GetDcb(o);
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    EXPECT_EQ(Fill(), c.fill) << "settings do not touch the ring";
}

INSTANTIATE_TEST_SUITE_P(Combinations, DcbLines, ::testing::ValuesIn(DcbLinesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- software flow control follows the accepted DCB ----

struct SoftFlowCase {
    const char* name;
    bool outX, inX;
    bool softFlow;
};

const SoftFlowCase kSoftFlow[] = {
    {"Neither", false, false, false},
    {"OutXOnly", true, false, true},
    {"InXOnly", false, true, true},
    {"Both", true, true, true},
};

class SoftFlow : public CodeRig, public ::testing::WithParamInterface<SoftFlowCase> {};

TEST_P(SoftFlow, FollowsOutXOrInX) {
    const SoftFlowCase& c = GetParam();
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    // From the opposite state, so a no-op cannot pass.
    DCB first = DefaultDcb();
    // The rows that expect soft flow begin with it off, and Neither begins with it on through
    // fOutX. The assertion below confirms the starting point before the real change.
    first.fOutX = c.softFlow ? 0 : 1;
    ASSERT_TRUE(SetDcb(f, first).ok);
    ASSERT_EQ(PortHas(port, PORT_SOFT_FLOW) != 0, !c.softFlow);
    DCB dcb = DefaultDcb();
    dcb.fOutX = c.outX;
    dcb.fInX = c.inX;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    // PORT_SOFT_FLOW is one bit for both directions: either fOutX or fInX turns it on, and it goes
    // off when both are clear.
    EXPECT_EQ(PortHas(port, PORT_SOFT_FLOW) != 0, c.softFlow);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftFlow, ::testing::ValuesIn(kSoftFlow),
                         [](const auto& info) { return std::string(info.param.name); });

// A setting the backend refuses is not the port's: the call fails and the settings in
// force before it stay, in the stored DCB and in what was derived from it.
TEST_F(CodeRig, RefusedDcbLeavesTheOldSettingsInForce) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB before = DefaultDcb();
    before.BaudRate = 57600;
    // Handshake is put in force first so that the last check can tell the two DCBs apart:
    // IOCTL_SERIAL_CLR_DTR fails under this one but would succeed under the refused one, which
    // asks for DTR_CONTROL_DISABLE.
    before.fDtrControl = DTR_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetDcb(f, before).ok);
    ASSERT_FALSE(PortHas(port, PORT_SOFT_FLOW));
    link.SetDcbResult(FALSE);
    link.Clear();
    DCB dcb = DefaultDcb();
    // Rate, XON/XOFF and both line modes are changed together, so storing or applying any part of
    // the refused record would show in one of the checks below.
    dcb.BaudRate = 300;
    dcb.fOutX = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    Result r = SetDcb(f, dcb);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(r.actual, kCountSentinel);
    // The backend is asked first and the lines are driven after it agrees. In any other order a
    // refusal would leave the lines set for settings that never took effect.
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkSetDcb"})) << "no line is driven";
    EXPECT_FALSE(PortHas(port, PORT_SOFT_FLOW)) << "the refused DCB's XON/XOFF is not applied";
    DCB back = GetDcb(f);
    EXPECT_EQ(back.BaudRate, 57600u) << "the refused DCB is not stored";
    EXPECT_EQ(back.fOutX, 0u);
    EXPECT_EQ(back.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
    // The handshake refusal reads the stored DCB: DTR is still the port's to drive.
    link.SetDcbResult(TRUE);
    EXPECT_FALSE(IoctlNoBuf(f, IOCTL_SERIAL_CLR_DTR).ok);
}

// Turning XON/XOFF off clears PORT_SOFT_FLOW but neither the hold nor the sent mark. Comm status
// reads those two bits, so it goes on reporting them whatever the DCB says.
TEST_F(CodeRig, XonXoffSwitchedOffWhileHeldLeavesTheHold) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XOFF).ok);
    ASSERT_TRUE(PortHas(port, PORT_TX_HELD));
    dcb.fOutX = 0;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    EXPECT_FALSE(PortHas(port, PORT_SOFT_FLOW));
    EXPECT_TRUE(PortHas(port, PORT_TX_HELD));
    EXPECT_TRUE(PortHas(port, PORT_XOFF_SENT));
    SERIAL_DEV_STATUS st = CommStatus(f);
    EXPECT_EQ(st.ComStat.fXoffHold, 1u);
    EXPECT_EQ(st.ComStat.fXoffSent, 1u);
    // XON by code acts only while XON/XOFF is on.
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XON).ok);
    // The XON code succeeded but did nothing, so success alone does not mean that the hold was
    // lifted.
    EXPECT_TRUE(PortHas(port, PORT_TX_HELD));
}

// ---- XOFF and XON by code ----

TEST_F(CodeRig, XoffWithoutSoftFlowChangesNothing) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    const DWORD before = State();
    link.Clear();
    EXPECT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XOFF).ok);
    EXPECT_EQ(State(), before);
    SERIAL_DEV_STATUS st = CommStatus(f);
    EXPECT_EQ(st.ComStat.fXoffHold, 0u);
    EXPECT_EQ(st.ComStat.fXoffSent, 0u);
    // CommStatus has just asked the backend for its status, so the record is emptied before the
    // write is examined.
    link.Clear();
    EXPECT_EQ(Write(f, "abc"), 3u) << "writes are not held";
    EXPECT_EQ(link.WrittenString(), "abc");
}

TEST_F(CodeRig, XoffStallsWritesAndXonResumesThem) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    link.Clear();
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XOFF).ok);
    // The code sets the hold and the sent mark in the port without passing an XOFF character to
    // the backend. Nothing reaches the other end of the line.
    EXPECT_EQ(link.Count(Slot::LinkSendChar), 0u) << "no character is sent";
    SERIAL_DEV_STATUS st = CommStatus(f);
    EXPECT_EQ(st.ComStat.fXoffHold, 1u);
    EXPECT_EQ(st.ComStat.fXoffSent, 1u);

    // No write budget: the write waits until the hold is lifted.
    SetTimeouts({0, 0, 0, 0, 0});
    // Write blocks while held, so it needs a thread of its own. The lambda borrows f by reference,
    // which is sound because the future is destroyed before f and its destructor waits for the
    // thread.
    auto writer = std::async(std::launch::async, [&] { return Write(f, "held bytes"); });
    // Still waiting after 150 ms is taken as held. Together with the empty LinkWrite count it
    // shows that the data stays with the caller and is not partly handed over.
    ASSERT_TRUE(StillRunning(writer, 150ms)) << "a held write must not complete";
    EXPECT_EQ(link.Count(Slot::LinkWrite), 0u) << "nothing is offered while held";

    // Started before the XON code, so the measured time covers the code itself and the writer's
    // wake-up.
    auto t0 = Clock::now();
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XON).ok);
    // The bounded wait turns a write that never resumes into a test failure before get() would
    // block on it.
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), 10u);
    EXPECT_LE(MsSince(t0), 1000) << "the held write resumes at its next poll";
    EXPECT_EQ(link.WrittenString(), "held bytes");
    EXPECT_EQ(link.Count(Slot::LinkSendChar), 0u);
    st = CommStatus(f);
    EXPECT_EQ(st.ComStat.fXoffHold, 0u);
    EXPECT_EQ(st.ComStat.fXoffSent, 0u);
}

// Soft flow is switched on through fInX here, and the hold applies just as it does with fOutX.
// Running out of time is not an error for the caller: the write reports 0 bytes.
TEST_F(CodeRig, HeldWriteWithABudgetEndsEmptyAfterIt) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XOFF).ok);
    // The last two values are the write multiplier and constant, so the budget for three bytes is
    // 3 * 0 + 200 = 200 ms.
    SetTimeouts({0, 0, 0, 0, 200});
    link.Clear();
    auto t0 = Clock::now();
    EXPECT_EQ(Write(f, "xyz"), 0u);
    long long ms = MsSince(t0);
    // A little under the 200 ms budget, to allow for timer granularity. The upper bound is loose,
    // so that a busy machine does not fail the test.
    EXPECT_GE(ms, 180);
    EXPECT_LE(ms, 2000);
    EXPECT_EQ(link.Count(Slot::LinkWrite), 0u);
}

// ---- comm status ----

TEST_F(CodeRig, CommStatusNeedsSixteenBytes) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    Deliver("12345");
    link.Clear();
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    // The array has 16 bytes but 15 are announced, so the test can look at all of it afterwards
    // and find even a partial write.
    Result r = Ioctl(f, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, out, 15);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(r.actual, kCountSentinel);
    // The length is checked before the backend is asked, so a refused request causes no status
    // call.
    EXPECT_EQ(link.Count(Slot::LinkGetStatus), 0u);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);

    r = Ioctl(f, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, out, 16);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.actual, 16u);
    SERIAL_DEV_STATUS st;
    // Copied into a real structure because the byte array carries no alignment guarantee for one.
    std::memcpy(&st, out, sizeof st);
    EXPECT_EQ(st.ComStat.cbInQue, 5u);
    EXPECT_EQ(link.Count(Slot::LinkGetStatus), 1u);
}

struct StatusCase {
    const char* name;
    DWORD ringRead;  // where the fill starts (wrapped fills start near the end)
    DWORD fill;
    DWORD txPending;
    DWORD state;  // bits set beforehand
    DWORD lineErrors;
};

// WrappedFill starts at 65530 and ends at 65530 + 10 - 65536 = 4. AlmostFull starts at 3 and ends
// at 2, one slot behind its start, with 65535 bytes waiting. HeldOnly and XoffSentOnly set one bit
// each, so mixing the two flags up would fail.
const StatusCase kStatusCases[] = {
    {"Empty", 0, 0, 0, 0, 0},
    {"PlainFill", 10, 1234, 0, 0, 0},
    {"WrappedFill", kRing - 6, 10, 0, 0, 0},
    {"AlmostFull", 3, kRing - 1, 0, 0, 0},
    {"PendingWrite", 0, 0, 100, 0, 0},
    {"HeldOnly", 0, 0, 0, PORT_TX_HELD, 0},
    {"XoffSentOnly", 0, 7, 0, PORT_XOFF_SENT, 0},
    {"HeldAndSentWithErrors", 0, 7, 3, PORT_TX_HELD | PORT_XOFF_SENT, CE_FRAME | CE_OVERRUN},
    {"OtherBitsDoNotShow", 0, 0, 0, PORT_DTR_DROPPED | PORT_RTS_DROPPED | PORT_SOFT_FLOW, CE_BREAK},
};

class CommStatusTable : public CodeRig, public ::testing::WithParamInterface<StatusCase> {};

// Ring, pending count and state bits are written straight into the port, so each row gets exact
// numbers without real traffic. The error bits come from the backend and the other values from the
// core.
TEST_P(CommStatusTable, CombinesBackendAndCore) {
    const StatusCase& c = GetParam();
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    ArrangeRing(c.ringRead, c.fill);
    DmrTestStoreTxPending(port, c.txPending);
    PortSet(port, c.state);
    link.SetLineErrors(c.lineErrors);

    SERIAL_DEV_STATUS st = CommStatus(o);
    EXPECT_EQ(st.Errors, c.lineErrors);
    EXPECT_EQ(st.ComStat.cbInQue, c.fill);
    EXPECT_EQ(st.ComStat.cbOutQue, c.txPending);
    EXPECT_EQ(st.ComStat.fXoffHold, (c.state & PORT_TX_HELD) ? 1u : 0u);
    EXPECT_EQ(st.ComStat.fXoffSent, (c.state & PORT_XOFF_SENT) ? 1u : 0u);
    // The test backend reports none of these flags, so they must be zero. State bits such as
    // PORT_SOFT_FLOW must not turn up here under another name.
    EXPECT_EQ(st.ComStat.fCtsHold, 0u);
    EXPECT_EQ(st.ComStat.fDsrHold, 0u);
    EXPECT_EQ(st.ComStat.fRlsdHold, 0u);
    EXPECT_EQ(st.ComStat.fEof, 0u);
    EXPECT_EQ(st.ComStat.fTxim, 0u);
    auto calls = link.CallsOf(Slot::LinkGetStatus);
    // One status request costs one backend call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].hasOut) << "the backend is given the COMSTAT to fill";
}

INSTANTIATE_TEST_SUITE_P(Cases, CommStatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A backend that reports hold flags and queue counts of its own: the core keeps its
// other flags, replaces the two hold flags and both counts.
DWORD NoisyGetStatus(PVOID, LPCOMSTAT pComStat) {
    // The queue counts and hold flags are deliberately wrong for the port in the test below, so a
    // value passed through unchanged is easy to recognise.
    pComStat->fCtsHold = 1;
    pComStat->fRlsdHold = 1;
    pComStat->fXoffHold = 1;  // the core says otherwise
    pComStat->fXoffSent = 0;
    pComStat->fTxim = 1;
    pComStat->cbInQue = 999;
    pComStat->cbOutQue = 888;
    // The return value carries the line errors and ends up in Errors, separate from the COMSTAT
    // the backend fills.
    return CE_RXPARITY;
}

class NoisyStatusRig : public SerialPort {
protected:
    NoisyStatusRig()
        : SerialPort({.edit = [](LINK_FUNCS& f) { f.LinkGetStatus = NoisyGetStatus; }, .openOwner = true}) {}
};

TEST_F(NoisyStatusRig, CoreOverridesHoldFlagsAndCountsOnly) {
    PDMR_OPEN o = owner;
    // With just this bit set the core has to correct both flags, in opposite directions: fXoffHold
    // from 1 to 0 and fXoffSent from 0 to 1. Merging the two sources with OR would fail on the
    // first.
    PortSet(port, PORT_XOFF_SENT);
    SERIAL_DEV_STATUS st = CommStatus(o);
    EXPECT_EQ(st.Errors, CE_RXPARITY);
    EXPECT_EQ(st.ComStat.fCtsHold, 1u);
    EXPECT_EQ(st.ComStat.fRlsdHold, 1u);
    EXPECT_EQ(st.ComStat.fTxim, 1u);
    EXPECT_EQ(st.ComStat.fXoffHold, 0u);
    EXPECT_EQ(st.ComStat.fXoffSent, 1u);
    // The ring is empty and no write is pending, so the backend's 999 and 888 must be replaced by
    // zeros and not added to them.
    EXPECT_EQ(st.ComStat.cbInQue, 0u);
    EXPECT_EQ(st.ComStat.cbOutQue, 0u);
    EXPECT_TRUE(Close(o));
}

// ---- with the port's own dispatch thread ----

TEST_F(LiveRig, RtsHandshakeKeepsALineThatFlowControlLowered) {
    // Repeats the RtsHsDroppedFull case of the table with real traffic, so that the dropped bit is
    // set by the receive path instead of by hand, and then follows the line until a purge raises
    // it again.
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    link.Clear();

    // The dispatch thread receives past three quarters and lowers RTS.
    link.QueueRx(std::string(kAboveThreeQuarters, 'r'));
    // Queued data is picked up when the dispatch thread runs, and the poll code wakes it.
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_TRUE(link.WaitFor(Slot::LinkClrRts, 1, 5000ms)) << "the dispatch thread did not lower RTS";
    // Waiting for the full 49153 bytes matters: a lower fill would make the second SetDcb raise
    // RTS instead of keeping it low.
    ASSERT_TRUE(Eventually([&] { return Fill() == kAboveThreeQuarters; }));
    // The line goes down before the bit is set.
    EXPECT_TRUE(Eventually([&] { return PortHas(port, PORT_RTS_DROPPED) != FALSE; }));

    // The same settings again: RTS stays low, the bit stays.
    link.Clear();
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    // DTR is set because the default DCB has it enabled. RTS is driven low again, since the ring
    // is above three quarters and its bit is set.
    EXPECT_EQ(LineCalls(link), (std::vector<std::string>{"LinkSetDtr", "LinkClrRts"}));
    EXPECT_TRUE(PortHas(port, PORT_RTS_DROPPED));

    // A receive clear brings it up at once.
    link.Clear();
    ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
    // Checked without waiting, because the purge raises the line before it returns and does not
    // leave it to the dispatch thread.
    EXPECT_EQ(LineCalls(link), (std::vector<std::string>{"LinkSetRts"}));
    EXPECT_FALSE(PortHas(port, PORT_RTS_DROPPED));
    EXPECT_EQ(CommStatus(f).ComStat.cbInQue, 0u);
}

// Checks the wake-up from end to end: the code returns to the caller, the dispatch thread polls
// the backend, and the queued bytes arrive in the ring.
TEST_F(LiveRig, PollCodeWakesTheDispatchThread) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    link.Clear();
    link.QueueRx("poll me");
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_TRUE(link.WaitFor(Slot::LinkPoll, 1, 5000ms));
    // The poll is recorded on the other thread before the bytes are necessarily stored, so the
    // fill is awaited. It must reach 7, the length of the queued text.
    ASSERT_TRUE(Eventually([&] { return Fill() == 7; }));
    EXPECT_EQ(CommStatus(f).ComStat.cbInQue, 7u);
}

}  // namespace
