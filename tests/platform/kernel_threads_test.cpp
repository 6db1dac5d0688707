// Threads: the pseudo-handle, priorities on both scales, exit codes and the handle
// signalled at the end, suspended start, per-thread last error and process, Sleep and
// the tick count.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/src/kernel/handles.h"
#include "platform/src/kernel/kernel_objects.h"
#include "tests/platform/kernel_util.h"

using ktest::Handle;
using ktest::MsSince;

namespace {

// A routine that parks until its event is set and returns the given code.
struct Parked {
    // Borrowed: the routine never closes it. The struct itself lives on the test's stack and is
    // read until the routine returns, so a test must see the thread end before it leaves.
    HANDLE go = nullptr;
    DWORD code = 0;
    // Atomic because a test polls it while the new thread writes it.
    std::atomic<DWORD> seenId{0};
};

DWORD ParkedRoutine(LPVOID p) {
    auto* parked = static_cast<Parked*>(p);
    // Stored before the wait, so a test can read the id while the thread is still parked.
    parked->seenId = GetCurrentThreadId();
    WaitForSingleObject(parked->go, INFINITE);
    return parked->code;
}

// ---------------------------------------------------------------- priorities

TEST(KernelThreads, PseudoHandleIs0x41AndMeansTheCaller) {
    EXPECT_EQ(GetCurrentThread(), (HANDLE)(uintptr_t)0x41);
    ASSERT_TRUE(CeSetThreadPriority((HANDLE)(uintptr_t)0x41, 120));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 120);

    // Another thread's 0x41 is that thread, not this one.
    int other = -1;
    // A plain std::thread, not made by CreateThread, also has a priority of its own, starting at
    // normal.
    std::thread t([&] { other = CeGetThreadPriority(GetCurrentThread()); });
    t.join();
    EXPECT_EQ(other, CE_PRIORITY_OF_NORMAL);
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 120);
}

TEST(KernelThreads, DefaultPriorityIsNormal251) {
    // Holds only if the test thread enters at its default priority, although other tests here
    // leave it at 120, 200 and other levels.
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 251);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    Parked parked{ktest::NewEvent(), 0};
    Handle th(CreateThread(nullptr, 0, ParkedRoutine, &parked, 0, nullptr));
    ASSERT_TRUE(th);
    EXPECT_EQ(CeGetThreadPriority(th.get()), 251);
    EXPECT_EQ(GetThreadPriority(th.get()), THREAD_PRIORITY_NORMAL);
    SetEvent(parked.go);
    EXPECT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
    CloseHandle(parked.go);
}

class SetPriorityTable : public ::testing::TestWithParam<int> {};

// Level 0 becomes 248, level 3 becomes 251 (normal) and level 7 becomes 255. Both getters read the
// same stored priority, each on its own scale.
TEST_P(SetPriorityTable, ZeroToSevenMapOnto248To255) {
    const int level = GetParam();
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 248 + level);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), level);
}

// Range leaves out its end, so this runs 0 to 7.
INSTANTIATE_TEST_SUITE_P(Kernel, SetPriorityTable, ::testing::Range(0, 8));

struct RefusedPriority {
    // Chooses the setter: true for the 0..255 scale of CeSetThreadPriority, false for the 0..7
    // scale of SetThreadPriority.
    bool ceScale;
    int value;
};

class RefusedPriorityTable : public ::testing::TestWithParam<RefusedPriority> {};

TEST_P(RefusedPriorityTable, OutOfRangeRefusedAndNothingChanged) {
    const RefusedPriority& c = GetParam();
    // 200 is neither the default nor any of the refused values, so reading it back proves that the
    // refused call changed nothing.
    ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), 200));
    SetLastError(0);
    BOOL ok =
        c.ceScale ? CeSetThreadPriority(GetCurrentThread(), c.value) : SetThreadPriority(GetCurrentThread(), c.value);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 200);
}

