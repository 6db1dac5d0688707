// The channel device's diagnostics snapshot: what the window, the host copies and the
// counters hold comes out unchanged (indexes a misbehaving modem left out of range
// included, with their bits set), and taking one never waits for a transfer.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "dpram/rdo_snapshot.h"
#include "tests/dpram/dpram_util.h"

using namespace dpt;

namespace {

struct Regs {
    uint16_t rxHead, rxTail, txHead, txTail;  // the window's registers
    DWORD hostRxTail, hostTxHead;             // the host's copies
};

void Arrange(int channel, const Regs& r) {
    modem::SetRxHead(channel, r.rxHead);
    modem::SetRxTail(channel, r.rxTail);
    modem::SetTxHead(channel, r.txHead);
    modem::SetTxTail(channel, r.txTail);
    g_dwRxTail[channel - 1] = r.hostRxTail;
    g_dwTxHead[channel - 1] = r.hostTxHead;
}

RDO_SNAPSHOT Take() {
    RDO_SNAPSHOT s;
    std::memset(&s, 0xA5, sizeof s);  // every field the call leaves alone shows
    EXPECT_TRUE(RdoTakeSnapshot(&s));
    return s;
}

}  // namespace

// ---------------------------------------------------------------- values in, values out

TEST_F(RdoTest, SnapshotReportsIndexesAsReadAndFlagsTheOutOfRangeOnes) {
    struct Case {
        const char* what;
        int channel;
        Regs regs;
        DWORD outOfRange;
    };
    // Channel lengths: 1 RX 0x200 TX 0x200; 2 RX 0x500 TX 0x100; 3-5 RX 0xD82 TX 0x282;
    // 6 RX 0x100 TX 0x100.
    const Case cases[] = {
        {"all at the last slot", 1, {0x1FF, 0x1FF, 0x1FF, 0x1FF, 0x1FF, 0x1FF}, 0},
        {"RX head one past", 2, {0x500, 0x10, 0x20, 0x30, 0x10, 0x20}, RDO_SNAP_RX_HEAD},
        {"TX tail 0xFFFF", 3, {0x5, 0x4, 0x3, 0xFFFF, 0x4, 0x3}, RDO_SNAP_TX_TAIL},
        {"host registers bad", 4, {0x1, 0xD82, 0x282, 0x2, 0x7, 0x9}, RDO_SNAP_RX_TAIL | RDO_SNAP_TX_HEAD},
        {"host copies bad", 5, {0x0, 0x0, 0x0, 0x0, 0xD82, 0x10000}, RDO_SNAP_HOST_RX_TAIL | RDO_SNAP_HOST_TX_HEAD},
        {"everything bad", 6, {0x100, 0x8000, 0x101, 0xFFFF, 0x100, 0x7FFFFFFF}, 0x3Fu},
    };
    for (const Case& c : cases) Arrange(c.channel, c.regs);

    const RDO_SNAPSHOT s = Take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RDO_CHANNEL_SNAPSHOT& ch = s.aChannel[c.channel - 1];
        const RDO_CHANNEL_INFO& row = g_RdoChannels[c.channel - 1];
        EXPECT_EQ(ch.wRxHead, c.regs.rxHead);
        EXPECT_EQ(ch.wRxTail, c.regs.rxTail);
        EXPECT_EQ(ch.wTxHead, c.regs.txHead);
        EXPECT_EQ(ch.wTxTail, c.regs.txTail);
        EXPECT_EQ(ch.dwHostRxTail, c.regs.hostRxTail);
        EXPECT_EQ(ch.dwHostTxHead, c.regs.hostTxHead);
        EXPECT_EQ(ch.dwOutOfRange, c.outOfRange);
        EXPECT_EQ(ch.dwRxLen, row.dwRxLen);
        EXPECT_EQ(ch.dwTxLen, row.dwTxLen);
        EXPECT_EQ(ch.dwNotify, row.dwNotify);
    }
    // Taking it changed nothing it read.
    for (const Case& c : cases) {
        EXPECT_EQ(modem::RxHead(c.channel), c.regs.rxHead);
        EXPECT_EQ(modem::TxTail(c.channel), c.regs.txTail);
    }
}

