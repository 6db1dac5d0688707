// Events: set, pulse and reset with 0, 1 and 2 waiters; named events; waits and their
// timeouts; bad handles.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/kernel_util.h"

using ktest::Handle;
using ktest::MsSince;
using ktest::NewEvent;

namespace {

// ---------------------------------------------------------------- set / pulse / reset

struct ModifyCase {
    const char* name;
    bool manualReset;
    // Handed straight to EventModify: EVENT_SET, EVENT_PULSE or EVENT_RESET.
    DWORD func;
    int waiters;
    int expectReleased;         // waiters woken by the one call
    bool expectSignalledAfter;  // a poll right after finds the event set
};

class EventModifyTable : public ::testing::TestWithParam<ModifyCase> {};

// Parks the waiters, makes one EventModify call, then looks at three things in turn: the queue
// length, the number of threads that woke, and what a poll finds. Only after that are the
// remaining waiters let go, because those extra sets would spoil the counts.
TEST_P(EventModifyTable, ReleasesTheRightWaitersAndLeavesTheRightState) {
    const ModifyCase& c = GetParam();
    Handle ev(NewEvent(nullptr, c.manualReset));
    ASSERT_TRUE(ev);

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < c.waiters; ++i) {
        waiters.emplace_back([&] {
            // The 20-second limit turns a missed wake-up into a failed count instead of a hang;
            // only a wait that ended by the event is counted.
            if (WaitForSingleObject(ev.get(), 20000) == WAIT_OBJECT_0) woken.fetch_add(1);
        });
    }
    // The waiters must be queued before the call. A pulse reaches only threads already waiting, so
    // one that arrived late would miss it and the row would fail by chance.
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), c.waiters));

    ASSERT_TRUE(EventModify(ev.get(), c.func));
    // The release happens inside the call: the queue is already short by exactly the
    // released ones when it returns.
    EXPECT_EQ(host::WaitersOn(ev.get()), c.waiters - c.expectReleased);
    // A released thread leaves the queue at once but adds to woken only when it next runs, so this
    // count has to be waited for.
    EXPECT_TRUE(ktest::WaitUntil([&] { return woken.load() == c.expectReleased; }));

    // On an auto-reset event a successful poll also takes the signal, so the event is clear
    // afterwards. A manual-reset event stays set, which is why the next line but one resets it.
    DWORD poll = WaitForSingleObject(ev.get(), 0);
    EXPECT_EQ(poll, c.expectSignalledAfter ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    if (c.manualReset && c.expectSignalledAfter) ResetEvent(ev.get());
    EXPECT_EQ(woken.load(), c.expectReleased) << "a late extra wake-up";

    // Let the rest go.
    while (host::WaitersOn(ev.get()) > 0) {
        // A set on an auto-reset event frees one waiter, so the loop repeats until the queue is
        // empty. In ResetLeavesWaiterAsleep, for example, one set frees the one thread still
        // parked.
        SetEvent(ev.get());
        ktest::WaitUntil([&] { return host::WaitersOn(ev.get()) == 0 || woken.load() == c.waiters; }, 100);
    }
    for (auto& t : waiters) t.join();
    // Had a waiter run into its time limit, it would have ended without being counted, so equality
    // means every one was woken by the event.
    EXPECT_EQ(woken.load(), c.waiters);
}

