// DMR_Open and DMR_Close: exclusive access, the first-open work and its failures, the
// last close, the thread's priorities, and the small entry points.
#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

// ---------------------------------------------------------------- exclusive access

struct AccessCase {
    DWORD first;
    DWORD second;
    // When false, the second open must return null with ERROR_INVALID_ACCESS and leave the port
    // with only the first context.
    bool secondOpens;
};

// Googletest builds a new fixture object for each parameter, so no context or owner carries over
// from one access pair to the next.
class OpenAccess : public PortLiveRig, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(OpenAccess, OneContextAtATimeHoldsReadOrWrite) {
    const AccessCase c = GetParam();
    PDMR_OPEN a = Open(c.first);
    ASSERT_NE(a, nullptr);
    // Cleared so that the code checked in the refused branch can only come from the second open.
    SetLastError(0);
    PDMR_OPEN b = TryOpen(c.second);
    if (c.secondOpens) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Count(), 2u);
        // The first context that asked for read or write owns the port, whatever the order of
        // opening. For {kRw, 0} that is a, for {0, kRw} it is b, and for {0, 0} the slot stays
        // null. {0x10000000, GENERIC_READ} gives b, since the first mask has no bit in common with
        // kRw.
        EXPECT_EQ(DmrTestOwner(port), (c.first & kRw) ? a : ((c.second & kRw) ? b : nullptr));
    } else {
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
        // A refused open must leave no trace: the count, the list and the owner are those from
        // before the attempt.
        EXPECT_EQ(Count(), 1u);
        EXPECT_EQ(ListLength(), 1u);
        EXPECT_EQ(DmrTestOwner(port), a);
        // Once the owner is gone the same open succeeds.
        ASSERT_TRUE(Close(a));
        EXPECT_NE(Open(c.second), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenAccess,
                         ::testing::Values(AccessCase{GENERIC_READ, GENERIC_READ, false},
                                           AccessCase{GENERIC_READ, GENERIC_WRITE, false},
                                           AccessCase{GENERIC_WRITE, kRw, false}, AccessCase{kRw, GENERIC_READ, false},
                                           AccessCase{kRw, 0, true}, AccessCase{0, kRw, true}, AccessCase{0, 0, true},
                                           // Bits outside read and write do not make an owner.
                                           AccessCase{0x10000000u, GENERIC_READ, true}),
                         [](const auto& info) {
                             // The suffix is the top hex digit of each mask in decimal:
                             // GENERIC_READ gives 8, GENERIC_WRITE 4, both together 12. So
                             // {GENERIC_WRITE, kRw} becomes First4Second12. Googletest needs
                             // unique names, so two pairs that differ only in lower bits would
                             // collide here.
                             return "First" + std::to_string(info.param.first >> 28) + "Second" +
                                    std::to_string(info.param.second >> 28);
                         });

TEST_F(PortLiveRig, AccessZeroOpenIsNoOwnerAndItsCloseLeavesTheOwner) {
    PDMR_OPEN owner = Open(GENERIC_READ);
    PDMR_OPEN ctl = Open(0);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(DmrTestOwner(port), owner);
    EXPECT_EQ(DmrTestAccess(ctl), 0u);
    // Closing a context that never took the owner slot may lower the count but must not clear the
    // slot. Only the owner's own close, below, sets it back to null.
    EXPECT_TRUE(Close(ctl));
    EXPECT_EQ(DmrTestOwner(port), owner);
    EXPECT_EQ(Count(), 1u);
    EXPECT_TRUE(Close(owner));
    EXPECT_EQ(DmrTestOwner(port), nullptr);
}

TEST_F(PortLiveRig, NewContextIsFilledAndNewestFirst) {
    // Calls the entry point directly to pass a share mode of 3, which is read back below. A
    // nonzero value shows that the argument is really stored.
    PDMR_OPEN a = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), kRw, 3));
    ASSERT_NE(a, nullptr);
    // This context did not come from the rig's Open helper, so it is put on the rig's list by
    // hand.
    opens.push_back(a);
    PDMR_OPEN b = Open(0);
    EXPECT_EQ(DmrTestPortOf(a), port);
    EXPECT_EQ(DmrTestAccess(a), kRw);
    EXPECT_EQ(DmrTestShareMode(a), 3u);
    EXPECT_EQ(DmrTestCallsInProgress(a), 0u);
    EXPECT_NE(DmrTestCommEvent(a), nullptr);
    EXPECT_EQ(DmrTestEventMask(a), 0u);
    EXPECT_EQ(DmrTestEventData(a), 0u);
    EXPECT_EQ(DmrTestWaitAborted(a), 0u);
    // Each context needs an event of its own, or a signal meant for one context's wait could wake
    // a wait in the other.
    EXPECT_NE(DmrTestCommEvent(a), DmrTestCommEvent(b));
    EXPECT_EQ(DmrTestOpenAt(port, 0), b);
    EXPECT_EQ(DmrTestOpenAt(port, 1), a);
}

