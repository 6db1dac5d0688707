// Closing a context under running calls, the process-exit notice's half-close and the
// close that follows it, and opens and closes racing on one port.
#include "host/devices.h"
#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

// ---------------------------------------------------------------- release passes

struct BlockedCall {
    const char* name;
    // Starts the call on its own thread through the handle; the future gives what the
    // call returned (a count, kFail, or the events of a comm-event wait).
    std::function<std::future<DWORD>(PDMR_PORT, HANDLE, rec::RecordingLink&)> start;
    // What the call still hands back when it is released: the 3 bytes already received, the 2
    // bytes already sent, or 0 for no event.
    DWORD expected;
};

DWORD WaitOnMask(HANDLE h) {
    // The two odd values keep the outcomes apart. 0xDEAD comes back if the wait succeeds without
    // writing its events, 0xBAD if it fails, and neither can pass for the 0 that a released wait
    // should give.
    DWORD events = 0xDEAD, actual = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &actual, nullptr);
    return ok ? events : 0xBAD;
}

// Each entry first brings the port into a state where the call cannot finish by itself and then
// starts it on another thread. The setup has to be complete before the thread starts, or the call
// could end early or take another path.
const BlockedCall kBlockedCalls[] = {
    {"Read",
     [](PDMR_PORT port, HANDLE h, rec::RecordingLink& link) {
         // Three bytes are waiting (stored by a receive pass); with all timeouts 0 the
         // read waits for the other 7 without limit.
         link.QueueRx("abc");
         // The test runs the receive pass itself, so the three bytes are in the ring before the
         // read begins.
         DispatchReceivePass(port);
         EXPECT_EQ(DmrTestRxWaiting(port), 3u);
         // The handle is captured by value because the thread outlives this lambda's parameters.
         return std::async(std::launch::async, [h] {
             char buf[10];
             DWORD got = 0;
             return ReadFile(h, buf, sizeof buf, &got, nullptr) ? got : kFail;
         });
     },
     3},
    {"Write",
     [](PDMR_PORT, HANDLE h, rec::RecordingLink& link) {
         // Two bytes go out, then the backend takes nothing more; no time limit.
         link.ScriptWrite({{2, 0}}, {0, 0});
         return std::async(std::launch::async, [h] {
             DWORD put = 0;
             return WriteFile(h, "hello", 5, &put, nullptr) ? put : kFail;
         });
     },
     2},
    {"CommEventWait",
     [](PDMR_PORT, HANDLE h, rec::RecordingLink&) {
         // The mask must be set before waiting. With the mask at 0, as it is after open, the wait
         // would be refused at once and there would be nothing to release.
         DWORD mask = EV_RXCHAR;
         EXPECT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, nullptr, nullptr));
         return std::async(std::launch::async, [h] { return WaitOnMask(h); });
     },
     0},
};

class CloseReleases : public PortPassiveRig, public ::testing::WithParamInterface<BlockedCall> {};

TEST_P(CloseReleases, ACallRunningThroughTheContextEndsBeforeItIsFreed) {
    // With all five timeouts at 0 neither the read nor the write has a time limit, so only the
    // close can end them.
    SetTimeouts({0, 0, 0, 0, 0});
    rig::File keep = OpenFile(0);  // keeps the port open: the call must end on dwClosing alone
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    std::future<DWORD> call = GetParam().start(port, f.get(), link);
    // Waits until the call is counted in its context. A close that came earlier would find no call
    // running and would not test the release.
    ASSERT_TRUE(Eventually([&] { return DmrTestCallsInProgress(ContextBehind(f)) == 1; }));
    // Surely asleep: nothing else would end it.
    ASSERT_TRUE(StillRunning(call, 150ms));

    auto t0 = Clock::now();
    // release() gives up the handle, so the File object does not close it a second time when it
    // goes out of scope.
    ASSERT_TRUE(CloseHandle(f.release()));
    const long long ms = MsSince(t0);
    // A wait of zero length asks whether the call has already returned. The close must not come
    // back, let alone free the context, while the call still uses it.
    ASSERT_EQ(call.wait_for(0ms), std::future_status::ready) << "the close returned first";
    EXPECT_EQ(call.get(), GetParam().expected);
    // The lower bound is 90 and not 100 to leave room for timer rounding. The upper one is
    // generous, for a loaded machine.
    EXPECT_GE(ms, 90) << "at least one release pass of 100 ms";
    EXPECT_LE(ms, 2500);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(ListLength(), 1u);
    EXPECT_EQ(DmrTestOpenAt(port, 0), ContextBehind(keep));
}

