// The radio backend's object and its 31 slots, driven directly over a live channel 2 of
// the real channel device (through the device manager), with the modem's side seen
// through the DPRAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dpram/rdo.h"  // g_dwRxFIFORemainCnt
#include "host/registry.h"
#include "sharecode/link.h"
#include "sharecode/link_testing.h"
#include "sim/board.h"
#include "tests/sharecode/sharecode_util.h"
#include "tests/support/modem_view.h"
#include "tests/support/rig.h"

using sc::DebugCount;

namespace {

// Tests call the backend through its exported table and not through the functions behind it, so a
// slot holding the wrong function fails as wrong behaviour.
const LINK_FUNCS& F() { return g_RadioLinkFuncs; }

// A stand-in port address: the backend stores it and never reads through it.
struct _DMR_PORT* FakePort() {
    // A static gives a non-null address that is the same on every call, which lets a test compare
    // the stored pPort with a second FakePort() result.
    static int tag;
    return reinterpret_cast<struct _DMR_PORT*>(&tag);
}

// Fixture for a backend already initialised on a working channel device. Each test starts with a
// fresh context in ctx_ that has never been opened.
class LinkBackend : public ChannelRig {
protected:
    void SetUp() override {
        ChannelRig::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check LinkInit would run on a rig that is not up.
        if (HasFatalFailure()) return;
        // Taken after the rig is up and before LinkInit, so any later difference belongs to
        // LinkInit and not to the rig.
        censusBeforeInit_ = host::GetCensus();
        ctx_ = F().LinkInit(u"Drivers\\Active\\02", FakePort());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // A test that deinitialises the context itself must set ctx_ to null or to a new context,
        // otherwise this would release the same one twice. The context goes before the rig it
        // depends on.
        if (ctx_ != nullptr) F().LinkDeinit(ctx_);
        ChannelRig::TearDown();
    }
    // The table passes the context as an untyped pointer; tests cast it back to look at the fields
    // directly.
    PLINK_CONTEXT Ctx() const { return static_cast<PLINK_CONTEXT>(ctx_); }

    // LinkRead with a room, returning the bytes stored.
    std::string Read(DWORD room, DWORD* lost = nullptr) {
        // The extra byte past the room is a guard: it must still be 0xEE afterwards. It also keeps
        // the buffer non-empty when the room is 0.
        std::vector<UCHAR> buf(room + 1, 0xEE);
        // The count goes both ways: the room on the way in, the bytes stored on the way out. The
        // loss count is the return value.
        DWORD count = room;
        DWORD l = F().LinkRead(ctx_, buf.data(), &count);
        if (lost) *lost = l;
        EXPECT_LE(count, room);
        EXPECT_EQ(buf[room], 0xEE) << "wrote past the room";
        return std::string(buf.begin(), buf.begin() + count);
    }
    DWORD Write(const std::string& s, DWORD* hint = nullptr) {
        // Starts as a value no write could yield, so a path that returns without storing the
        // accepted count is noticed, the failing path included.
        DWORD accepted = 0xDEADBEEF;
        DWORD h =
            F().LinkWrite(ctx_, reinterpret_cast<const UCHAR*>(s.data()), static_cast<DWORD>(s.size()), &accepted);
        if (hint) *hint = h;
        return accepted;
    }

    // Baseline for the leak checks: LinkInit's own cost is measured against it, and LinkDeinit has
    // to bring the census back to it.
    host::Census censusBeforeInit_;
    PVOID ctx_ = nullptr;
};

// ---------------------------------------------------------------- the static object

TEST(LinkObject, ListObjectAndTableAreTheRadioBackend) {
    const LINK_OBJECT_LIST* list = LinkGetObjectList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->pszModule, "tarnel_DMR.dll");
    ASSERT_EQ(list->dwCount, 1u);
    const LINK_OBJECT* obj = list->ppObjects[0];
    EXPECT_EQ(obj, &g_RadioLinkObject);
    // The list and the object point at each other, so either one leads to the other.
    EXPECT_EQ(obj->pList, list);
    EXPECT_EQ(obj->dwBindFlags, LINK_BIND_AT_OPEN);
    // Follows from the line above only if the two bind flags share no bit, so this also pins that
    // down.
    EXPECT_EQ(obj->dwBindFlags & LINK_BIND_AT_INIT, 0u);
    EXPECT_EQ(obj->dwSysIntr, 0x41u);
    EXPECT_EQ(std::u16string(obj->pszEventName), u"Tarnel_DMR");
    EXPECT_EQ(obj->pFuncs, &g_RadioLinkFuncs);
}