// ---------------------------------------------------------------- first open

void ExpectDefaultLine(const DCB& d) {
    // Compares field by field and leaves out fDummy2, wReserved and wReserved1. A first open keeps
    // those three as they were, so a memcmp against a fixed DCB would fail once a caller had set
    // them.
    EXPECT_EQ(d.DCBlength, 28u);
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fParity, 0u);
    EXPECT_EQ(d.fOutxCtsFlow, 0u);
    EXPECT_EQ(d.fOutxDsrFlow, 0u);
    // DTR and RTS are both simply switched on, with no handshake. Together with the cleared fOutX,
    // fInX and CTS/DSR fields this means that no flow control is active after a first open.
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(d.fDsrSensitivity, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 0u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fErrorChar, 0u);
    EXPECT_EQ(d.fNull, 0u);
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(d.fAbortOnError, 0u);
    EXPECT_EQ(d.XonLim, 512);
    EXPECT_EQ(d.XoffLim, 128);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(static_cast<UCHAR>(d.XonChar), 0x11);
    EXPECT_EQ(static_cast<UCHAR>(d.XoffChar), 0x13);
    EXPECT_EQ(static_cast<UCHAR>(d.ErrorChar), 0x0D);
    EXPECT_EQ(static_cast<UCHAR>(d.EofChar), 0x0D);
    EXPECT_EQ(static_cast<UCHAR>(d.EvtChar), 0x0D);
}

TEST_F(PortLiveRig, FirstOpenCallsTheBackendInOrderWithDefaults) {
    // Five different values, so that a swapped or dropped member shows up in the comparison below.
    const COMMTIMEOUTS to{1, 2, 3, 4, 5};
    SetTimeouts(to);
    // Drops whatever was recorded before, so that the list of names below holds the calls of this
    // open alone.
    link.Clear();
    ASSERT_NE(Open(), nullptr);
    // The order matters: the interrupt data is asked for first, the line settings and timeouts are
    // given before LinkOpen, and the purge follows only once the backend is open. A step moved in
    // DMR_Open shows here as a changed list.
    EXPECT_EQ(link.Names(),
              (std::vector<std::string>{"LinkIntrData", "LinkSetDcb", "LinkSetTimeouts", "LinkOpen", "LinkPurge"}))
        << "the thread made no poll: nothing woke it";
    auto purges = link.CallsOf(rec::Slot::LinkPurge);
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_EQ(purges[0].value, PURGE_RXCLEAR);
    auto dcbs = link.CallsOf(rec::Slot::LinkSetDcb);
    ASSERT_EQ(dcbs.size(), 1u);
    ExpectDefaultLine(dcbs[0].dcb);
    auto tos = link.CallsOf(rec::Slot::LinkSetTimeouts);
    ASSERT_EQ(tos.size(), 1u);
    // A byte comparison is enough because COMMTIMEOUTS is five DWORDs without padding.
    EXPECT_EQ(std::memcmp(&tos[0].timeouts, &to, sizeof to), 0);
    for (const auto& c : link.Calls()) {
        // LinkIntrData is the one call here that is handed the port itself. The others get the
        // backend's own context.
        if (c.slot == rec::Slot::LinkIntrData) {
            EXPECT_EQ(c.ctx, port);
        } else {
            EXPECT_EQ(c.ctx, link.Context()) << rec::SlotName(c.slot);
        }
    }
}

