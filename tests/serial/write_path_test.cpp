// DMR_Write: entry checks, passes straight into LinkWrite, dwTxPending and dwTxTotal,
// the RTS toggle, EV_TXEMPTY after csWrite is released, aborts, the close during a
// wait, and a waiting writer that must not disturb the write in progress.
#include <atomic>
#include <mutex>

#include "tests/serial/port_fixture.h"

namespace {

using namespace sp;
using rec::Slot;
using rec::WriteStep;

// Runs DMR_Write against a scripted backend and checks the bytes taken, the order of backend
// calls, the pending count and the last error. A script gives, for one LinkWrite call after
// another, how many bytes the backend takes and its wait hint; a fallback pair answers once the
// steps run out. Tests that need a blocked write start it on another thread, wait until that
// thread sleeps on the port's write event, and only then signal, abort or close. The entry checks
// come first, then passes and RTS, then aborts and closes, and last two writers competing for
// csWrite.
constexpr DWORD kAll = WriteStep::kAll;

// ---- entry checks ----

using Ctx = Caller;

// One refused call: which context it is made on, whether the buffer is null, and the last error it
// must leave. The name becomes part of the test's name.
struct EntryCase {
    const char* name;
    Ctx ctx;
    bool nullBuffer;
    DWORD count;
    DWORD error;
};

// The last two rows each carry two faults and so fix the order of the checks: the handle is judged
// before the access, and the access before the buffer. A null buffer is refused here only because
// the count is 4; with a count of 0 it is accepted, as the zero-byte test shows.
const EntryCase kEntryCases[] = {
    {"NullContext", Ctx::Null, false, 4, ERROR_INVALID_HANDLE},
    {"ContextWithoutPort", Ctx::NoPort, false, 4, ERROR_INVALID_HANDLE},
    {"PortClosed", Ctx::PortClosed, false, 4, ERROR_INVALID_HANDLE},
    {"NoAccess", Ctx::NoAccess, false, 4, ERROR_INVALID_ACCESS},
    {"ReadAccessOnly", Ctx::ReadOnly, false, 4, ERROR_INVALID_ACCESS},
    {"NullBufferWithCount", Ctx::WriteOnly, true, 4, ERROR_INVALID_PARAMETER},
    {"ClosedBeatsNullBuffer", Ctx::PortClosed, true, 4, ERROR_INVALID_HANDLE},
    {"AccessBeatsNullBuffer", Ctx::NoAccess, true, 4, ERROR_INVALID_ACCESS},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class WriteEntry : public PortRig, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(WriteEntry, RefusesBadCallsAndTouchesNothing) {
    const EntryCase& c = GetParam();
    DMR_OPEN fake{};
    PDMR_OPEN o = nullptr;
    PDMR_OPEN watcher = nullptr;
    // The watcher is itself an open, so it may exist only in the cases where the port is meant to
    // be open. In the PortClosed cases it would keep the open count above 0 and defeat the check
    // below.
    const bool portOpen = c.ctx == Ctx::NoAccess || c.ctx == Ctx::ReadOnly || c.ctx == Ctx::WriteOnly;
    if (portOpen) {
        watcher = Open(0);
        ASSERT_NE(watcher, nullptr);
        ASSERT_TRUE(SetWaitMask(watcher, EV_TXEMPTY));
    }
    o = ContextFor(c.ctx, &fake);
    if (portOpen) {
        ASSERT_NE(o, nullptr);
    }
    if (c.ctx == Ctx::PortClosed) {
        ASSERT_EQ(PortOpenCount(port), 0u);
    }
    // State a write that got through would change: an abort, a pending signal, the
    // pending count and the total.
    PortSet(port, PORT_WRITE_ABORT);
    SetEvent(DmrTestWriteEvent(port));
    // 77 matches no count used in the table, so a refused write that stored its own 4, or 0 at its
    // end, would show.
    DmrTestStoreTxPending(port, 77);
    const DWORD totalBefore = DmrTestTxTotal(port);
    // Drops the calls recorded during setup, so that any call found later was made by the write.
    link.Clear();

    const char data[] = "abcd";
    // None of the expected codes equals 0xBEEF, so the check below passes only if the refusal
    // really set the last error.
    SetLastError(0xBEEF);
    EXPECT_EQ(Write(o, c.nullBuffer ? nullptr : data, c.count), kFail);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(link.Calls().empty()) << "no backend call";
    EXPECT_TRUE(PortHas(port, PORT_WRITE_ABORT));
    // A zero timeout only samples the event: WAIT_OBJECT_0 means the signal set above is still
    // there, so the refused write did not reset or consume it.
    EXPECT_EQ(WaitForSingleObject(DmrTestWriteEvent(port), 0), WAIT_OBJECT_0) << "signal left pending";
    EXPECT_EQ(TxPending(), 77u);
    EXPECT_EQ(DmrTestTxTotal(port), totalBefore);
    if (watcher) {
        EXPECT_EQ(EventData(watcher), 0u) << "no EV_TXEMPTY for a refused write";
        EXPECT_EQ(WaitForSingleObject(DmrTestCommEvent(watcher), 0), WAIT_TIMEOUT);
    }
    // The null-context case has no record whose count could be read. In the others a refusal must
    // leave the count of calls in progress balanced.
    if (o) {
        EXPECT_EQ(DmrTestCallsInProgress(o), 0u);
    }
}

// The generator turns a row into a readable suffix such as
// Cases/WriteEntry.RefusesBadCallsAndTouchesNothing/NoAccess. GoogleTest requires these names to
// be unique and made of letters and digits, so new rows must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, WriteEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what a write does ----

using WritePasses = PortRig;

TEST_F(WritePasses, ZeroBytesCallNoBackendWriteRaiseTxEmptyAndLowerRtsInToggleMode) {
    PDMR_OPEN o = Open();
    PDMR_OPEN watcher = Open(0);
    PDMR_OPEN deaf = Open(0);
    ASSERT_TRUE(o && watcher && deaf);
    ASSERT_TRUE(SetWaitMask(watcher, EV_TXEMPTY));
    // A context waiting for a different event: it must see nothing, which shows that EV_TXEMPTY is
    // filtered by each context's mask.
    ASSERT_TRUE(SetWaitMask(deaf, EV_RXCHAR));
    EditDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; });
    // A stale nonzero value, so that finding 0 afterwards proves that an empty write stores the
    // pending count too.
    DmrTestStoreTxPending(port, 5);
    link.Clear();