TEST_F(RdoTest, SnapshotCarriesTheCountersAndReportStateAsStored) {
    g_dwTxFIFOFullCnt = 7;
    g_dwRxFIFORemainCnt = 0x80000000u;  // beyond what a signed print shows
    for (DWORD i = 0; i < RDO_TOTALS; ++i) {
        g_dwTotalTxCnt[i] = 100 + i;
        g_dwTotalRxCnt[i] = 0xFFFFFFF0u + i;
    }
    for (DWORD n = 0; n < RDO_CHANNELS; ++n) {
        g_dwTxStored[n] = 1000 * (n + 1);
        g_dwLastTxTail[n] = n + 3;
        g_dwLastTxTaken[n] = 50 * n;
    }
    modem::SetWord(DPRAM_HOST_READY, 0x1234);

    const RDO_SNAPSHOT s = Take();
    EXPECT_EQ(s.dwDpramBus, 0xB51F0000u) << "the bus address, wherever the window is mapped";
    EXPECT_EQ(s.wHostReady, 0x1234u);
    EXPECT_EQ(s.dwTxFIFOFullCnt, 7u);
    EXPECT_EQ(s.dwRxFIFORemainCnt, 0x80000000u);
    for (DWORD i = 0; i < RDO_TOTALS; ++i) {
        EXPECT_EQ(s.adwTotalTxCnt[i], 100 + i) << i;
        EXPECT_EQ(s.adwTotalRxCnt[i], 0xFFFFFFF0u + i) << i;
    }
    for (DWORD n = 0; n < RDO_CHANNELS; ++n) {
        EXPECT_EQ(s.aChannel[n].dwTxStored, 1000 * (n + 1)) << n;
        EXPECT_EQ(s.aChannel[n].dwLastTxTail, n + 3) << n;
        EXPECT_EQ(s.aChannel[n].dwLastTxTaken, 50 * n) << n;
    }
}

TEST_F(RdoTest, SnapshotCopiesChannel1RingsAndTheFatalAreaByteForByte) {
    for (uint32_t off = 0; off < RDO_SNAP_AT_BYTES; ++off)
        modem::SetByte(AT_RX_BUF + off, static_cast<uint8_t>(off * 13 + 1));
    for (uint32_t off = 0; off < RDO_SNAP_FATAL_BYTES; ++off)
        modem::SetByte(RADIO_FATAL_ERROR_BUF + off, static_cast<uint8_t>(off ^ 0x5A));
    // Neighbours of the two areas: must not leak in.
    modem::SetByte(AT_RX_BUF + RDO_SNAP_AT_BYTES, 0xEE);
    modem::SetByte(RADIO_FATAL_ERROR_BUF - 1, 0xEE);

    const RDO_SNAPSHOT s = Take();
    for (uint32_t off = 0; off < RDO_SNAP_AT_BYTES; ++off)
        ASSERT_EQ(s.abAtRings[off], static_cast<uint8_t>(off * 13 + 1)) << "offset " << off;
    for (uint32_t off = 0; off < RDO_SNAP_FATAL_BYTES; ++off)
        ASSERT_EQ(s.abFatalArea[off], static_cast<uint8_t>(off ^ 0x5A)) << "offset " << off;
}

