// The purge: the backend first with the mask unchanged, then the receive clear with its
// flow restore, the receive abort and the transmit abort; each with and without a read
// or write in progress.
#include <atomic>
#include <string>
#include <vector>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;
using rec::Slot;

// A zero timeout polls without blocking. A successful wait also resets an auto-reset event, so a
// check that expects a signal belongs at the end of a test.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Even an empty mask reaches the backend as one LinkPurge with value 0. After that no branch of
// the purge may run, which is why the ring, the state word and both events are all compared with
// what they were before.
TEST_F(CodeRig, PurgeWithMaskZeroOnlyTellsTheBackend) {
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    // The read index is 100 and 50 bytes are stored. Neither number is zero, so a purge that reset
    // the index or dropped the bytes would fail the checks below.
    ArrangeRing(100, 50);
    PortSet(port, PORT_XOFF_SENT | PORT_RTS_DROPPED);
    const DWORD state = State();
    // Drops the backend calls made by the open, so that the count below covers the purge alone.
    link.Clear();
    Result r = Purge(o, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(r.actual, kCountSentinel);
    auto calls = link.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, Slot::LinkPurge);
    EXPECT_EQ(calls[0].value, 0u);
    EXPECT_EQ(Fill(), 50u);
    EXPECT_EQ(DmrTestRxRead(port), 100u);
    EXPECT_EQ(State(), state);
    EXPECT_FALSE(Signalled(DmrTestReadEvent(port)));
    EXPECT_FALSE(Signalled(DmrTestWriteEvent(port)));
}

// All four actions are asked for at once, so the order of backend calls and the different end
// states of the two events can be seen in a single purge.
TEST_F(CodeRig, BackendGetsTheWholeMaskUnchangedAndFirst) {
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    DCB dcb = DefaultDcb();
    // With fInX on and PORT_XOFF_SENT set, the receive clear has a character to send. That gives a
    // second backend call against which the position of LinkPurge can be checked.
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(o, dcb).ok);
    PortSet(port, PORT_XOFF_SENT);
    link.Clear();
    // The four PURGE_ flags are the bits 1, 2, 4 and 8, so with 0x100 added the backend must see
    // 0x10F.
    const DWORD mask = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR | 0x100u;
    ASSERT_TRUE(Purge(o, mask).ok);
    auto calls = link.Calls();
    // One call is the purge itself and one is the character sent by the clear. The two aborts work
    // through flags and events and add no backend call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, Slot::LinkPurge);
    EXPECT_EQ(calls[0].value, mask) << "unknown bits go to the backend too";
    EXPECT_EQ(calls[1].slot, Slot::LinkSendChar);
    // Both abort flags stay set although no read or write is running. Two later tests check that
    // such a leftover does not end the next read or write.
    EXPECT_TRUE(PortHas(port, PORT_READ_ABORT));
    EXPECT_TRUE(PortHas(port, PORT_WRITE_ABORT));
    EXPECT_FALSE(Signalled(DmrTestReadEvent(port))) << "the receive abort pulses: nothing stays set";
    EXPECT_TRUE(Signalled(DmrTestWriteEvent(port))) << "the transmit abort sets and the event stays set";
}

// ---- receive clear ----

TEST_F(CodeRig, ReceiveClearEmptiesAndZeroesTheWholeRing) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ArrangeRing(DmrTestRxSize(port) - 10, 300);  // wrapped
    const DWORD write = DmrTestRxWrite(port);
    ASSERT_EQ(CommStatus(f).ComStat.cbInQue, 300u);
    ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
    EXPECT_EQ(CommStatus(f).ComStat.cbInQue, 0u);
    EXPECT_EQ(DmrTestRxWrite(port), write) << "the producer's index is not moved";
    EXPECT_EQ(DmrTestRxRead(port), write);
    EXPECT_TRUE(RingAllZero());
    // The ring goes on from there.
    Deliver("after");
    SetTimeouts({MAXDWORD, 0, 0, 0, 0});
    char buf[16] = {};
    EXPECT_EQ(Read(f, buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "after");
}

// One row of the restore table: the DCB settings and state bits that a receive clear starts from,
// and the backend calls and state bits it must end with.
struct RestoreCase {
    const char* name;
    bool inX;
    // Goes into fTXContinueOnXoff. When it is true, the clear still sends the character but leaves
    // PORT_TX_HELD set, as the second row shows.
    bool txContinue;
    int rtsControl;
    int dtrControl;
    DWORD before;                    // dwState bits set before the purge
    std::vector<std::string> calls;  // after LinkPurge, in order
    DWORD after;                     // of PORT_TX_HELD | PORT_XOFF_SENT | PORT_RTS_DROPPED | PORT_DTR_DROPPED
};

constexpr DWORD kFlowBits = PORT_TX_HELD | PORT_XOFF_SENT | PORT_RTS_DROPPED | PORT_DTR_DROPPED;

