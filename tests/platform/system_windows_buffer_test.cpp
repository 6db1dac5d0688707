// Buffer register accessors: a run of accesses at successive addresses that reaches the
// same memory as the single accessors, records exactly what single calls would while a
// monitor is attached, and still wakes the modem through the hook when a run covers the
// notify word.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ce/windows.h"
#include "host/board.h"
#include "system_windows_board.h"

namespace {

using host::Access;
using host::Side;
using host::Window;
constexpr USHORT kNotifyValue = 0x4345;  // what the channel device writes there

using testboard::kBoard;
using testboard::kCtrl;
using testboard::kDpram;
using testboard::kHookWord;
using testboard::Word;

// The reset zeroes the windows, which the tests rely on when they expect 0 beside a run. The hook
// is process-wide and its lambda refers to a test's locals, so it must not outlive the test.
class BufferAccessors : public ::testing::Test {
protected:
    void SetUp() override { host::WindowsReset(kBoard); }
    void TearDown() override { host::RemoveNotifyHook(); }
};

// A run has to lie inside the DPRAM: offset + 2 * words may reach 0x10000 but not pass it.
struct WordRunCase {
    uint32_t offset;  // even
    ULONG words;
};
class WordRun : public BufferAccessors, public ::testing::WithParamInterface<WordRunCase> {};

// Gives 0x1234, 0x1335, 0x1436 and so on. Both bytes change from word to word, so a word that is
// misplaced, repeated or byte-swapped shows up.
std::vector<USHORT> Words(ULONG n) {
    std::vector<USHORT> w(n);
    for (ULONG i = 0; i < n; ++i) w[i] = static_cast<USHORT>(0x1234 + 0x0101 * i);
    return w;
}

TEST_P(WordRun, StoresEachWordAtItsOffsetAndNothingAround) {
    const WordRunCase r = GetParam();
    std::vector<USHORT> w = Words(r.words);
    WRITE_REGISTER_BUFFER_USHORT(Word(r.offset), w.data(), r.words);
    for (ULONG i = 0; i < r.words; ++i) ASSERT_EQ(host::ModemRead16(Window::Dpram, r.offset + 2 * i), w[i]) << i;
    // A run at offset 0 has no word before it, and unsigned arithmetic would wrap to a huge
    // offset.
    if (r.offset >= 2) {
        EXPECT_EQ(host::ModemRead16(Window::Dpram, r.offset - 2), 0u) << "before the run";
    }
    // True only if a whole word follows the run. The run of 0x680 words at 0xF300 ends at 0xF300 +
    // 0xD00 = 0x10000, so there is nothing to look at, and a modem read there would stop the
    // program.
    if (r.offset + 2 * r.words + 2 <= kBoard.dpramSize) {
        EXPECT_EQ(host::ModemRead16(Window::Dpram, r.offset + 2 * r.words), 0u) << "after the run";
    }
}

TEST_P(WordRun, UnderAMonitorRecordsWhatSingleStoresWould) {
    const WordRunCase r = GetParam();
    std::vector<USHORT> w = Words(r.words);
    std::vector<Access> single, buffered;
    {
        host::AccessMonitor mon;
        for (ULONG i = 0; i < r.words; ++i) WRITE_REGISTER_USHORT(Word(r.offset + 2 * i), w[i]);
        // Take empties the record, so the second Take holds the buffered run alone and the two
        // lists can be compared index by index.
        single = mon.Take();
        WRITE_REGISTER_BUFFER_USHORT(Word(r.offset), w.data(), r.words);
        buffered = mon.Take();
    }
    ASSERT_EQ(buffered.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
        EXPECT_EQ(buffered[i].side, Side::Host);
        EXPECT_TRUE(buffered[i].store);
        EXPECT_EQ(buffered[i].width, 16);
        EXPECT_EQ(buffered[i].offset, single[i].offset) << i;
        EXPECT_EQ(buffered[i].value, single[i].value) << i;
    }
}

TEST_P(WordRun, ReadsBackByteByByteInOrder) {
    const WordRunCase r = GetParam();
    const ULONG n = 2 * r.words;
    // The bytes go 5, 18, 31 and so on, and because 13 is odd they repeat only after 256, so a
    // load from a nearby wrong address is noticed.
    for (ULONG i = 0; i < n; ++i) host::ModemWrite8(Window::Dpram, r.offset + i, static_cast<uint8_t>(i * 13 + 5));
    // One element more than is read: the last 0xEE has to survive, or the accessor wrote past the
    // count.
    std::vector<UCHAR> got(n + 1, 0xEE);
    READ_REGISTER_BUFFER_UCHAR(kDpram + r.offset, got.data(), n);
    for (ULONG i = 0; i < n; ++i) ASSERT_EQ(got[i], static_cast<UCHAR>(i * 13 + 5)) << i;
    EXPECT_EQ(got[n], 0xEE) << "nothing past the count";

    // The same read again with a monitor attached, since the accessors take another path then. It
    // must return the same bytes and record them one at a time.
    host::AccessMonitor mon;
    std::vector<UCHAR> again(n);
    READ_REGISTER_BUFFER_UCHAR(kDpram + r.offset, again.data(), n);
    std::vector<Access> log = mon.Take();
    ASSERT_EQ(log.size(), n) << "one 8-bit load per byte";
    for (ULONG i = 0; i < n; ++i) {
        EXPECT_FALSE(log[i].store);
        EXPECT_EQ(log[i].width, 8);
        EXPECT_EQ(log[i].offset, r.offset + i);
        EXPECT_EQ(log[i].value, again[i]);
    }
    EXPECT_EQ(again, std::vector<UCHAR>(got.begin(), got.begin() + n));
}

INSTANTIATE_TEST_SUITE_P(Runs, WordRun,
                         ::testing::Values(WordRunCase{0x0000, 1}, WordRunCase{0x0900, 128}, WordRunCase{0x1782, 321},
                                           WordRunCase{0x3A0C, 64}, WordRunCase{0xF300, 0x680},
                                           WordRunCase{0xFFFE, 1}));

TEST_F(BufferAccessors, ARunOverTheNotifyWordStillWakesTheModem) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    host::SetNotifyHook(
        [&](Window w, uint32_t off, uint32_t v) {
            if (w == Window::Dpram) calls.emplace_back(off, v);
        },
        kHookWord);
    USHORT w[3] = {0x1111, kNotifyValue, 0x3333};
    // The three words land at 0x7FFC, 0x7FFE and 0x8000, so the notify word is in the middle. The
    // hook must be called once, with that word's own offset and value and not with those of the
    // start of the run.
    WRITE_REGISTER_BUFFER_USHORT(Word(0x7FFC), w, 3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 0x7FFEu);
    EXPECT_EQ(calls[0].second, kNotifyValue);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x7FFC), 0x1111u);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x7FFE), kNotifyValue);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x8000), 0x3333u);

    calls.clear();
    // The first run ends well below the notify word; the second begins at 0x8000, directly after
    // it, which catches a range check that is off by one word.
    WRITE_REGISTER_BUFFER_USHORT(Word(0x7F00), w, 3);
    WRITE_REGISTER_BUFFER_USHORT(Word(0x8000), w, 3);
    EXPECT_TRUE(calls.empty()) << "runs beside the notify word wake nobody";
}

