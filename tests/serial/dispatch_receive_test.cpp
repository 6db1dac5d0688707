// One service of the dispatch event, run by the test itself on a port that has no
// dispatch thread of its own: the causes and their order, the receive pass's room and
// wrap, the full-ring discard, the XON/XOFF filter and the receive flow control.
#include <map>

#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

class PortServiceRig : public PortPassiveRig {
protected:
    PDMR_OPEN owner = nullptr;
    void SetUp() override {
        PortPassiveRig::SetUp();
        if (HasFatalFailure()) return;
        owner = Open(kRw);
        ASSERT_NE(owner, nullptr);
        // A comm-event mask for EV_RXCHAR, its set-up wake-up forgotten.
        DWORD mask = EV_RXCHAR;
        ASSERT_TRUE(DMR_IOControl(reinterpret_cast<DWORD_PTR>(owner), IOCTL_SERIAL_SET_WAIT_MASK,
                                  reinterpret_cast<PBYTE>(&mask), sizeof mask, nullptr, 0, nullptr));
        WaitForSingleObject(DmrTestCommEvent(owner), 0);
        WaitForSingleObject(DmrTestReadEvent(port), 0);
        WaitForSingleObject(DmrTestWriteEvent(port), 0);
        link.Clear();
    }
    // Rooms the receive passes offered, in order.
    std::vector<DWORD> Rooms() const {
        std::vector<DWORD> v;
        for (const auto& c : link.CallsOf(rec::Slot::LinkRead)) v.push_back(c.value);
        return v;
    }
    bool ReadersWoken() { return Signalled(DmrTestReadEvent(port)); }
    bool RxCharRaised() { return (DmrTestEventData(owner) & EV_RXCHAR) != 0 && Signalled(DmrTestCommEvent(owner)); }
    std::vector<std::string> LineCalls() const {
        return link.Names({rec::Slot::LinkClrDtr, rec::Slot::LinkClrRts, rec::Slot::LinkSendChar, rec::Slot::LinkSetDtr,
                           rec::Slot::LinkSetRts});
    }
};

std::string Pattern(size_t n, int seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * 7 + seed) % 26));
    return s;
}

// ---------------------------------------------------------------- causes

TEST_F(PortServiceRig, ExitRequestedServesNothing) {
    link.QueueRx("abc");
    PortSet(port, PORT_EXIT_THREAD);
    DispatchService(port);
    EXPECT_EQ(link.Count(rec::Slot::LinkPoll), 0u);
    EXPECT_EQ(Fill(), 0u);
    PortClear(port, PORT_EXIT_THREAD);
}

TEST_F(PortServiceRig, QuietFirstPollReturnsAtOnce) {
    link.ScriptPoll({0});
    DispatchService(port);
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkPoll"}));
    EXPECT_FALSE(ReadersWoken());
    EXPECT_FALSE(Signalled(DmrTestWriteEvent(port)));
    EXPECT_FALSE(RxCharRaised());
}

TEST_F(PortServiceRig, CausesAreServedInTableOrderUntilThePollIsQuiet) {
    link.QueueRx("xy");
    link.ScriptPoll({RX_CAUSE_DATA | RX_CAUSE_TX_FREE | RX_CAUSE_8 | RX_CAUSE_1, RX_CAUSE_1, 0});
    DispatchService(port);
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkPoll", "LinkRead", "LinkWake", "LinkCause8", "LinkCause1",
                                                      "LinkPoll", "LinkCause1", "LinkPoll"}));
    EXPECT_TRUE(Signalled(DmrTestWriteEvent(port)));
    EXPECT_TRUE(ReadersWoken());
    EXPECT_TRUE(RxCharRaised());
    EXPECT_EQ(RingBytes(0, 2), "xy");
}