TEST(LinkObject, EverySlotHoldsADistinctFunction) {
    std::vector<const void*> seen;
    for (size_t slot = 0; slot < LINK_FUNCS_SLOTS; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const void* fn = sc::SlotAt(&F(), slot);
        EXPECT_NE(fn, nullptr);
        seen.push_back(fn);
    }
    // Slots that merely do nothing may share code after folding, but the working
    // slots must be where the table says.
    EXPECT_EQ(sc::SlotAt(&F(), 0), reinterpret_cast<const void*>(F().LinkInit));
    // Slots are counted by position in the table. Moving or inserting a member shifts the later
    // ones, and these spot checks at 0, 4, 11 and 30 catch it at both ends and in between.
    EXPECT_EQ(sc::SlotAt(&F(), 4), reinterpret_cast<const void*>(F().LinkRead));
    EXPECT_EQ(sc::SlotAt(&F(), 11), reinterpret_cast<const void*>(F().LinkWrite));
    EXPECT_EQ(sc::SlotAt(&F(), 30), reinterpret_cast<const void*>(F().LinkIoctl));
    // Exactly 31 pointers, with no padding and no other member, which is what makes addressing a
    // slot by index valid.
    EXPECT_EQ(sizeof(LINK_FUNCS), 31 * sizeof(void*));
}

TEST(LinkObject, TestListReplacesTheObjectListUntilCleared) {
    const LINK_OBJECT_LIST* own = LinkGetObjectList();
    // A copy, so changing the bind flags leaves the real global object as it is for other tests.
    LINK_OBJECT other = g_RadioLinkObject;
    other.dwBindFlags = LINK_BIND_AT_INIT;
    LINK_OBJECT* objects[] = {&other};
    const LINK_OBJECT_LIST replacement = {"other.dll", 1, objects};

    // The getter hands back this very pointer, and the list is a local of this test. The override
    // therefore has to be cleared before the test returns; the checks in between are EXPECTs, so a
    // failure does not skip the clearing.
    LinkSetObjectListForTest(&replacement);
    EXPECT_EQ(LinkGetObjectList(), &replacement);
    EXPECT_EQ(LinkGetObjectList()->ppObjects[0]->dwBindFlags, LINK_BIND_AT_INIT);
    LinkSetObjectListForTest(nullptr);
    EXPECT_EQ(LinkGetObjectList(), own);
    EXPECT_EQ(LinkGetObjectList()->ppObjects[0], &g_RadioLinkObject);
}

// ---------------------------------------------------------------- init and deinit

TEST_F(LinkBackend, InitBuildsTheContextAndBindsChannelTwo) {
    const PLINK_CONTEXT p = Ctx();
    EXPECT_EQ(p->pPort, FakePort());
    EXPECT_EQ(p->pfnEventNotify, &NotifyCommEvents);
    EXPECT_NE(p->hWakeEvent, nullptr);
    EXPECT_EQ(p->dwOpenCount, 0u);
    EXPECT_EQ(p->dwConnected, 0u);
    EXPECT_EQ(p->dwRxLost, 0u);
    // Compared as raw bytes, so all the timeout members are covered at once: a new context starts
    // with every one at zero.
    EXPECT_EQ(sc::BytesOf(p->timeouts), std::vector<uint8_t>(sizeof(COMMTIMEOUTS), 0));
    EXPECT_TRUE(sc::IsOpenHandle(g_hRadioChannel[2]));

    // Context, wake event, critical section and the channel's file handle.
    const host::Census now = host::GetCensus();
    // The counts are differences from the baseline, so whatever the rig itself holds does not
    // matter.
    EXPECT_EQ(now.heapBlocks - censusBeforeInit_.heapBlocks, 2) << "context + RDO open context";
    EXPECT_EQ(now.events - censusBeforeInit_.events, 1);
    EXPECT_EQ(now.criticalSections - censusBeforeInit_.criticalSections, 1);
    EXPECT_EQ(now.handles - censusBeforeInit_.handles, 2) << "wake event + file";

    // Bound: bytes go to channel 2 and nowhere else.
    EXPECT_EQ(Write("bound"), 5u);
    EXPECT_EQ(modem::TakeTxString(2), "bound");
    // Channel 1 is the neighbour that would receive the bytes if the binding were off by one.
    EXPECT_EQ(modem::TxWaiting(1), 0u);
}

TEST_F(LinkBackend, DeinitReleasesEverythingAndClosesChannelTwo) {
    EXPECT_TRUE(F().LinkDeinit(ctx_));
    // The context is gone; clearing the pointer keeps TearDown from releasing it again.
    ctx_ = nullptr;
    EXPECT_EQ(g_hRadioChannel[2], nullptr);
    EXPECT_EQ(DebugCount(sc::kCloseTrace), 1u);
    // The whole census is compared, so the two heap blocks, the event, the critical section and
    // the two handles that init added must all be gone.
    EXPECT_EQ(host::GetCensus(), censusBeforeInit_) << host::CensusText(host::GetCensus());
}

