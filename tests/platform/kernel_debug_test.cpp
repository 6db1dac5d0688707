// Debug output: every printf form the module uses, the sinks, whole lines under
// concurrency, and the UTF-16 / UTF-8 conversions behind them.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "host/debug.h"
#include "host/strings.h"
#include "tests/platform/kernel_util.h"

namespace {

// Runs text through the formatter, the debug sinks and the two string converters, and compares it
// with literal expected output. The formatter and the converters are checked by tables whose rows
// each become a named test; the sinks are checked by plain tests. Format rows carry finished text,
// so the formatter has already run when a test body compares it. The sink is shared by the whole
// process, so each sink test begins by selecting a fresh capture and does not depend on what ran
// before it.
struct FormatCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Formatted while the row is built: the argument lists differ in count and type, so a row
    // could not carry them to the test body.
    std::string got;
    std::string want;
};

std::vector<FormatCase> FormatCases() {
    using host::DebugFormat;
    // Rows worth tracing: "%08.3d" of 42 gives 042 by precision, and the precision cancels the
    // zero flag, so five spaces fill the width of 8. A negative star width left-justifies: -3 with
    // 9 gives "9" and two spaces. "%ld" is handed a 32-bit -1, so a single l must not widen the
    // argument; only ll and I64 do. An unknown "%q" is copied out and takes no argument, which
    // leaves the 5 for the "%d" after it.
    return {
        {"s", DebugFormat(u"[%s]", u"RDO1:"), "[RDO1:]"},
        {"sNull", DebugFormat(u"[%s]", (const char16_t*)nullptr), "[(null)]"},
        {"sWidth", DebugFormat(u"[%6s|%-6s]", u"ab", u"cd"), "[    ab|cd    ]"},
        {"sPrecision", DebugFormat(u"[%.3s]", u"abcdef"), "[abc]"},
        {"SNarrow", DebugFormat(u"[%S]", "dpram/csmi"), "[dpram/csmi]"},
        {"d", DebugFormat(u"%d", 1234), "1234"},
        {"dNegative", DebugFormat(u"%d", -5), "-5"},
        {"dMin", DebugFormat(u"%d", INT32_MIN), "-2147483648"},
        {"dWidthZero", DebugFormat(u"[%5d|%05d|%-5d]", -42, -42, -42), "[  -42|-0042|-42  ]"},
        {"i", DebugFormat(u"%i", 7), "7"},
        {"u", DebugFormat(u"%u", 3000000000u), "3000000000"},
        {"uAllOnes", DebugFormat(u"%u", 0xFFFFFFFFu), "4294967295"},
        {"x", DebugFormat(u"%x", 0xBEEFu), "beef"},
        {"X", DebugFormat(u"%X", 0xBEEFu), "BEEF"},
        {"c", DebugFormat(u"[%c]", (int)u'Z'), "[Z]"},
        {"cNonAscii", DebugFormat(u"[%c]", (int)u'\u00e9'), "[\xC3\xA9]"},
        {"02x", DebugFormat(u"%02x %02x", 5u, 0xABCu), "05 abc"},
        {"08x", DebugFormat(u"%08x", 0xB51F00u), "00b51f00"},
        {"08X", DebugFormat(u"%08X", 0xB51F00u), "00B51F00"},
        {"8x", DebugFormat(u"[%8x]", 0x7FFEu), "[    7ffe]"},
        {"04X", DebugFormat(u"%04X", 0x41u), "0041"},
        {"lAndHIgnored", DebugFormat(u"%ld %lu %lx %hd", -1, 2u, 0x10u, 3), "-1 2 10 3"},
        {"precisionAndWidth", DebugFormat(u"[%8.4x|%-6.3d|%5.3d]", 0x1Fu, 5, -7), "[    001f|005   | -007]"},
        {"precisionBeatsZeroFlag", DebugFormat(u"[%08.3d]", 42), "[     042]"},
        {"zeroPrecisionOfZero", DebugFormat(u"[%.0d|%.0x]", 0, 0u), "[|]"},
        {"alternateForms", DebugFormat(u"%#x %#X %#o %#x", 255u, 255u, 8u, 0u), "0xff 0XFF 010 0"},
        {"signFlags", DebugFormat(u"[%+d|% d|%+d]", 5, 5, -5), "[+5| 5|-5]"},
        {"sixtyFourBits", DebugFormat(u"%lld %I64x %llu", -5000000000LL, 0x123456789ULL, 18446744073709551615ULL),
         "-5000000000 123456789 18446744073709551615"},
        {"octalAllOnes64", DebugFormat(u"%llo", 0xFFFFFFFFFFFFFFFFULL), "1777777777777777777777"},
        {"starWidths", DebugFormat(u"[%*d|%-*d|%*d]", 4, 7, 3, 8, -3, 9), "[   7|8  |9  ]"},
        {"starPrecision", DebugFormat(u"[%.*s|%.*d]", 2, u"abcdef", 3, 4), "[ab|004]"},
        {"charWidth", DebugFormat(u"[%3c|%-3c]", (int)u'a', (int)u'b'), "[  a|b  ]"},
        {"percent", DebugFormat(u"100%%"), "100%"},
        // As wide as a pointer of this build: 8 digits on the 32-bit device, 16 on a 64-bit host.
        {"pointer", DebugFormat(u"%p", (void*)0x1234), "0x" + std::string(2 * sizeof(void*) - 4, '0') + "1234"},
        {"pointerAllOnes", DebugFormat(u"%p", (void*)UINTPTR_MAX), "0x" + std::string(2 * sizeof(void*), 'f')},
        {"errorLine", DebugFormat(u"ERROR: %s line %d\r\n", u"serial/dmr_port.cpp", 88),
         "ERROR: serial/dmr_port.cpp line 88\r\n"},
        {"dump", DebugFormat(u"[DPRAM] %08x: %02x %02x\r\n", 0xB51F0010u, 0u, 255u), "[DPRAM] b51f0010: 00 ff\r\n"},
        {"mixed", DebugFormat(u"%s=%d (0x%X) %c", u"n", 255, 255u, (int)u'!'), "n=255 (0xFF) !"},
        {"unknownShownAsWritten", DebugFormat(u"[%q] %d", 5), "[%q] 5"},
        {"trailingPercent", DebugFormat(u"end%"), "end%"},
        {"noArgs", DebugFormat(u"+RDO_PowerUp\r\n"), "+RDO_PowerUp\r\n"},
        {"nullFormat", DebugFormat(nullptr), ""},
    };
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, FormatsLikeTheTarget) { EXPECT_EQ(GetParam().got, GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Kernel, FormatTable, ::testing::ValuesIn(FormatCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelDebug, CaptureCollectsWholeUtf8Text) {
    host::DebugCaptureStart();
    NKDbgPrintfW(u"+RDO_Init\r\n");
    // The last three characters need two, three and four UTF-8 bytes; the final one is a surrogate
    // pair in UTF-16 and must come out as one sequence, not as two halves.
    NKDbgPrintfW(u"DPR: ch %d fill %u \u00e9\u20ac\U0001F600\r\n", 2, 10u);
    EXPECT_EQ(host::DebugCaptured(), "+RDO_Init\r\nDPR: ch 2 fill 10 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n");
    // Clearing drops the text but leaves the capture selected, as the next print shows.
    host::DebugCaptureClear();
    EXPECT_EQ(host::DebugCaptured(), "");
    NKDbgPrintfW(u"after\r\n");
    EXPECT_EQ(host::DebugCaptured(), "after\r\n");
    host::DebugCaptureStart();  // starting again clears
    EXPECT_EQ(host::DebugCaptured(), "");
}

TEST(KernelDebug, FileSinkAndFailedOpenKeepsTheOldSink) {
    std::string path = ::testing::TempDir() + "kernel_debug_sink.txt";
    // A file left by an earlier run could add to the text compared below.
    std::remove(path.c_str());
    host::DebugCaptureStart();
    // The directory does not exist, so the open fails; the capture must stay selected and go on
    // collecting.
    EXPECT_FALSE(host::DebugToFile("/nonexistent-dir/x/y.txt"));
    NKDbgPrintfW(u"still captured\r\n");
    EXPECT_EQ(host::DebugCaptured(), "still captured\r\n");

    ASSERT_TRUE(host::DebugToFile(path));
    NKDbgPrintfW(u"to file %d\r\n", 1);
    EXPECT_EQ(host::DebugCaptured(), "still captured\r\n");  // only one sink at a time
    // Moves output off the file before it is read back and removed; the whole line must have
    // reached it by then.
    host::DebugToStderr();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "to file 1\r\n");
    std::remove(path.c_str());
}

TEST(KernelDebug, ConcurrentLinesNeverInterleave) {
    host::DebugCaptureStart();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                NKDbgPrintfW(u"thread %d line %04d %s\r\n", t, i, u"abcdefghijklmnopqrstuvwxyz");
            }
        });
    }
    // All writers must be finished before the capture is read, or lines would be missing.
    for (auto& th : threads) th.join();
    // Every line arrives whole: the captured lines are exactly the lines written.
    std::vector<std::string> got;
    std::string all = host::DebugCaptured();
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find("\r\n", pos);
        // A leftover without a line end means a torn line; stopping here also keeps npos out of
        // the position arithmetic.
        ASSERT_NE(end, std::string::npos) << "text after the last line end";
        got.push_back(all.substr(pos, end - pos));
        pos = end + 2;
    }
    std::vector<std::string> want;
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 300; ++i) {
            char line[80];
            // At most 45 characters and the terminator, well within the 80.
            std::snprintf(line, sizeof line, "thread %d line %04d abcdefghijklmnopqrstuvwxyz", t, i);
            want.push_back(line);
        }
    }
    // Threads may take turns in any order, so both lists are sorted. Lost, doubled or torn lines
    // among the 1800 still show; the order within one thread is not checked.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- strings