TEST_F(PortServiceRig, TransmitSpaceAloneWakesWritersOnly) {
    link.ScriptPoll({RX_CAUSE_TX_FREE, 0});
    DispatchService(port);
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkPoll", "LinkWake", "LinkPoll"}));
    EXPECT_TRUE(Signalled(DmrTestWriteEvent(port)));
    EXPECT_FALSE(ReadersWoken());
    EXPECT_FALSE(RxCharRaised());
    EXPECT_EQ(DmrTestEventData(owner), 0u);
}

TEST_F(PortServiceRig, LossCountsOfTheBackendAddUp) {
    link.QueueRx("abcd");
    link.AddRxLost(5);
    link.ScriptPoll({RX_CAUSE_DATA, 0});
    DispatchService(port);
    EXPECT_EQ(DmrTestRxLost(port), 5u);
    EXPECT_EQ(DmrTestRxTotal(port), 4u);
}

// ---------------------------------------------------------------- room, wrap, discard

struct RoomCase {
    const char* name;
    DWORD read;                // ring arranged with the read index here ...
    DWORD fill;                // ... and this many bytes in it
    size_t queued;             // bytes the backend holds
    std::vector<DWORD> rooms;  // what each pass offered
    DWORD stored;
    DWORD discarded;
    DWORD writeAfter;
};

class ReceiveRoom : public PortServiceRig, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(ReceiveRoom, PassesOfferTheContiguousRoomAndDropOnlyWhatCannotFit) {
    const RoomCase c = GetParam();
    ArrangeRing(c.read, c.fill);
    link.Clear();  // the arranging passes are not the ones under test
    const DWORD totalBefore = DmrTestRxTotal(port);
    const DWORD writeBefore = (c.read + c.fill) % DmrTestRxSize(port);
    const std::string data = Pattern(c.queued, 3);
    link.QueueRx(data);
    DispatchService(port);

    EXPECT_EQ(Rooms(), c.rooms);
    EXPECT_EQ(DmrTestRxTotal(port) - totalBefore, c.stored);
    EXPECT_EQ(DmrTestRxDiscarded(port), c.discarded);
    EXPECT_EQ(DmrTestRxWrite(port), c.writeAfter);
    EXPECT_EQ(DmrTestRxRead(port), c.read) << "the pass never moves the reader's index";
    EXPECT_EQ(RingBytes(writeBefore, c.stored), data.substr(0, c.stored));
    EXPECT_EQ(link.RxLeft(), 0u);
    // Readers and EV_RXCHAR are woken also when every byte was dropped.
    EXPECT_TRUE(ReadersWoken());
    EXPECT_TRUE(RxCharRaised());
}