INSTANTIATE_TEST_SUITE_P(Calls, CloseReleases, ::testing::ValuesIn(kBlockedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortPassiveRig, CloseWithNoCallRunningMakesNoReleasePass) {
    rig::File keep = OpenFile(0);
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(keep.valid());
    // A zero wait takes a signal that may already be pending on an auto-reset event. What is seen
    // after the close was then set by the close.
    WaitForSingleObject(DmrTestReadEvent(port), 0);
    WaitForSingleObject(DmrTestWriteEvent(port), 0);
    ASSERT_TRUE(CloseHandle(f.release()));
    // A pass would have set both port events for the read/write context.
    EXPECT_FALSE(Signalled(DmrTestReadEvent(port)));
    EXPECT_FALSE(Signalled(DmrTestWriteEvent(port)));
}

TEST_F(PortPassiveRig, CloseKeepsWaitingPastTwentyPassesUntilTheLastCallLeaves) {
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    // A call that does not react to the passes (it is counted in and never wakes).
    OpenCallEnter(o);
    auto t0 = Clock::now();
    // The close runs on its own thread because it blocks until OpenCallLeave is called further
    // down.
    auto close = std::async(std::launch::async, [o] { return DMR_Close(reinterpret_cast<DWORD_PTR>(o)); });
    // The closing thread now has charge of the context, so it comes off the rig's list and is not
    // closed from there as well. Only the pointer value is used here.
    std::erase(opens, o);
    // Twenty passes take 2 s; the close is still waiting well after them.
    ASSERT_TRUE(StillRunning(close, 2600ms));
    // Reading the context is still allowed at this point: the call counted in above keeps the
    // close from freeing it.
    EXPECT_EQ(DmrTestWaitAborted(o), 1u);
    EXPECT_EQ(DmrTestEventMask(o), 0u);
    EXPECT_TRUE(OpenClosing(o));
    EXPECT_EQ(ListLength(), 1u) << "not unlinked while the call runs";
    // Lets the close go on. The context may be freed from here on, so the checks below look at the
    // port and no longer at o.
    OpenCallLeave(o);
    ASSERT_EQ(close.wait_for(2000ms), std::future_status::ready);
    EXPECT_TRUE(close.get());
    EXPECT_GE(MsSince(t0), 2600);
    EXPECT_EQ(ListLength(), 0u);
    EXPECT_EQ(Count(), 0u);
}

// ---------------------------------------------------------------- process-exit notice

TEST_F(PortLiveRig, ExitNoticeUncountsOnceAndTheFollowingCloseCompletes) {
    const long threads = host::GetCensus().threads;
    PDMR_OPEN o = Open(kRw);
    ASSERT_NE(o, nullptr);
    link.Clear();
    EXPECT_TRUE(DmrProcessExitNotice(o));
    // After the notice the context is half closed. It no longer counts, yet it is still linked,
    // still owns the port, and the backend and thread are still running. All of that is left for
    // the close that follows.
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(ListLength(), 1u) << "the notice does not unlink";
    EXPECT_EQ(DmrTestOwner(port), o);
    ASSERT_NE(Thread(), nullptr) << "the notice does not stop the thread";
    EXPECT_EQ(CeGetThreadPriority(Thread()), kPriorityNormal);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u);
    EXPECT_TRUE(OpenClosing(o));

    EXPECT_FALSE(DmrProcessExitNotice(o)) << "a second notice lowers nothing";
    EXPECT_EQ(Count(), 0u);

    // This close must not lower the count again, but it has to do the last-close work that the
    // notice put off: unlink, free the owner slot, close the backend and stop the thread.
    ASSERT_TRUE(Close(o));
    EXPECT_EQ(ListLength(), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus().threads, threads);
    // The owner slot is free again.
    EXPECT_NE(Open(kRw), nullptr);
}

