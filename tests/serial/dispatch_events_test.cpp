// Comm-event delivery (NotifyCommEvents) and the places where the dispatch thread meets
// other threads: closes freeing contexts under a delivery, purges and first-open resets
// under a receive pass, and flag changes of other threads under the XON/XOFF filter.
#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

// Sets the mask by calling the driver entry point directly on a context, while the overload below
// goes through a file handle. Both keep the control call's result before the zero-timeout wait, so
// the wait cannot change what is returned, and a later Signalled() check answers for deliveries
// alone.
BOOL SetMask(PDMR_OPEN o, DWORD mask) {
    BOOL ok = DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), IOCTL_SERIAL_SET_WAIT_MASK, reinterpret_cast<PBYTE>(&mask),
                            sizeof mask, nullptr, 0, nullptr);
    WaitForSingleObject(DmrTestCommEvent(o), 0);  // forget the set-up wake-up
    return ok;
}
BOOL SetMask(const rig::File& f, DWORD mask) {
    BOOL ok = DeviceIoControl(f.get(), IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, nullptr, nullptr);
    WaitForSingleObject(DmrTestCommEvent(ContextBehind(f)), 0);  // forget the set-up wake-up
    return ok;
}

// ---------------------------------------------------------------- delivery

struct NotifyCase {
    const char* name;
    DWORD maskA, maskB;
    // Passed to NotifyCommEvents in one call, after both masks are in place.
    DWORD bits;
    DWORD dataA, dataB;  // what each context collected
};

class NotifyTwoMasks : public PortPassiveRig, public ::testing::WithParamInterface<NotifyCase> {};