TEST_F(PortLiveRig, EveryFirstOpenResetsLineStateStatisticsAndRingButKeepsTimeouts) {
    PDMR_OPEN a = Open();
    ASSERT_NE(a, nullptr);
    // Leave everything changed behind the last close.
    EditDcb([](DCB& d) {
        // The line settings here differ from the defaults in ExpectDefaultLine, so a field that
        // the next first open fails to reset is caught. The three reserved fields are set for the
        // opposite reason, to prove that they survive.
        d.BaudRate = 115200;
        d.fParity = 1;
        d.fOutX = 1;
        d.fInX = 1;
        d.fTXContinueOnXoff = 1;
        d.fDtrControl = DTR_CONTROL_HANDSHAKE;
        d.fRtsControl = RTS_CONTROL_TOGGLE;
        d.fAbortOnError = 1;
        d.fDummy2 = 0x1ABCD;
        d.wReserved = 0x1234;
        d.wReserved1 = 0x5678;
        d.XonLim = 7;
        d.XoffLim = 9;
        d.ByteSize = 7;
        d.Parity = EVENPARITY;
        d.StopBits = TWOSTOPBITS;
        d.XonChar = 0x21;
        d.XoffChar = 0x22;
        d.EvtChar = 0x7E;
    });
    // Unlike the DCB, the timeouts must outlive the session. They are checked twice after the
    // reopen, in the port and in what the backend was given.
    const COMMTIMEOUTS to{11, 22, 33, 44, 55};
    SetTimeouts(to);
    ArrangeRing(100, 500);
    // PORT_WRITE_ABORT is set along with the five line-state flags to show that the reset clears
    // chosen bits and does not zero the whole state word.
    PortSet(port,
            PORT_SOFT_FLOW | PORT_TX_HELD | PORT_XOFF_SENT | PORT_DTR_DROPPED | PORT_RTS_DROPPED | PORT_WRITE_ABORT);
    DmrTestStoreCounters(port, 1234);
    ASSERT_TRUE(Close(a));

    // Closing leaves it all as it was.
    EXPECT_EQ(DmrTestDcb(port).BaudRate, 115200u);
    EXPECT_EQ(Fill(), 500u);
    EXPECT_EQ(DmrTestRxTotal(port), 1234u);

    link.Clear();
    ASSERT_NE(Open(), nullptr);
    // From here on the checks are about the second session. The reset belongs to the first open
    // and not to the last close, as the unchanged values above have just shown.
    ExpectDefaultLine(DmrTestDcb(port));
    EXPECT_EQ(DmrTestDcb(port).fDummy2, 0x1ABCDu) << "reserved flag bits are kept";
    EXPECT_EQ(DmrTestDcb(port).wReserved, 0x1234);
    EXPECT_EQ(DmrTestDcb(port).wReserved1, 0x5678);
    EXPECT_EQ(State(), PORT_WRITE_ABORT) << "only bits 0x02 to 0x20 are cleared";
    for (DWORD stat : {DmrTestRxTotal(port), DmrTestTxTotal(port), DmrTestTxPending(port), DmrTestRxDiscarded(port),
                       DmrTestRxLost(port)})
        EXPECT_EQ(stat, 0u);
    const COMMTIMEOUTS kept = DmrTestTimeouts(port);
    EXPECT_EQ(std::memcmp(&kept, &to, sizeof to), 0);
    EXPECT_EQ(DmrTestRxRead(port), 0u);
    EXPECT_EQ(DmrTestRxWrite(port), 0u);
    // The storage itself is wiped, not just the two indexes: the 500 bytes placed from index 100
    // on now read as zero.
    EXPECT_EQ(RingBytes(100, 500), std::string(500, '\0'));
    auto tos = link.CallsOf(rec::Slot::LinkSetTimeouts);
    ASSERT_EQ(tos.size(), 1u);
    EXPECT_EQ(std::memcmp(&tos[0].timeouts, &to, sizeof to), 0);
}