// Each restore needs both its state bit and the DCB setting that governs it. For example, R with
// RTS_CONTROL_HANDSHAKE calls LinkSetRts and ends at 0, while R with RTS_CONTROL_ENABLE calls
// nothing and stays R. The last row sets all four bits and fixes the order: character, RTS, DTR.
std::vector<RestoreCase> RestoreCases() {
    const DWORD H = PORT_TX_HELD, X = PORT_XOFF_SENT, R = PORT_RTS_DROPPED, D = PORT_DTR_DROPPED;
    const int RE = RTS_CONTROL_ENABLE, RH = RTS_CONTROL_HANDSHAKE;
    const int DE = DTR_CONTROL_ENABLE, DH = DTR_CONTROL_HANDSHAKE;
    return {
        {"XoffSentHeld", true, false, RE, DE, X | H, {"LinkSendChar"}, 0},
        {"XoffSentContinueOnXoff", true, true, RE, DE, X | H, {"LinkSendChar"}, H},
        {"XoffSentNotHeld", true, false, RE, DE, X, {"LinkSendChar"}, 0},
        {"InXOffXoffSent", false, false, RE, DE, X | H, {}, X | H},
        {"InXOnNothingSent", true, false, RE, DE, H, {}, H},
        {"RtsDroppedUnderHandshake", false, false, RH, DE, R, {"LinkSetRts"}, 0},
        {"RtsDroppedNotHandshake", false, false, RE, DE, R, {}, R},
        {"DtrDroppedUnderHandshake", false, false, RE, DH, D, {"LinkSetDtr"}, 0},
        {"DtrDroppedNotHandshake", false, false, RE, DE, D, {}, D},
        {"HandshakesWithNothingDropped", true, false, RH, DH, 0, {}, 0},
        {"AllInOrder", true, false, RH, DH, X | H | R | D, {"LinkSendChar", "LinkSetRts", "LinkSetDtr"}, 0},
    };
}

class ReceiveClearRestore : public CodeRig, public ::testing::WithParamInterface<RestoreCase> {};

// The restore must not depend on the ring's fill level, because the clear empties the ring in any
// case. Each row is run against a nearly full ring to show this.
TEST_P(ReceiveClearRestore, UndoesFlowControlAtOnce) {
    const RestoreCase& c = GetParam();
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    DCB dcb = DefaultDcb();
    dcb.fInX = c.inX;
    dcb.fTXContinueOnXoff = c.txContinue;
    dcb.fRtsControl = c.rtsControl;
    dcb.fDtrControl = c.dtrControl;
    dcb.XonChar = 0x21;  // not the default, so the character is seen to come from the DCB
    ASSERT_TRUE(SetDcb(o, dcb).ok);
    // A ring so full that the read path's level tests would restore nothing.
    ArrangeRing(0, DmrTestRxSize(port) - 1);
    // The four flow bits are cleared first, so that the purge starts from exactly the bits of the
    // row, whatever the open and SetDcb left in them.
    PortClear(port, kFlowBits);
    PortSet(port, c.before);
    link.Clear();

    ASSERT_TRUE(Purge(o, PURGE_RXCLEAR).ok);
    auto names = link.Names();
    // This has to be an ASSERT, because front() and begin() + 1 below are undefined on an empty
    // vector.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "LinkPurge");
    std::vector<std::string> rest(names.begin() + 1, names.end());
    // Comparing whole vectors catches a missing call, an extra call and a wrong order alike. A row
    // with an empty list demands that LinkPurge was the only call.
    EXPECT_EQ(rest, c.calls);
    for (const rec::Call& call : link.CallsOf(Slot::LinkSendChar)) EXPECT_EQ(call.value, 0x21u);
    EXPECT_EQ(State() & kFlowBits, c.after);
    EXPECT_EQ(CommStatus(o).ComStat.cbInQue, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveClearRestore, ::testing::ValuesIn(RestoreCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveRig, ReceiveClearAfterXoffSendsXonAtOnce) {
    // The dispatch thread fills the ring until it sends XOFF; the clear sends XON.
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    link.Clear();
    link.QueueRx(std::string(DmrTestRxSize(port) - 128, 'q'));
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_TRUE(link.WaitFor(Slot::LinkSendChar, 1, 5000ms)) << "no XOFF from the dispatch thread";
    ASSERT_TRUE(Eventually([&] { return PortHas(port, PORT_XOFF_SENT) != 0; }));
    auto sent = link.CallsOf(Slot::LinkSendChar);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x13u);
    SERIAL_DEV_STATUS st = CommStatus(f);
    EXPECT_EQ(st.ComStat.fXoffSent, 1u);
    EXPECT_GT(st.ComStat.cbInQue, 0u);

    link.Clear();
    ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
    sent = link.CallsOf(Slot::LinkSendChar);
    ASSERT_EQ(sent.size(), 1u) << "XON goes out within the purge";
    EXPECT_EQ(sent[0].value, 0x11u);
    st = CommStatus(f);
    EXPECT_EQ(st.ComStat.cbInQue, 0u);
    EXPECT_EQ(st.ComStat.fXoffSent, 0u);
    EXPECT_EQ(st.ComStat.fXoffHold, 0u);
}

// ---- receive abort ----

TEST_F(CodeRig, ReceiveAbortEndsAWaitingReadWithWhatItHas) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 0});  // no limit: only the abort can end it
    std::vector<char> buf(10, 0);
    auto reader = std::async(std::launch::async, [&] { return Read(f, buf.data(), 10); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    Deliver("abc");
    SetEvent(DmrTestReadEvent(port));
    ASSERT_TRUE(Eventually([&] { return Fill() == 0 && host::WaitersOn(DmrTestReadEvent(port)) == 1; }));
    ASSERT_TRUE(StillRunning(reader, 50ms));

    ASSERT_TRUE(Purge(f, PURGE_RXABORT).ok);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 3u);
    EXPECT_EQ(std::string(buf.data(), 3), "abc");
}

