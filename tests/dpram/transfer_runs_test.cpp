// Ring transfers move whole runs through the buffer accessors. Whatever the source or
// destination alignment and wherever the run starts in the ring, the DPRAM ends up as
// the word-by-word store rules say: the same with a monitor attached (every access one
// by one) as without (the accessors' fast path), with 16-bit stores at even offsets only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dpram/rdo.h"
#include "host/board.h"
#include "sim/board.h"

namespace {

using host::Window;

struct Case {
    DWORD channel;
    DWORD head;  // the host's TX head (or RX tail) before the transfer
    DWORD count;
    DWORD srcOffset;  // 0: an aligned caller buffer, 1: an odd one
};

std::string Name(const ::testing::TestParamInfo<Case>& i) {
    const Case& c = i.param;
    return "ch" + std::to_string(c.channel) + "_at" + std::to_string(c.head) + "_n" + std::to_string(c.count) +
           (c.srcOffset ? "_odd" : "_even");
}

uint8_t Src(DWORD i) { return static_cast<uint8_t>(0x31 + i * 11 + (i >> 7)); }
constexpr uint8_t kOld = 0xA7;  // what the ring held before

// The TX ring as bytes, through the modem's side.
std::vector<uint8_t> TxRing(const RDO_CHANNEL_INFO& row) {
    std::vector<uint8_t> r(row.dwTxLen);
    for (DWORD i = 0; i < row.dwTxLen; ++i) r[i] = host::ModemRead8(Window::Dpram, row.dwTxRing + i);
    return r;
}

// Arranges an empty TX ring (tail = head) full of old bytes and writes the case.
// Returns the ring afterwards; *stored gets the result.
std::vector<uint8_t> WriteCase(const Case& c, bool monitored, DWORD* stored, bool* onlyEvenWordStores) {
    const RDO_CHANNEL_INFO& row = g_RdoChannels[c.channel - 1];
    sim::ResetBoard();
    for (DWORD i = 0; i < row.dwTxLen; ++i) host::ModemWrite8(Window::Dpram, row.dwTxRing + i, kOld);
    host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(c.head));
    g_dwTxHead[c.channel - 1] = c.head;
    std::vector<uint8_t> buf(c.count + 2);
    for (DWORD i = 0; i < c.count; ++i) buf[c.srcOffset + i] = Src(i);
    *onlyEvenWordStores = true;
    if (monitored) {
        host::AccessMonitor mon;
        *stored = RdoChannelWrite(c.channel, buf.data() + c.srcOffset, c.count);
        for (const host::Access& a : mon.Take())
            if (a.side == host::Side::Host && a.store && a.window == Window::Dpram)
                *onlyEvenWordStores = *onlyEvenWordStores && a.width == 16 && a.offset % 2 == 0;
    } else {
        *stored = RdoChannelWrite(c.channel, buf.data() + c.srcOffset, c.count);
    }
    return TxRing(row);
}

class WriteRuns : public ::testing::TestWithParam<Case> {};