TEST_F(PortLiveRig, SecondOpenTouchesNoSettingBackendOrRing) {
    ASSERT_NE(Open(GENERIC_READ), nullptr);
    // Baud rate, soft-flow flag and ring are moved away from what a first open would leave. If the
    // second open ran the first-open work again, 57600 would fall back to 9600 and the 20 bytes
    // would be gone.
    EditDcb([](DCB& d) { d.BaudRate = 57600; });
    PortSet(port, PORT_SOFT_FLOW);
    ArrangeRing(10, 20);
    link.Clear();
    ASSERT_NE(Open(0), nullptr);
    EXPECT_EQ(link.Count(rec::Slot::LinkOpen), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkSetDcb), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkSetTimeouts), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkPurge), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkIntrData), 0u);
    EXPECT_EQ(DmrTestDcb(port).BaudRate, 57600u);
    EXPECT_TRUE(PortHas(port, PORT_SOFT_FLOW));
    EXPECT_EQ(Fill(), 20u);
    EXPECT_EQ(RingBytes(10, 20), std::string(20, '\x5A'));
    EXPECT_EQ(Count(), 2u);
}

// What a refused first open must leave: no context, no owner, count 0, no thread, no
// interrupt binding, nothing in the census.
void ExpectRefusedFirstOpen(PDMR_PORT port, const host::Census& before) {
    // Call this with a census taken while the port was closed and just before the attempt.
    // Otherwise objects made by the test itself would count as leaks.
    EXPECT_EQ(PortOpenCount(port), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    EXPECT_EQ(DmrTestOpenListLength(port), 0u);
    EXPECT_EQ(DmrTestDispatchThread(port), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    // Comparing the whole census catches a leftover of any counted kind, not just the thread and
    // the binding tested above. The text is printed on a mismatch to show which count is off.
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

TEST_F(PortLiveRig, RefusedLinkOpenFailsTheOpenAndUndoesIt) {
    link.SetOpenResult(FALSE);
    const host::Census before = host::GetCensus();
    link.Clear();
    SetLastError(0);
    EXPECT_EQ(TryOpen(kRw), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPEN_FAILED));
    ExpectRefusedFirstOpen(port, before);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u) << "no close follows a refused open";
    EXPECT_EQ(link.Count(rec::Slot::LinkPurge), 0u);
    // The settings the attempt gave stay.
    EXPECT_EQ(DmrTestDcb(port).BaudRate, 9600u);

    // The same port is used again without any repair. This shows that the refusal gave back both
    // the count and the owner slot.
    link.SetOpenResult(TRUE);
    EXPECT_NE(Open(kRw), nullptr) << "the owner slot is free again";
    EXPECT_EQ(Count(), 1u);
}

TEST_F(PortLiveRig, FailedAllocationOrCreationInOpenLeavesNothing) {
    // Object creations of a first open: the context's event, the interrupt binding,
    // the thread. Each failed in turn, then allocations, until an open gets through.
    for (bool objects : {true, false}) {
        int failures = 0;
        // Each round fails the n-th creation or allocation and opens again, so every step that can
        // fail gets its turn. With three objects, n = 1, 2 and 3 are refused and n = 4 opens,
        // which ends the loop. The limit of 20 only stops a loop that would never get through.
        for (int n = 1; n < 20; ++n) {
            // Taken anew in each round, so that a leak is reported for the step that caused it.
            const host::Census before = host::GetCensus();
            host::ClearFaults();
            if (objects)
                host::FailNthObjectCreation(n);
            else
                host::FailNthAllocation(n);
            SetLastError(0);
            PDMR_OPEN o = TryOpen(kRw);
            // Read at once, before the calls that follow can change the last error.
            const DWORD err = GetLastError();
            host::ClearFaults();
            if (o != nullptr) {
                // Closes the open that got through, so the pass over the allocations starts on a
                // closed port like the pass before it.
                ASSERT_TRUE(Close(o));
                break;
            }
            ++failures;
            EXPECT_NE(err, 0u) << "a failed open says why";
            ExpectRefusedFirstOpen(port, before);
        }
        // Guards against an empty pass: if the injected faults had no effect, the very first open
        // would succeed and the checks in the loop would never run.
        EXPECT_GE(failures, objects ? 3 : 1);
    }
}

TEST_F(PortLiveRig, FailedThreadCreationIsAnOpenFailure) {
    const host::Census before = host::GetCensus();
    // Creations: the context's event (1), the interrupt binding (2), the thread (3).
    host::FailNthObjectCreation(3);
    SetLastError(0);
    EXPECT_EQ(TryOpen(kRw), nullptr);
    host::ClearFaults();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPEN_FAILED));
    // The thread is created before the backend is opened, so this failure must stop the open
    // before LinkOpen is reached.
    EXPECT_EQ(link.Count(rec::Slot::LinkOpen), 0u);
    ExpectRefusedFirstOpen(port, before);
}

