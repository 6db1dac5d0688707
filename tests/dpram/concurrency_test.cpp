// "RDO1:" under concurrent use: opens and closes racing for the seven places,
// readers and writers on several channels at once against modem threads, status
// requests racing for one TX tail movement, the lock-free codes beside a write that is
// held inside its notification, and binds racing with transfers.
// Meant to run under ThreadSanitizer as well; every loop is bounded in count and time.
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/dpram/dpram_util.h"

using namespace dpt;
using Clock = std::chrono::steady_clock;

namespace {

// Time limit for the transfer test below. Its loops check it between calls, so a stalled stream
// ends in a failed expectation instead of running on.
constexpr auto kDeadline = std::chrono::seconds(60);

// Computes the byte expected at position i of a stream, so producer and checker need no shared
// buffer. i * 31 alone repeats every 256 positions and would hide a loss of exactly 256 bytes; i
// >> 9 breaks that repetition. For channel 1 and dir 0, positions 0 and 256 both give 7, but
// position 512 gives 8. The channel and dir terms make bytes that stray into another stream show
// up as mismatches.
uint8_t StreamByte(int channel, int dir, size_t i) {
    return static_cast<uint8_t>(i * 31 + channel * 7 + dir * 101 + (i >> 9));
}

}  // namespace

// ---------------------------------------------------------------- open count

TEST_F(RdoTest, RacingOpensNeverPassSevenAndNoCountIsLost) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 150;
    std::vector<HANDLE> slots(kThreads, INVALID_HANDLE_VALUE);
    std::vector<DWORD> errors(kThreads, 0);
    std::atomic<int> badRounds{0};
    // Each round passes this barrier three times: before the opens, before the tally and before
    // the closes. The same waits order the plain accesses to slots and errors, which have no lock
    // of their own.
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                sync.arrive_and_wait();
                // Clears the code left by the previous round, so that a refusal has to set
                // ERROR_INVALID_HANDLE itself to pass.
                SetLastError(0);
                slots[t] = CreateFileW(u"RDO1:", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                errors[t] = GetLastError();
                sync.arrive_and_wait();
                // One thread tallies while the others wait at the next barrier. No handle is
                // closed during the count, so the seven places are all still taken.
                if (t == 0) {
                    int opened = 0;
                    for (int i = 0; i < kThreads; ++i) {
                        if (slots[i] != INVALID_HANDLE_VALUE && slots[i] != nullptr)
                            ++opened;
                        else if (errors[i] != static_cast<DWORD>(ERROR_INVALID_HANDLE))
                            ++badRounds;
                    }
                    // With 12 threads opening at once, exactly 7 must succeed and 5 must be
                    // refused. Fewer than 7 means a place was lost, more means the limit was
                    // passed.
                    if (opened != 7) ++badRounds;
                }
                sync.arrive_and_wait();
                // Every thread closes before it reaches the first barrier of the next round, so
                // each round starts with no handle open.
                if (slots[t] != INVALID_HANDLE_VALUE && slots[t] != nullptr) CloseHandle(slots[t]);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(badRounds.load(), 0);

    // After the storm the count is back at 0: seven fit, the eighth does not.
    std::vector<rig::File> files;
    for (int i = 0; i < 7; ++i) {
        files.push_back(Open());
        EXPECT_TRUE(files.back().valid()) << i;
    }
    EXPECT_FALSE(Open().valid());
}

