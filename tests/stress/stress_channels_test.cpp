// "RDO1:" under load: six clients, one per channel, stream through the simulator's
// loopback at once while a seventh handle storms the status and diagnostic codes and
// rebinds itself; and opens and closes from many threads at the limit of seven.
#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "dpram/rdo_client.h"
#include "host/debug.h"
#include "sharecode/radio.h"
#include "tests/stress/stress_util.h"

namespace {

using namespace stress;

// The tests share a fixture-owned modem but use it differently: the streaming test puts loopback
// on channels 1 to 6 and starts it, while the open/close test never starts it and exercises only
// handles. Both take a census first, run their threads against one shared deadline, join them, and
// only then judge the counters and compare the census again. Threads report through a result slot
// of their own or through atomics, so the final checks read settled values.
class ChannelStress : public ChannelRig {
protected:
    // The modem is a member and outlives this call, so it is stopped explicitly before the base
    // class takes down what lies beneath it. This also runs after a test that never called Start.
    void TearDown() override {
        modem.Stop();
        ChannelRig::TearDown();
    }
    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::microseconds(1000)}};
};

bool Bind(HANDLE h, DWORD channel) {
    RDO_BIND_INFO bind{};
    bind.dwChannel = channel;
    return Ioctl(h, IOCTL_RDO_BIND_CHANNEL, &bind, sizeof bind) != FALSE;
}

TEST_F(ChannelStress, SixChannelsStreamAtOnceWhileStatusAndDiagnosticsStorm) {
    for (int ch = 1; ch <= 6; ++ch) modem.SetBehaviour(ch, std::make_shared<sim::Loopback>());
    modem.Start();
    // Taken after Start and before any handle is opened, so the running modem belongs to the
    // baseline; it is still running when the census is compared at the end.
    const host::Census booted = host::GetCensus();
    Ops ops;
    struct Result {
        uint64_t sent = 0, received = 0, mismatches = 0, firstMismatch = 0;
        bool failedCall = false;
    };
    // Each client writes only element ch - 1 and the main thread reads after the joins, so no lock
    // is needed.
    std::array<Result, 6> results;
    std::vector<std::thread> clients;
    const Deadline deadline;
    for (int ch = 1; ch <= 6; ++ch) {
        clients.emplace_back([&, ch] {
            Result& r = results[ch - 1];
            rig::File f(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
            if (!f.valid() || !Bind(f.get(), static_cast<DWORD>(ch))) {
                r.failedCall = true;
                return;
            }
            // Seeds 101 to 106 give each channel its own stream, so bytes that strayed between
            // channels would show as mismatches.
            const uint64_t seed = 100 + static_cast<uint64_t>(ch);
            ExactChecker check(seed);
            std::mt19937 rng(static_cast<unsigned>(ch));
            uint8_t out[1024], in[4096];
            // Bounds the collecting phase: if bytes go missing, the loop ends here and the
            // received/sent comparison fails instead of the test hanging.
            const auto drainBy = Clock::now() + Budget() + 20s;
            // Send until the deadline, then collect every byte still on its way back.
            while (Clock::now() < drainBy) {
                const bool sending = !deadline.Passed();
                if (!sending && check.Received() == r.sent) break;
                if (sending) {
                    const DWORD n = 1 + rng() % sizeof out;
                    // The block starts at the count accepted so far, so a short write leaves no
                    // gap: with 500 sent and 40 of 100 taken, the next block starts at stream
                    // position 540.
                    for (DWORD k = 0; k < n; ++k) out[k] = StreamByte(seed, r.sent + k);
                    DWORD done = 0;
                    // A short or zero count is normal when there is little room; only a failed
                    // call or a count above the request is an error.
                    if (!WriteFile(f.get(), out, n, &done, nullptr) || done > n) r.failedCall = true;
                    r.sent += done;
                    ops.Add();
                }
                DWORD got = 0;
                const DWORD want = 1 + rng() % sizeof in;
                if (!ReadFile(f.get(), in, want, &got, nullptr) || got > want) r.failedCall = true;
                check.Feed(in, got);
                ops.Add();
                if (got == 0) std::this_thread::yield();
            }
            r.received = check.Received();
            r.mismatches = check.Mismatches();
            r.firstMismatch = check.FirstMismatch();
        });
    }
    // The seventh handle: status requests on every channel, rebinding as it goes, and
    // the diagnostic codes that read what the transfers change.
    std::thread storm([&] {
        rig::File f(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(f.valid());
        static const DWORD kDiag[] = {IOCTL_RDO_DUMP_REGS,
                                      IOCTL_RDO_PRINT_STATS,
                                      IOCTL_RDO_RESET_STATS,
                                      IOCTL_RDO_NOTIFY_A,
                                      IOCTL_RDO_NOTIFY_B,
                                      0x66,
                                      0x12B,
                                      0x130};
        uint64_t i = 0;
        while (!deadline.Passed()) {
            // The handle visits the channels the clients are streaming on but never reads or
            // writes, so their byte counts must still come out exact.
            ASSERT_TRUE(Bind(f.get(), static_cast<DWORD>(i % 8)));  // 0 and 7 unbind it
            // Preset to all ones, so a call that succeeds without storing a status fails the bit
            // check below.
            DWORD status = 0xFFFFFFFF, ret = 0;
            ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4, &ret));
            EXPECT_EQ(ret, 4u);
            EXPECT_EQ(status & ~(RDO_STATUS_RX_READY | RDO_STATUS_TX_FREED), 0u);
            // Passes 0, 16, 32 take entries 0, 1, 2, and the table repeats after 128 passes. A
            // multiple of 16 is also a multiple of 8, so these codes are always sent just after
            // the bind to channel 0.
            if (i % 16 == 0) {
                EXPECT_TRUE(Ioctl(f.get(), kDiag[(i / 16) % std::size(kDiag)], nullptr, 0));
                host::DebugCaptureClear();  // keep the capture small
            }
            ops.Add(2);
            ++i;
        }
    });
    for (auto& t : clients) t.join();
    storm.join();
    for (int ch = 1; ch <= 6; ++ch) {
        const Result& r = results[ch - 1];
        EXPECT_FALSE(r.failedCall) << "channel " << ch;
        EXPECT_GT(r.sent, 0u) << "channel " << ch << " moved nothing";
        EXPECT_EQ(r.received, r.sent) << "channel " << ch << ": every byte comes back";
        EXPECT_EQ(r.mismatches, 0u) << "channel " << ch << ": first wrong byte at " << r.firstMismatch;
        EXPECT_EQ(modem.Stats().channel[ch - 1].badHostIndex, 0u) << "channel " << ch;
    }
    EXPECT_TRUE(CensusReturnsTo(booted));
    ops.Report("six channels");
}