// ---------------------------------------------------------------- thread and priorities

TEST_F(PortLiveRig, ThreadRunsExactlyFromFirstOpenToLastClose) {
    const long threads = host::GetCensus().threads;
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    // The second round shows that a last close leaves the port fit for another first open, with a
    // new thread and a new binding.
    for (int round = 0; round < 2; ++round) {
        PDMR_OPEN a = Open(kRw);
        ASSERT_NE(a, nullptr);
        HANDLE t = Thread();
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(host::InterruptBound(LINK_SYSINTR_DMR));
        EXPECT_EQ(host::GetCensus().threads, threads + 1);
        PDMR_OPEN b = Open(0);
        EXPECT_EQ(Thread(), t) << "a second open starts no thread";
        // The read/write context goes first and the one with access zero stays. The thread must
        // therefore follow the open count and not the owner.
        ASSERT_TRUE(Close(a));
        EXPECT_EQ(Thread(), t) << "the port is still open";
        EXPECT_EQ(host::GetCensus().threads, threads + 1);
        ASSERT_TRUE(Close(b));
        EXPECT_EQ(Thread(), nullptr);
        EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
        EXPECT_EQ(host::GetCensus().threads, threads) << "the thread has ended";
    }
}

TEST_F(PortLiveRig, PrioritiesStartHighThenPriority256ThenNormalAfterAnyClose) {
    // Starts at -1, so the comparison with 0x97 also fails if the hook was never called.
    std::atomic<int> atCreation{-1};
    link.OnCall(rec::Slot::LinkSetDcb, [&](const rec::Call&) {
        // Runs inside the first open, after the thread started and before the open
        // gives it its working priority.
        atCreation = CeGetThreadPriority(Thread());
    });
    PDMR_OPEN a = Open(kRw);
    ASSERT_NE(a, nullptr);
    // Windows CE treats a lower number as more urgent. The step from 0x97 (151) to 0x67 (103)
    // therefore raises the thread once the first open has done its work.
    EXPECT_EQ(atCreation.load(), 0x97);
    EXPECT_EQ(CeGetThreadPriority(Thread()), 0x67) << "Priority256 of the default registry";
    PDMR_OPEN b = Open(0);
    EXPECT_EQ(CeGetThreadPriority(Thread()), 0x67) << "a second open changes nothing";
    // This close is neither the owner's nor the last one, and it still puts the running thread
    // back to normal priority.
    ASSERT_TRUE(Close(b));
    EXPECT_EQ(CeGetThreadPriority(Thread()), kPriorityNormal);
    EXPECT_EQ(GetThreadPriority(Thread()), THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(Close(a));
    ASSERT_NE(Open(kRw), nullptr);
    EXPECT_EQ(CeGetThreadPriority(Thread()), 0x67) << "each first open sets it again";
}

TEST_F(PortLiveRig, LastCloseClosesTheBackendBeforeStoppingTheThread) {
    PDMR_OPEN a = Open(kRw);
    PDMR_OPEN b = Open(0);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(Close(a));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u);
    std::atomic<bool> threadAtClose{false};
    // The hook looks at the thread from inside LinkClose. Looking after Close has returned would
    // not show the order, because by then both steps are done.
    link.OnCall(rec::Slot::LinkClose, [&](const rec::Call&) { threadAtClose = Thread() != nullptr; });
    ASSERT_TRUE(Close(b));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_TRUE(threadAtClose.load());
    EXPECT_EQ(Thread(), nullptr);
}