TEST_P(WriteRuns, StoreTheBytesAfterTheHeadAndKeepTheRest) {
    const Case c = GetParam();
    const RDO_CHANNEL_INFO& row = g_RdoChannels[c.channel - 1];
    DWORD storedFast = 0, storedWatched = 0;
    bool evenFast = true, evenWatched = true;
    const std::vector<uint8_t> fast = WriteCase(c, false, &storedFast, &evenFast);
    const DWORD headFast = g_dwTxHead[c.channel - 1];
    const std::vector<uint8_t> watched = WriteCase(c, true, &storedWatched, &evenWatched);
    const DWORD headWatched = g_dwTxHead[c.channel - 1];

    EXPECT_EQ(storedFast, c.count);
    EXPECT_EQ(storedWatched, c.count);
    EXPECT_EQ(headFast, (c.head + c.count) % row.dwTxLen);
    EXPECT_EQ(headWatched, headFast);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, row.dwTxHead), headWatched) << "the register follows the copy";
    EXPECT_TRUE(evenWatched) << "16-bit stores at even offsets only";
    EXPECT_EQ(fast, watched) << "the fast path stores what access-by-access stores store";

    // The bytes: the chunk after the head; the low half kept when the head was even;
    // a trailing half word cleared; nothing else touched.
    std::vector<uint8_t> want(row.dwTxLen, kOld);
    for (DWORD i = 0; i < c.count; ++i) want[(c.head + 1 + i) % row.dwTxLen] = Src(i);
    const DWORD end = (c.head + c.count) % row.dwTxLen;  // index of the last byte stored
    if (end % 2 == 0 && c.count != 0) want[end + 1] = 0;
    EXPECT_EQ(fast, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteRuns,
                         ::testing::Values(Case{3, 0, 1, 0}, Case{3, 0, 2, 1}, Case{3, 1, 2, 0}, Case{3, 1, 2, 1},
                                           Case{3, 0, 641, 0}, Case{3, 0, 641, 1}, Case{3, 1, 641, 0},
                                           Case{3, 1, 641, 1}, Case{3, 640, 5, 0}, Case{3, 640, 5, 1},
                                           Case{3, 641, 300, 0}, Case{3, 641, 300, 1}, Case{2, 3, 255, 1},
                                           Case{2, 250, 200, 0}, Case{1, 510, 129, 1}, Case{1, 100, 300, 0},
                                           Case{6, 254, 254, 1}, Case{5, 639, 640, 0},
                                           // An odd source packs its words in batches: fewer
                                           // than a 16-byte piece, exactly one, a last piece
                                           // that overlaps, more than one batch, two whole ones.
                                           Case{3, 1, 14, 1}, Case{3, 0, 17, 0}, Case{3, 0, 20, 0}, Case{3, 1, 258, 1},
                                           Case{3, 0, 513, 0}, Case{3, 400, 400, 1}),
                         Name);

class ReadRuns : public ::testing::TestWithParam<Case> {};

TEST_P(ReadRuns, TakeTheBytesAfterTheTailInOrder) {
    const Case c = GetParam();
    const RDO_CHANNEL_INFO& row = g_RdoChannels[c.channel - 1];
    for (bool monitored : {false, true}) {
        SCOPED_TRACE(monitored ? "monitored" : "fast");
        sim::ResetBoard();
        for (DWORD i = 0; i < row.dwRxLen; ++i) host::ModemWrite8(Window::Dpram, row.dwRxRing + i, kOld);
        for (DWORD i = 0; i < c.count; ++i)
            host::ModemWrite8(Window::Dpram, row.dwRxRing + (c.head + 1 + i) % row.dwRxLen, Src(i));
        host::ModemWrite16(Window::Dpram, row.dwRxHead, static_cast<uint16_t>((c.head + c.count) % row.dwRxLen));
        g_dwRxTail[c.channel - 1] = c.head;
        std::vector<uint8_t> buf(c.count + 2, 0xEE);
        DWORD got = 0;
        size_t loads = 0;
        if (monitored) {
            host::AccessMonitor mon;
            got = RdoChannelRead(c.channel, buf.data() + c.srcOffset, c.count);
            for (const host::Access& a : mon.Take())
                if (a.side == host::Side::Host && !a.store && a.width == 8) ++loads;
            EXPECT_EQ(loads, c.count) << "one byte load per byte";
        } else {
            got = RdoChannelRead(c.channel, buf.data() + c.srcOffset, c.count);
        }
        ASSERT_EQ(got, c.count);
        for (DWORD i = 0; i < c.count; ++i) ASSERT_EQ(buf[c.srcOffset + i], Src(i)) << i;
        EXPECT_EQ(buf[c.srcOffset + c.count], 0xEE) << "nothing past the capacity";
        if (c.srcOffset) {
            EXPECT_EQ(buf[0], 0xEE) << "nothing before the destination";
        }
        EXPECT_EQ(g_dwRxTail[c.channel - 1], (c.head + c.count) % row.dwRxLen);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRuns,
                         ::testing::Values(Case{3, 0, 1, 0}, Case{3, 3456, 1, 1}, Case{3, 3450, 100, 1},
                                           Case{3, 0, 3457, 0}, Case{2, 1279, 1279, 1}, Case{1, 400, 511, 0},
                                           Case{6, 200, 255, 1}, Case{4, 1, 2, 1}),
                         Name);

}  // namespace
