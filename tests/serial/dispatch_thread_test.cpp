// The dispatch thread itself: what wakes it, how it is stopped (waiting, serving, hung),
// and the stop's release of the interrupt.
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "host/trace.h"
#include "serial/dmr_threads.h"
#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

// Blocks the dispatch thread inside LinkPoll until released.
class PollGate {
public:
    // The callback runs on whichever thread polls and keeps a pointer to this gate, so the gate
    // has to outlive the last poll. Once released it stays open, and later polls pass straight
    // through.
    explicit PollGate(rec::RecordingLink& link) : link_(link) {
        link.OnCall(rec::Slot::LinkPoll, [this](const rec::Call&) {
            std::unique_lock lock(mu_);
            entered_ = true;
            cv_.notify_all();
            // Waiting gives up the mutex, which lets WaitEntered see entered_ and Release set
            // open_. The predicate also covers a release that came before the poll.
            cv_.wait(lock, [this] { return open_; });
        });
    }
    bool WaitEntered(Ms limit = 5000ms) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return entered_; });
    }
    // Wakes the dispatch thread with an interrupt whose poll reports nothing and waits
    // until the thread is held inside that poll.
    bool HoldThreadInPoll() {
        // The quiet result is scripted before the interrupt, so the service ends after this one
        // poll when the gate opens.
        link_.ScriptPoll({0});
        return host::RaiseInterrupt(LINK_SYSINTR_DMR) && WaitEntered();
    }
    void Release() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    rec::RecordingLink& link_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;  // mu_
    bool open_ = false;     // mu_
};

TEST_F(PortLiveRig, InterruptWakesTheThreadAgainAfterEachService) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    link.Clear();
    for (size_t i = 1; i <= 3; ++i) {
        link.ScriptPoll({0});
        ASSERT_TRUE(WakeAndSettle(i)) << "wake " << i;
    }
    EXPECT_EQ(link.Count(rec::Slot::LinkPoll), 3u);
}

TEST_F(PortLiveRig, SettingTheNamedEventWakesTheThread) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Eventually([&] { return ThreadIdle(); }));
    link.Clear();
    link.QueueRx("by name");
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Tarnel_DMR");
    ASSERT_NE(named, nullptr);
    SetEvent(named);
    CloseHandle(named);
    ASSERT_TRUE(Eventually([&] { return Fill() == 7; }));
    EXPECT_EQ(RingBytes(0, 7), "by name");
}

TEST_F(PortLiveRig, ReceivedBytesReachTheRingAndWakeAWaitingReader) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    COMMTIMEOUTS forever{0, 0, 0, 0, 0};  // wait without limit
    ASSERT_TRUE(SetCommTimeouts(f.get(), &forever));
    auto read = std::async(std::launch::async, [h = f.get()] {
        char buf[5] = {};
        DWORD n = 0;
        BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
        return std::string(buf, ok ? n : 0);
    });
    ASSERT_TRUE(Eventually([&] { return host::WaitersOn(DmrTestReadEvent(port)) == 1; }));
    link.QueueRx("hello");
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    ASSERT_EQ(read.wait_for(5000ms), std::future_status::ready);
    EXPECT_EQ(read.get(), "hello");
}

TEST_F(PortLiveRig, StopWhileWaitingReturnsPromptly) {
    const long threads = host::GetCensus().threads;
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Eventually([&] { return ThreadIdle(); }));
    auto t0 = Clock::now();
    ASSERT_TRUE(CloseHandle(f.release()));
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 9) << "the stop sleeps 10 ms after the thread ended";
    EXPECT_LT(ms, 1500) << "far below the 3000 ms bound";
    EXPECT_EQ(host::GetCensus().threads, threads) << "the thread has ended when the stop returns";
}