    SetLastError(0xBEEF);
    EXPECT_EQ(Write(o, "", 0), 0u);
    // With a count of 0 the null buffer is no error. Each of the two writes lowers RTS once, hence
    // the two LinkClrRts expected below.
    EXPECT_EQ(Write(o, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), 0xBEEFu);
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkClrRts", "LinkClrRts"}))
        << "RTS lowered without having been raised, no LinkWrite";
    EXPECT_EQ(TxPending(), 0u);
    EXPECT_EQ(EventData(watcher), EV_TXEMPTY);
    EXPECT_EQ(WaitForSingleObject(DmrTestCommEvent(watcher), 0), WAIT_OBJECT_0);
    EXPECT_EQ(EventData(deaf), 0u);
}

TEST_F(WritePasses, BytesGoStraightToTheBackendAcrossPasses) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    // Hints make each timed-out wait a poll, so the passes go on without a signal.
    link.ScriptWrite({{40, 1}, {30, 1}, {0, 1}});
    std::mutex mu;
    std::vector<DWORD> pendingAtCall, offered;
    link.OnCall(Slot::LinkWrite, [&](const rec::Call& call) {
        std::lock_guard<std::mutex> lk(mu);
        pendingAtCall.push_back(TxPending());
        offered.push_back(call.value);
    });
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
    const DWORD totalBefore = DmrTestTxTotal(port);

    EXPECT_EQ(Write(f, data), 100u);
    EXPECT_EQ(link.WrittenString(), data);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(offered, (std::vector<DWORD>{100, 60, 30, 30}));
    EXPECT_EQ(pendingAtCall, (std::vector<DWORD>{100, 60, 30, 30}));
    EXPECT_EQ(TxPending(), 0u);
    EXPECT_EQ(DmrTestTxTotal(port) - totalBefore, 100u);
    for (const auto& call : link.CallsOf(Slot::LinkWrite)) EXPECT_EQ(call.ctx, link.Context());
}

TEST_F(WritePasses, ToggleModeRaisesRtsEveryPassAndLowersItAtTheEnd) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    EditDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; });
    // Passes of 10 and 10 leave 10 for the fallback, so 30 bytes need three passes: three raises,
    // and one lowering after the last.
    link.ScriptWrite({{10, 1}, {10, 1}});
    EXPECT_EQ(Write(o, std::string(30, 'x')), 30u);
    EXPECT_EQ(link.Names({Slot::LinkSetRts, Slot::LinkClrRts, Slot::LinkWrite}),
              (std::vector<std::string>{"LinkSetRts", "LinkWrite", "LinkSetRts", "LinkWrite", "LinkSetRts", "LinkWrite",
                                        "LinkClrRts"}));
}