TEST_F(ChannelStress, OpensAndClosesAtTheLimitOfSevenNeverExceedIt) {
    const host::Census booted = host::GetCensus();
    Ops ops;
    std::atomic<int> live{0}, maxLive{0};
    std::atomic<uint64_t> refused{0}, wrongError{0};
    std::vector<std::thread> threads;
    const Deadline deadline;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            while (!deadline.Passed()) {
                HANDLE h = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                ops.Add();
                if (h == INVALID_HANDLE_VALUE) {
                    if (GetLastError() != ERROR_INVALID_HANDLE) wrongError.fetch_add(1);
                    refused.fetch_add(1);
                    std::this_thread::yield();
                    continue;
                }
                const int now = live.fetch_add(1) + 1;
                int seen = maxLive.load();
                // A failed exchange reloads seen. With now 5 and seen 3, if another thread stores
                // 6 first, the exchange fails, seen becomes 6 and the loop ends with the higher
                // maximum kept.
                while (now > seen && !maxLive.compare_exchange_weak(seen, now)) {
                }
                // An open handle works while it is alive.
                DWORD status = 0;
                EXPECT_TRUE(Bind(h, 1 + rng() % 6));
                EXPECT_TRUE(Ioctl(h, IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4));
                if (rng() % 4 == 0) std::this_thread::yield();
                // Must come before the close. Otherwise another thread could open the freed place
                // and count itself as the eighth while only seven handles were open.
                live.fetch_sub(1);
                EXPECT_TRUE(CloseHandle(h));
                ops.Add(3);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(maxLive.load(), 7);
    EXPECT_GT(refused.load(), 0u) << "ten threads must have met the limit";
    EXPECT_EQ(wrongError.load(), 0u) << "a refusal at the limit is ERROR_INVALID_HANDLE";
    // No open or close was lost: exactly seven fit again, the eighth is refused.
    std::vector<rig::File> files;
    for (int i = 0; i < 7; ++i) {
        files.emplace_back(u"RDO1:", GENERIC_READ);
        ASSERT_TRUE(files.back().valid()) << i;
    }
    rig::File eighth(u"RDO1:", GENERIC_READ);
    EXPECT_FALSE(eighth.valid());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The seven handles must be closed before the census can return to its starting value.
    files.clear();
    EXPECT_TRUE(CensusReturnsTo(booted));
    ops.Report("open/close at the limit");
}

}  // namespace