TEST_F(PortLiveRig, NoticedContextClosedAfterTheLastCountedOneClosesNothingTwice) {
    PDMR_OPEN a = Open(kRw);
    PDMR_OPEN b = Open(0);
    ASSERT_NE(b, nullptr);
    // The notice takes the count from 2 to 1, so b is the only counted context left and its close
    // ends the session. When a is closed later, backend and thread are already gone and only its
    // own entry remains to be removed.
    EXPECT_TRUE(DmrProcessExitNotice(a));
    EXPECT_EQ(Count(), 1u);
    ASSERT_TRUE(Close(b));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u) << "b's close was the last one";
    EXPECT_EQ(Thread(), nullptr);
    ASSERT_TRUE(Close(a));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(ListLength(), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
}

TEST_F(PortLiveRig, OpenAfterANoticeBeforeItsCloseStartsAFreshSession) {
    const long threads = host::GetCensus().threads;
    PDMR_OPEN a = Open(kRw);
    ASSERT_TRUE(DmrProcessExitNotice(a));
    link.Clear();
    SetLastError(0);
    EXPECT_EQ(TryOpen(GENERIC_READ), nullptr) << "a still holds the owner slot";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    // Access zero gets past the owner slot that a still holds. The count is 0, so this is a first
    // open, although the backend and thread of a's session are still there.
    PDMR_OPEN c = Open(0);
    ASSERT_NE(c, nullptr);
    // The pending session is finished before the new one starts.
    EXPECT_EQ(link.Names({rec::Slot::LinkClose, rec::Slot::LinkOpen}),
              (std::vector<std::string>{"LinkClose", "LinkOpen"}));
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(host::GetCensus().threads, threads + 1) << "one thread, not two";
    // The context a was uncounted by its notice and its session is already finished. Its close
    // must leave c's count, backend and thread alone.
    ASSERT_TRUE(Close(a));
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    ASSERT_NE(Thread(), nullptr);
    ASSERT_TRUE(Close(c));
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 2u);
    EXPECT_EQ(host::GetCensus().threads, threads);
}

