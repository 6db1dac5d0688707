// DMR_Read: entry checks, the copy out of the ring (wrapped fills in two copies), the
// receive abort, the close during a wait, and the call counting that keeps the close
// from freeing a context under a running read.
#include <atomic>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;

// ---- entry checks ----

using Ctx = Caller;

// One refused or empty read: the context and arguments to call with, then the result and last
// error that must come back. A count of 4 with nullBuffer false passes a real buffer, so only the
// context can be at fault.
struct EntryCase {
    const char* name;
    Ctx ctx;
    bool nullBuffer;
    DWORD count;
    DWORD expect;
    DWORD error;  // 0: the last error is left alone
};

// The last two rows carry two faults at once and so pin the order of the checks: the handle comes
// first, then access, then the buffer. A null buffer is refused only with a nonzero count; with
// count 0 the read succeeds with 0 bytes and leaves the last error alone.
const EntryCase kEntryCases[] = {
    {"NullContext", Ctx::Null, false, 4, kFail, ERROR_INVALID_HANDLE},
    {"ContextWithoutPort", Ctx::NoPort, false, 4, kFail, ERROR_INVALID_HANDLE},
    {"PortClosed", Ctx::PortClosed, false, 4, kFail, ERROR_INVALID_HANDLE},
    {"NoAccess", Ctx::NoAccess, false, 4, kFail, ERROR_INVALID_ACCESS},
    {"WriteAccessOnly", Ctx::WriteOnly, false, 4, kFail, ERROR_INVALID_ACCESS},
    {"NullBufferWithCount", Ctx::ReadOnly, true, 4, kFail, ERROR_INVALID_PARAMETER},
    {"NullBufferZeroCount", Ctx::ReadOnly, true, 0, 0, 0},
    {"ClosedBeatsNullBuffer", Ctx::PortClosed, true, 4, kFail, ERROR_INVALID_HANDLE},
    {"AccessBeatsNullBuffer", Ctx::NoAccess, true, 4, kFail, ERROR_INVALID_ACCESS},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EntryCase; without it a failing row would be printed as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ReadEntry : public PortRig, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(ReadEntry, RefusesBadCallsAndTouchesNothing) {
    const EntryCase& c = GetParam();
    DMR_OPEN fake{};  // for the cases without a usable context from DMR_Open
    PDMR_OPEN o = nullptr;
    o = ContextFor(c.ctx, &fake);
    if (c.ctx != Ctx::Null && c.ctx != Ctx::NoPort && c.ctx != Ctx::PortClosed) {
        ASSERT_NE(o, nullptr);
    }
    if (c.ctx == Ctx::PortClosed) {
        ASSERT_EQ(PortOpenCount(port), 0u);
    }
    SetReadTimeouts(0, 0, 0);  // a read that got through would block: the checks must not
    // With bytes in the ring, a read that wrongly got past the checks would change the fill, the
    // read index or the buffer, and the comparisons below would show it.
    if (c.ctx != Ctx::PortClosed && c.ctx != Ctx::NoPort && c.ctx != Ctx::Null) StoreQuietly("data");
    // Taken after the bytes are stored, so that any later difference comes from the read alone.
    const DWORD fillBefore = Fill(), readBefore = RxReadIndex(), stateBefore = PortState(port);
    // Forgets the backend calls made by the setup; otherwise the check for no backend call would
    // count them.
    link.Clear();

    char buf[8] = "-------";
    // A marker value set just before the call. Rows whose error is 0 expect to find it unchanged,
    // which tells "left alone" apart from "set to 0".
    SetLastError(0xBEEF);
    DWORD got = Read(o, c.nullBuffer ? nullptr : buf, c.count);
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(GetLastError(), c.error ? c.error : 0xBEEFu);
    EXPECT_STREQ(buf, "-------");
    EXPECT_EQ(Fill(), fillBefore);
    EXPECT_EQ(RxReadIndex(), readBefore);
    EXPECT_EQ(PortState(port), stateBefore);
    EXPECT_TRUE(link.Calls().empty()) << "no backend call";
    // The null context has no call count to look at. For the others the count must be back at 0
    // even on the refused paths, since a leftover count would make a later close wait for a call
    // that has already ended.
    if (o) {
        EXPECT_EQ(DmrTestCallsInProgress(o), 0u) << "counted out again";
    }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ReadEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the copy ----

using ReadCopy = PortRig;

TEST_F(ReadCopy, WrappedFillComesOutWholeAndInOrder) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    const DWORD size = DmrTestRxSize(port);
    ASSERT_EQ(size, 65536u);
    // Values 0 to 5 lie at indices 65530 to 65535 and values 6 to 9 at indices 0 to 3, so the read
    // index must end at (65530 + 10) mod 65536 = 4.
    ArrangeRing(size - 6, 10, CountingByte);  // 6 bytes before the end of the ring, 4 at its start
    // An interval of MAXDWORD with no total makes a read return at once with what is buffered, so
    // a short result cannot turn into a wait.
    SetReadTimeouts(MAXDWORD, 0, 0);
    UCHAR buf[12] = {};
    EXPECT_EQ(Read(f, buf, 10), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], i) << "byte " << i;
    EXPECT_EQ(buf[10], 0);
    EXPECT_EQ(RxReadIndex(), 4u);
    EXPECT_EQ(Fill(), 0u);
}

