// The receive ring on its own: rooms offered to the producer, copies out, counts and
// clears around the wrap, and one producer and one consumer on their own threads under
// the two locks the port uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "serial/dmr_rxring.h"

namespace {

// A ring of `size` bytes whose both indices stand at `at` (an empty ring there).
struct Ring {
    DMR_RXRING r{};
    Ring(DWORD size, DWORD at) {
        EXPECT_TRUE(RxRingAlloc(&r, size));
        r.dwRead = at;
        r.dwWrite = at;
    }
    ~Ring() { RxRingRelease(&r); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Stores through the producer side until the bytes are gone or the ring is full;
    // the rooms offered are appended to *rooms.
    DWORD Store(const std::string& bytes, std::vector<DWORD>* rooms) {
        DWORD stored = 0;
        while (stored < bytes.size()) {
            PUCHAR dst = nullptr;
            DWORD room = RxRingRoom(&r, &dst);
            if (room == 0) break;
            rooms->push_back(room);
            EXPECT_EQ(dst, r.pBuf + r.dwWrite) << "the room starts at the write index";
            DWORD n = std::min<DWORD>(room, static_cast<DWORD>(bytes.size() - stored));
            std::memcpy(dst, bytes.data() + stored, n);
            RxRingCommit(&r, n);
            stored += n;
        }
        return stored;
    }
    // Copies out in calls of at most `max` until one returns 0; the chunk sizes are
    // appended to *chunks.
    std::string Drain(DWORD max, std::vector<DWORD>* chunks) {
        std::string out;
        std::vector<UCHAR> buf(max);
        for (;;) {
            DWORD n = RxRingCopyOut(&r, buf.data(), max);
            if (n == 0) break;
            chunks->push_back(n);
            out.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        return out;
    }
    bool AllZero() const {
        return std::all_of(r.pBuf, r.pBuf + r.dwSize, [](UCHAR b) { return b == 0; });
    }
};

std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// ---------------------------------------------------------------- counts

struct CountCase {
    DWORD size, read, write, waiting;
};

TEST(RxRingCounts, WaitingIsWriteMinusReadModuloTheSize) {
    const CountCase cases[] = {
        {16, 0, 0, 0},  {16, 15, 15, 0}, {16, 0, 15, 15},      {16, 1, 0, 15},       {16, 15, 0, 1},
        {16, 14, 3, 5}, {16, 3, 14, 11}, {65536, 65535, 0, 1}, {65536, 1, 0, 65535}, {65536, 65530, 65529, 65535},
    };
    for (const CountCase& c : cases) {
        Ring ring(c.size, 0);
        ring.r.dwRead = c.read;
        ring.r.dwWrite = c.write;
        EXPECT_EQ(RxRingWaiting(&ring.r), c.waiting) << "size " << c.size << " read " << c.read << " write " << c.write;
    }
}

// ---------------------------------------------------------------- stores and copies

struct WrapCase {
    const char* name;
    DWORD size;
    DWORD at;                  // both indices here at the start
    size_t offered;            // bytes the producer has
    std::vector<DWORD> rooms;  // rooms offered, in order
    DWORD stored;
    DWORD writeAfter;
    DWORD copyMax;              // the consumer's buffer
    std::vector<DWORD> chunks;  // copies, in order
    DWORD readAfter;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class RxRingWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(RxRingWrap, StoresAndCopiesCrossTheWrapInOrder) {
    const WrapCase& c = GetParam();
    Ring ring(c.size, c.at);
    const std::string data = Pattern(c.offered);

    std::vector<DWORD> rooms;
    EXPECT_EQ(ring.Store(data, &rooms), c.stored);
    EXPECT_EQ(rooms, c.rooms);
    EXPECT_EQ(ring.r.dwWrite, c.writeAfter);
    EXPECT_EQ(ring.r.dwRead, c.at) << "storing never moves the read index";
    EXPECT_EQ(RxRingWaiting(&ring.r), c.stored);
    PUCHAR dst = nullptr;
    EXPECT_EQ(RxRingRoom(&ring.r, &dst) == 0, c.stored == c.size - 1) << "no room exactly when size - 1 bytes wait";

    std::vector<DWORD> chunks;
    EXPECT_EQ(ring.Drain(c.copyMax, &chunks), data.substr(0, c.stored));
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(ring.r.dwRead, c.readAfter);
    EXPECT_EQ(ring.r.dwWrite, c.writeAfter) << "copying never moves the write index";
    EXPECT_EQ(RxRingWaiting(&ring.r), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ring16, RxRingWrap,
    ::testing::Values(WrapCase{"EmptyStoreOffersNothing", 16, 5, 0, {}, 0, 5, 16, {}, 5},
                      WrapCase{"FromZeroOneByteStaysFree", 16, 0, 40, {15}, 15, 15, 16, {15}, 15},
                      WrapCase{"JustBelowTheWrap", 16, 14, 5, {2, 13}, 5, 3, 16, {2, 3}, 3},
                      WrapCase{"AtTheLastByte", 16, 15, 1, {1}, 1, 0, 16, {1}, 0},
                      WrapCase{"FullAcrossTheWrap", 16, 15, 40, {1, 14}, 15, 14, 16, {1, 14}, 14},
                      WrapCase{"ExactlyToTheEnd", 16, 10, 6, {6}, 6, 0, 16, {6}, 0},
                      WrapCase{"SmallCopiesCrossTheWrap", 16, 13, 7, {3, 12}, 7, 4, 2, {2, 1, 2, 2}, 4},
                      WrapCase{"CopyLargerThanTheTail", 16, 12, 9, {4, 11}, 9, 5, 8, {4, 5}, 5},
                      WrapCase{"BigRingBelowTheWrap", 65536, 65530, 10, {6, 65529}, 10, 4, 4096, {6, 4}, 4}),
    [](const ::testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });

TEST(RxRingRoom, ReaderAheadOfTheWriterLeavesOneByteFree) {
    Ring ring(16, 0);
    ring.r.dwWrite = 3;
    ring.r.dwRead = 9;  // 10 bytes wait across the wrap: 9..15 and 0..2
    PUCHAR dst = nullptr;
    EXPECT_EQ(RxRingRoom(&ring.r, &dst), 5u);  // 3..7; 8 stays free
    EXPECT_EQ(dst, ring.r.pBuf + 3);
    ring.r.dwRead = 4;
    EXPECT_EQ(RxRingRoom(&ring.r, &dst), 0u) << "full: the reader one ahead of the writer";
}

// ---------------------------------------------------------------- clears

TEST(RxRingClear, DiscardDropsWhatWaitsAndKeepsTheWriteIndex) {
    Ring ring(16, 12);
    std::vector<DWORD> rooms;
    ASSERT_EQ(ring.Store(Pattern(9), &rooms), 9u);  // wraps to 5
    RxRingDiscard(&ring.r);
    EXPECT_EQ(ring.r.dwWrite, 5u);
    EXPECT_EQ(ring.r.dwRead, 5u);
    EXPECT_EQ(RxRingWaiting(&ring.r), 0u);
    EXPECT_TRUE(ring.AllZero());
    std::vector<DWORD> chunks;
    EXPECT_EQ(ring.Drain(16, &chunks), "");
    // Storing goes on from where the writer stood.
    rooms.clear();
    EXPECT_EQ(ring.Store("xyz", &rooms), 3u);
    EXPECT_EQ(rooms, (std::vector<DWORD>{11}));
    EXPECT_EQ(ring.Drain(16, &chunks), "xyz");
}

TEST(RxRingClear, ResetPutsBothIndicesAtTheStart) {
    Ring ring(16, 12);
    std::vector<DWORD> rooms;
    ASSERT_EQ(ring.Store(Pattern(9), &rooms), 9u);
    RxRingReset(&ring.r);
    EXPECT_EQ(ring.r.dwWrite, 0u);
    EXPECT_EQ(ring.r.dwRead, 0u);
    EXPECT_EQ(RxRingWaiting(&ring.r), 0u);
    EXPECT_TRUE(ring.AllZero());
    PUCHAR dst = nullptr;
    EXPECT_EQ(RxRingRoom(&ring.r, &dst), 15u);
    EXPECT_EQ(dst, ring.r.pBuf);
}

TEST(RxRingAlloc, NewRingIsZeroedAndEmpty) {
    Ring ring(4096, 0);
    ASSERT_NE(ring.r.pBuf, nullptr);
    EXPECT_EQ(ring.r.dwSize, 4096u);
    EXPECT_EQ(RxRingWaiting(&ring.r), 0u);
    EXPECT_TRUE(ring.AllZero());
}

// ---------------------------------------------------------------- two threads

// The port's discipline: the producer stores under one lock, the consumer copies under
// the other, and each reads the other's index with acquire only. Every byte arrives once
// and in order across many wraps of a small ring.
TEST(RxRingThreads, ProducerAndConsumerMeetOnlyThroughTheIndices) {
    constexpr DWORD kSize = 61;  // prime, so the wrap falls at every offset of the pattern
    constexpr DWORD kTotal = 300000;
    Ring ring(kSize, 0);
    CRITICAL_SECTION csStore, csBuf;
    InitializeCriticalSection(&csStore);
    InitializeCriticalSection(&csBuf);
    auto byteAt = [](DWORD i) { return static_cast<UCHAR>((i * 7u) % 251u); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::thread producer([&] {
        DWORD next = 0;
        DWORD step = 1;
        while (next < kTotal && !late()) {
            EnterCriticalSection(&csStore);
            PUCHAR dst = nullptr;
            DWORD n = std::min(std::min(RxRingRoom(&ring.r, &dst), step), kTotal - next);
            for (DWORD i = 0; i < n; ++i) dst[i] = byteAt(next + i);
            RxRingCommit(&ring.r, n);
            LeaveCriticalSection(&csStore);
            next += n;
            step = step % 23 + 1;  // stores of 1 to 23 bytes
            // A short sleep, not a yield: beside a busy process on the same CPU a
            // yield can give away a whole time slice each time the ring is full.
            if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    DWORD got = 0;
    DWORD bad = 0;
    DWORD max = 1;
    UCHAR buf[32];
    while (got < kTotal && !late()) {
        EnterCriticalSection(&csBuf);
        DWORD n = RxRingCopyOut(&ring.r, buf, max);
        LeaveCriticalSection(&csBuf);
        for (DWORD i = 0; i < n; ++i) {
            if (buf[i] != byteAt(got + i)) bad++;
        }
        got += n;
        max = max % 31 + 1;  // copies of 1 to 31 bytes
        if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    producer.join();
    DeleteCriticalSection(&csStore);
    DeleteCriticalSection(&csBuf);

    EXPECT_EQ(got, kTotal) << "the two sides did not finish within the deadline";
    EXPECT_EQ(bad, 0u) << "bytes lost, doubled or out of order";
    EXPECT_EQ(RxRingWaiting(&ring.r), 0u);
}

}  // namespace