TEST_F(WritePasses, NoRtsCallsOutsideToggleMode) {
    PDMR_OPEN o = Open();
    ASSERT_NE(o, nullptr);
    for (int mode : {RTS_CONTROL_DISABLE, RTS_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE}) {
        EditDcb([&](DCB& d) { d.fRtsControl = mode; });
        link.Clear();
        // Taking 3 of the 6 bytes forces a second pass, so RTS calls would show both between
        // passes and at the end of the write.
        link.ScriptWrite({{3, 1}});
        EXPECT_EQ(Write(o, "abcdef"), 6u);
        EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkWrite", "LinkWrite"})) << "mode " << mode;
    }
}

TEST_F(WritePasses, TxEmptyComesAfterTheWriteLockIsReleased) {
    rig::File f = OpenFile();
    rig::File watcher = OpenFile(0);
    ASSERT_TRUE(f.valid() && watcher.valid());
    ASSERT_TRUE(SetWaitMask(watcher, EV_TXEMPTY));
    std::atomic<bool> lockFree{false};
    auto observer = std::async(std::launch::async, [&] {
        if (WaitForSingleObject(DmrTestCommEvent(ContextBehind(watcher)), 5000) != WAIT_OBJECT_0) return false;
        lockFree = DmrTestWriteLockFree(port) != FALSE;
        return true;
    });
    EXPECT_EQ(Write(f, "hello"), 5u);
    ASSERT_TRUE(observer.get()) << "EV_TXEMPTY never came";
    EXPECT_TRUE(lockFree) << "EV_TXEMPTY was raised while csWrite was still held";
}

TEST_F(WritePasses, WritesAllocateNothing) {
    PDMR_OPEN o = Open();
    PDMR_OPEN watcher = Open(0);
    ASSERT_TRUE(o && watcher);
    ASSERT_TRUE(SetWaitMask(watcher, EV_TXEMPTY));
    EditDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; });
    SetTimeouts({0, 0, 0, 0, 50});
    // The first pass takes 100 bytes and the second none, both with a 1 ms hint that leads to a
    // poll. After that the fallback takes nothing and gives no hint, so the write waits out the
    // rest of its 50 ms.
    link.ScriptWrite({{100, 1}, {0, 1}}, {0, 0});
    std::string data(1000, 'z');
    // Read after the data string and the script are built, since their own allocations must not
    // count.
    const uint64_t before = host::GetCounters().allocations;
    EXPECT_EQ(Write(o, data), 100u);  // passes, a poll, then the budget runs out
    EXPECT_EQ(host::GetCounters().allocations, before);
    EXPECT_EQ(EventData(watcher), EV_TXEMPTY);
}

// ---- aborts and close ----

using WriteEnds = PortRig;

TEST_F(WriteEnds, AbortBeforeAWriteHasNoEffectOnIt) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Purge(f, PURGE_TXABORT));  // sets the abort bit and the write event
    link.ScriptWrite({{10, 0}});
    auto write = Async([&] { return Write(f, std::string(30, 'a')); });
    ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 1, 5s));
    EXPECT_TRUE(WaitBlocked(DmrTestWriteEvent(port))) << "the stale abort or signal ended the write";
    EXPECT_TRUE(StillRunning(write, 200ms)) << "the stale abort or signal ended the write";
    EXPECT_EQ(link.Count(Slot::LinkWrite), 1u);
    SetEvent(DmrTestWriteEvent(port));  // transmit space
    Outcome out = write.get();
    EXPECT_EQ(out.result, 30u);
    EXPECT_EQ(out.error, 0xBEEFu);
}

TEST_F(WriteEnds, AbortDuringAWriteEndsItWithWhatWasAccepted) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    link.ScriptWrite({{10, 0}}, {0, 0});
    auto write = Async([&] { return Write(f, std::string(30, 'a')); });
    ASSERT_TRUE(WaitBlocked(DmrTestWriteEvent(port)));
    // The write began before it blocked, so its own clock spans this whole wait.
    ASSERT_TRUE(StillRunning(write, 150ms)) << "the write ended without the abort";
    ASSERT_TRUE(Purge(f, PURGE_TXABORT));
    Outcome out = write.get();
    EXPECT_EQ(out.result, 10u);
    EXPECT_EQ(out.error, 0xBEEFu) << "an abort is no error";
    EXPECT_TOOK_ABOUT(out.ms, 150);
    EXPECT_EQ(TxPending(), 30u) << "left as stored before the last pass";
    EXPECT_TRUE(PortHas(port, PORT_WRITE_ABORT)) << "stays until the next write";
}