TEST_F(ReadCopy, PartsOfAFillComeOutAcrossReads) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    struct Step {
        DWORD want;
        DWORD expect;
    };
    const DWORD size = DmrTestRxSize(port);
    ArrangeRing(size - 3, 8, CountingByte);  // wraps after 3 bytes
    SetReadTimeouts(MAXDWORD, 0, 0);
    DWORD next = 0;
    // Values 0 to 2 sit before the wrap and 3 to 7 after it. The second read takes 2 and 3 and so
    // straddles the wrap; the third takes 4 to 6, the fourth asks for 5 but finds only 7, and the
    // last finds the ring empty.
    for (Step s : {Step{2, 2}, Step{2, 2}, Step{3, 3}, Step{5, 1}, Step{4, 0}}) {
        UCHAR buf[8] = {};
        ASSERT_EQ(Read(f, buf, s.want), s.expect) << "after " << next;
        for (DWORD i = 0; i < s.expect; ++i) EXPECT_EQ(buf[i], static_cast<UCHAR>(next + i));
        next += s.expect;
    }
    EXPECT_EQ(RxReadIndex(), 5u);
}

TEST_F(ReadCopy, ReadersAreServedOneAtATime) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(0, 0, 0);
    char a[4] = {}, b[4] = {};
    auto first = Async([&] { return Read(f, a, 4); });
    auto second = Async([&] { return Read(f, b, 4); });
    // Both reads must be inside the driver before any byte arrives; otherwise the first could
    // finish before the second had started, and nothing would be contended.
    ASSERT_TRUE(WaitCounted(ContextBehind(f), 2));
    Deliver("1234");
    // Whichever holds the read lock takes all four; the other keeps waiting for its own.
    auto deadline = Clock::now() + 5s;
    while (StillRunning(first, 1ms) && StillRunning(second, 1ms) && Clock::now() < deadline) {
    }
    // Either thread may win, so the futures and buffers are picked by who finished, not by who was
    // started first.
    const bool firstDone = !StillRunning(first, 0ms);
    auto& done = firstDone ? first : second;
    auto& waiting = firstDone ? second : first;
    ASSERT_FALSE(StillRunning(done, 0ms));
    Outcome one = done.get();
    EXPECT_EQ(one.result, 4u);
    EXPECT_EQ(std::string(firstDone ? a : b, 4), "1234");
    // The loser must have taken none of the first four bytes and must not return early; only the
    // second delivery completes it.
    EXPECT_TRUE(StillRunning(waiting, 100ms));
    Deliver("5678");
    Outcome two = waiting.get();
    EXPECT_EQ(two.result, 4u);
    EXPECT_EQ(std::string(firstDone ? b : a, 4), "5678");
}

TEST_F(ReadCopy, ReadsAllocateNothing) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    EditDcb([](DCB& d) {
        d.fInX = 1;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    });
    SetReadTimeouts(0, 0, 100);
    ArrangeRing(65530, 65000, CountingByte);  // wrapped, and full enough that the restore has work
    // Each bit stands for one stopped signal, so the restore has exactly one XON and one RTS call
    // to make, as counted at the end.
    PortSet(port, PORT_XOFF_SENT | PORT_RTS_DROPPED);
    std::vector<UCHAR> buf(70000);
    // Read after the vector has been allocated, so the buffer's own memory does not count against
    // the read.
    const uint64_t before = host::GetCounters().allocations;
    // Asking for 5000 bytes more than the ring holds forces the read on from the copy into a wait,
    // so the timeout path is covered by the allocation check too.
    EXPECT_EQ(Read(o, buf.data(), 70000), 65000u);  // copies, restores, then times out
    EXPECT_EQ(host::GetCounters().allocations, before);
    EXPECT_EQ(link.Count(rec::Slot::LinkSendChar), 1u);
    EXPECT_EQ(link.Count(rec::Slot::LinkSetRts), 1u);
}