// With a waiting for EV_RXCHAR and b for EV_TXEMPTY, delivering EV_TXEMPTY must leave a at 0 and
// unsignalled, and b holding EV_TXEMPTY with its event set.
TEST_P(NotifyTwoMasks, OnlyContextsWaitingForABitGetAllTheBitsAndTheirEvent) {
    const NotifyCase c = GetParam();
    rig::File a = OpenFile(kRw);
    rig::File b = OpenFile(0);
    ASSERT_TRUE(SetMask(a, c.maskA));
    ASSERT_TRUE(SetMask(b, c.maskB));
    // Delivery depends on this union, so a wrong value here would explain any failure further
    // down.
    EXPECT_EQ(DmrTestEventMaskAll(port), c.maskA | c.maskB);
    NotifyCommEvents(port, c.bits);
    EXPECT_EQ(DmrTestEventData(ContextBehind(a)), c.dataA);
    EXPECT_EQ(DmrTestEventData(ContextBehind(b)), c.dataB);
    // The event must agree with the data: set when something was collected, untouched when nothing
    // was.
    EXPECT_EQ(Signalled(DmrTestCommEvent(ContextBehind(a))), c.dataA != 0);
    EXPECT_EQ(Signalled(DmrTestCommEvent(ContextBehind(b))), c.dataB != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, NotifyTwoMasks,
    ::testing::Values(NotifyCase{"TxEmptyToTheTxEmptyWaiterOnly", EV_RXCHAR, EV_TXEMPTY, EV_TXEMPTY, 0, EV_TXEMPTY},
                      NotifyCase{"RxCharToTheRxCharWaiterOnly", EV_RXCHAR, EV_TXEMPTY, EV_RXCHAR, EV_RXCHAR, 0},
                      // A context that waits for one of the bits collects all of them.
                      NotifyCase{"BothBitsToBoth", EV_RXCHAR, EV_TXEMPTY, EV_RXCHAR | EV_TXEMPTY,
                                 EV_RXCHAR | EV_TXEMPTY, EV_RXCHAR | EV_TXEMPTY},
                      NotifyCase{"NobodyWaitsForIt", EV_RXCHAR, EV_TXEMPTY, EV_BREAK, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Bits are merged into what is already pending: 0x1 and then 0x4 leave 0x5. A delivery that
// overwrote would leave only 0x4 and lose the received character.
TEST_F(PortPassiveRig, DeliveriesAccumulateUntilTaken) {
    rig::File a = OpenFile(kRw);
    ASSERT_TRUE(SetMask(a, EV_RXCHAR | EV_TXEMPTY));
    NotifyCommEvents(port, EV_RXCHAR);
    NotifyCommEvents(port, EV_TXEMPTY);
    EXPECT_EQ(DmrTestEventData(ContextBehind(a)), EV_RXCHAR | EV_TXEMPTY);
}

TEST_F(PortPassiveRig, WithNoUnionMaskNoContextIsVisited) {
    PDMR_OPEN a = Open(kRw);
    // A mask stored behind the recomputation's back: the union still says 0.
    DmrTestStoreEventMask(a, EV_TXEMPTY);
    // Precondition of the test: the context's own mask matches the delivered bit, so only the zero
    // union can keep the delivery away from it.
    ASSERT_EQ(DmrTestEventMaskAll(port), 0u);
    NotifyCommEvents(port, EV_TXEMPTY);
    EXPECT_EQ(DmrTestEventData(a), 0u);
    EXPECT_FALSE(Signalled(DmrTestCommEvent(a)));
}

TEST_F(PortPassiveRig, OnAClosedPortOnlyTheCallersLastErrorIsSet) {
    // The last error persists until something overwrites it, so each half starts from 0 to show
    // what its own delivery did.
    SetLastError(0);
    NotifyCommEvents(port, EV_TXEMPTY);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    rig::File a = OpenFile(kRw);
    ASSERT_TRUE(SetMask(a, EV_TXEMPTY));
    SetLastError(0);
    NotifyCommEvents(port, EV_TXEMPTY);
    EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(PortPassiveRig, ClosingAContextTakesItsMaskOutOfTheUnion) {
    rig::File a = OpenFile(kRw);
    rig::File b = OpenFile(0);
    ASSERT_TRUE(SetMask(a, EV_RXCHAR));
    ASSERT_TRUE(SetMask(b, EV_TXEMPTY));
    // release() hands the handle over, so the close happens here, with its result checked, rather
    // than at the end of the scope.
    ASSERT_TRUE(CloseHandle(b.release()));
    EXPECT_EQ(DmrTestEventMaskAll(port), static_cast<DWORD>(EV_RXCHAR));
}

// ---------------------------------------------------------------- meetings with other threads

TEST_F(PortPassiveRig, DeliveriesNeverReachAContextThatAConcurrentCloseFrees) {
    // This context stays open throughout, so no close in the loop is the last one and the union
    // never loses EV_TXEMPTY. Every delivery therefore has a reason to go through the contexts
    // while others come and go.
    PDMR_OPEN base = Open(kRw);
    ASSERT_TRUE(SetMask(base, EV_TXEMPTY));
    std::atomic<bool> stop{false};
    std::atomic<long> deliveries{0};
    std::thread notifier([&] {
        while (!stop) {
            NotifyCommEvents(port, EV_TXEMPTY);
            ++deliveries;
        }
    });
    // Ends the notifier on every way out, a failed assertion included.
    struct StopJoin {
        std::atomic<bool>& stop;
        std::thread& thread;
        // Destroying a std::thread that is still joinable terminates the process. The guard is
        // declared after the thread and so is destroyed before it; the joinable() test covers the
        // normal path, which has already joined.
        ~StopJoin() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } guard{stop, notifier};
    ASSERT_TRUE(Eventually([&] { return deliveries.load() > 0; }));
    for (int i = 0; i < 300; ++i) {
        PDMR_OPEN o = TryOpen(0);
        ASSERT_NE(o, nullptr);
        // The extra EV_RXCHAR makes the union change with each open and close, so its
        // recomputation also runs against the notifier.
        ASSERT_TRUE(SetMask(o, EV_TXEMPTY | EV_RXCHAR));
        ASSERT_TRUE(Close(o));
    }
    stop = true;
    notifier.join();
    EXPECT_GT(deliveries.load(), 0);
    // Merging the same bit any number of times gives the same value, so the result does not depend
    // on how many deliveries ran.
    EXPECT_EQ(DmrTestEventData(base), static_cast<DWORD>(EV_TXEMPTY));
    EXPECT_EQ(ListLength(), 1u);
    EXPECT_EQ(DmrTestEventMaskAll(port), static_cast<DWORD>(EV_TXEMPTY));
}

// The bytes between the ring's indices are all bytes that a pass stored ('x'), never
// bytes that a clear zeroed after they were counted.
::testing::AssertionResult RingHoldsOnlyStoredBytes(PDMR_PORT port) {
    std::vector<UCHAR> bytes(DmrTestRxSize(port));
    DWORD from = 0;
    // Returns how many bytes lie between the indices and stores the ring index of the first one in
    // from; bytes[0] corresponds to that index.
    const DWORD n = DmrTestSnapshotRx(port, bytes.data(), &from);
    DWORD bad = 0, first = 0;
    for (DWORD i = 0; i < n; ++i) {
        // Counts every bad byte but records only the first position, converted back to a ring
        // index: in a ring of 65536, from 65530 and i 10 give 4.
        if (bytes[i] != 'x' && bad++ == 0) first = (from + i) % DmrTestRxSize(port);
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " wiped bytes counted as received, first at " << first;
}

// Plays the dispatch thread: receive passes of 3000 'x' each.
class FakeDispatch {
public:
    // The thread starts inside the initialiser list and uses stop_ and passes_ at once. Members
    // are initialised in declaration order, so thread_ must stay declared last.
    FakeDispatch(PDMR_PORT port, rec::RecordingLink& link)
        : thread_([this, port, &link] {
              const std::string chunk(3000, 'x');
              while (!stop_) {
                  link.QueueRx(chunk);
                  DispatchService(port);
                  ++passes_;
              }
          }) {}
    ~FakeDispatch() { Stop(); }
    // Waits until the passes are surely under way, so the other side meets them.
    bool Running() const {
        return Eventually([this] { return passes_.load() >= 5; });
    }
    // May be called repeatedly: the destructor calls it again after a test has done so, and then
    // finds nothing to join. After the join the returned count is final.
    long Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return passes_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> passes_{0};
    std::thread thread_;
};

// Nothing reads from the port, so the purges alone make room. Without them a 65536-byte ring would
// be full after about 22 passes, and later passes would store nothing for a clear to collide with.
TEST_F(PortPassiveRig, ReceiveClearNeverWipesBytesAPassHasCounted) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    FakeDispatch dispatch(port, link);
    ASSERT_TRUE(dispatch.Running());
    for (int i = 0; i < 2000; ++i) {
        DWORD mask = PURGE_RXCLEAR;
        ASSERT_TRUE(DeviceIoControl(f.get(), IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0, nullptr, nullptr));
        // Checking only every fifth round leaves most purges running back to back against the
        // passes.
        if (i % 5 == 0) {
            ASSERT_TRUE(RingHoldsOnlyStoredBytes(port)) << "after purge " << i;
        }
    }
    EXPECT_GT(dispatch.Stop(), 0);
    EXPECT_TRUE(RingHoldsOnlyStoredBytes(port));
}

// No other context is open, so each open in the loop is a first open and each close a last one;
// the ring reset therefore runs in every round while passes continue.
TEST_F(PortPassiveRig, FirstOpenResetNeverWipesBytesAPassHasCounted) {
    FakeDispatch dispatch(port, link);
    ASSERT_TRUE(dispatch.Running());
    for (int i = 0; i < 1000; ++i) {
        PDMR_OPEN o = TryOpen(kRw);
        ASSERT_NE(o, nullptr);
        if (i % 5 == 0) {
            ASSERT_TRUE(RingHoldsOnlyStoredBytes(port)) << "after open " << i;
        }
        ASSERT_TRUE(Close(o));
    }
    EXPECT_GT(dispatch.Stop(), 0);
    EXPECT_TRUE(RingHoldsOnlyStoredBytes(port));
}

// The hold bit and PORT_WRITE_ABORT share one state word. If the filter wrote back an old copy of
// that word, it would drop a bit just set here or revive one just cleared; the loop checks for
// both.
TEST_F(PortPassiveRig, FilterChangesOfTheHoldNeverUndoAnotherThreadsBit) {
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    PortSet(port, PORT_SOFT_FLOW);
    std::atomic<bool> stop{false};
    std::thread dispatch([&] {
        std::string flips;
        // 200 pairs of XOFF and XON make the filter set and clear the hold up to 400 times in a
        // service.
        for (int i = 0; i < 200; ++i) flips += "\x13\x11";
        while (!stop) {
            link.QueueRx(flips);
            DispatchService(port);
            // Nothing is stored, so the ring never fills.
        }
    });
    // Counted rather than asserted in the loop: a failed ASSERT would return while the dispatch
    // thread is still joinable.
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
        PortSet(port, PORT_WRITE_ABORT);
        if (!PortHas(port, PORT_WRITE_ABORT)) ++lost;
        PortClear(port, PORT_WRITE_ABORT);
        if (PortHas(port, PORT_WRITE_ABORT)) ++lost;
    }
    stop = true;
    dispatch.join();
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(PortHas(port, PORT_SOFT_FLOW));
    // Every queued byte was a flow character, so an empty ring shows that the filter was active
    // and stripped them all.
    EXPECT_EQ(Fill(), 0u);
}

}  // namespace
}  // namespace sp