// ---------------------------------------------------------------- refusals and small entry points

TEST_F(PortLiveRig, CloseOfNullOrOfAContextWithoutPortFails) {
    SetLastError(0);
    EXPECT_FALSE(DMR_Close(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // All members are zero, so the port pointer is null. The context lives on the stack, so
    // DMR_Close has to refuse it before it gets as far as freeing anything.
    DMR_OPEN orphan{};
    SetLastError(0);
    EXPECT_FALSE(DMR_Close(reinterpret_cast<DWORD_PTR>(&orphan)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(DMR_Open(0, kRw, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Through the file call; a zero context reaches only the entry point itself.
TEST_F(PortLiveRig, SeekAlwaysFailsWithoutAnError) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    struct SeekCase {
        LONG amount;
        DWORD type;
    };
    // The cases cover the three Win32 move methods 0, 1 and 2, a negative distance and a method
    // value that does not exist. Each must fail the same way.
    for (const SeekCase& c : {SeekCase{0, 0}, SeekCase{100, 1}, SeekCase{-5, 2}, SeekCase{0x7FFFFFFF, 0xFFFFFFFFu}}) {
        // A marker value instead of 0 shows that the call leaves the last error alone, where 0
        // could also have been written by the call.
        SetLastError(0x4242);
        EXPECT_EQ(SetFilePointer(f.get(), c.amount, nullptr, c.type), kFail);
        EXPECT_EQ(GetLastError(), 0x4242u);
    }
    SetLastError(0x4242);
    EXPECT_EQ(DMR_Seek(0, 0, 0), kFail);
    EXPECT_EQ(GetLastError(), 0x4242u);
}

TEST_F(PortLiveRig, PowerCallsPassTheBackendResultOn) {
    // A zero context is answered with TRUE and must not reach the backend, which the sum of both
    // counts confirms.
    EXPECT_TRUE(DMR_PowerUp(0));
    EXPECT_TRUE(DMR_PowerDown(0));
    EXPECT_EQ(link.Count(rec::Slot::LinkPowerOn) + link.Count(rec::Slot::LinkPowerOff), 0u);
    struct PowerCase {
        BOOL off, on;
    };
    // Each result is FALSE in one case while the other is TRUE. Swapped results, or a constant
    // TRUE, would therefore be noticed.
    for (const PowerCase& c : {PowerCase{TRUE, TRUE}, PowerCase{FALSE, TRUE}, PowerCase{TRUE, FALSE}}) {
        link.SetPowerResults(c.off, c.on);
        EXPECT_EQ(DMR_PowerDown(reinterpret_cast<DWORD_PTR>(port)), c.off);
        EXPECT_EQ(DMR_PowerUp(reinterpret_cast<DWORD_PTR>(port)), c.on);
    }
    // Three rounds make three calls of each kind. The two calls with a zero context above added
    // none.
    EXPECT_EQ(link.Count(rec::Slot::LinkPowerOn), 3u);
    EXPECT_EQ(link.Count(rec::Slot::LinkPowerOff), 3u);
    for (const auto& c : link.CallsOf(rec::Slot::LinkPowerOn)) EXPECT_EQ(c.ctx, link.Context());
}

}  // namespace
}  // namespace sp