// ---- abort and close ----

using ReadEnds = PortRig;

TEST_F(ReadEnds, ReceiveAbortEndsAWaitingReadWithWhatItCopied) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(0, 0, 0);  // would wait without limit
    char buf[10] = {};
    auto read = Async([&] { return Read(f, buf, 10); });
    Deliver("abc");
    // An empty ring shows that the three bytes were taken before the purge, so the expected result
    // of 3 does not depend on timing.
    ASSERT_TRUE(WaitDrained());
    // The pulse releases only a read that is waiting at that moment.
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    ASSERT_TRUE(Purge(f, PURGE_RXABORT));
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready) << "the abort did not end the read";
    Outcome out = read.get();
    EXPECT_EQ(out.result, 3u);
    EXPECT_EQ(out.error, 0xBEEFu) << "an abort is no error";
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(ReadEnds, AbortWithNoReadWaitingDoesNotStopTheNextRead) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Purge(f, PURGE_RXABORT));
    // The limit of 300 ms leaves room for the 150 ms check below and still ends the read if the
    // bytes never come.
    SetReadTimeouts(0, 0, 300);
    char buf[4];
    auto read = Async([&] { return Read(f, buf, 4); });
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port))) << "the stale abort ended the read";
    // The read began before it blocked, so its own clock spans this whole wait.
    ASSERT_TRUE(StillRunning(read, 150ms)) << "the stale abort ended the read";
    Deliver("wxyz");
    Outcome out = read.get();
    EXPECT_EQ(out.result, 4u);
    EXPECT_TOOK_ABOUT(out.ms, 150);
}

TEST_F(ReadEnds, LastCloseDuringAWaitReturnsTheCopiedBytesWithInvalidHandle) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(0, 0, 0);
    char buf[10] = {};
    auto read = Async([&] { return Read(f, buf, 10); });
    Deliver("abcd");
    ASSERT_TRUE(WaitDrained());
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    EXPECT_TRUE(CloseHandle(f.release()));  // returns only once the read has left
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready) << "the read did not end with the close";
    Outcome out = read.get();
    EXPECT_EQ(out.result, 4u);
    // Unlike an abort, the close sets an error, yet the count still reports the four bytes already
    // copied.
    EXPECT_EQ(out.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(ReadEnds, ClosingTheReadersHandleEndsItWhileAnotherKeepsThePortOpen) {
    // A second open keeps the port's open count above 0, so the read must end because its own
    // context closes, not because the port does.
    rig::File keeper = OpenFile(0);
    rig::File f = OpenFile();
    ASSERT_TRUE(keeper.valid());
    ASSERT_TRUE(f.valid());
    SetReadTimeouts(0, 0, 0);
    char buf[10] = {};
    auto read = Async([&] { return Read(f, buf, 10); });
    Deliver("ab");
    ASSERT_TRUE(WaitDrained());
    ASSERT_TRUE(WaitBlocked(DmrTestReadEvent(port)));
    auto t0 = Clock::now();
    EXPECT_TRUE(CloseHandle(f.release()));
    EXPECT_LE(MsSince(t0), UpperBound(100)) << "released by the first pass";
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    Outcome out = read.get();
    EXPECT_EQ(out.result, 2u);
    EXPECT_EQ(PortOpenCount(port), 1u);
}

TEST_F(ReadEnds, AReadCountsItselfInWhileItRuns) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    // The 300 ms wait keeps the read inside the driver long enough for its count of 1 to be seen;
    // the count must be 0 before and after.
    SetReadTimeouts(0, 0, 300);
    EXPECT_EQ(DmrTestCallsInProgress(ContextBehind(f)), 0u);
    char buf[4];
    auto read = Async([&] { return Read(f, buf, 4); });
    ASSERT_TRUE(WaitCounted(ContextBehind(f), 1));
    EXPECT_EQ(read.get().result, 0u);
    EXPECT_EQ(DmrTestCallsInProgress(ContextBehind(f)), 0u);
}

}  // namespace
