// The timeline: nothing is recorded while it is off; on, each thread keeps its newest
// events; spans are named after the entry point they call; an endless wait followed by
// InterruptDone becomes a dispatch pass; threads are found by name and by CE id; and
// threads may record while the file is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/trace.h"
#include "serial/dmr_testing.h"  // DMR_Write: an exported entry point to name a span after
#include "tests/platform/kernel_util.h"
#include "tests/support/trace_reader.h"

namespace {

using testjson::ReadTrace;
using testjson::Trace;
using testjson::TraceEvent;

// Each test gets a temporary file of its own and runs on a thread named "test", the key its events
// are looked up under. The tests share one order: Start, do something worth recording, write the
// file, read it back and query the parsed Trace.
class Timeline : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dmr-trace-XXXXXX";
        // mkstemp fills in the X's in place and creates the file, so tmpl has to be a writable
        // array. Only the name is needed afterwards, because Write takes a path.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        host::NameThread("test");
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The write also ends the recording, so call this after the last event that should be in the
    // file. Both checks are EXPECTs: a failed write or an invalid file is reported, and the caller
    // still gets whatever was parsed.
    Trace WriteAndRead() {
        std::string error;
        EXPECT_TRUE(host::trace::Write(path_, &error)) << error;
        Trace t = ReadTrace(path_);
        EXPECT_TRUE(t.valid) << t.problem;
        return t;
    }
    std::string path_;
};

// Keeps the order of the thread's own event list. An unknown thread gives an empty vector rather
// than a failure, so callers assert the size before they index.
std::vector<TraceEvent> Named(const Trace& t, const std::string& thread, const std::string& name) {
    std::vector<TraceEvent> out;
    auto it = t.byThread.find(thread);
    if (it == t.byThread.end()) return out;
    for (const auto& e : it->second)
        if (e.name == name) out.push_back(e);
    return out;
}

DWORD LocalRoutine(DWORD_PTR, LPCVOID, DWORD) { return 0; }  // not exported

TEST_F(Timeline, RecordsNothingWhileOffAndStopsAtTheWrite) {
    // An instant and a span are both tried, and the span opens and closes before Start, so neither
    // kind may leave a trace.
    host::trace::Instant("before");
    { host::trace::Scope span("before span"); }
    host::trace::Start();
    EXPECT_TRUE(host::trace::Recording());
    host::trace::Instant("during");
    const Trace t = WriteAndRead();
    EXPECT_FALSE(host::trace::Recording());
    EXPECT_EQ(t.Count("test", "before"), 0u);
    EXPECT_EQ(t.Count("test", "before span"), 0u);
    EXPECT_EQ(t.Count("test", "during", "i"), 1u);
    host::trace::Instant("after");  // off again: a second file has nothing new
    // A write without a new Start must still succeed and give a valid file, only without the event
    // above.
    const Trace again = WriteAndRead();
    EXPECT_EQ(again.Count("test", "after"), 0u);
}

TEST_F(Timeline, EachThreadKeepsItsNewestEvents) {
    // The limit of 16 is per thread: the five events of the other thread must not push out any of
    // this thread's.
    host::trace::Start(16);
    for (int i = 0; i < 40; ++i) host::trace::Instant("tick", i);
    std::thread other([] {
        host::NameThread("other");
        for (int i = 0; i < 5; ++i) host::trace::Instant("tock", i);
    });
    other.join();
    const Trace t = WriteAndRead();
    const auto ticks = Named(t, "test", "tick");
    ASSERT_EQ(ticks.size(), 16u);
    // Ticks 0 to 39 went in and 16 are kept, so 0 to 23 are gone: the first one left is 24 and the
    // last is 39.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].arg, 24.0 + static_cast<double>(i));
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i].ts, ticks[i - 1].ts);
    EXPECT_EQ(t.Count("other", "tock"), 5u) << "a thread that ended leaves its events";
}