TEST_F(WriteEnds, LastCloseDuringAWaitReturnsTheAcceptedCountWithInvalidHandle) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    link.ScriptWrite({{7, 0}}, {0, 0});
    auto write = Async([&] { return Write(f, std::string(20, 'c')); });
    ASSERT_TRUE(WaitBlocked(DmrTestWriteEvent(port)));
    EXPECT_TRUE(CloseHandle(f.release()));
    ASSERT_EQ(write.wait_for(2s), std::future_status::ready) << "the write did not end with the close";
    Outcome out = write.get();
    EXPECT_EQ(out.result, 7u);
    EXPECT_EQ(out.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(WriteEnds, ClosingTheWritersHandleEndsItWhileAnotherKeepsThePortOpen) {
    rig::File keeper = OpenFile(0);
    rig::File f = OpenFile();
    ASSERT_TRUE(keeper.valid() && f.valid());
    link.ScriptWrite({{4, 0}}, {0, 0});
    auto write = Async([&] { return Write(f, std::string(20, 'c')); });
    ASSERT_TRUE(WaitBlocked(DmrTestWriteEvent(port)));
    EXPECT_TRUE(CloseHandle(f.release()));
    ASSERT_EQ(write.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(write.get().result, 4u);
    EXPECT_EQ(PortOpenCount(port), 1u);
}

// ---- a second writer waiting for the lock ----

// Holds the first writer inside its first LinkWrite until released, so that the test
// can act while the write is in the backend with csWrite held.
struct BackendGate {
    // The writer fulfils entered once it is inside LinkWrite; the test fulfils release to let it
    // go on.
    std::promise<void> entered, release;
    // Initialised from release, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> calls{0};
    // The callback captures this, so the gate must outlive every write made on the link after the
    // call.
    void Install(rec::RecordingLink& link) {
        link.OnCall(Slot::LinkWrite, [this](const rec::Call&) {
            // Only the first call stops here. Later passes and the second writer run through, and
            // a second set_value on the same promise would throw.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
        });
    }
};

TEST_F(WriteEnds, WaitingWriterDoesNotSwallowTheTransmitSpaceSignal) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 3000});
    link.ScriptWrite({{10, 0}});
    BackendGate gate;
    gate.Install(link);
    auto first = Async([&] { return Write(f, std::string(30, '1')); });
    ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
    SetEvent(DmrTestWriteEvent(port));  // space freed while the first writer is in the backend
    auto second = Async([&] { return Write(f, "22"); });
    ASSERT_TRUE(WaitCounted(ContextBehind(f), 2));
    // Gives a writer that dropped the signal before taking csWrite its chance to do so.
    std::this_thread::sleep_for(100ms);
    gate.release.set_value();
    Outcome one = first.get();
    EXPECT_EQ(one.result, 30u);
    EXPECT_LT(one.ms, 1500) << "the first writer lost its signal and waited out its budget";
    Outcome two = second.get();
    EXPECT_EQ(two.result, 2u);
    EXPECT_EQ(link.WrittenString(), std::string(30, '1') + "22") << "writes do not interleave";
}

TEST_F(WriteEnds, WaitingWriterDoesNotCancelTheAbortOfTheWriteInProgress) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 3000});
    link.ScriptWrite({{10, 0}});
    BackendGate gate;
    gate.Install(link);
    auto first = Async([&] { return Write(f, std::string(30, '1')); });
    ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(Purge(f, PURGE_TXABORT));
    auto second = Async([&] { return Write(f, "22"); });
    ASSERT_TRUE(WaitCounted(ContextBehind(f), 2));
    std::this_thread::sleep_for(100ms);
    gate.release.set_value();
    Outcome one = first.get();
    EXPECT_EQ(one.result, 10u) << "the abort ended the first write";
    EXPECT_LT(one.ms, 1500);
    Outcome two = second.get();
    EXPECT_EQ(two.result, 2u) << "the abort does not reach the next write";
    EXPECT_EQ(link.WrittenString(), std::string(10, '1') + "22");
}

TEST_F(WriteEnds, AWriteCountsItselfInWhileItRuns) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    SetTimeouts({0, 0, 0, 0, 200});
    link.ScriptWrite({}, {0, 0});
    auto write = Async([&] { return Write(f, "abc"); });
    ASSERT_TRUE(WaitCounted(ContextBehind(f), 1));
    EXPECT_EQ(write.get().result, 0u);
    EXPECT_EQ(DmrTestCallsInProgress(ContextBehind(f)), 0u);
}

}  // namespace