TEST_F(BufferAccessors, ACountOfZeroTouchesNothing) {
    // Values that differ from the zeroed window: a stray store would leave 0xBEEF in memory, and a
    // stray load would turn 0x5A into 0.
    USHORT w = 0xBEEF;
    UCHAR b = 0x5A;
    host::AccessMonitor mon;
    WRITE_REGISTER_BUFFER_USHORT(Word(0x0100), &w, 0);
    READ_REGISTER_BUFFER_UCHAR(kDpram + 0x0100, &b, 0);
    EXPECT_TRUE(mon.Take().empty());
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x0100), 0u);
}

TEST_F(BufferAccessors, WordsMayComeFromAnyBytesSeenAsWords) {
    // The transfers hand a caller's byte buffer over as words when it is aligned;
    // the accessor copies each word out, whatever the buffer's declared type.
    alignas(2) uint8_t bytes[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    USHORT* asWords = reinterpret_cast<USHORT*>(bytes);
    // The first word is 0x4241 and is stored low byte first, so 0x41 lands at 0x0200 and the bytes
    // read back in the buffer's own order.
    WRITE_REGISTER_BUFFER_USHORT(Word(0x0200), asWords, 4);
    uint8_t back[8];
    for (int i = 0; i < 8; ++i) back[i] = host::ModemRead8(Window::Dpram, 0x0200 + i);
    EXPECT_EQ(std::memcmp(back, bytes, 8), 0);
}

TEST_F(BufferAccessors, TheControlWindowTakesTheSlowPath) {
    // Little-endian, so the four byte loads from 0x40C on give 1, 2, 3 and 4.
    host::ModemWrite32(Window::Ctrl, 0x40C, 0x04030201);
    UCHAR got[4] = {};
    READ_REGISTER_BUFFER_UCHAR(kCtrl + 0x40C, got, 4);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], 4);
}

}  // namespace