struct RoundTrip {
    const char* name;
    std::u16string wide;
    std::string utf8;
};

class StringRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(StringRoundTrip, BothWays) {
    // Each row is checked in both directions, so it must hold well-formed text only; malformed
    // input has its own table, because replacement cannot be undone.
    EXPECT_EQ(host::Narrow(GetParam().wide), GetParam().utf8);
    EXPECT_EQ(host::Wide(GetParam().utf8), GetParam().wide);
}

// The row with the embedded NUL gives its length of 3 explicitly; built from a bare literal, both
// strings would end after "a" and the NUL would go untested.
INSTANTIATE_TEST_SUITE_P(
    Kernel, StringRoundTrip,
    ::testing::Values(RoundTrip{"Empty", u"", ""}, RoundTrip{"Ascii", u"DMR1:", "DMR1:"},
                      RoundTrip{"TwoByte", u"\u00e9", "\xC3\xA9"}, RoundTrip{"ThreeByte", u"\u20ac", "\xE2\x82\xAC"},
                      RoundTrip{"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      RoundTrip{"EmbeddedNul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Malformed {
    const char* name;
    std::string utf8;
    std::u16string wide;
};

class MalformedUtf8 : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedUtf8, BecomesReplacementCharacters) { EXPECT_EQ(host::Wide(GetParam().utf8), GetParam().wide); }

// One U+FFFD stands for a whole bad sequence, not for each byte: E2 82 cut short gives one, and a
// following "z" is kept. C0 AF would decode to 0x2F, which fits in one byte; ED A0 80 to the
// surrogate D800; F4 90 80 80 to 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Kernel, MalformedUtf8,
                         ::testing::Values(Malformed{"LoneContinuation", "a\x80z", u"a\uFFFDz"},
                                           Malformed{"Truncated", "a\xE2\x82", u"a\uFFFD"},
                                           Malformed{"TruncatedThenAscii", "\xE2\x82z", u"\uFFFDz"},
                                           Malformed{"Overlong", "\xC0\xAF", u"\uFFFD"},
                                           Malformed{"Surrogate", "\xED\xA0\x80", u"\uFFFD"},
                                           Malformed{"TooHigh", "\xF4\x90\x80\x80", u"\uFFFD"},
                                           Malformed{"BadLead", "\xFF", u"\uFFFD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelStrings, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(host::Narrow(std::u16string(1, (char16_t)0xD800) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(host::Narrow(std::u16string(1, (char16_t)0xDC00)), "\xEF\xBF\xBD");
}

}  // namespace