// Unlike the previous test, nothing keeps the threads in step, so opens overlap with closes. A
// lost decrement would show at the end as fewer than seven successful opens, a lost increment as
// an eighth one.
TEST_F(RdoTest, OpenCloseChurnKeepsTheCountExact) {
    constexpr int kThreads = 10;
    constexpr int kIterations = 1500;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                HANDLE h = CreateFileW(u"RDO1:", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                // Ten threads compete for seven places, so refusals are expected here and are not
                // counted as errors.
                if (h == INVALID_HANDLE_VALUE || h == nullptr) continue;
                // Relaxed order is enough: the total is read only after the joins, which already
                // order it.
                opened.fetch_add(1, std::memory_order_relaxed);
                CloseHandle(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Guards against an empty pass in which no open ever succeeded.
    EXPECT_GT(opened.load(), 0);
    std::vector<rig::File> files;
    for (int i = 0; i < 7; ++i) {
        files.push_back(Open());
        EXPECT_TRUE(files.back().valid()) << i;
    }
    EXPECT_FALSE(Open().valid());
}

// ---------------------------------------------------------------- transfers

TEST_F(RdoTest, ReadersAndWritersOnAllChannelsAgainstModemThreads) {
    // Far more than a ring holds, so the indices wrap many times. The 256-byte TX ring of channel
    // 2, for instance, goes round 192 times.
    constexpr size_t kBytes = 48 * 1024;  // per channel and direction
    const auto deadline = Clock::now() + kDeadline;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    // Stream threads that have ended, whether complete, failed or timed out. The diagnostics
    // thread uses it to know when to stop.
    std::atomic<int> finished{0};
    std::vector<rig::File> files;
    for (int ch = 1; ch <= 6; ++ch) files.push_back(OpenBound(ch));
    rig::File prober = Open();  // the seventh place: rebinds and polls status

    std::vector<std::thread> threads;
    auto timedOut = [&] { return stop.load() || Clock::now() > deadline; };
    for (int ch = 1; ch <= 6; ++ch) {
        // The handle and the channel number are captured by value below, because both loop
        // variables are gone before the threads end.
        HANDLE h = files[ch - 1].get();
        // Host writer: a deterministic stream in chunks of varying size.
        threads.emplace_back([&, ch, h] {
            size_t sent = 0;
            // Fixed seeds make the sequence of chunk sizes repeatable. The four threads of a
            // channel start from ch, ch * 3, ch * 5 and ch * 7, so their sizes do not move in
            // step.
            uint32_t seed = ch;
            std::vector<uint8_t> buf;
            while (sent < kBytes && !timedOut()) {
                seed = seed * 1103515245u + 12345u;
                // Gives 1 to 700 bytes, capped by what is left of the stream. Channel 1 starts
                // with seed 1, whose next value shifted right by 16 is 16838; 16838 % 700 is 38,
                // so the first chunk is 39 bytes.
                size_t n = std::min<size_t>(1 + (seed >> 16) % 700, kBytes - sent);
                buf.resize(n);
                // The bytes depend on the absolute position, so after a partial write the rest is
                // generated again unchanged.
                for (size_t i = 0; i < n; ++i) buf[i] = StreamByte(ch, 0, sent + i);
                DWORD done = Write(h, buf.data(), static_cast<DWORD>(n));
                if (done == kFailed) {
                    ++mismatches;
                    break;
                }
                // Only the accepted bytes count. A short write is normal when the ring has less
                // room than the chunk needs.
                sent += done;
                if (done == 0) std::this_thread::yield();
            }
            ++finished;
        });
        // Modem consumer of the TX ring.
        threads.emplace_back([&, ch] {
            size_t got = 0;
            uint32_t seed = ch * 3;
            while (got < kBytes && !timedOut()) {
                seed = seed * 1103515245u + 12345u;
                // Takes at most 1 to 300 bytes, sizes unrelated to the writer's chunks, so chunk
                // borders fall anywhere in the ring.
                auto bytes = modem::TakeTx(ch, 1 + (seed >> 16) % 300);
                for (uint8_t b : bytes)
                    if (b != StreamByte(ch, 0, got++)) ++mismatches;
                if (bytes.empty()) std::this_thread::yield();
            }
            ++finished;
        });
        // Modem producer into the RX ring.
        threads.emplace_back([&, ch] {
            size_t put = 0;
            uint32_t seed = ch * 5;
            std::vector<uint8_t> buf;
            while (put < kBytes && !timedOut()) {
                seed = seed * 1103515245u + 12345u;
                size_t n = std::min<size_t>(1 + (seed >> 16) % 500, kBytes - put);
                buf.resize(n);
                for (size_t i = 0; i < n; ++i) buf[i] = StreamByte(ch, 1, put + i);
                // Stores only what fits and returns that number, so the producer continues from
                // the first byte not stored.
                size_t stored = modem::FillRx(ch, std::span<const uint8_t>(buf));
                put += stored;
                if (stored == 0) std::this_thread::yield();
            }
            ++finished;
        });
        // Host reader, overlapping the writer on the same handle and channel.
        threads.emplace_back([&, ch, h] {
            size_t got = 0;
            uint32_t seed = ch * 7;
            while (got < kBytes && !timedOut()) {
                seed = seed * 1103515245u + 12345u;
                DWORD n = 0;
                auto bytes = Read(h, 1 + (seed >> 16) % 900, &n);
                // No data arrives as a count of 0 and is retried; kFailed is a refusal, which a
                // bound handle must not get here.
                if (n == kFailed) {
                    ++mismatches;
                    break;
                }
                for (uint8_t b : bytes)
                    if (b != StreamByte(ch, 1, got++)) ++mismatches;
                if (bytes.empty()) std::this_thread::yield();
            }
            ++finished;
        });
    }
    // Status, binding, printing and resetting alongside, as diagnostics would.
    threads.emplace_back([&] {
        DWORD ch = 1;
        // 24 is six channels with four stream threads each. Those threads count themselves even
        // when they break off early, so this loop ends with them.
        while (finished.load() < 24 && !timedOut()) {
            Bind(prober.get(), ch);
            DWORD status = 0, count = 0;
            // The modem threads keep moving the indices, so the expected bits cannot be known.
            // Only the success of the call and the absence of any other bit can be checked.
            if (!DeviceIoControl(prober.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4, &count, nullptr) ||
                (status & ~(RDO_STATUS_RX_READY | RDO_STATUS_TX_FREED)) != 0)
                ++mismatches;
            // Steps through channels 1 to 6 and back to 1, so the reset and the register dump run
            // once every six passes.
            ch = ch % 6 + 1;
            if (ch == 1) {
                DeviceIoControl(prober.get(), IOCTL_RDO_RESET_STATS, nullptr, 0, nullptr, 0, nullptr, nullptr);
                DeviceIoControl(prober.get(), IOCTL_RDO_DUMP_REGS, nullptr, 0, nullptr, 0, nullptr, nullptr);
                host::DebugCaptureClear();
            }
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_LT(Clock::now(), deadline) << "the streams did not finish in time";
    EXPECT_EQ(mismatches.load(), 0);
    // The consumers stop after kBytes bytes, so a duplicated byte at the end of a stream would
    // pass their checks. It would still be waiting in a ring here.
    for (int ch = 1; ch <= 6; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(modem::TxWaiting(ch), 0u);
        EXPECT_EQ(modem::RxWaiting(ch), 0u);
    }
}

// ---------------------------------------------------------------- status races

TEST_F(RdoTest, RacingStatusRequestsReportOneTailMovementOnce) {
    constexpr int kRounds = 400;
    rig::File a = OpenBound(3);
    rig::File b = OpenBound(3);
    // 600 bytes outlast the 400 rounds, which take one byte each, so every round has a tail
    // movement to report.
    ASSERT_EQ(Write(a.get(), Pattern(600)), 600u);
    ASSERT_EQ(Status(a.get()), 0u);
    // Three parties: the two pollers and the main thread. The first wait of a round releases both
    // requests after the tail has moved, the second releases the main thread once both results are
    // stored.
    std::barrier sync(3);
    std::atomic<DWORD> seen[2] = {0, 0};
    std::atomic<int> badRounds{0};
    auto poller = [&](int idx, HANDLE h) {
        for (int r = 0; r < kRounds; ++r) {
            sync.arrive_and_wait();
            DWORD status = 0, count = 0;
            DeviceIoControl(h, IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4, &count, nullptr);
            seen[idx].store(status);
            sync.arrive_and_wait();
        }
    };
    std::thread ta(poller, 0, a.get());
    std::thread tb(poller, 1, b.get());
    for (int r = 0; r < kRounds; ++r) {
        modem::TakeTx(3, 1);  // one movement per round
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // Both pollers now wait for the next round, so seen is stable. A sum of 2 means the
        // movement was reported twice, 0 that it was lost.
        const int reports =
            ((seen[0].load() & RDO_STATUS_TX_FREED) ? 1 : 0) + ((seen[1].load() & RDO_STATUS_TX_FREED) ? 1 : 0);
        if (reports != 1) ++badRounds;
    }
    ta.join();
    tb.join();
    EXPECT_EQ(badRounds.load(), 0);
    // Index 2 is channel 3. The tail started at 0 and moved one byte per round, so the remembered
    // tail ends at 400.
    EXPECT_EQ(g_dwLastTxTail[2], static_cast<DWORD>(kRounds));
}

// A write stands still inside its notification (the notify hook holds it, as a slow
// bus write would). The codes that take no lock must not wait for it: a status request
// (which reads what that very write published), a bind and the print codes all finish
// while the write is still held.
TEST_F(RdoTest, LockFreeCodesFinishWhileAWriteIsHeldInItsNotification) {
    constexpr auto kBound = std::chrono::seconds(20);
    rig::File writer = OpenBound(2);
    rig::File other = OpenBound(2);
    // Done before the hook is set, so this write is not held. The 10 bytes taken afterwards leave
    // a tail movement that the status request has to report.
    ASSERT_EQ(Write(writer.get(), Pattern(40)), 40u);
    ASSERT_EQ(modem::TakeTx(2, 10).size(), 10u);

    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false, codesDone = false, writeDone = false;  // m
    host::SetNotifyHook(
        [&](host::Window w, uint32_t off, uint32_t) {
            // Other notifications pass through. Since release stays true once set, a later
            // notification to this register would not be held either.
            if (w != host::Window::Ctrl || off != MODEM_NOTIFY_A) return;
            std::unique_lock lock(m);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        DPRAM_NOTIFY);
    DWORD written = 0;
    std::thread writing([&] {
        // m is taken only after Write returns, because the hook needs it while the write is in
        // progress.
        written = Write(writer.get(), Pattern(20));
        std::lock_guard lock(m);
        writeDone = true;
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; })) << "the write never notified";
    }

    DWORD status = 0xDEADBEEF, returned = 0;
    BOOL statusOk = FALSE, bindOk = FALSE, printsOk = TRUE;
    std::thread codes([&] {
        // This handle is on channel 2, the channel of the held write, so a lock on that channel
        // would stop the request here.
        statusOk =
            DeviceIoControl(other.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, &status, sizeof status, &returned, nullptr);
        bindOk = Bind(other.get(), 3);
        for (DWORD code : {IOCTL_RDO_PRINT_STATS, IOCTL_RDO_DUMP_BUFFERS, IOCTL_RDO_DUMP_REGS})
            printsOk &= DeviceIoControl(other.get(), code, nullptr, 0, nullptr, 0, nullptr, nullptr);
        std::lock_guard lock(m);
        codesDone = true;
        cv.notify_all();
    });
    bool finishedMeanwhile, writeStillHeld;
    {
        std::unique_lock lock(m);
        finishedMeanwhile = cv.wait_for(lock, kBound, [&] { return codesDone; });
        // Sampled under the same lock that sets release, so the hook cannot have let the write go
        // yet. This shows that the codes really overlapped with it. Release is set after a timeout
        // too, so that both threads can be joined.
        writeStillHeld = !writeDone;
        release = true;
    }
    cv.notify_all();
    codes.join();
    writing.join();
    // Removed only after both joins. The hook refers to locals of this test, so it must not
    // outlive them.
    host::RemoveNotifyHook();

    EXPECT_TRUE(finishedMeanwhile) << "a lock-free code waited for the held write";
    EXPECT_TRUE(writeStillHeld);
    EXPECT_EQ(written, 20u);
    EXPECT_TRUE(statusOk);
    EXPECT_EQ(status, RDO_STATUS_TX_FREED) << "the modem took 10 bytes since the last report";
    EXPECT_TRUE(bindOk);
    EXPECT_EQ(Write(other.get(), Pattern(5)), 5u);
    EXPECT_EQ(modem::TxHead(3), 5u) << "the bind made while the write was held took effect";
    EXPECT_TRUE(printsOk);
}

// ---------------------------------------------------------------- bind races

TEST_F(RdoTest, RebindingDuringWritesLosesAndDuplicatesNothing) {
    // One-byte writes while another thread flips the handle between channels 4 and 5:
    // every byte lands in exactly one of them, and a write never sees a channel that
    // was not bound (which would refuse it with -1).
    rig::File f = OpenBound(4);
    constexpr int kWrites = 4000;
    std::atomic<bool> done{false};
    std::thread binder([&] {
        DWORD ch = 4;
        while (!done.load()) {
            ch = ch == 4 ? 5 : 4;
            Bind(f.get(), ch);
        }
    });
    std::vector<uint64_t> sentHist(256, 0), takenHist(256, 0);
    std::thread consumer([&] {
        for (;;) {
            // Read before draining, not after. When it is true, the last write is already done, so
            // this final pass over both channels takes everything. Checked after the drain, it
            // could miss bytes written in between.
            const bool last = done.load();
            for (int ch : {4, 5})
                for (uint8_t b : modem::TakeTx(ch)) ++takenHist[b];
            if (last) break;
            std::this_thread::yield();
        }
    });
    int refused = 0;
    for (int i = 0; i < kWrites; ++i) {
        // 37 is odd, so the values run through all 256 before repeating. 4000 writes send each
        // value 15 or 16 times.
        const uint8_t b = static_cast<uint8_t>(i * 37);
        // A count of 0 means no room yet, and the same byte is tried again. Anything else but 1 is
        // a refusal, and that byte is left out of sentHist.
        DWORD n;
        while ((n = Write(f.get(), &b, 1)) == 0) std::this_thread::yield();
        if (n != 1) {
            ++refused;
            continue;
        }
        ++sentHist[b];
    }
    done = true;
    binder.join();
    consumer.join();
    EXPECT_EQ(refused, 0);
    // The order between two channels is undefined, so counts per value are compared. A lost byte
    // makes a count too low, a duplicated one too high.
    EXPECT_EQ(takenHist, sentHist);
}