// ---------------------------------------------------------------- the modem's runs
namespace {

TEST_F(BufferAccessors, ModemRunsAreSingleAccessesInOrder) {
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    // Starts at an odd offset on purpose, as a run of bytes needs no alignment. The 300 bytes fill
    // 0x0A01 to 0x0B2C, and the bytes on either side must stay 0.
    host::ModemWriteBytes(Window::Dpram, 0x0A01, bytes.data(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(host::ModemRead8(Window::Dpram, 0x0A01 + i), bytes[i]) << i;
    EXPECT_EQ(host::ModemRead8(Window::Dpram, 0x0A00), 0u);
    EXPECT_EQ(host::ModemRead8(Window::Dpram, 0x0A01 + 300), 0u);

    std::vector<uint16_t> words(150, 0xEEEE);
    // Begins one byte before the run, so each word straddles two of the bytes' pairs: the first
    // joins the untouched 0 at 0x0A00 with bytes[0], which is 1, and reads 0x0100.
    host::ModemReadWords(Window::Dpram, 0x0A00, words.data(), words.size());
    for (size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(words[i], host::ModemRead16(Window::Dpram, 0x0A00 + 2 * i)) << i;

    host::AccessMonitor mon;
    host::ModemWriteBytes(Window::Dpram, 0x0400, bytes.data(), 5);
    host::ModemReadWords(Window::Dpram, 0x0400, words.data(), 3);
    const std::vector<Access> log = mon.Take();
    // Five byte stores and then three word loads, each recorded as an access of its own. The third
    // word, at 0x0404, holds the fifth byte and one that was not written.
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].side, Side::Modem);
        EXPECT_TRUE(log[i].store);
        EXPECT_EQ(log[i].width, 8);
        EXPECT_EQ(log[i].offset, 0x0400 + i);
        EXPECT_EQ(log[i].value, bytes[i]);
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(log[5 + i].store);
        EXPECT_EQ(log[5 + i].width, 16);
        EXPECT_EQ(log[5 + i].offset, 0x0400 + 2 * i);
        EXPECT_EQ(log[5 + i].value, words[i]);
    }
}

TEST(BufferAccessorsDeath, AModemRunPastTheWindowStopsTheProgram) {
    // This test has no fixture, so it names the board itself; without that the program would stop
    // with a different message.
    host::WindowsReset(kBoard);
    uint8_t bytes[4] = {};
    uint16_t words[4] = {};
    // Both runs start inside the window and leave it on the way: 0xFFFE + 4 is 0x10002 and 0xFFFC
    // + 8 is 0x10004. The whole run has to be checked, not just its first offset.
    EXPECT_DEATH(host::ModemWriteBytes(Window::Dpram, 0xFFFE, bytes, 4), "outside the DPRAM window");
    EXPECT_DEATH(host::ModemReadWords(Window::Dpram, 0xFFFC, words, 4), "outside the DPRAM window");
}

}  // namespace