// SetTwoWaitersExactlyOne traced: the queue goes from 2 to 1, woken becomes 1, and the poll times
// out because the signal was spent on the released thread. With no waiter a set is remembered for
// the poll, while a pulse is lost.
INSTANTIATE_TEST_SUITE_P(Kernel, EventModifyTable,
                         ::testing::Values(ModifyCase{"SetNoWaiterStaysSignalled", false, EVENT_SET, 0, 0, true},
                                           ModifyCase{"SetOneWaiterConsumed", false, EVENT_SET, 1, 1, false},
                                           ModifyCase{"SetTwoWaitersExactlyOne", false, EVENT_SET, 2, 1, false},
                                           ModifyCase{"PulseNoWaiterLeavesClear", false, EVENT_PULSE, 0, 0, false},
                                           ModifyCase{"PulseOneWaiter", false, EVENT_PULSE, 1, 1, false},
                                           ModifyCase{"PulseTwoWaitersExactlyOne", false, EVENT_PULSE, 2, 1, false},
                                           ModifyCase{"ResetNoWaiter", false, EVENT_RESET, 0, 0, false},
                                           ModifyCase{"ResetLeavesWaiterAsleep", false, EVENT_RESET, 1, 0, false},
                                           ModifyCase{"ManualSetReleasesAllAndStays", true, EVENT_SET, 2, 2, true},
                                           ModifyCase{"ManualPulseReleasesAllLeavesClear", true, EVENT_PULSE, 2, 2,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelEvents, AutoResetSetIsConsumedByOneWaitOnly) {
    Handle ev(NewEvent());
    ASSERT_TRUE(SetEvent(ev.get()));
    ASSERT_TRUE(SetEvent(ev.get()));  // a second set does not count up
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelEvents, ResetClearsAPendingSet) {
    Handle ev(NewEvent());
    SetEvent(ev.get());
    // Reset must discard a set that no wait has taken yet, not merely affect later ones.
    ResetEvent(ev.get());
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelEvents, InitialStateHonoured) {
    // Calls CreateEventW directly because the third argument, the initial state, is what is tested
    // here. The second is FALSE for auto-reset, so the first poll uses up the initial signal and
    // the second times out.
    Handle set(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle clear(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(WaitForSingleObject(set.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(clear.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelEvents, SetReleasesTheLongestWaiterFirst) {
    Handle ev(NewEvent());
    std::atomic<int> order{0};
    // Plain ints are enough: each is written by one thread and read here only after that thread is
    // joined.
    int firstGot = -1;
    int secondGot = -1;
    std::thread first([&] {
        WaitForSingleObject(ev.get(), 20000);
        firstGot = order.fetch_add(1);
    });
    // The second thread starts only once the first is in the queue, which fixes their order of
    // arrival.
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    std::thread second([&] {
        WaitForSingleObject(ev.get(), 20000);
        secondGot = order.fetch_add(1);
    });
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 2));
    SetEvent(ev.get());
    // Joining before the second set lets the first thread take number 0 undisturbed. If the set
    // woke the other thread instead, this join would last until the 20-second limit and firstGot
    // would be 1.
    first.join();
    EXPECT_EQ(host::WaitersOn(ev.get()), 1);
    SetEvent(ev.get());
    second.join();
    EXPECT_EQ(firstGot, 0);
    EXPECT_EQ(secondGot, 1);
}

// ---------------------------------------------------------------- named events

TEST(KernelNamedEvents, TwoCreatorsShareOneObject) {
    // Plants a stale error, so the ERROR_SUCCESS below shows that a creation which makes a new
    // object clears the last error itself.
    SetLastError(12345);
    Handle a(NewEvent(u"Tarnel_DMR"));
    ASSERT_TRUE(a);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    Handle b(NewEvent(u"Tarnel_DMR"));
    ASSERT_TRUE(b);
    // An existing name is not a failure: the caller gets a valid handle, and only the last error
    // tells that the object was already there.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_NE(a.get(), b.get());
    // One object behind two handles. The counts are absolute, so the test needs to start with no
    // live objects.
    EXPECT_EQ(host::GetCensus().events, 1);
    EXPECT_EQ(host::GetCensus().handles, 2);

    // A set through one handle is consumed through the other, once.
    SetEvent(a.get());
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_TIMEOUT);

    // A waiter on one handle is woken through the other.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(b.get(), 20000), WAIT_OBJECT_0); });
    // The thread waits through b while the queue is looked up through a, so the waiters belong to
    // the shared object and not to a handle.
    ASSERT_TRUE(ktest::WaitForWaiters(a.get(), 1));
    SetEvent(a.get());
    waiter.join();
}

TEST(KernelNamedEvents, AliveWhileAnyHandleIsOpen) {
    Handle a(NewEvent(u"shared"));
    Handle b(NewEvent(u"shared"));
    SetEvent(a.get());
    // Closes the handle that made the set while b stays open; the object must live on with its
    // signal pending.
    a.reset();
    EXPECT_EQ(host::GetCensus().events, 1);
    // The set made through the closed handle is still there for the other one.
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0);
    // A third creator joins the same living object.
    Handle c(NewEvent(u"shared"));
    // The last error has to be read right after the creation, before another call can change it.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    SetEvent(c.get());
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0);
    b.reset();
    c.reset();
    EXPECT_EQ(host::GetCensus().events, 0);

    // Once all handles are gone, the name makes a fresh, clear object.
    Handle d(CreateEventW(nullptr, FALSE, FALSE, u"shared"));
    // ERROR_SUCCESS together with the timed-out poll shows that the name was released with the
    // last handle and that no old signal carried over.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(d.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelNamedEvents, DifferentNamesAndUnnamedEventsAreSeparate) {
    Handle a(NewEvent(u"one"));
    Handle b(NewEvent(u"two"));
    Handle c(NewEvent());
    Handle d(NewEvent());
    // Speaks only for the last creation, d; the event count on the next line covers the other
    // three.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(host::GetCensus().events, 4);
    SetEvent(a.get());
    SetEvent(c.get());
    // The two events that were not set are polled first; a signal that had leaked to them would be
    // found here.
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(d.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(c.get(), 0), WAIT_OBJECT_0);
}

TEST(KernelNamedEvents, NamesAreCaseSensitive) {
    Handle a(NewEvent(u"Tarnel_DMR"));
    Handle b(NewEvent(u"tarnel_dmr"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(host::GetCensus().events, 2);
}

// ---------------------------------------------------------------- waits

class WaitTimeoutTable : public ::testing::TestWithParam<DWORD> {};

TEST_P(WaitTimeoutTable, TimesOutNoEarlierThanAskedAndNotMuchLater) {
    const DWORD timeout = GetParam();
    Handle ev(NewEvent());
    auto t0 = ktest::Clock::now();
    DWORD tick0 = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(ev.get(), timeout), WAIT_TIMEOUT);
    long long ms = MsSince(t0);
    EXPECT_GE(ms, (long long)timeout);
    // The subtraction is unsigned, so it stays right when the tick count wraps. For a wait of 20
    // the difference may be 19, and for a wait of 1 it may be 0.
    EXPECT_GE(GetTickCount() - tick0, timeout - 1);  // tick truncation loses at most 1 ms
    // A loose upper bound for busy machines: a wait of 20 ms may take up to 1100 ms.
    EXPECT_LT(ms, (long long)timeout * 5 + 1000);
}

// A value of 0 must not be added: timeout - 1 would wrap to 0xFFFFFFFF and the tick check could
// not pass.
INSTANTIATE_TEST_SUITE_P(Kernel, WaitTimeoutTable, ::testing::Values(1u, 20u, 100u, 250u));

TEST(KernelWaits, ZeroPollsWithoutBlocking) {
    Handle ev(NewEvent());
    uint64_t before = host::GetCounters().blockingWaits;
    auto t0 = ktest::Clock::now();
    // Repeating the poll makes even a short sleep add up: 1000 polls that each slept 5 ms would
    // break the limit below.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_EQ(host::GetCounters().blockingWaits, before);
    EXPECT_EQ(host::BlockingWaitsOfThread(GetCurrentThreadId()), 0u);
}

TEST(KernelWaits, SignalledWaitDoesNotCountAsBlocking) {
    Handle ev(NewEvent());
    SetEvent(ev.get());
    // INFINITE is accepted here because the event is already set; if the signal were lost, the
    // test would hang instead of fail.
    EXPECT_EQ(WaitForSingleObject(ev.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(host::GetCounters().blockingWaits, 0u);
}

TEST(KernelWaits, InfiniteWaitEndsOnlyWhenSet) {
    Handle ev(NewEvent());
    std::atomic<bool> done{false};
    // A preset that differs from WAIT_OBJECT_0, so a result that was never written cannot pass.
    DWORD result = 0xDEAD;
    DWORD waiterId = 0;
    std::thread waiter([&] {
        waiterId = GetCurrentThreadId();
        result = WaitForSingleObject(ev.get(), INFINITE);
        done = true;
    });
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    auto t0 = ktest::Clock::now();
    // Still asleep well past any short timeout.
    EXPECT_FALSE(ktest::WaitUntil([&] { return done.load(); }, 300));
    SetEvent(ev.get());
    // The join comes before result and waiterId are read, since both are plain variables written
    // by the other thread.
    waiter.join();
    EXPECT_GE(MsSince(t0), 300);
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(host::GetCounters().blockingWaits, 1u);
    EXPECT_EQ(host::BlockingWaitsOfThread(waiterId), 1u);
    EXPECT_EQ(host::BlockingWaitsOfThread(GetCurrentThreadId()), 0u);
}

TEST(KernelWaits, AWaitStillInProgressIsAlreadyCounted) {
    Handle ev(NewEvent());
    // Atomic, unlike in the test before, because it is read while the waiter is still asleep and
    // not only after a join.
    std::atomic<DWORD> waiterId{0};
    std::thread waiter([&] {
        waiterId = GetCurrentThreadId();
        WaitForSingleObject(ev.get(), INFINITE);
    });
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    // The id was stored before the wait began, so once the thread is queued the id is valid. Its
    // wait counts from the start, and the checks after the join show that waking up does not count
    // it again.
    EXPECT_EQ(host::BlockingWaitsOfThread(waiterId.load()), 1u);
    EXPECT_EQ(host::GetCounters().blockingWaits, 1u);
    SetEvent(ev.get());
    waiter.join();
    EXPECT_EQ(host::BlockingWaitsOfThread(waiterId.load()), 1u);
    EXPECT_EQ(host::GetCounters().blockingWaits, 1u);
}

TEST(KernelWaits, TimedWaitEndsEarlyWhenSet) {
    Handle ev(NewEvent());
    DWORD result = 0xDEAD;
    // The limit of 60 seconds lies far above the 10 seconds allowed below, so a wait that ran to
    // its end could not pass for an early wake-up.
    std::thread waiter([&] { result = WaitForSingleObject(ev.get(), 60000); });
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    auto t0 = ktest::Clock::now();
    SetEvent(ev.get());
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_LT(MsSince(t0), 10000);
}

TEST(KernelWaits, TimedOutWaiterLeavesTheQueue) {
    Handle ev(NewEvent());
    EXPECT_EQ(WaitForSingleObject(ev.get(), 10), WAIT_TIMEOUT);
    // The waiter has to remove itself on timeout. If it stayed queued, the set below would be
    // spent on it and the poll would time out.
    EXPECT_EQ(host::WaitersOn(ev.get()), 0);
    // The set is not spent on the waiter that already gave up.
    SetEvent(ev.get());
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
}

TEST(KernelWaits, HandleClosedDuringAWaitLeavesTheWaiterSafe) {
    // A raw handle, because the test closes it itself in the middle of the wait.
    HANDLE ev = NewEvent();
    DWORD result = 0xDEAD;
    std::thread waiter([&] { result = WaitForSingleObject(ev, 200); });
    ASSERT_TRUE(ktest::WaitForWaiters(ev, 1));
    ASSERT_TRUE(CloseHandle(ev));
    waiter.join();
    // Closing the handle does not wake the waiter; it runs out its 200 ms. The event then
    // disappears from the census, so a wait holds the object no longer than it lasts.
    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_EQ(host::GetCensus().events, 0);
}

struct BadHandleCase {
    const char* name;
    // A function and not a value, so the handle is made inside the running test. ClosedEvent in
    // particular must not create anything while the table is being registered.
    HANDLE (*make)();
};

// Relies on handle values not being reused; otherwise a later creation could bring the returned
// value back to life.
HANDLE ClosedEvent() {
    HANDLE h = NewEvent();
    CloseHandle(h);
    return h;
}

class BadHandleTable : public ::testing::TestWithParam<BadHandleCase> {};

TEST_P(BadHandleTable, WaitFailsAndModifyRefuses) {
    HANDLE h = GetParam().make();
    // The last error is cleared before each call, so every check sees the error of that call and
    // not one left by the call before.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    // Repeats the check with a real timeout: a bad handle must be refused at once as WAIT_FAILED,
    // not slept on and reported as a timeout.
    EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Kernel, BadHandleTable,
                         ::testing::Values(BadHandleCase{"Null", [] { return (HANDLE) nullptr; }},
                                           BadHandleCase{"Invalid", [] { return INVALID_HANDLE_VALUE; }},
                                           BadHandleCase{"NeverIssued", [] { return (HANDLE)(uintptr_t)0x1234; }},
                                           BadHandleCase{"Closed", ClosedEvent}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelEvents, ModifyRefusesUnknownFunctionAndNonEvents) {
    Handle ev(NewEvent());
    SetLastError(0);
    EXPECT_FALSE(EventModify(ev.get(), 7));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);  // and changed nothing

    SetLastError(0);
    // The current-thread handle is valid but names no event, so it must be refused for its type
    // and not for being unknown.
    EXPECT_FALSE(SetEvent(GetCurrentThread()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(KernelHandles, NeverReusedAndClosedOnce) {
    HANDLE first = NewEvent();
    ASSERT_TRUE(CloseHandle(first));
    HANDLE second = NewEvent();
    EXPECT_NE(first, second);
    EXPECT_NE(second, GetCurrentThread());
    SetLastError(0);
    // With second already open, a stale first must be refused. If values were reused, this call
    // would close the wrong object.
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(host::GetCensus().handles, 0);
}

// Lookups share the table while creation and close change it: a handle open all along
// is found by every call, one closed meanwhile is refused as closed, never found broken.
TEST(KernelHandles, LookupsRacingCreatesAndClosesFindEveryOpenHandle) {
    // Manual-reset and never closed while the setters run, so every SetEvent on it has to succeed.
    Handle steady(NewEvent(nullptr, TRUE));
    ASSERT_NE(steady.get(), nullptr);
    std::atomic<bool> done{false};
    std::atomic<HANDLE> churned{nullptr};  // the churner's latest handle, open or closed
    std::atomic<int> steadyFailures{0}, wrongErrors{0};
    std::vector<std::thread> setters;
    for (int t = 0; t < 3; ++t) {
        setters.emplace_back([&] {
            while (!done.load()) {
                if (!SetEvent(steady.get())) ++steadyFailures;
                // The handle may be closed between this load and the SetEvent below. Both success
                // and ERROR_INVALID_HANDLE are therefore accepted, and only another error is
                // counted.
                HANDLE h = churned.load();
                if (h == nullptr) continue;
                SetLastError(0);
                if (!SetEvent(h) && GetLastError() != static_cast<DWORD>(ERROR_INVALID_HANDLE)) ++wrongErrors;
            }
        });
    }
    for (int i = 0; i < 3000; ++i) {
        HANDLE h = NewEvent();
        ASSERT_NE(h, nullptr);
        // Published before it is closed, so the setters meet it both open and just closed.
        churned.store(h);
        ASSERT_TRUE(CloseHandle(h));
    }
    done.store(true);
    for (std::thread& t : setters) t.join();
    EXPECT_EQ(steadyFailures.load(), 0);
    EXPECT_EQ(wrongErrors.load(), 0);
    SetLastError(0);
    // With the setters joined and the last churned handle closed, the outcome no longer depends on
    // timing: it must be refused.
    EXPECT_FALSE(SetEvent(churned.load()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(host::GetCensus().handles, 1);
}

TEST(KernelHandles, PseudoHandleCloseIsHarmless) {
    // Closing the pseudo handle reports success but releases nothing; the priority query after it
    // still works.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), CE_PRIORITY_OF_NORMAL);
}

}  // namespace
