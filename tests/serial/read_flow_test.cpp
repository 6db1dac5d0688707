// The receive flow restore: XON once free > XoffLim (XonLim takes no part), RTS then DTR
// once the ring is strictly below half full, each only when its mode asks for it and
// its bit says it was stopped; the purge's form restores everything at once.
#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;

constexpr DWORD kSize = 65536;

struct Setup {
    bool inX = true;
    bool continueOnXoff = false;
    WORD xoffLim = 128;
    WORD xonLim = 512;
    int rts = RTS_CONTROL_HANDSHAKE;
    int dtr = DTR_CONTROL_HANDSHAKE;
    char xon = 0x11;
};

struct RestoreCase {
    const char* name;
    Setup dcb;
    DWORD stateBefore;  // dwState bits set before the restore
    DWORD fill;
    BOOL levelTests;
    std::vector<std::string> calls;  // LinkSendChar / LinkSetRts / LinkSetDtr, in order
    DWORD stateAfter;                // of the bits in stateBefore plus PORT_TX_HELD
    UCHAR xonSent = 0x11;
};

const DWORD XOFF = PORT_XOFF_SENT, HELD = PORT_TX_HELD, RTS = PORT_RTS_DROPPED, DTR = PORT_DTR_DROPPED;
const DWORD ALL = XOFF | HELD | RTS | DTR;

Setup With(std::function<void(Setup&)> f) {
    Setup s;
    f(s);
    return s;
}

// A table of cases, laid out by hand.
// clang-format off
const RestoreCase kRestoreCases[] = {
    // XON at free > XoffLim, whatever XonLim says.
    {"XonNotAtFreeEqualXoffLim", {}, XOFF | HELD, kSize - 128, TRUE, {}, XOFF | HELD},
    {"XonAtOneAboveXoffLim", {}, XOFF | HELD, kSize - 129, TRUE, {"LinkSendChar"}, 0},
    {"XonBelowXonLimStillSent", {}, XOFF | HELD, kSize - 300, TRUE, {"LinkSendChar"}, 0},
    {"XonLimOfZeroChangesNothing", With([](Setup& s) { s.xonLim = 0; }), XOFF | HELD, kSize - 128,
     TRUE, {}, XOFF | HELD},
    {"XonLimAboveRingChangesNothing", With([](Setup& s) { s.xonLim = 60000; }), XOFF | HELD,
     kSize - 129, TRUE, {"LinkSendChar"}, 0},
    {"XonHonoursTheConfiguredLimit", With([](Setup& s) { s.xoffLim = 4096; }), XOFF | HELD,
     kSize - 4096, TRUE, {}, XOFF | HELD},
    {"XonWithOwnCharacter", With([](Setup& s) { s.xon = 'Q'; }), XOFF, 0, TRUE, {"LinkSendChar"}, 0,
     'Q'},
    {"XonKeepsHoldWhenContinuing", With([](Setup& s) { s.continueOnXoff = true; }), XOFF | HELD, 0,
     TRUE, {"LinkSendChar"}, HELD},
    {"NoXonWithoutInputFlowControl", With([](Setup& s) { s.inX = false; }), XOFF | HELD, 0, TRUE, {},
     XOFF | HELD},
    {"NoXonWhenNoneWasSent", {}, HELD, 0, TRUE, {}, HELD},
    // Lines strictly below half full, RTS before DTR.
    {"LinesStayDownAtExactlyHalf", {}, RTS | DTR, kSize / 2, TRUE, {}, RTS | DTR},
    {"LinesComeUpOneBelowHalf", {}, RTS | DTR, kSize / 2 - 1, TRUE, {"LinkSetRts", "LinkSetDtr"}, 0},
    {"OnlyTheDroppedLineComesUp", {}, DTR, 10, TRUE, {"LinkSetDtr"}, 0},
    {"NoRtsOutsideHandshake", With([](Setup& s) { s.rts = RTS_CONTROL_ENABLE; }), RTS | DTR, 0, TRUE,
     {"LinkSetDtr"}, RTS},
    {"NoDtrOutsideHandshake", With([](Setup& s) { s.dtr = DTR_CONTROL_DISABLE; }), RTS | DTR, 0, TRUE,
     {"LinkSetRts"}, DTR},
    {"XonThenLines", {}, ALL, 100, TRUE, {"LinkSendChar", "LinkSetRts", "LinkSetDtr"}, 0},
    {"XonButLinesStayAboveHalf", {}, ALL, kSize / 2 + 1, TRUE, {"LinkSendChar"}, RTS | DTR},
    // The purge's form: no level tests, the ring was just emptied.
    {"PurgeFormRestoresAtAnyFill", {}, ALL, kSize - 100, FALSE,
     {"LinkSendChar", "LinkSetRts", "LinkSetDtr"}, 0},
    {"PurgeFormStillHonoursModes",
     With([](Setup& s) { s.inX = false; s.rts = RTS_CONTROL_TOGGLE; }), ALL, kSize - 100, FALSE,
     {"LinkSetDtr"}, XOFF | HELD | RTS},
    {"NothingStoppedNothingSent", {}, 0, 0, FALSE, {}, 0},
};
// clang-format on

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class FlowRestoreTable : public PortRig, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(FlowRestoreTable, RestoresExactlyWhatTheLevelsAllow) {
    const RestoreCase& c = GetParam();
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(DmrTestRxSize(port), kSize);
    EditDcb([&](DCB& d) {
        d.fInX = c.dcb.inX;
        d.fTXContinueOnXoff = c.dcb.continueOnXoff;
        d.XoffLim = c.dcb.xoffLim;
        d.XonLim = c.dcb.xonLim;
        d.fRtsControl = c.dcb.rts;
        d.fDtrControl = c.dcb.dtr;
        d.XonChar = c.dcb.xon;
    });
    ArrangeRing(1000, c.fill, CountingByte);
    PortClear(port, ALL);
    PortSet(port, c.stateBefore);
    link.Clear();
    // Each restart goes out while its bit still stands, so the dispatch thread cannot
    // slip a new stop in between and have it overtaken by this restart.
    std::vector<std::string> bitGoneAtCall;
    auto expectBit = [&](const char* what, DWORD bit) {
        return [&, what, bit](const rec::Call&) {
            if (!PortHas(port, bit)) bitGoneAtCall.push_back(what);
        };
    };
    link.OnCall(rec::Slot::LinkSendChar, expectBit("XON", PORT_XOFF_SENT));
    link.OnCall(rec::Slot::LinkSetRts, expectBit("RTS", PORT_RTS_DROPPED));
    link.OnCall(rec::Slot::LinkSetDtr, expectBit("DTR", PORT_DTR_DROPPED));

    DmrRxFlowRestore(port, c.levelTests);
    EXPECT_TRUE(bitGoneAtCall.empty()) << "bit cleared before the call: " << bitGoneAtCall.front();

    EXPECT_EQ(link.Names({rec::Slot::LinkSendChar, rec::Slot::LinkSetRts, rec::Slot::LinkSetDtr}), c.calls);
    EXPECT_EQ(link.Names().size(), c.calls.size()) << "no other backend call";
    EXPECT_EQ(PortState(port) & ALL, c.stateAfter);
    for (const auto& call : link.CallsOf(rec::Slot::LinkSendChar)) EXPECT_EQ(call.value, c.xonSent);
    for (const auto& call : link.Calls()) EXPECT_EQ(call.ctx, link.Context());
    EXPECT_EQ(Fill(), c.fill) << "the restore moves no byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowRestoreTable, ::testing::ValuesIn(kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through reads ----

using ReadFlow = PortRig;

TEST_F(ReadFlow, DrainFromAboveThreeQuartersRaisesLinesOnlyBelowHalf) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    EditDcb([](DCB& d) {
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    });
    SetReadTimeouts(MAXDWORD, 0, 0);
    ArrangeRing(0, 49153, CountingByte);
    PortSet(port, PORT_RTS_DROPPED | PORT_DTR_DROPPED);
    link.Clear();
    std::vector<UCHAR> buf(49153);

    ASSERT_EQ(Read(o, buf.data(), 49153 - 32768), 49153u - 32768u);
    EXPECT_EQ(Fill(), 32768u);
    EXPECT_TRUE(link.Names().empty()) << "exactly half full: the lines stay down";
    EXPECT_TRUE(PortHas(port, PORT_RTS_DROPPED));
    EXPECT_TRUE(PortHas(port, PORT_DTR_DROPPED));

    ASSERT_EQ(Read(o, buf.data(), 1), 1u);
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkSetRts", "LinkSetDtr"}));
    EXPECT_FALSE(PortHas(port, PORT_RTS_DROPPED | PORT_DTR_DROPPED));

    ASSERT_EQ(Read(o, buf.data(), 1000), 1000u);
    EXPECT_EQ(link.Names().size(), 2u) << "raised once";
}