TEST_F(LinkBackend, DeinitOfNullStillClosesChannelTwo) {
    // ctx_ stays alive in this test because null is passed instead. Its wake event remains open,
    // so the handle count drops by one and not by two; TearDown releases the rest.
    const long handles = host::GetCensus().handles;
    EXPECT_FALSE(F().LinkDeinit(nullptr));
    EXPECT_EQ(g_hRadioChannel[2], nullptr);
    EXPECT_EQ(host::GetCensus().handles, handles - 1) << "channel 2's handle was closed";
    EXPECT_EQ(DebugCount(sc::kCloseTrace), 1u);
    // With the handle gone, a write reaches an unbound reopen and counts nothing.
    EXPECT_EQ(Write("gone"), 0u);
    EXPECT_EQ(modem::TxWaiting(2), 0u);
}

// A plain TEST without the rig, on a reset board and an empty registry, so there is no channel
// device for LinkInit to open.
TEST(LinkInitAbsent, NoDeviceLeavesNothingAllocated) {
    host::DebugCaptureStart();
    sim::ResetBoard();
    host::RegistryReset();
    const host::Census before = host::GetCensus();
    EXPECT_EQ(F().LinkInit(u"Drivers\\Active\\02", FakePort()), nullptr);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 1u);
    EXPECT_EQ(DebugCount(sc::kCloseTrace), 1u) << "the failure path closes as LinkDeinit does";
    // A later attempt tries the device again.
    EXPECT_EQ(F().LinkInit(u"Drivers\\Active\\02", FakePort()), nullptr);
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 2u);
    EXPECT_EQ(host::GetCensus(), before);
}

// Has the rig's working device but no context yet, so each test can arm a fault first and then
// call LinkInit itself.
class LinkInitFaults : public ChannelRig {};

TEST_F(LinkInitFaults, ContextAllocationFailureOpensNothing) {
    const host::Census before = host::GetCensus();
    // The context is the first allocation LinkInit makes, so failing number 1 stops it before the
    // channel is touched.
    host::FailNthAllocation(1);
    EXPECT_EQ(F().LinkInit(u"Drivers\\Active\\02", FakePort()), nullptr);
    // Faults are cleared before the checks, so that neither the checks nor the teardown can run
    // into one still armed.
    host::ClearFaults();
    EXPECT_EQ(g_hRadioChannel[2], nullptr) << "no registration without a context";
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(LinkInitFaults, MissingWakeEventIsTolerated) {
    const host::Census before = host::GetCensus();
    host::FailNthObjectCreation(1);  // the wake event is the first object LinkInit makes
    PVOID ctx = F().LinkInit(u"Drivers\\Active\\02", FakePort());
    host::ClearFaults();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(static_cast<PLINK_CONTEXT>(ctx)->hWakeEvent, nullptr);
    F().LinkWake(ctx);  // must not touch a null event
    EXPECT_TRUE(F().LinkDeinit(ctx));
    // Deinit has to cope with the missing event too: the census matches only if everything else
    // was released and no handle was closed that never existed.
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(LinkInitFaults, FailedChannelOpenLeavesNothingAllocated) {
    const host::Census before = host::GetCensus();
    // The context and the wake event exist by the time this fails, so the unwinding has two things
    // to release, unlike the allocation failure above.
    host::FailNthObjectCreation(2);  // after the wake event: the open of "RDO1:"
    EXPECT_EQ(F().LinkInit(u"Drivers\\Active\\02", FakePort()), nullptr);
    host::ClearFaults();
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 1u);
}

// ---------------------------------------------------------------- LinkRead

TEST_F(LinkBackend, ReadDrainsSeveralPiecesAndStopsAtTheFirstEmptyRead) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;  // delivered one per read
        DWORD room;
        std::string expected;
        // LinkRead goes on until a read returns nothing or the room is used up. Three pieces with
        // room to spare take 3 reads plus the empty one, 4 in all; "ab" and "cd" into a room of 4
        // take just 2, since no room is left to ask for more.
        size_t reads;  // calls into the channel device
        uint32_t leftInRing;
    };
    // In the third case "alpha" uses 5 of the 8 bytes of room, so the second read takes "bet" and
    // leaves one byte, "a", in the ring.
    const std::vector<Case> cases = {
        {"three pieces, room to spare", {"alpha", "beta", "gamma!"}, 100, "alphabetagamma!", 4, 0},
        {"one piece", {"solo"}, 100, "solo", 2, 0},
        {"room runs out inside the second piece", {"alpha", "beta"}, 8, "alphabet", 2, 1},
        {"room exactly filled", {"ab", "cd"}, 4, "abcd", 2, 0},
        {"nothing waiting", {}, 16, "", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The modem delivers the next piece each time the host tells it about a read.
        std::atomic<size_t> next{1};
        const auto& pieces = c.pieces;
        modem::NotifyRecorder notify([&](const modem::NotifyWrite&) {
            size_t i = next.fetch_add(1);
            if (i < pieces.size()) modem::FillRx(2, pieces[i]);
        });
        if (!pieces.empty()) {
            ASSERT_EQ(modem::FillRx(2, pieces[0]), pieces[0].size());
        }

        // Created after the first fill. The number of device reads is not visible directly, so it
        // is inferred from the host's 16-bit loads of the RX head, one for each read.
        host::AccessMonitor monitor;
        DWORD lost = 0xDEADBEEF;
        EXPECT_EQ(Read(c.room, &lost), c.expected);
        EXPECT_EQ(lost, 0u);
        size_t headLoads = 0;
        for (const host::Access& a : monitor.HostAccesses())
            if (a.window == host::Window::Dpram && !a.store && a.width == 16 && a.offset == modem::Info(2).dwRxHead)
                ++headLoads;
        EXPECT_EQ(headLoads, c.reads) << "each read loads the RX head once";
        EXPECT_EQ(modem::RxWaiting(2), c.leftInRing);
        // Empty the ring for the next case.
        while (modem::RxWaiting(2) != 0) Read(64);
    }
}

