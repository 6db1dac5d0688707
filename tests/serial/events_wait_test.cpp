// Comm-event masks and the wait on them: the empty mask, events stored before the wait,
// EV_TXEMPTY at the end of every write, release by a mask change from another thread,
// a mask change dropping stored events, several waiters on one context, and the close
// racing a blocked wait.
#include <array>
#include <string>
#include <vector>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;
using rec::Slot;

// ---- masks ----

TEST_F(CodeRig, GetWaitMaskReturnsAnyStoredBits) {
    rig::File f = OpenFile(0);
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(GetMask(f), 0u) << "0 at open";
    for (DWORD mask : {EV_RXCHAR, EV_TXEMPTY | EV_RXCHAR, 0xFFFFu, 0x80000000u, 0u}) {
        ASSERT_TRUE(SetMask(f, mask).ok);
        EXPECT_EQ(GetMask(f), mask);
    }
}

TEST_F(CodeRig, SetWaitMaskKeepsThePortsUnionOfMasks) {
    rig::File a = OpenFile(kRw);
    rig::File b = OpenFile(0);
    rig::File c = OpenFile(0);
    ASSERT_TRUE(a.valid() && b.valid() && c.valid());
    struct Step {
        const rig::File* o;
        DWORD mask;
        DWORD all;
    };
    const Step steps[] = {
        {&a, EV_RXCHAR, EV_RXCHAR},
        {&b, EV_TXEMPTY, EV_RXCHAR | EV_TXEMPTY},
        {&c, EV_BREAK | EV_RXCHAR, EV_RXCHAR | EV_TXEMPTY | EV_BREAK},
        {&a, 0, EV_TXEMPTY | EV_BREAK | EV_RXCHAR},
        {&c, 0, EV_TXEMPTY},
        {&b, 0, 0},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(SetMask(s.o, s.mask).ok);
        EXPECT_EQ(DmrTestEventMaskAll(port), s.all);
    }
}

TEST_F(CodeRig, SetWaitMaskKeepsStoredEvents) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR | EV_TXEMPTY).ok);
    NotifyCommEvents(port, EV_RXCHAR);
    NotifyCommEvents(port, EV_TXEMPTY);
    ASSERT_EQ(DmrTestEventData(ContextBehind(f)), EV_RXCHAR | EV_TXEMPTY);
    ASSERT_TRUE(SetMask(f, EV_TXEMPTY).ok);
    EXPECT_EQ(DmrTestEventData(ContextBehind(f)), EV_RXCHAR | EV_TXEMPTY) << "the data is not cleared";
    // The next wait reports those of them that the new mask contains, at once.
    auto w = WaitAsync(f);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, EV_TXEMPTY);
    EXPECT_EQ(r.actual, 4u);
    EXPECT_EQ(DmrTestEventData(ContextBehind(f)), 0u) << "the wait took everything";
}

// ---- the wait ----

TEST_F(CodeRig, WaitWithEmptyMaskFailsAtOnceAndLeavesFlagAndData) {
    // The mask is tested before the wait clears its flag or takes stored data, so a refused call
    // leaves both as they were. Taking the data first would lose events that a later, valid wait
    // should report.
    PDMR_OPEN o = Open(0);
    ASSERT_NE(o, nullptr);
    // Arrange a flag and data as a release and a delivery would have left them.
    DmrTestStoreWaitAborted(o, 1);
    DmrTestAddEventData(o, EV_RXCHAR);

    auto w = WaitAsync(o);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "an empty mask must not block";
    WaitOutcome r = w.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(r.events, 0u) << "the output word is written";
    // Even the failing call reports its output word, so the count is 4 here too.
    EXPECT_EQ(r.actual, 4u);
    EXPECT_EQ(DmrTestWaitAborted(o), 1u);
    EXPECT_EQ(DmrTestEventData(o), EV_RXCHAR);
    EXPECT_EQ(DmrTestCallsInProgress(o), 0u) << "counted out again";
}

// A close's release pass clears the mask; a wait that reads it only afterwards was
// released by that close, not called with an empty mask.
TEST_F(CodeRig, WaitOnAContextWhoseCloseClearedTheMaskIsReleased) {
    PDMR_OPEN o = Open(0);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(SetMask(o, EV_RXCHAR).ok);
    // The state a release pass leaves before the wait reads the mask.
    DmrTestStoreClosing(o, 1);
    // The mask is 0, just as in the test above, but here the closing mark is set. That mark makes
    // the difference between success with no events and ERROR_INVALID_PARAMETER.
    DmrTestStoreEventMask(o, 0);
    DmrTestStoreWaitAborted(o, 1);

    auto w = WaitAsync(o);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "a released wait must not block";
    WaitOutcome r = w.get();
    // The context was never really closed. The mark is taken back so that later calls find an
    // ordinary open context.
    DmrTestStoreClosing(o, 0);
    EXPECT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.actual, 4u);
}