TEST_F(RdoTest, SnapshotRefusesANullRecord) {
    SetLastError(0);
    EXPECT_FALSE(RdoTakeSnapshot(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---------------------------------------------------------------- never waits

// A write (channel 2, csWrite) and a read (channel 3, csRead) both stand still inside
// their notifications, as slow bus writes would. A snapshot taken meanwhile finishes and
// shows what those very transfers published.
TEST_F(RdoTest, SnapshotFinishesWhileAWriteAndAReadAreHeldInTheirNotifications) {
    constexpr auto kBound = std::chrono::seconds(20);
    rig::File writer = OpenBound(2);
    rig::File reader = OpenBound(3);
    ASSERT_EQ(modem::FillRx(3, std::string("0123456789")), 10u);

    std::mutex m;
    std::condition_variable cv;
    int held = 0;                           // m
    bool release = false, snapped = false;  // m
    host::SetNotifyHook(
        [&](host::Window w, uint32_t off, uint32_t) {
            if (w != host::Window::Ctrl || (off != MODEM_NOTIFY_A && off != MODEM_NOTIFY_B)) return;
            std::unique_lock lock(m);
            ++held;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        DPRAM_NOTIFY);
    DWORD written = 0, read = 0;
    std::thread writing([&] { written = Write(writer.get(), Pattern(40)); });
    std::thread reading([&] { Read(reader.get(), 4, &read); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held == 2; })) << "a transfer never notified";
    }

    RDO_SNAPSHOT s{};
    BOOL ok = FALSE;
    std::thread snapping([&] {
        ok = RdoTakeSnapshot(&s);
        std::lock_guard lock(m);
        snapped = true;
        cv.notify_all();
    });
    bool finishedMeanwhile;
    {
        std::unique_lock lock(m);
        finishedMeanwhile = cv.wait_for(lock, kBound, [&] { return snapped; });
        release = true;
    }
    cv.notify_all();
    snapping.join();
    writing.join();
    reading.join();
    host::RemoveNotifyHook();

    ASSERT_TRUE(finishedMeanwhile) << "the snapshot waited for a held transfer";
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, 40u);
    EXPECT_EQ(read, 4u);
    const RDO_CHANNEL_SNAPSHOT& tx = s.aChannel[1];
    EXPECT_EQ(tx.wTxHead, 40u);
    EXPECT_EQ(tx.dwHostTxHead, 40u);
    EXPECT_EQ(tx.dwTxStored, 40u);
    const RDO_CHANNEL_SNAPSHOT& rx = s.aChannel[2];
    EXPECT_EQ(rx.wRxHead, 10u);
    EXPECT_EQ(rx.wRxTail, 4u);
    EXPECT_EQ(rx.dwHostRxTail, 4u);
    EXPECT_EQ(tx.dwOutOfRange | rx.dwOutOfRange, 0u);
}

// Snapshots taken over and over while a channel's writes run: the TX head and the
// stored count always come from one write (from 0, the head is the count mod L), so a
// pair torn between two writes shows.
TEST_F(RdoTest, SnapshotTakenDuringWritesNeverTearsTheTxPair) {
    constexpr int kWrites = 20000;
    rig::File f = OpenBound(3);
    const DWORD len = g_RdoChannels[2].dwTxLen;
    std::atomic<bool> done{false};
    std::thread writing([&] {
        const std::vector<uint8_t> chunk = Pattern(97);
        for (int i = 0; i < kWrites; ++i) {
            Write(f.get(), chunk);
            modem::TakeTx(3);  // plays the modem, so the ring never stays full
        }
        done.store(true);
    });
    int snaps = 0, torn = 0;
    DWORD lastStored = 0;
    bool monotonic = true;
    while (!done.load() || snaps == 0) {
        RDO_SNAPSHOT s;
        ASSERT_TRUE(RdoTakeSnapshot(&s));
        const RDO_CHANNEL_SNAPSHOT& ch = s.aChannel[2];
        if (ch.wTxHead != ch.dwTxStored % len) ++torn;
        if (ch.dwTxStored < lastStored) monotonic = false;
        lastStored = ch.dwTxStored;
        ++snaps;
    }
    writing.join();
    EXPECT_EQ(torn, 0) << "of " << snaps << " snapshots";
    EXPECT_TRUE(monotonic);
    const RDO_SNAPSHOT after = Take();
    EXPECT_EQ(after.aChannel[2].dwTxStored, 97u * kWrites);
    EXPECT_EQ(after.aChannel[2].wTxHead, modem::TxHead(3));
    EXPECT_EQ(after.aChannel[2].dwHostTxHead, modem::TxHead(3));
}