TEST_F(CodeRig, ReceiveAbortWithNoReadWaitingHasNoEffect) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Purge(f, PURGE_RXABORT).ok);
    EXPECT_FALSE(Signalled(DmrTestReadEvent(port)));
    SetTimeouts({0, 0, 0, 0, 0});
    char buf[4] = {};
    auto reader = std::async(std::launch::async, [&] { return Read(f, buf, 4); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    EXPECT_TRUE(StillRunning(reader, 100ms)) << "an earlier abort ended a later read";
    Deliver("wxyz");
    SetEvent(DmrTestReadEvent(port));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 4u);
}

TEST_F(CodeRig, ReceiveClearDuringAWaitingReadLeavesItWaitingOnAnEmptyRing) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 0});
    char buf[3] = {};
    auto reader = std::async(std::launch::async, [&] { return Read(f, buf, 3); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
    EXPECT_TRUE(StillRunning(reader, 100ms));
    Deliver("new");
    SetEvent(DmrTestReadEvent(port));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 3u);
    EXPECT_EQ(std::string(buf, 3), "new");
}

// ---- transmit abort ----

TEST_F(CodeRig, TransmitAbortEndsAWriteInProgressWithWhatTheBackendTook) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 0});
    link.ScriptWrite({rec::WriteStep{4, 0}}, rec::WriteStep{0, 0});
    auto writer = std::async(std::launch::async, [&] { return Write(f, "0123456789"); });
    ASSERT_TRUE(WaitBlocked(DmrTestWriteEvent(port)));
    ASSERT_TRUE(StillRunning(writer, 50ms));
    ASSERT_TRUE(Purge(f, PURGE_TXABORT).ok);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), 4u);
    EXPECT_EQ(link.WrittenString(), "0123");
}

TEST_F(CodeRig, TransmitAbortWhileTheWriterIsInTheBackendStaysEffective) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 0});
    link.ScriptWrite({}, rec::WriteStep{0, 0});
    std::atomic<bool> purged{false};
    link.OnCall(Slot::LinkWrite, [&](const rec::Call&) {
        if (!purged.exchange(true)) {
            EXPECT_TRUE(Purge(f, PURGE_TXABORT).ok);
        }
    });
    auto writer = std::async(std::launch::async, [&] { return Write(f, "never taken"); });
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the abort was lost";
    EXPECT_EQ(writer.get(), 0u);
    EXPECT_EQ(link.Count(Slot::LinkWrite), 1u);
}

TEST_F(CodeRig, TransmitAbortWithNoWriteRunningDoesNotStopTheNext) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Purge(f, PURGE_TXABORT).ok);
    SetTimeouts({0, 0, 0, 0, 0});
    link.ScriptWrite({rec::WriteStep{3, 0}});  // then everything
    auto writer = std::async(std::launch::async, [&] { return Write(f, "abcdefgh"); });
    ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 1, 5000ms));
    ASSERT_TRUE(WaitBlocked(DmrTestWriteEvent(port))) << "the earlier abort's signal ended the wait";
    EXPECT_TRUE(StillRunning(writer, 100ms));
    SetEvent(DmrTestWriteEvent(port));  // transmit space, as the dispatch thread reports it
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), 8u);
    EXPECT_EQ(link.WrittenString(), "abcdefgh");
}

// ---- the clear against a receive pass that is storing ----

TEST_F(LiveRig, ReceiveClearsRacingTheDispatchThreadKeepTheRingConsistent) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    std::atomic<bool> stop{false};
    auto feeder = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            link.QueueRx(std::string(97, static_cast<char>('a' + i % 26)));
            IoctlNoBuf(f, IOCTL_DMR_POLL);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
        DWORD fill = CommStatus(f).ComStat.cbInQue;
        ASSERT_LT(fill, DmrTestRxSize(port));
    }
    stop = true;
    feeder.get();
    ASSERT_TRUE(Eventually([&] { return link.RxLeft() == 0; }));
    ASSERT_TRUE(Purge(f, PURGE_RXCLEAR).ok);
    // Whatever the interleaving, what a pass stored after the last clear is whole bytes
    // of the stream, never zeroes from the clear.
    link.QueueRx("tail");
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_TRUE(Eventually([&] { return Fill() == 4; }));
    SetTimeouts(f, {MAXDWORD, 0, 0, 0, 0});
    char buf[8] = {};
    EXPECT_EQ(Read(f, buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "tail");
}

}  // namespace