TEST_F(LiveRig, BytesReceivedBeforeTheWaitEndItAtOnce) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    link.QueueRx("early");
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_TRUE(Eventually([&] { return DmrTestEventData(ContextBehind(f)) == EV_RXCHAR; }))
        << "the dispatch thread did not deliver EV_RXCHAR";

    auto w = WaitAsync(f);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, EV_RXCHAR);
    EXPECT_EQ(r.actual, 4u);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(Fill(), 5u);
}

TEST_F(LiveRig, BytesReceivedDuringTheWaitEndIt) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR | EV_TXEMPTY).ok);
    auto w = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));
    link.QueueRx("x");
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_DMR_POLL).ok);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, EV_RXCHAR);
}

// The ways in which a write can end. Each must raise EV_TXEMPTY, whether or not a byte was taken.
enum class WriteKind { ZeroBytes, Completed, TimedOut, Aborted };

struct TxEmptyCase {
    const char* name;
    WriteKind kind;
};

const TxEmptyCase kTxEmptyCases[] = {
    {"ZeroByteWrite", WriteKind::ZeroBytes},
    {"CompletedWrite", WriteKind::Completed},
    {"TimedOutWrite", WriteKind::TimedOut},
    {"AbortedWrite", WriteKind::Aborted},
};

class TxEmpty : public CodeRig, public ::testing::WithParamInterface<TxEmptyCase> {};

TEST_P(TxEmpty, EveryWriteEndReleasesTheWait) {
    const TxEmptyCase& c = GetParam();
    rig::File f = OpenFile(kRw);
    rig::File watcher = OpenFile(0);  // a control-only context waits for the owner's writes
    ASSERT_TRUE(f.valid() && watcher.valid());
    ASSERT_TRUE(SetMask(watcher, EV_TXEMPTY).ok);
    auto w = WaitAsync(watcher);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(watcher))));
    ASSERT_TRUE(StillRunning(w, 50ms));

    DWORD written = 0;
    switch (c.kind) {
        case WriteKind::ZeroBytes:
            written = Write(f, "");
            EXPECT_EQ(link.Count(Slot::LinkWrite), 0u);
            break;
        case WriteKind::Completed:
            written = Write(f, "all of it");
            EXPECT_EQ(written, 9u);
            break;
        case WriteKind::TimedOut: {
            link.ScriptWrite({}, rec::WriteStep{0, 0});  // the backend never takes a byte
            SetTimeouts({0, 0, 0, 0, 100});
            auto t0 = Clock::now();
            written = Write(f, "stuck");
            EXPECT_GE(MsSince(t0), 85);
            break;
        }
        case WriteKind::Aborted: {
            link.ScriptWrite({}, rec::WriteStep{0, 0});
            SetTimeouts({0, 0, 0, 0, 0});
            auto writer = std::async(std::launch::async, [&] { return Write(f, "abort me"); });
            ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 1, 5000ms));
            ASSERT_TRUE(StillRunning(w, 50ms)) << "EV_TXEMPTY before the write ended";
            ASSERT_TRUE(Purge(f, PURGE_TXABORT).ok);
            ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
            written = writer.get();
            break;
        }
    }
    if (c.kind != WriteKind::Completed) {
        EXPECT_EQ(written, 0u);
    }
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "the write's end did not release the wait";
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, EV_TXEMPTY);
    EXPECT_EQ(r.actual, 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TxEmpty, ::testing::ValuesIn(kTxEmptyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodeRig, EventOutsideTheMaskIsNeitherStoredNorWaking) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    auto w = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));
    EXPECT_EQ(Write(f, ""), 0u);  // raises EV_TXEMPTY, which this context does not want
    EXPECT_TRUE(StillRunning(w, 150ms));
    EXPECT_EQ(DmrTestEventData(ContextBehind(f)), 0u);
    NotifyCommEvents(port, EV_RXCHAR);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.get().events, EV_RXCHAR);
}

TEST_F(CodeRig, SetMaskFromAnotherThreadReleasesTheWaitWithNoEvents) {
    rig::File f = OpenFile(0);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    auto w = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));
    ASSERT_TRUE(StillRunning(w, 50ms));

    auto setter = std::async(std::launch::async, [&] { return SetMask(f, EV_TXEMPTY).ok; });
    ASSERT_TRUE(setter.get());
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.actual, 4u);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(GetMask(f), EV_TXEMPTY);

    // The next wait is a normal one again: it blocks until an event of the new mask.
    auto again = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));
    EXPECT_TRUE(StillRunning(again, 100ms));
    NotifyCommEvents(port, EV_TXEMPTY);
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(again.get().events, EV_TXEMPTY);
}

TEST_F(CodeRig, MaskChangeDropsEventsStoredUnderTheOldMask) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    NotifyCommEvents(port, EV_RXCHAR);
    ASSERT_EQ(DmrTestEventData(ContextBehind(f)), EV_RXCHAR);
    ASSERT_TRUE(SetMask(f, EV_TXEMPTY).ok);

    auto w = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f)))) << "the stored EV_RXCHAR must not end the wait";
    EXPECT_TRUE(StillRunning(w, 100ms));
    EXPECT_EQ(DmrTestEventData(ContextBehind(f)), 0u) << "taken and dropped";
    EXPECT_EQ(Write(f, ""), 0u);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, EV_TXEMPTY);
}