INSTANTIATE_TEST_SUITE_P(
    Ring, ReceiveRoom,
    ::testing::Values(
        RoomCase{"EmptyRingOffersAllButOne", 0, 0, 10, {65535}, 10, 0, 10},
        RoomCase{"EmptyRingFillsToTheLastFreeByte", 0, 0, 70000, {65535, 2048, 2048, 2048}, 65535, 4465, 65535},
        RoomCase{"ReaderAtZeroKeepsTheLastSlotFree", 0, 65530, 5, {5}, 5, 0, 65535},
        // Room up to the end, then the next pass continues at index 0 up to the reader.
        RoomCase{"WrapsAtTheEnd", 10, 65520, 20, {6, 9, 2048}, 15, 5, 9},
        RoomCase{"ReaderAheadOfWriter", 40000, 65000, 40, {535}, 40, 0, 39504},
        RoomCase{"FullRingDropsIntoScratch", 101, 65535, 3000, {2048, 2048}, 0, 3000, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- XON/XOFF filter

struct FilterCase {
    const char* name;
    bool softFlow;
    UCHAR xon, xoff;
    bool heldBefore;
    std::string in;
    std::string stored;
    bool heldAfter;
};

class XonXoffFilter : public PortServiceRig, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(XonXoffFilter, StripsFlowCharactersAndFollowsThem) {
    const FilterCase c = GetParam();
    EditDcb([&](DCB& d) {
        d.XonChar = static_cast<char>(c.xon);
        d.XoffChar = static_cast<char>(c.xoff);
    });
    if (c.softFlow) PortSet(port, PORT_SOFT_FLOW);
    if (c.heldBefore) PortSet(port, PORT_TX_HELD);
    ArrangeRing(40, 0);
    link.QueueRx(c.in);
    DispatchService(port);
    EXPECT_EQ(RingBytes(40, static_cast<DWORD>(c.stored.size())), c.stored);
    EXPECT_EQ(Fill(), c.stored.size());
    EXPECT_EQ(DmrTestRxTotal(port), c.stored.size());
    EXPECT_EQ(PortHas(port, PORT_TX_HELD) != 0, c.heldAfter);
    EXPECT_TRUE(ReadersWoken());
}

INSTANTIATE_TEST_SUITE_P(
    Characters, XonXoffFilter,
    ::testing::Values(
        FilterCase{"XoffThenXonBetweenData", true, 0x11, 0x13, false,
                   "A\x13"
                   "B\x11"
                   "C",
                   "ABC", false},
        FilterCase{"TwoXoffInARow", true, 0x11, 0x13, false,
                   "\x13\x13"
                   "A",
                   "A", true},
        FilterCase{"XonThenXoffEndsHeld", true, 0x11, 0x13, false, "A\x11\x13", "A", true},
        FilterCase{"XonReleasesAHold", true, 0x11, 0x13, true, "AB\x11", "AB", false},
        FilterCase{"HighBitXoff", true, 0x11, 0x93, false,
                   "\x93"
                   "A",
                   "A", true},
        FilterCase{"HighBitCharactersCompareUnsigned", true, 0x91, 0x93, false, "\x91\x93\x91\x80", "\x80", false},
        FilterCase{"SameCharacterCountsAsXoff", true, 0x13, 0x13, true, "A\x13", "A", true},
        FilterCase{"OnlyFlowCharacters", true, 0x11, 0x13, false, "\x11\x13\x11", "", false},
        FilterCase{"SoftFlowOffKeepsEverything", false, 0x11, 0x13, false, "A\x13\x11", "A\x13\x11", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- receive flow control

struct FlowCase {
    const char* name;
    std::function<void(DCB&)> dcb;
    DWORD read;        // ring arranged with the read index here ...
    DWORD fillBefore;  // ... and this fill
    size_t queued;
    std::vector<std::string> calls;  // line calls of this pass
    DWORD stateBits;                 // flow bits set afterwards (of 0x04..0x20)
};

class ReceiveFlow : public PortServiceRig, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(ReceiveFlow, ThresholdsActOnceOnTheFillAfterThePass) {
    const FlowCase c = GetParam();
    ArrangeRing(c.read, c.fillBefore);  // received before the settings asked for flow control
    EditDcb(c.dcb);
    link.QueueRx(Pattern(c.queued, 1));
    DispatchService(port);
    EXPECT_EQ(LineCalls(), c.calls);
    const DWORD flowBits = PORT_TX_HELD | PORT_XOFF_SENT | PORT_DTR_DROPPED | PORT_RTS_DROPPED;
    EXPECT_EQ(State() & flowBits, c.stateBits);
    for (const auto& call : link.CallsOf(rec::Slot::LinkSendChar)) EXPECT_EQ(call.value, 0x13u);

    // A later pass while the bits stand sends or drops nothing again.
    if (!c.calls.empty()) {
        link.Clear();
        link.QueueRx("zz");
        DispatchService(port);
        EXPECT_EQ(LineCalls(), std::vector<std::string>{});
    }
}

void DtrHandshake(DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }
void RtsHandshake(DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }
void InX(DCB& d) { d.fInX = 1; }
void InXContinue(DCB& d) {
    d.fInX = 1;
    d.fTXContinueOnXoff = 1;
}
void AllFlow(DCB& d) {
    DtrHandshake(d);
    RtsHandshake(d);
    InX(d);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ReceiveFlow,
    ::testing::Values(
        FlowCase{"DtrStaysAtThreeQuarters", DtrHandshake, 0, 49000, 152, {}, 0},
        FlowCase{"DtrDropsAboveThreeQuarters", DtrHandshake, 0, 49000, 153, {"LinkClrDtr"}, PORT_DTR_DROPPED},
        FlowCase{"RtsStaysAtThreeQuarters", RtsHandshake, 0, 49151, 1, {}, 0},
        FlowCase{"RtsDropsAboveThreeQuarters", RtsHandshake, 0, 49152, 1, {"LinkClrRts"}, PORT_RTS_DROPPED},
        FlowCase{"DtrEnableNeverDrops", [](DCB&) {}, 0, 60000, 100, {}, 0},
        FlowCase{"NoXoffAt65407", InX, 0, 65400, 7, {}, 0},
        FlowCase{"XoffAt65408", InX, 0, 65400, 8, {"LinkSendChar"}, PORT_XOFF_SENT | PORT_TX_HELD},
        FlowCase{"XoffWithTxContinueDoesNotHold", InXContinue, 0, 65400, 8, {"LinkSendChar"}, PORT_XOFF_SENT},
        // Flow control runs after every pass, also one that stored nothing.
        FlowCase{"FullRingStillSendsXoff", InX, 1, 65535, 10, {"LinkSendChar"}, PORT_XOFF_SENT | PORT_TX_HELD},
        FlowCase{"AllThreeInOrder",
                 AllFlow,
                 0,
                 65000,
                 500,
                 {"LinkClrDtr", "LinkClrRts", "LinkSendChar"},
                 PORT_DTR_DROPPED | PORT_RTS_DROPPED | PORT_XOFF_SENT | PORT_TX_HELD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortServiceRig, XoffUsesTheConfiguredCharacterAndLimit) {
    ArrangeRing(0, 64535);  // received before the settings asked for flow control
    EditDcb([](DCB& d) {
        d.fInX = 1;
        d.XoffChar = static_cast<char>(0x93);
        d.XoffLim = 1000;
    });
    link.QueueRx(Pattern(1, 0));  // free becomes 1000
    DispatchService(port);
    auto sends = link.CallsOf(rec::Slot::LinkSendChar);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].value, 0x93u);
}

// The line (or XOFF) goes out before its bit is set: a reader seeing the bit undoes it
// at once, and an undo that came before the drop would leave the line down for good.
TEST_F(PortServiceRig, EachFlowActionPrecedesItsStateBit) {
    ArrangeRing(0, 65000);  // received before the settings asked for flow control
    EditDcb(AllFlow);
    std::map<rec::Slot, bool> bitAlreadySet;
    const std::pair<rec::Slot, DWORD> actions[] = {{rec::Slot::LinkClrDtr, PORT_DTR_DROPPED},
                                                   {rec::Slot::LinkClrRts, PORT_RTS_DROPPED},
                                                   {rec::Slot::LinkSendChar, PORT_XOFF_SENT}};
    for (const auto& [slot, bit] : actions) {
        link.OnCall(slot, [this, &bitAlreadySet, slot = slot, bit = bit](const rec::Call&) {
            bitAlreadySet[slot] = (State() & bit) != 0;
        });
    }
    link.QueueRx(Pattern(500, 1));
    DispatchService(port);
    ASSERT_EQ(bitAlreadySet.size(), 3u) << "every action ran";
    for (const auto& [slot, set] : bitAlreadySet) EXPECT_FALSE(set) << rec::SlotName(slot);
    EXPECT_EQ(State() & (PORT_DTR_DROPPED | PORT_RTS_DROPPED | PORT_XOFF_SENT),
              PORT_DTR_DROPPED | PORT_RTS_DROPPED | PORT_XOFF_SENT);
}

}  // namespace
}  // namespace sp