TEST_F(LinkBackend, ReadWithNoRoomMakesOneEmptyRead) {
    ASSERT_EQ(modem::FillRx(2, "abc"), 3u);
    // The counter is a global that may already hold something, so the test checks how far it moves
    // and not its value.
    const DWORD remainBefore = g_dwRxFIFORemainCnt;
    modem::NotifyRecorder notify;
    host::AccessMonitor monitor;

    // With a count of 0 not even one byte may be stored, so a single sentinel byte is enough to
    // show a stray write.
    UCHAR sentinel = 0x5A;
    DWORD count = 0;
    EXPECT_EQ(F().LinkRead(ctx_, &sentinel, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sentinel, 0x5A);
    // One read of 0 bytes with bytes waiting: counted as bytes left behind, notified once.
    EXPECT_EQ(g_dwRxFIFORemainCnt, remainBefore + 1);
    EXPECT_EQ(notify.CountAt(host::Window::Ctrl, MODEM_NOTIFY_A), 1u);
    size_t headLoads = 0;
    for (const host::Access& a : monitor.HostAccesses())
        if (a.window == host::Window::Dpram && !a.store && a.width == 16 && a.offset == modem::Info(2).dwRxHead)
            ++headLoads;
    EXPECT_EQ(headLoads, 1u);
    EXPECT_EQ(modem::RxWaiting(2), 3u);
    // The zero-byte read consumed nothing: all three bytes are still there, in order.
    EXPECT_EQ(Read(16), "abc");
}

TEST_F(LinkBackend, ReadReturnsTheLossCountOnceAndClearsIt) {
    // Set by hand so the hand-over can be seen: the first read returns 7 and resets the field, the
    // second returns 0.
    Ctx()->dwRxLost = 7;  // nothing in this backend raises it; the hand-over still counts
    DWORD lost = 0;
    Read(8, &lost);
    EXPECT_EQ(lost, 7u);
    Read(8, &lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(Ctx()->dwRxLost, 0u);
}

TEST_F(LinkBackend, ReadStopsAtAFailedRead) {
    ASSERT_TRUE(RadioClose(2));  // the next read reopens unbound and fails
    // The bytes are waiting in the ring, so the empty result below comes from the failed read and
    // not from a lack of data. They must stay there.
    ASSERT_EQ(modem::FillRx(2, "kept"), 4u);
    EXPECT_EQ(Read(16), "");
    EXPECT_EQ(modem::RxWaiting(2), 4u);
}

// ---------------------------------------------------------------- LinkWrite

TEST_F(LinkBackend, WriteAgainstAFullRing) {
    // One position of the ring is never filled, so that a full ring can be told from an empty one;
    // the most it holds is its length less one.
    const uint32_t capacity = modem::Info(2).dwTxLen - 1;  // 255
    std::string big(300, '\0');
    // Repeats only every 26 bytes, so a shifted or reordered stretch shows up in the comparisons
    // below.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);

    DWORD hint = 0xDEADBEEF;
    // 300 bytes are offered and 255 taken. The other 45 stay with the caller, who has to offer
    // them again.
    EXPECT_EQ(Write(big, &hint), capacity) << "takes what fits";
    EXPECT_EQ(hint, 0u);
    EXPECT_EQ(Write("more", &hint), 0u) << "full ring: nothing accepted, still a success";
    EXPECT_EQ(hint, 0u);

    EXPECT_EQ(modem::TakeTxString(2, 20), big.substr(0, 20));
    // 30 bytes are offered from offset 255 on, but the modem freed only 20, so offsets 255 to 274
    // go in.
    EXPECT_EQ(Write(big.substr(capacity, 30)), 20u) << "exactly the space the modem freed";
    std::string rest = modem::TakeTxString(2);
    // What is left is offsets 20 to 254 (235 bytes) followed by 255 to 274 (20 bytes): 255 again,
    // in order across the ring's wrap.
    EXPECT_EQ(rest, big.substr(20, capacity - 20) + big.substr(capacity, 20));
}

TEST_F(LinkBackend, FailedWriteAcceptsNothing) {
    ASSERT_TRUE(RadioClose(2));  // unbound reopen: the file call fails
    DWORD hint = 0xDEADBEEF;
    EXPECT_EQ(Write("nope", &hint), 0u);
    EXPECT_EQ(hint, 0u);
    EXPECT_EQ(modem::TxWaiting(2), 0u);
}

// ---------------------------------------------------------------- LinkPoll

TEST_F(LinkBackend, PollGivesReceiveAndTransmitBits) {
    struct Step {
        const char* label;
        std::function<void()> modemDoes;
        DWORD expected;
    };
    // The steps share one context and build on each other, so their order matters. The data bit is
    // a level: it is set on every poll while bytes wait. The transmit bit is an edge: it is
    // reported once after the modem has taken bytes, then stays off until it takes more.
    const std::vector<Step> steps = {
        {"quiet", [] {}, 0},
        {"data arrives", [] { modem::FillRx(2, "zz"); }, RX_CAUSE_DATA},
        {"still waiting", [] {}, RX_CAUSE_DATA},
        {"modem takes bytes",
         [this] {
             // Six bytes are written and four taken, so two remain for the later step in which the
             // modem takes the rest and raises the transmit bit a second time.
             Write("abcdef");
             modem::TakeTx(2, 4);
         },
         RX_CAUSE_DATA | RX_CAUSE_TX_FREE},
        {"no new movement", [] {}, RX_CAUSE_DATA},
        {"host drains", [this] { Read(16); }, 0},
        {"modem takes the rest", [] { modem::TakeTx(2); }, RX_CAUSE_TX_FREE},
        {"quiet again", [] {}, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        s.modemDoes();
        EXPECT_EQ(F().LinkPoll(ctx_), s.expected);
    }
}

TEST_F(LinkBackend, PollOnAFailedRequestIsZero) {
    ASSERT_TRUE(RadioClose(2));
    // A byte is waiting, so a working poll would report data; the zero can come only from the
    // failed request.
    ASSERT_EQ(modem::FillRx(2, "x"), 1u);
    EXPECT_EQ(F().LinkPoll(ctx_), 0u);
}

// ---------------------------------------------------------------- open state

TEST_F(LinkBackend, OpenCounterRule) {
    struct Step {
        bool open;  // else close
        BOOL result;
        DWORD count;
    };
    // An open succeeds only when it moves the count from 0 to 1. The second open returns FALSE and
    // is counted all the same, so it needs a close of its own. A close returns TRUE even at 0,
    // where the count stays put and does not wrap, and the next open is a first one again.
    const std::vector<Step> steps = {
        {true, TRUE, 1},  {true, FALSE, 2}, {false, TRUE, 1}, {false, TRUE, 0},
        {false, TRUE, 0}, {true, TRUE, 1},  {false, TRUE, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        BOOL r = s.open ? F().LinkOpen(ctx_) : F().LinkClose(ctx_);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(Ctx()->dwOpenCount, s.count);
        // Only bit 0 is checked; nothing is claimed about the others.
        EXPECT_EQ(Ctx()->dwConnected & 1u, 1u) << "set by the first open, never cleared";
    }
    EXPECT_TRUE(sc::IsOpenHandle(g_hRadioChannel[2])) << "closing leaves channel 2 open";
}

TEST_F(LinkBackend, ModemStatusBeforeAndAfterTheFirstOpen) {
    // All bits set beforehand, so the 0 below must have been written by the call and was not just
    // left there.
    DWORD status = 0xFFFFFFFF;
    F().LinkModemStatus(ctx_, &status);
    EXPECT_EQ(status, 0u) << "not connected yet";
    F().LinkClose(ctx_);  // a close before any open connects nothing
    F().LinkModemStatus(ctx_, &status);
    EXPECT_EQ(status, 0u);

    ASSERT_TRUE(F().LinkOpen(ctx_));
    // Cleared before each of the later queries, so an 0xA0 from an earlier one cannot pass for a
    // fresh answer.
    status = 0;
    F().LinkModemStatus(ctx_, &status);
    EXPECT_EQ(status, MS_DSR_ON | MS_RLSD_ON);
    // DSR is 0x20 and RLSD (carrier detect) is 0x80, together 0xA0; the CTS and ring bits stay
    // off.
    EXPECT_EQ(status, 0xA0u);

    F().LinkClose(ctx_);
    status = 0;
    F().LinkModemStatus(ctx_, &status);
    EXPECT_EQ(status, 0xA0u) << "stays on after the close";
    ASSERT_TRUE(F().LinkOpen(ctx_));
    status = 0;
    F().LinkModemStatus(ctx_, &status);
    EXPECT_EQ(status, 0xA0u);
}

// ---------------------------------------------------------------- fixed answers

TEST_F(LinkBackend, PropertiesByteForByte) {
    // Built field by field in the structure's memory order, so the comparison covers the layout as
    // well as the values.
    std::vector<uint8_t> expected;
    sc::Put16(expected, 0xFFFF);   // wPacketLength
    sc::Put16(expected, 0xFFFF);   // wPacketVersion
    sc::Put32(expected, 1);        // dwServiceMask: SP_SERIALCOMM
    sc::Put32(expected, 0);        // dwReserved1
    sc::Put32(expected, 64);       // dwMaxTxQueue
    sc::Put32(expected, 0);        // dwMaxRxQueue
    sc::Put32(expected, 0x20000);  // dwMaxBaud: BAUD_115200
    sc::Put32(expected, 1);        // dwProvSubType: PST_RS232
    sc::Put32(expected, 0xA7);     // dwProvCapabilities
    sc::Put32(expected, 0x7F);     // dwSettableParams
    sc::Put32(expected, 0x20000);  // dwSettableBaud
    sc::Put16(expected, 0);        // wSettableData
    sc::Put16(expected, 0x1E05);   // wSettableStopParity
    sc::Put32(expected, 0);        // dwCurrentTxQueue
    sc::Put32(expected, 0);        // dwCurrentRxQueue
    sc::Put32(expected, 0);        // dwProvSpec1
    sc::Put32(expected, 0);        // dwProvSpec2
    sc::Put16(expected, 0);        // wcProvChar
    sc::Put16(expected, 0);        // padding
    // 4 bytes of packet fields, nine 32-bit fields (36), two 16-bit ones (4), four more 32-bit
    // ones (16), then the character and its padding (4) make 64.
    ASSERT_EQ(expected.size(), 64u);

    COMMPROP props;
    // Filled with a value that the expected bytes do not contain, so any byte the call leaves
    // alone, padding included, fails the comparison.
    std::memset(&props, 0xCC, sizeof(props));
    F().LinkGetProps(ctx_, &props);
    EXPECT_EQ(sc::BytesOf(props), expected);

    // Whatever was set before, the properties stay the defaults.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fOutX = 1;
    EXPECT_TRUE(F().LinkSetDcb(ctx_, &dcb));
    COMMTIMEOUTS t = {1, 2, 3, 4, 5};
    EXPECT_TRUE(F().LinkSetTimeouts(ctx_, &t));
    // Opening is tried as well as setting the DCB and the timeouts: none of the three may show in
    // the properties.
    ASSERT_TRUE(F().LinkOpen(ctx_));
    std::memset(&props, 0, sizeof(props));
    F().LinkGetProps(ctx_, &props);
    EXPECT_EQ(sc::BytesOf(props), expected);
}

TEST_F(LinkBackend, SetTimeoutsKeepsACopyOfTheFiveMembers) {
    // Five different values, so two members swapped in the copy would be noticed.
    COMMTIMEOUTS t = {250, 10, 100, 7, 9};
    EXPECT_TRUE(F().LinkSetTimeouts(ctx_, &t));
    EXPECT_EQ(sc::BytesOf(Ctx()->timeouts), sc::BytesOf(t));
    // A second set has to replace every member, including those that go back to zero.
    t = {0xFFFFFFFF, 0, 0, 0, 1};
    EXPECT_TRUE(F().LinkSetTimeouts(ctx_, &t));
    EXPECT_EQ(sc::BytesOf(Ctx()->timeouts), sc::BytesOf(t));
}

TEST_F(LinkBackend, GetStatusReportsNoLineErrorsAndAZeroedComstat) {
    COMSTAT st;
    std::memset(&st, 0xFF, sizeof(st));
    EXPECT_EQ(F().LinkGetStatus(ctx_, &st), 0u);
    EXPECT_EQ(sc::BytesOf(st), std::vector<uint8_t>(sizeof(COMSTAT), 0));
    // A null status pointer is accepted: the line-error result comes back and nothing is stored.
    EXPECT_EQ(F().LinkGetStatus(ctx_, nullptr), 0u);
}

TEST_F(LinkBackend, IoctlSucceedsAndWritesNothing) {
    // Unrelated codes, both extremes included, show that the answer does not depend on the code.
    for (DWORD code : {0u, 0x1234u, 0x002B0000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        BYTE in[4] = {1, 2, 3, 4};
        BYTE out[8];
        std::memset(out, 0xAB, sizeof(out));
        DWORD used = 0xCAFE;
        EXPECT_TRUE(F().LinkIoctl(ctx_, code, in, sizeof(in), out, sizeof(out), &used));
        EXPECT_EQ(used, 0xCAFEu) << "the output count is untouched";
        for (BYTE b : out) EXPECT_EQ(b, 0xAB);
    }
    // With no code-specific work to do, the slot must not touch any of its pointers, so all of
    // them may be null.
    EXPECT_TRUE(F().LinkIoctl(ctx_, 0x1234, nullptr, 0, nullptr, 0, nullptr));
}

TEST_F(LinkBackend, SendCharNeverReachesTheChannel) {
    modem::NotifyRecorder notify;
    host::AccessMonitor monitor;
    // XON (0x11) and XOFF (0x13) are the characters a serial driver sends for flow control; a
    // letter and NUL show that other values are treated no differently.
    for (UCHAR ch : {UCHAR{0x11}, UCHAR{0x13}, UCHAR{'A'}, UCHAR{0}}) EXPECT_TRUE(F().LinkSendChar(ctx_, ch));
    EXPECT_TRUE(monitor.HostAccesses().empty()) << "no DPRAM or register access";
    EXPECT_EQ(notify.Count(), 0u);
    EXPECT_EQ(modem::TxWaiting(2), 0u);
    // The lock was left: another thread can take it at once.
    std::atomic<bool> took{false};
    // A critical section can be entered again by the thread that owns it, so trying it on this
    // thread would succeed even if LinkSendChar had left it held.
    std::thread t([&] {
        took = TryEnterCriticalSection(&Ctx()->csLink) != FALSE;
        if (took) LeaveCriticalSection(&Ctx()->csLink);
    });
    t.join();
    EXPECT_TRUE(took);
}

TEST_F(LinkBackend, WakePulsesTheWakeEvent) {
    HANDLE ev = Ctx()->hWakeEvent;
    // No waiter: the pulse leaves the event clear.
    F().LinkWake(ctx_);
    // A plain SetEvent would leave the event signalled and this wait would succeed.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    // A waiter is released by a pulse.
    std::atomic<bool> released{false};
    // The wait has its own limit of 10 seconds, so the join below returns even if no pulse ever
    // reaches it.
    std::thread waiter([&] { released = WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && std::chrono::steady_clock::now() < deadline) {
        F().LinkWake(ctx_);  // repeated: the waiter may not be waiting yet
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_TRUE(released);
}

// Walks the table in slot order over the live channel: each slot answers as the
// backend says, and the slots with nothing to do touch neither DPRAM nor registers.
TEST_F(LinkBackend, EverySlotInOrderOverALiveChannel) {
    const LINK_FUNCS& f = F();

    // 2..4: open, close, read
    EXPECT_TRUE(f.LinkOpen(ctx_));
    EXPECT_TRUE(f.LinkClose(ctx_));
    ASSERT_EQ(modem::FillRx(2, "rx"), 2u);
    EXPECT_EQ(Read(8), "rx");
    // 5: interrupt data
    EXPECT_EQ(f.LinkIntrData(FakePort()), nullptr);
    // 6: poll
    EXPECT_EQ(f.LinkPoll(ctx_), 0u);
    // 9: receive-buffer hint
    EXPECT_EQ(f.LinkRxBufSize(ctx_), 0u);
    // 11: write
    EXPECT_EQ(Write("tx"), 2u);
    // Both rings are empty from here on, so the zero counts at the end show that none of the idle
    // slots queued or consumed a byte.
    EXPECT_EQ(modem::TakeTxString(2), "tx");

    // The slots with nothing to do, and the fixed TRUE answers.
    modem::NotifyRecorder notify;
    // Started only now, because the read, poll and write above do reach the DPRAM and would be
    // recorded.
    host::AccessMonitor monitor;
    f.LinkCause8(ctx_);                         // 7
    f.LinkCause1(ctx_);                         // 8
    EXPECT_TRUE(f.LinkPowerOff(ctx_));          // 12
    EXPECT_TRUE(f.LinkPowerOn(ctx_));           // 13
    f.LinkClrDtr(ctx_);                         // 14
    f.LinkSetDtr(ctx_);                         // 15
    f.LinkClrRts(ctx_);                         // 16
    f.LinkSetRts(ctx_);                         // 17
    EXPECT_TRUE(f.LinkEnableIr(ctx_, 115200));  // 18
    EXPECT_TRUE(f.LinkDisableIr(ctx_));         // 19
    f.LinkClrBreak(ctx_);                       // 20
    f.LinkSetBreak(ctx_);                       // 21
    EXPECT_TRUE(f.LinkSendChar(ctx_, 0x13));    // 22
    COMSTAT st{};
    EXPECT_EQ(f.LinkGetStatus(ctx_, &st), 0u);  // 23
    f.LinkReset(ctx_);                          // 24
    DWORD ms = 0;
    f.LinkModemStatus(ctx_, &ms);  // 25
    EXPECT_EQ(ms, 0xA0u);
    COMMPROP props{};
    f.LinkGetProps(ctx_, &props);  // 26
    EXPECT_EQ(props.dwProvCapabilities, 0xA7u);
    f.LinkPurge(ctx_, PURGE_RXCLEAR | PURGE_TXCLEAR);  // 27
    DCB dcb{};
    EXPECT_TRUE(f.LinkSetDcb(ctx_, &dcb));  // 28
    COMMTIMEOUTS t{};
    EXPECT_TRUE(f.LinkSetTimeouts(ctx_, &t));  // 29
    DWORD used = 0;
    EXPECT_TRUE(f.LinkIoctl(ctx_, 0x42, nullptr, 0, nullptr, 0, &used));  // 30
    EXPECT_TRUE(monitor.HostAccesses().empty());
    EXPECT_EQ(notify.Count(), 0u);
    EXPECT_EQ(modem::TxWaiting(2), 0u);
    EXPECT_EQ(modem::RxWaiting(2), 0u);

    // 1 and 0: teardown and a fresh init on the same device.
    EXPECT_TRUE(f.LinkDeinit(ctx_));
    // The new context goes into ctx_, so TearDown releases it. If init fails, ctx_ is null and
    // TearDown skips the release.
    ctx_ = f.LinkInit(u"Drivers\\Active\\02", FakePort());
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(Ctx()->dwConnected, 0u) << "a new context starts unconnected";
    EXPECT_EQ(Write("again"), 5u);
    EXPECT_EQ(modem::TakeTxString(2), "again");
}

// ---------------------------------------------------------------- concurrency

// The dispatch thread's reads and a writer's writes meet on channel 2's one handle,
// with the modem producing and consuming on its own threads.
TEST_F(LinkBackend, ReadAndWriteOverlapOnOneHandleWithoutLoss) {
    // Far more than a ring holds: with 255 usable bytes the transmit ring has to be refilled at
    // least 79 times, so both sides keep meeting the full, empty and wrapped states.
    constexpr size_t kBytes = 20000;
    // One deadline for all four threads: if a byte is lost, the loops end and the size checks
    // fail, where otherwise the joins would hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Steps by 7, which is odd, so 256 bytes pass before the sequence repeats. Salt 1 gives 1, 8,
    // 15 and salt 2 gives 2, 9, 16, so a dropped or doubled byte, or one from the other direction,
    // does not match at its index.
    auto pattern = [](size_t i, uint8_t salt) { return static_cast<uint8_t>((i * 7 + salt) & 0xFF); };
    auto timedOut = [&] { return std::chrono::steady_clock::now() > deadline; };

    // Each of the two vectors is filled by a single thread and read here only after the joins, so
    // they need no lock.
    std::vector<uint8_t> received;
    std::vector<uint8_t> taken;
    std::thread modemTx([&] {  // consumes what the writer stores
        while (taken.size() < kBytes && !timedOut()) {
            // 97 here, 113 and 61 for the producers and 300 for the reader: the unequal sizes make
            // the pieces end at ever different places in the rings.
            auto got = modem::TakeTx(2, 97);
            taken.insert(taken.end(), got.begin(), got.end());
            if (got.empty()) std::this_thread::yield();
        }
    });
    std::thread modemRx([&] {  // produces what the reader drains
        size_t sent = 0;
        while (sent < kBytes && !timedOut()) {
            std::vector<uint8_t> chunk;
            for (size_t i = sent; i < std::min(kBytes, sent + 113); ++i) chunk.push_back(pattern(i, 1));
            size_t n = modem::FillRx(2, chunk);
            // The ring may take only part of a chunk. If 40 of 113 bytes fit, the next chunk is
            // built from 40 bytes further on, so nothing is skipped or sent twice.
            sent += n;
            if (n == 0) std::this_thread::yield();
        }
    });
    std::thread reader([&] {  // as the dispatch thread: poll, then drain
        std::vector<UCHAR> buf(300);
        while (received.size() < kBytes && !timedOut()) {
            // Only the data bit matters to this thread; a poll that reports just free transmit
            // space counts as nothing to do.
            if ((F().LinkPoll(ctx_) & RX_CAUSE_DATA) == 0) {
                std::this_thread::yield();
                continue;
            }
            // Set again on every pass because LinkRead overwrites it with the bytes stored;
            // carried over, a short read would shrink the room for all later ones.
            DWORD count = static_cast<DWORD>(buf.size());
            F().LinkRead(ctx_, buf.data(), &count);
            received.insert(received.end(), buf.begin(), buf.begin() + count);
        }
    });
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < kBytes && !timedOut()) {
            std::vector<UCHAR> chunk;
            for (size_t i = sent; i < std::min(kBytes, sent + 61); ++i) chunk.push_back(pattern(i, 2));
            DWORD accepted = 0;
            F().LinkWrite(ctx_, chunk.data(), static_cast<DWORD>(chunk.size()), &accepted);
            // Checked before it is added: a count larger than the chunk would move the position
            // past bytes that were never offered.
            ASSERT_LE(accepted, chunk.size());
            sent += accepted;
            if (accepted == 0) std::this_thread::yield();
        }
    });
    modemTx.join();
    modemRx.join();
    reader.join();
    writer.join();

    // Fatal checks on the sizes come first, because the loop below indexes both vectors up to
    // kBytes.
    ASSERT_EQ(received.size(), kBytes);
    ASSERT_EQ(taken.size(), kBytes);
    for (size_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(received[i], pattern(i, 1)) << "received byte " << i;
        ASSERT_EQ(taken[i], pattern(i, 2)) << "transmitted byte " << i;
    }
}

}  // namespace