TEST_F(ReadFlow, XonGoesOutOnceTheFreeSpaceExceedsXoffLim) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    EditDcb([](DCB& d) {
        d.fInX = 1;
        d.XoffLim = 128;
        d.XonLim = 512;
    });
    SetReadTimeouts(MAXDWORD, 0, 0);
    ArrangeRing(500, kSize - 1, CountingByte);  // full: free is 1
    PortSet(port, PORT_XOFF_SENT | PORT_TX_HELD);
    link.Clear();
    std::vector<UCHAR> buf(1000);

    ASSERT_EQ(Read(o, buf.data(), 127), 127u);  // free 128: not yet
    EXPECT_EQ(link.Count(rec::Slot::LinkSendChar), 0u);
    EXPECT_TRUE(PortHas(port, PORT_XOFF_SENT));
    EXPECT_TRUE(PortHas(port, PORT_TX_HELD));

    ASSERT_EQ(Read(o, buf.data(), 1), 1u);  // free 129: well below XonLim's 512
    auto sent = link.CallsOf(rec::Slot::LinkSendChar);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x11u);
    EXPECT_FALSE(PortHas(port, PORT_XOFF_SENT));
    EXPECT_FALSE(PortHas(port, PORT_TX_HELD));

    ASSERT_EQ(Read(o, buf.data(), 1000), 1000u);
    EXPECT_EQ(link.Count(rec::Slot::LinkSendChar), 1u) << "one XON per XOFF";
}

TEST_F(ReadFlow, WakeUpWithoutBytesAlsoRestores) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    EditDcb([](DCB& d) { d.fInX = 1; });
    SetReadTimeouts(0, 0, 400);
    // Someone else (a purge of the bytes) emptied the ring while XOFF stood.
    PortSet(port, PORT_XOFF_SENT);
    link.Clear();
    char buf[4];
    auto read = Async([&] { return Read(o, buf, 4); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    EXPECT_EQ(link.Count(rec::Slot::LinkSendChar), 0u) << "nothing copied, no wake-up yet";
    SetEvent(DmrTestReadEvent(port));  // a wake-up that brought nothing
    ASSERT_TRUE(link.WaitFor(rec::Slot::LinkSendChar, 1, 2s));
    EXPECT_EQ(read.get().result, 0u);
    EXPECT_FALSE(PortHas(port, PORT_XOFF_SENT));
    EXPECT_EQ(link.Count(rec::Slot::LinkSendChar), 1u);
}

}  // namespace