TEST_F(PortPassiveRig, ExitNoticeReleasesTheCallsOfItsContext) {
    SetTimeouts({0, 0, 0, 0, 0});
    PDMR_OPEN o = Open(kRw);
    auto read = std::async(std::launch::async, [o] {
        char buf[4];
        return DMR_Read(reinterpret_cast<DWORD_PTR>(o), buf, sizeof buf);
    });
    // Waits until the reader is really asleep on the port's read event, so that the notice has a
    // sleeping call to release.
    ASSERT_TRUE(Eventually([&] { return host::WaitersOn(DmrTestReadEvent(port)) == 1; }));
    EXPECT_TRUE(DmrProcessExitNotice(o));
    // The notice itself waits for the calls of its context, so the read is over as soon as the
    // notice returns.
    ASSERT_EQ(read.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(read.get(), 0u);
    // The context can still be read here, because the notice does not free it. Only a close does.
    EXPECT_EQ(DmrTestCallsInProgress(o), 0u);
}

// Through the device manager: an ending process's handles get the notice, then a close.
class PortEndProcessRig : public PortLiveRig {};

TEST_F(PortEndProcessRig, EndingAProcessClosesItsHandlesCompletely) {
    const long threads = host::GetCensus().threads;
    // Handles opened while process 7 is current belong to it. Switching back to 0 before opening
    // the third keeps that one out of EndProcess(7).
    host::SetCurrentProcess(7);
    rig::File rw(u"DMR1:", kRw);
    rig::File ctl(u"DMR1:", 0);
    host::SetCurrentProcess(0);
    ASSERT_TRUE(rw.valid());
    ASSERT_TRUE(ctl.valid());
    rig::File other(u"DMR1:", 0);  // another process keeps the port open meanwhile
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(Count(), 3u);
    // The result is the number of handles closed: the two of process 7, which takes the count from
    // 3 to 1.
    EXPECT_EQ(host::EndProcess(7), 2);
    // EndProcess has closed these handles already, so the File objects must let go of them without
    // closing.
    rw.release();
    ctl.release();
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(ListLength(), 1u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u);
    other.close();
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(ListLength(), 0u);
    EXPECT_EQ(host::GetCensus().threads, threads);
}

TEST_F(PortEndProcessRig, EndingTheOnlyProcessRunsTheLastCloseWork) {
    const host::Census before = host::GetCensus();
    host::SetCurrentProcess(9);
    rig::File rw(u"DMR1:", kRw);
    host::SetCurrentProcess(0);
    ASSERT_TRUE(rw.valid());
    EXPECT_EQ(host::EndProcess(9), 1);
    rw.release();
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(ListLength(), 0u);
    // Notice and close both ran for the one handle, but the backend may be closed only once.
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

// ---------------------------------------------------------------- opens and closes racing

TEST_F(PortPassiveRig, RacingOpensAndClosesKeepOneOwnerAndAMatchedBackend) {
    std::atomic<int> owners{0};
    std::atomic<int> maxOwners{0};
    std::atomic<int> opened{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < 300; ++i) {
            // Every third open of a worker asks for no access, and the seed shifts where those
            // fall. For seed 0 they are i = 0, 3, 6 and so on, for seed 1 they are i = 2, 5, 8.
            DWORD access = ((i + seed) % 3 == 0) ? 0u : kRw;
            auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), access, 0));
            if (o == nullptr) {
                // An occupied owner slot is the only accepted reason for a refusal while opens and
                // closes race.
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
                continue;
            }
            ++opened;
            if (access) {
                int now = ++owners;
                int seen = maxOwners.load();
                // Raises the maximum without a lock. When the exchange fails, seen is reloaded
                // with the current value, and the loop ends once that is at least as high as now.
                while (now > seen && !maxOwners.compare_exchange_weak(seen, now)) {
                }
            }
            std::this_thread::yield();
            // Lowered before the close on purpose. If it came after, another worker could take the
            // freed slot in between and the count would show two owners where there was one.
            if (access) --owners;
            EXPECT_TRUE(DMR_Close(reinterpret_cast<DWORD_PTR>(o)));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();

    // Each of the 4 workers makes 100 opens without access, and those cannot be refused over
    // ownership. Together they make 400, so the bound of 300 does not depend on how the threads
    // are scheduled.
    EXPECT_GT(opened.load(), 300);
    EXPECT_EQ(maxOwners.load(), 1);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(ListLength(), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    // Every session opened the backend once and closed it once, never two at a time.
    auto names = link.Names({rec::Slot::LinkOpen, rec::Slot::LinkClose});
    ASSERT_FALSE(names.empty());
    ASSERT_EQ(names.size() % 2, 0u);
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], i % 2 == 0 ? "LinkOpen" : "LinkClose") << "at " << i;
}

TEST_F(PortLiveRig, RacingSessionsStartAndStopOneThreadAtATime) {
    const long threads = host::GetCensus().threads;
    std::atomic<long> maxThreads{0};
    std::atomic<bool> done{false};
    // Samples the thread count for as long as the workers run. A very short overlap can slip
    // between two samples, so a pass is weaker evidence than a failure.
    std::thread watcher([&] {
        while (!done) {
            long n = host::GetCensus().threads;
            long seen = maxThreads.load();
            while (n > seen && !maxThreads.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::yield();
        }
    });
    auto worker = [&] {
        for (int i = 0; i < 25; ++i) {
            // Access zero keeps the owner slot out of this test, so every open has to succeed and
            // the workers race only on starting and ending sessions.
            auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), 0, 0));
            ASSERT_NE(o, nullptr);
            EXPECT_TRUE(DMR_Close(reinterpret_cast<DWORD_PTR>(o)));
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Set only after both workers have been joined, so the watcher covers their whole run.
    done = true;
    watcher.join();
    EXPECT_LE(maxThreads.load(), threads + 2) << "dispatch threads overlapped";
    EXPECT_EQ(Thread(), nullptr);
    EXPECT_EQ(host::GetCensus().threads, threads);
    // How many sessions there were depends on how the opens overlapped, so the test compares the
    // two counts with each other and not with a fixed number.
    EXPECT_EQ(link.Count(rec::Slot::LinkOpen), link.Count(rec::Slot::LinkClose));
}

}  // namespace
}  // namespace sp