TEST_F(CodeRig, SeveralWaitersOnOneContextAreReleasedOneByOne) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_TXEMPTY).ok);
    constexpr int kWaiters = 3;
    std::vector<std::future<WaitOutcome>> waits;
    for (int i = 0; i < kWaiters; ++i) waits.push_back(WaitAsync(f));
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f)), kWaiters));

    auto finished = [&] {
        int n = 0;
        for (auto& w : waits)
            if (w.wait_for(0ms) == std::future_status::ready) ++n;
        return n;
    };
    for (int round = 1; round <= kWaiters; ++round) {
        ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f)), kWaiters - round + 1));
        NotifyCommEvents(port, EV_TXEMPTY);
        ASSERT_TRUE(Eventually([&] { return finished() >= round; })) << "round " << round;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(finished(), round) << "one delivery released more than one waiter";
    }
    for (auto& w : waits) {
        WaitOutcome r = w.get();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.events, EV_TXEMPTY);
    }
}

TEST_F(CodeRig, WaitsOnDifferentContextsSeeOnlyTheirOwnEvents) {
    rig::File rx = OpenFile(kRw);
    rig::File tx = OpenFile(0);
    ASSERT_TRUE(rx.valid() && tx.valid());
    ASSERT_TRUE(SetMask(rx, EV_RXCHAR).ok);
    ASSERT_TRUE(SetMask(tx, EV_TXEMPTY).ok);
    auto wrx = WaitAsync(rx);
    auto wtx = WaitAsync(tx);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(rx))));
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(tx))));
    EXPECT_EQ(Write(rx, ""), 0u);
    ASSERT_EQ(wtx.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wtx.get().events, EV_TXEMPTY);
    EXPECT_TRUE(StillRunning(wrx, 100ms));
    // A mask change on one context releases only that context's wait.
    ASSERT_TRUE(SetMask(rx, EV_RXCHAR | EV_TXEMPTY).ok);
    ASSERT_EQ(wrx.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wrx.get().events, 0u);
}

// ---- the close meets a blocked wait ----

struct CloseCase {
    const char* name;
    // Decides whether the port survives the close, and with it the result that the released wait
    // returns.
    bool otherContextOpen;
};

const CloseCase kCloseCases[] = {
    {"LastContext", false},
    {"OtherContextKeepsPortOpen", true},
};

class CloseReleasesWait : public CodeRig, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseReleasesWait, CloseEndsTheWaitAndFreesOnlyAfterIt) {
    const CloseCase& c = GetParam();
    rig::File keeper;
    if (c.otherContextOpen) keeper = OpenFile(kRw);
    rig::File f = OpenFile(0);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    auto w = WaitAsync(f);
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));
    ASSERT_EQ(DmrTestCallsInProgress(ContextBehind(f)), 1u) << "the wait counts itself in";

    auto t0 = Clock::now();
    EXPECT_TRUE(CloseHandle(f.release()));
    EXPECT_LE(MsSince(t0), 3000);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome r = w.get();
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.actual, 4u);
    if (c.otherContextOpen) {
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.error, kErrSentinel);
        EXPECT_EQ(PortOpenCount(port), 1u);
        EXPECT_TRUE(IoctlNoBuf(keeper, IOCTL_SERIAL_SET_BREAK_ON).ok);
    } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(PortOpenCount(port), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseReleasesWait, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The close lands at any point of a wait that has just counted itself in: before its
// flag is cleared, between the clear and the block, or while it blocks. Every round
// must end the wait and free the context only after it (the sanitizers watch).
TEST_F(CodeRig, CloseRacingAWaitThatIsJustStartingAlwaysEndsIt) {
    rig::File keeper = OpenFile(kRw);
    ASSERT_TRUE(keeper.valid());
    for (int round = 0; round < 25; ++round) {
        rig::File f = OpenFile(0);
        ASSERT_TRUE(f.valid());
        ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
        auto w = WaitAsync(f);
        ASSERT_TRUE(WaitCounted(ContextBehind(f)));
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        auto t0 = Clock::now();
        ASSERT_TRUE(CloseHandle(f.release()));
        EXPECT_LE(MsSince(t0), 4000) << "round " << round;
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "round " << round;
        WaitOutcome r = w.get();
        EXPECT_TRUE(r.ok) << "round " << round;
        EXPECT_EQ(r.events, 0u);
    }
    EXPECT_EQ(PortOpenCount(port), 1u);
}

TEST_F(CodeRig, DeliveriesRacingWaitsAreNeverLost) {
    // A producer raises EV_RXCHAR; each wait must end with it. A delivery that fell
    // between a waiter's test and its block would leave the wait hanging.
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    for (int round = 0; round < 200; ++round) {
        auto w = WaitAsync(f);
        if (round % 2) std::this_thread::yield();
        NotifyCommEvents(port, EV_RXCHAR);
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "delivery lost in round " << round;
        WaitOutcome r = w.get();
        // A delivery that came before the wait started stays stored and ends it too.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.events, EV_RXCHAR);
    }
}

}  // namespace