// The values sit just outside each scale: -1 and 8 for 0..7, -1 and 256 for 0..255. 251 is a good
// priority on the wide scale but must be refused on the narrow one.
INSTANTIATE_TEST_SUITE_P(Kernel, RefusedPriorityTable,
                         ::testing::Values(RefusedPriority{false, -1}, RefusedPriority{false, 8},
                                           RefusedPriority{false, 251}, RefusedPriority{true, -1},
                                           RefusedPriority{true, 256}));

class CePriorityTable : public ::testing::TestWithParam<int> {};

TEST_P(CePriorityTable, WholeScaleReadsBack) {
    const int p = GetParam();
    ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), p));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), p);
    // The 0..7 scale only reaches 248..255.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p >= 248 ? p - 248 : THREAD_PRIORITY_ERROR_RETURN);
}

// 247 and 248 are the two sides of the border: 247 has no place on the narrow scale and reads as
// the error value, while 248 reads as 0 and 255 as 7.
INSTANTIATE_TEST_SUITE_P(Kernel, CePriorityTable, ::testing::Values(0, 1, 103, 151, 247, 248, 255));

TEST(KernelThreads, PriorityOfAnotherThreadThroughItsHandle) {
    Parked parked{ktest::NewEvent(), 0};
    Handle th(CreateThread(nullptr, 0, ParkedRoutine, &parked, 0, nullptr));
    ASSERT_TRUE(CeSetThreadPriority(th.get(), 0x97));
    EXPECT_EQ(CeGetThreadPriority(th.get()), 0x97);
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 251);  // the caller's is its own
    ASSERT_TRUE(SetThreadPriority(th.get(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(CeGetThreadPriority(th.get()), 251);
    SetEvent(parked.go);
    WaitForSingleObject(th.get(), 20000);
    // Still readable on an ended thread whose handle is open.
    ASSERT_TRUE(CeSetThreadPriority(th.get(), 10));
    EXPECT_EQ(CeGetThreadPriority(th.get()), 10);
    CloseHandle(parked.go);
}

DWORD SetsOwnPriority(LPVOID p) {
    // Set through the pseudo-handle inside the thread; the wait after it keeps the thread alive
    // while the test reads the value through the real handle.
    CeSetThreadPriority(GetCurrentThread(), 77);
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 0;
}

TEST(KernelThreads, PriorityAThreadGivesItselfIsSeenThroughItsHandle) {
    Handle go(ktest::NewEvent());
    Handle th(CreateThread(nullptr, 0, SetsOwnPriority, go.get(), 0, nullptr));
    // Polled, because CreateThread may return before the new thread has run its first line.
    EXPECT_TRUE(ktest::WaitUntil([&] { return CeGetThreadPriority(th.get()) == 77; }));
    SetEvent(go.get());
    EXPECT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
}

TEST(KernelThreads, PriorityCallsRefuseHandlesThatAreNotThreads) {
    Handle ev(ktest::NewEvent());
    // Three ways to be wrong: an open handle of another kind, null, and a number that names no
    // open handle. The priorities passed below, 100 and 3, are in range, so only the handle can be
    // the reason for the refusal.
    for (HANDLE h : {ev.get(), (HANDLE) nullptr, (HANDLE)(uintptr_t)0x7777}) {
        SetLastError(0);
        EXPECT_FALSE(CeSetThreadPriority(h, 100));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(h, 3));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(CeGetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
    }
}

// ---------------------------------------------------------------- life and end

TEST(KernelThreads, HandleSignalledAtExitWithTheExitCode) {
    Parked parked{ktest::NewEvent(), 0xC0DE};
    DWORD id = 0;
    Handle th(CreateThread(nullptr, 0, ParkedRoutine, &parked, 0, &id));
    ASSERT_TRUE(th);
    EXPECT_NE(id, 0u);
    // Shows that the id handed out by CreateThread is the one the thread itself sees.
    EXPECT_TRUE(ktest::WaitUntil([&] { return parked.seenId.load() == id; }));
    EXPECT_NE(id, GetCurrentThreadId());
    // An absolute count: the test's own thread is not included, and no thread created by an
    // earlier test may still be running.
    EXPECT_EQ(host::GetCensus().threads, 1);

    EXPECT_EQ(WaitForSingleObject(th.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(th.get(), 30), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(th.get(), &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);

    // Needed for the wait count checked at the end: if the event were set before the thread had
    // blocked, its wait could return at once and there would be no blocking wait to count.
    ASSERT_TRUE(ktest::WaitForWaiters(parked.go, 1));
    SetEvent(parked.go);
    EXPECT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
    // Stays signalled: every later wait on an ended thread succeeds.
    EXPECT_EQ(WaitForSingleObject(th.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(th.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(th.get(), &code));
    EXPECT_EQ(code, 0xC0DEu);
    EXPECT_EQ(host::GetCensus().threads, 0);
    // The thread's own blocking wait is counted under its id.
    EXPECT_EQ(host::BlockingWaitsOfThread(id), 1u);
    // The same count can be asked for by the thread's handle value as well as by its id.
    EXPECT_EQ(host::BlockingWaitsOfThread((DWORD)(uintptr_t)th.get()), 1u);
    CloseHandle(parked.go);
}

// Set only by code placed after ExitThread, in both the inner and the outer function, so it stays
// false if the call unwinds neither back into Inner nor into its caller.
std::atomic<bool> g_afterExit{false};

void Inner(DWORD code) {
    ExitThread(code);
    g_afterExit = true;  // never reached
}

DWORD CallsExitThread(LPVOID p) {
    // The exit code travels in the pointer value itself, so there is no memory to keep alive for
    // the thread.
    Inner(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
    g_afterExit = true;
    return 1;
}

TEST(KernelThreads, ExitThreadEndsTheThreadFromDeepInside) {
    Handle th(CreateThread(nullptr, 0, CallsExitThread, (LPVOID)(uintptr_t)42, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(th.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(g_afterExit.load());
    EXPECT_EQ(host::GetCensus().threads, 0);
}

std::atomic<int> g_ran{0};

DWORD CountsRun(LPVOID) {
    g_ran.fetch_add(1);
    return 5;
}

TEST(KernelThreads, CreatedSuspendedRunsOnlyAfterResume) {
    Handle th(CreateThread(nullptr, 0, CountsRun, nullptr, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(th);
    EXPECT_EQ(WaitForSingleObject(th.get(), 100), WAIT_TIMEOUT);
    EXPECT_EQ(g_ran.load(), 0);
    // ResumeThread returns the suspend count from before the call: 1 here, 0 below once the thread
    // is no longer suspended, and 0xFFFFFFFF for a handle that is not a thread.
    EXPECT_EQ(ResumeThread(th.get()), 1u);
    EXPECT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(ResumeThread(th.get()), 0u);
    EXPECT_EQ(ResumeThread((HANDLE)(uintptr_t)0x7777), 0xFFFFFFFFu);
}

TEST(KernelThreads, CreateRefusesNoRoutine) {
    const host::Census before = host::GetCensus();
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host::GetCensus(), before);
}

TEST(KernelThreads, ClosingTheHandleEarlyLetsTheThreadFinish) {
    Handle go(ktest::NewEvent());
    Parked parked{go.get(), 0};
    HANDLE th = CreateThread(nullptr, 0, ParkedRoutine, &parked, 0, nullptr);
    ASSERT_TRUE(CloseHandle(th));
    // Closing the only handle neither ends the thread nor removes it from the census.
    EXPECT_EQ(host::GetCensus().threads, 1);
    SetEvent(go.get());
    // With its handle closed the thread can no longer be waited on, so its end is watched through
    // the census. This must come before the test returns, since the thread still uses parked and
    // go.
    EXPECT_TRUE(ktest::WaitUntil([] { return host::GetCensus().threads == 0; }));
}

TEST(KernelThreads, ManyThreadsEndAndLeaveNothing) {
    const host::Census before = host::GetCensus();
    std::vector<HANDLE> handles;
    for (int i = 0; i < 32; ++i) {
        handles.push_back(CreateThread(nullptr, 0, CountsRun, nullptr, 0, nullptr));
        ASSERT_NE(handles.back(), nullptr);
    }
    for (HANDLE h : handles) {
        EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_EQ(g_ran.load(), 32);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

// ---------------------------------------------------------------- per-thread state

TEST(KernelThreads, ThreadIdsAreDistinctAndStable) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

TEST(KernelThreads, LastErrorIsPerThread) {
    SetLastError(ERROR_INVALID_ACCESS);
    // Starts at 1, so that the 0 expected below proves the new thread ran and found its own last
    // error clear.
    DWORD seenThere = 1;
    std::thread t([&] {
        seenThere = GetLastError();
        SetLastError(ERROR_OPEN_FAILED);
    });
    t.join();
    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
}

DWORD MakesAnEvent(LPVOID p) {
    *static_cast<HANDLE*>(p) = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The process number comes back as the exit code, while the event made just before belongs to
    // whichever process the thread runs under.
    return host::CurrentProcess();
}

TEST(KernelThreads, ProcessIsPerThreadAndInheritedByCreatedThreads) {
    // Set before anything is created: the event, the thread handle and the new thread all take
    // their process from the caller at that moment.
    host::SetCurrentProcess(7);
    HANDLE mine = ktest::NewEvent();
    HANDLE theirs = nullptr;
    Handle th(CreateThread(nullptr, 0, MakesAnEvent, &theirs, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(th.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(th.get(), &code);
    EXPECT_EQ(code, 7u);

    // A value that neither process uses, so the 0 expected below must have been written by the
    // plain thread, which does not inherit 7.
    DWORD otherProcess = 99;
    std::thread plain([&] { otherProcess = host::CurrentProcess(); });
    plain.join();
    EXPECT_EQ(otherProcess, 0u);

    auto owned = host::detail::HandlesOfProcess(7);
    EXPECT_EQ(owned.size(), 3u);  // the event, the thread handle, the thread's event
    for (HANDLE h : {mine, theirs, th.get()}) {
        EXPECT_NE(std::find(owned.begin(), owned.end(), h), owned.end());
    }
    EXPECT_TRUE(host::detail::HandlesOfProcess(0).empty());
    // Put back so that handles this thread opens later belong to process 0 again.
    host::SetCurrentProcess(0);
    CloseHandle(mine);
    CloseHandle(theirs);
}

// ---------------------------------------------------------------- time

class SleepTable : public ::testing::TestWithParam<DWORD> {};

TEST_P(SleepTable, SleepsAtLeastAsLongAndTheTickCountFollows) {
    const DWORD ms = GetParam();
    auto t0 = ktest::Clock::now();
    DWORD tick0 = GetTickCount();
    Sleep(ms);
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010
    // gives 32 ms.
    DWORD ticks = GetTickCount() - tick0;
    long long elapsed = MsSince(t0);
    EXPECT_GE(elapsed, (long long)ms);
    // A generous ceiling for loaded machines: 1600 ms for a sleep of 120.
    EXPECT_LT(elapsed, (long long)ms * 5 + 1000);
    // One tick of slack, since both readings are whole milliseconds: a sleep of 120 may show as
    // 119 ticks. In the other direction, the ticks are read inside the span that elapsed covers,
    // so they may exceed it only by rounding.
    EXPECT_GE(ticks + 1, ms);
    EXPECT_LE(ticks, (DWORD)elapsed + 1);
}

INSTANTIATE_TEST_SUITE_P(Kernel, SleepTable, ::testing::Values(0u, 10u, 120u));

TEST(KernelTime, TickCountNeverGoesBackwards) {
    DWORD last = GetTickCount();
    for (int i = 0; i < 20000; ++i) {
        DWORD now = GetTickCount();
        // A step back by 1 gives 0xFFFFFFFF, which is over the limit, while a wrap from 0xFFFFFFFF
        // to 0 gives 1 and passes.
        ASSERT_LT(now - last, 0x80000000u);  // unsigned difference: no step back
        last = now;
    }
}

}  // namespace

TEST(KernelThreads, NameCurrentThreadIsWhatTheOsShowsCutTo15Characters) {
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case& c : {Case{"dispatch", "dispatch"}, Case{"a-name-of-twenty-chars", "a-name-of-twent"}}) {
        std::string seen;
        // Each name is given to a short-lived thread, so the test's own thread keeps its name.
        std::thread t([&] {
            host::NameCurrentThread(c.given);
            char buf[32] = {};
            // A failure here leaves only the lambda; seen then stays empty and the comparison
            // after the join fails as well.
            ASSERT_EQ(0, pthread_getname_np(pthread_self(), buf, sizeof buf));
            seen = buf;
        });
        t.join();
        EXPECT_EQ(c.shown, seen);
    }
}

// Routines whose names the OS name of their threads is made from; exported (the test
// program exports its symbols, as a module's host does), except the one in the unnamed
// namespace.
struct SeenName {
    HANDLE done = nullptr;
    std::string name;  // written by the thread before it sets done
};
DWORD ReportOsName(LPVOID p) {
    auto* seen = static_cast<SeenName*>(p);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen->name = buf;
    // Setting the event last publishes the name: the test reads it only after its wait on done
    // succeeds.
    SetEvent(seen->done);
    return 0;
}
// A separate function for each name, because the thread is named after the routine passed to
// CreateThread, not after the shared helper it calls.
DWORD WINAPI FakIdleThread(LPVOID p) { return ReportOsName(p); }
DWORD WINAPI PumpMain(LPVOID p) { return ReportOsName(p); }
DWORD WINAPI AnExtremelyLongRoutineNameProc(LPVOID p) { return ReportOsName(p); }
namespace {
// Internal linkage keeps it out of the exported symbols, so its thread falls back to the plain
// word "thread".
DWORD WINAPI HiddenRoutine(LPVOID p) { return ReportOsName(p); }
}  // namespace

// The shown name is the device, a space, then the routine with its Thread, Main or Proc ending
// dropped and its first letter lowered. FakIdleThread gives "fakIdle" under DMR1, but just "idle"
// under FAK1, whose letters it already starts with.
TEST(KernelThreads, CreatedThreadsAreNamedInTheOsForTheirDeviceAndRoutine) {
    struct Case {
        const char* caller;  // the device whose entry point creates the thread; null: none
        LPTHREAD_START_ROUTINE routine;
        const char* shown;
    };
    const Case cases[] = {
        {"DMR1", PumpMain, "DMR1 pump"},
        {"FAK1", FakIdleThread, "FAK1 idle"},  // the device's own prefix is not said twice
        {"DMR1", FakIdleThread, "DMR1 fakIdle"},
        {nullptr, PumpMain, "pump"},
        {"FAK1", HiddenRoutine, "FAK1 thread"},                      // no symbol to name it by
        {"FAK1", AnExtremelyLongRoutineNameProc, "FAK1 anExtremel"}  // cut to the 15 characters the OS keeps,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        SeenName seen;
        Handle done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        seen.done = done.get();
        HANDLE t = nullptr;
        {
            // The device is in force only while CreateThread runs, so the name must be settled
            // from the creating side, not looked up later by the new thread.
            host::detail::CallerScope scope(c.caller);
            t = CreateThread(nullptr, 0, c.routine, &seen, 0, nullptr);
        }
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(done.get(), 10000), WAIT_OBJECT_0);
        EXPECT_EQ(seen.name, c.shown);
        // The thread may still be inside SetEvent when the wait on done returns, so its end is
        // awaited before seen and done go out of scope.
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
}