TEST_F(PortLiveRig, StopWhileServingReturnsOnceTheServiceEnds) {
    const long threads = host::GetCensus().threads;
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Eventually([&] { return ThreadIdle(); }));
    PollGate gate(link);
    ASSERT_TRUE(gate.HoldThreadInPoll());

    auto t0 = Clock::now();
    auto close = std::async(std::launch::async, [h = f.release()] { return CloseHandle(h); });
    // The stop is waiting for the thread's completion signal.
    ASSERT_TRUE(Eventually([&] { return host::WaitersOn(DmrTestThreadDoneEvent(port)) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(StillRunning(close, 0ms));
    gate.Release();
    ASSERT_EQ(close.wait_for(5000ms), std::future_status::ready);
    EXPECT_TRUE(close.get());
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 2500) << "the completion was signalled; the 3000 ms bound was not waited out";
    EXPECT_EQ(host::GetCensus().threads, threads);
}

TEST_F(PortLiveRig, StopGivesTheThreadTheCallersPriority) {
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Eventually([&] { return ThreadIdle(); }));
    PollGate gate(link);
    ASSERT_TRUE(gate.HoldThreadInPoll());
    HANDLE thread = Thread();
    auto close = std::async(std::launch::async, [h = f.release()] {
        CeSetThreadPriority(GetCurrentThread(), 200);
        return CloseHandle(h);
    });
    ASSERT_TRUE(Eventually([&] { return host::WaitersOn(DmrTestThreadDoneEvent(port)) == 1; }));
    EXPECT_EQ(CeGetThreadPriority(thread), 200);
    gate.Release();
    EXPECT_TRUE(close.get());
}

TEST_F(PortLiveRig, HungThreadIsWaitedForAtMostTheBound) {
    const long threads = host::GetCensus().threads;
    rig::File f = OpenFile();
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(Eventually([&] { return ThreadIdle(); }));
    PollGate gate(link);
    ASSERT_TRUE(gate.HoldThreadInPoll());

    auto t0 = Clock::now();
    auto close = std::async(std::launch::async, [h = f.release()] { return CloseHandle(h); });
    // The thread stays stuck in the backend: the close must come back by itself.
    const bool returned = close.wait_for(12000ms) == std::future_status::ready;
    const long long ms = MsSince(t0);
    gate.Release();  // let the thread finish before the port goes away
    ASSERT_TRUE(returned);
    EXPECT_TRUE(close.get());
    EXPECT_GE(ms, 2990);
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    ASSERT_TRUE(Eventually([&] { return host::GetCensus().threads == threads; }))
        << "the released thread ends on its own";
}

TEST_F(PortPassiveRig, StopWithoutAThreadOnlyReleasesTheInterrupt) {
    // Bound by hand, since this rig starts no thread and binds nothing; the stop then has an
    // interrupt to release.
    ASSERT_TRUE(InterruptInitialize(LINK_SYSINTR_DMR, DmrTestDispatchEvent(port), nullptr, 0));
    ASSERT_TRUE(host::InterruptBound(LINK_SYSINTR_DMR));
    link.Clear();
    EXPECT_TRUE(DispatchStop(port));
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(Thread(), nullptr);
    // An exit flag left behind would make the next service return without polling, so the stop
    // must not leave it set.
    EXPECT_FALSE(PortHas(port, PORT_EXIT_THREAD));
    EXPECT_EQ(link.Calls().size(), 0u);
}

TEST_F(PortLiveRig, TheThreadIsNamedAfterItsPortInTheOs) {
    rig::File f = OpenFile();  // the first open through DMR1: starts the thread
    ASSERT_TRUE(f.valid());
    const std::vector<DWORD> ids = host::ThreadsRunning(DispatchMain);
    ASSERT_EQ(ids.size(), 1u);
    // The thread names itself first thing, before it makes its OS id known.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int tid = 0;
    while ((tid = host::OsThreadOfCe(ids[0])) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_NE(tid, 0);
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "DMR1 dispatch");
}

TEST_F(PortPassiveRig, NoBindFlagsNoThreadEver) {
    const long threads = host::GetCensus().threads;
    rig::File a = OpenFile();
    ASSERT_TRUE(a.valid());
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus().threads, threads);
    EXPECT_EQ(link.Count(rec::Slot::LinkIntrData), 0u);
    EXPECT_TRUE(CloseHandle(a.release()));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
}

}  // namespace
}  // namespace sp