TEST_F(Timeline, SpansAreNamedAfterTheEntryPointTheyCall) {
    host::trace::Start();
    // Read before the span opens, and again after it closes, so the recorded duration is held
    // between the 2 ms sleep and outerUs. Durations in the file are in microseconds.
    const auto t0 = std::chrono::steady_clock::now();
    {
        // The function is only passed for its name and is not called here. It is exported, so the
        // event is called "DMR_Write" and the literal "write" goes unused; 255 becomes the event's
        // argument.
        host::trace::Scope span("write", DMR_Write, 255);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double outerUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    { host::trace::Scope span("local", LocalRoutine); }
    { host::trace::Scope span("plain", 7); }
    const Trace t = WriteAndRead();
    const auto writes = Named(t, "test", "DMR_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].phase, "X");
    EXPECT_EQ(writes[0].arg, 255);
    EXPECT_GE(writes[0].dur, 2000.0);
    EXPECT_LE(writes[0].dur, outerUs);
    EXPECT_EQ(t.Count("test", "local", "X"), 1u) << "not exported: the given name";
    EXPECT_EQ(Named(t, "test", "plain").at(0).arg, 7);
}

TEST_F(Timeline, AnEndlessWaitThenInterruptDoneIsADispatchPass) {
    // Auto-reset and initially unset: each successful wait uses up the signal, so every wait below
    // needs a SetEvent of its own.
    ktest::Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    host::trace::Start();
    // Set before the wait, because this thread does both: the other way round the endless wait
    // would never return.
    SetEvent(ev.get());
    ASSERT_EQ(WaitForSingleObject(ev.get(), INFINITE), WAIT_OBJECT_0);
    // Stands in for the work between waking and InterruptDone, and gives the pass the length of at
    // least 1000 microseconds checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    InterruptDone(0x77);
    // A timed wait before InterruptDone is not an interrupt service's pass.
    SetEvent(ev.get());
    ASSERT_EQ(WaitForSingleObject(ev.get(), 50), WAIT_OBJECT_0);
    InterruptDone(0x77);
    const Trace t = WriteAndRead();
    EXPECT_EQ(t.Count("test", "SetEvent", "i"), 2u);
    const auto waits = Named(t, "test", "wait");
    const auto dones = Named(t, "test", "InterruptDone");
    const auto passes = Named(t, "test", "dispatch pass");
    ASSERT_EQ(waits.size(), 2u);
    ASSERT_EQ(dones.size(), 2u);
    // Two waits and two InterruptDone calls, but one pass: only the INFINITE wait opens one.
    ASSERT_EQ(passes.size(), 1u);
    // The pass fills the gap between the first wait's end and the first InterruptDone. Times are
    // in microseconds, so the tolerance of 0.002 is 2 ns.
    EXPECT_NEAR(passes[0].ts, waits[0].ts + waits[0].dur, 0.002);
    EXPECT_NEAR(passes[0].ts + passes[0].dur, dones[0].ts, 0.002);
    EXPECT_GE(passes[0].dur, 1000.0);
    EXPECT_EQ(dones[0].arg, 0x77);
}

TEST_F(Timeline, AWaitThatSleptEndsWithAWakeUp) {
    ktest::Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    host::trace::Start();
    SetEvent(ev.get());
    ASSERT_EQ(WaitForSingleObject(ev.get(), INFINITE), WAIT_OBJECT_0);  // at once: no sleep
    const DWORD self = GetCurrentThreadId();
    // The baseline is read after the first wait, so the setter can look for exactly one more
    // sleep, that of the second wait.
    const uint64_t slept = host::SleepsOfThread(self);
    // The event may be set only once this thread is asleep. Set earlier, it could end the second
    // wait without a sleep, and there would be no "sleep" or "wake-up" event to check.
    std::thread setter([&] {
        // Past its spin and asleep (it counts itself under the event's lock, which a
        // set needs too).
        EXPECT_TRUE(ktest::WaitUntil([&] { return host::SleepsOfThread(self) == slept + 1; }));
        // Runs even if the expectation above failed, since the main thread's endless wait depends
        // on it.
        SetEvent(ev.get());
    });
    ASSERT_EQ(WaitForSingleObject(ev.get(), INFINITE), WAIT_OBJECT_0);
    setter.join();
    const Trace t = WriteAndRead();
    const auto waits = Named(t, "test", "wait");
    const auto sleeps = Named(t, "test", "sleep");
    const auto wakeups = Named(t, "test", "wake-up");
    ASSERT_EQ(waits.size(), 2u);
    ASSERT_EQ(sleeps.size(), 1u);
    ASSERT_EQ(wakeups.size(), 1u);
    EXPECT_NEAR(wakeups[0].ts, waits[1].ts + waits[1].dur, 0.002) << "at the end of the second wait";
    EXPECT_GE(sleeps[0].ts, waits[1].ts);
    // The argument is in nanoseconds and the timestamps are in microseconds: an argument of
    // 5000000 has to match a gap of 5000 between the sleep and the wake-up.
    EXPECT_NEAR(wakeups[0].arg / 1000.0, wakeups[0].ts - sleeps[0].ts, 0.01) << "ns asleep";
}

// Body of the CE threads. It holds each thread alive until the test has named it and looked it up,
// then records one event, which appears in the file under the name the thread ended up with.
DWORD NamedLater(LPVOID p) {
    auto* go = static_cast<std::atomic<bool>*>(p);
    while (!go->load()) std::this_thread::yield();
    host::trace::Instant("ce work");
    return 0;
}

TEST_F(Timeline, ThreadsAreFoundByNameAndByCeId) {
    host::trace::Start();
    // A plain thread, named by itself, alive until released.
    std::atomic<int> tid{0};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        host::NameThread("worker");
        // Stored after the name is set, so a test that sees a nonzero id can already find the
        // thread by name.
        tid = host::OsThreadId();
        while (!release.load()) std::this_thread::yield();
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_EQ(host::ThreadsNamed("worker"), std::vector<int>{tid.load()});
    EXPECT_GT(host::ThreadCpuSeconds(tid), 0.0) << "it has been spinning";
    EXPECT_GE(host::ThreadVoluntarySwitches(tid), 0);
    release = true;
    worker.join();
    // A join returns once the kernel clears the thread's id, which is before it removes
    // the thread's entry: the entry goes a moment later, so that is waited for.
    EXPECT_TRUE(ktest::WaitUntil([&] { return host::ThreadCpuSeconds(tid) == -1.0; })) << "gone";
    // A thread that is gone answers -1, which a live one, checked above to be at least 0, does
    // not.
    EXPECT_EQ(host::ThreadVoluntarySwitches(tid), -1);

    // CE threads, named from outside as a driver's threads must be: one named before
    // it started (suspended), one after.
    std::atomic<bool> go{false};
    DWORD early = 0, late = 0;
    // Created suspended, so its CE id exists before its code has run. The name given next has to
    // hold until the thread starts and records.
    ktest::Handle first(CreateThread(nullptr, 0, NamedLater, &go, CREATE_SUSPENDED, &early));
    host::NameCeThread(early, "early service");
    ResumeThread(first.get());
    ktest::Handle th(CreateThread(nullptr, 0, NamedLater, &go, 0, &late));
    int ceTid = 0;
    // The OS id is 0 until the new thread has one, so the lookup is repeated instead of being
    // trusted the first time.
    ASSERT_TRUE(ktest::WaitUntil([&] { return (ceTid = host::OsThreadOfCe(late)) != 0; }));
    EXPECT_NE(ceTid, host::OsThreadId());
    host::NameCeThread(late, "service");
    // Exactly one thread is expected although another is called "early service": the whole name
    // has to match.
    EXPECT_EQ(host::ThreadsNamed("service"), std::vector<int>{ceTid});
    go = true;
    ASSERT_EQ(WaitForSingleObject(first.get(), 5000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(th.get(), 5000), WAIT_OBJECT_0);
    const Trace t = WriteAndRead();
    EXPECT_EQ(t.Count("service", "ce work"), 1u);
    EXPECT_EQ(t.Count("early service", "ce work"), 1u);
}

TEST_F(Timeline, ThreadsMayRecordWhileTheFileIsWritten) {
    // The loops below do not stop until Write has returned, so the file is written from buffers
    // that are still being changed.
    host::trace::Start(1024);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&] {
            // Counted so that the write does not begin before all four threads are running.
            ++started;
            for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                host::trace::Scope span("busy", i);
                host::trace::Instant("tick", i);
            }
        });
    }
    while (started.load() < 4) std::this_thread::yield();
    std::string error;
    // An EXPECT, because an ASSERT would return past the joins below, and destroying a thread that
    // is still joinable ends the program.
    EXPECT_TRUE(host::trace::Write(path_, &error)) << error;
    stop = true;
    for (auto& th : threads) th.join();
    const Trace t = ReadTrace(path_);
    // Only validity is checked: which events made it into the file depends on timing.
    EXPECT_TRUE(t.valid) << t.problem;
}

TEST_F(Timeline, AFileThatCannotBeWrittenIsAnError) {
    host::trace::Start();
    std::string error;
    // The directory does not exist, so the file cannot be created. The message has to name the
    // path, or the caller could not tell which file failed.
    EXPECT_FALSE(host::trace::Write("/nonexistent-dir/trace.json", &error));
    EXPECT_NE(error.find("/nonexistent-dir/trace.json"), std::string::npos) << error;
}

}  // namespace
