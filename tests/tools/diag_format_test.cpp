// What 'dmrhost dump' and 'monitor' make of a channel-device snapshot: the fill of each
// ring (or that an index is out of range), and the exact text of the three dump parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/diag.h"

namespace {

using dmrhost::FormatBuffers;
using dmrhost::FormatCounters;
using dmrhost::FormatRegisters;

// An idle device: every index 0, every counter 0, the window's bytes all zero.
RDO_SNAPSHOT Idle() {
    RDO_SNAPSHOT s;
    std::memset(&s, 0, sizeof s);
    s.dwDpramBus = 0xB51F0000u;
    s.wHostReady = 1;
    // The memset cleared the ring lengths too, so they are filled in from the driver's channel
    // table; the fills expected below wrap at these lengths.
    for (unsigned n = 0; n < RDO_CHANNELS; ++n) {
        s.aChannel[n].dwRxLen = g_RdoChannels[n].dwRxLen;
        s.aChannel[n].dwTxLen = g_RdoChannels[n].dwTxLen;
        s.aChannel[n].dwNotify = g_RdoChannels[n].dwNotify;
    }
    return s;
}

// The line of the text that starts with `start`, or "" when there is none.
std::string LineStarting(const std::string& text, const std::string& start) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind(start, 0) == 0) return line;
        // A last line without a newline has been compared by now; end + 1 would wrap npos to 0 and
        // start the search over.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// ---------------------------------------------------------------- ring fill

TEST(DiagFill, WaitingBytesByTheRegistersOrMinusOneForABadIndex) {
    struct Case {
        const char* what;
        uint16_t head, tail;
        DWORD outOfRange;
        long rx, tx;  // ring lengths of channel 3: RX 0xD82, TX 0x282
    };
    // The fill is head minus tail, plus the ring length when the head is behind. With head 1 and
    // tail 0x280, RX holds 0xD82 - 0x27F = 2819 bytes and TX holds 0x282 - 0x27F = 3. Equal
    // indices mean empty, so a full TX ring holds 0x281 bytes, one less than its length.
    const Case cases[] = {
        {"empty", 5, 5, 0, 0, 0},
        {"head ahead", 9, 2, 0, 7, 7},
        {"head wrapped behind the tail", 1, 0x280, 0, 0xD82 - 0x27F, 3},
        {"full TX ring", 0x281, 0, 0, 0x281, 0x281},
        {"RX head out of range", 0, 0, RDO_SNAP_RX_HEAD, -1, 0},
        {"RX tail out of range", 0, 0, RDO_SNAP_RX_TAIL, -1, 0},
        {"TX head out of range", 0, 0, RDO_SNAP_TX_HEAD, 0, -1},
        {"TX tail out of range", 0, 0, RDO_SNAP_TX_TAIL, 0, -1},
        {"a bad host copy does not spoil the registers' fill", 3, 1, RDO_SNAP_HOST_RX_TAIL | RDO_SNAP_HOST_TX_HEAD, 2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The array counts from 0, so entry 2 is channel 3, whose two lengths differ.
        RDO_CHANNEL_SNAPSHOT ch = Idle().aChannel[2];
        ch.wRxHead = ch.wTxHead = c.head;
        ch.wRxTail = ch.wTxTail = c.tail;
        // The four single-flag cases leave the indices at 0, which is a valid position, so the -1
        // has to come from the flag and not from the index value.
        ch.dwOutOfRange = c.outOfRange;
        EXPECT_EQ(dmrhost::RxWaiting(ch), c.rx);
        EXPECT_EQ(dmrhost::TxWaiting(ch), c.tx);
    }
}

// ---------------------------------------------------------------- dump text

TEST(DiagDump, RegistersShowEachIndexAsReadAndNameTheOutOfRangeRings) {
    RDO_SNAPSHOT s = Idle();
    // Channel 1's rings are 512 bytes long: RX head 0x1F0 with tail 0 gives 496 waiting, and TX
    // head 0 with tail 0x17 wraps to 512 - 23 = 489.
    s.aChannel[0].wRxHead = 0x1F0;
    s.aChannel[0].wTxTail = 0x17;
    s.aChannel[3].wRxHead = 0xD82;  // one past the ring
    s.aChannel[3].wTxTail = 0xFFFF;
    s.aChannel[3].dwOutOfRange = RDO_SNAP_RX_HEAD | RDO_SNAP_TX_TAIL;
    s.aChannel[5].wTxTail = 0x80;
    const std::string text = FormatRegisters(s);

    EXPECT_EQ(text.rfind("Index registers\n"
                         "  ch label  RX head  RX tail  RX waiting   TX head  TX tail  TX waiting\n",
                         0),
              0u)
        << text;
    struct Row {
        const char* start;
        const char* line;
    };
    // The figure after the slash is the ring length less one, such as 3457 for 0xD82. Rows count
    // channels from 1, so entry 3 of the snapshot is row 4. Its bad indices still print as read,
    // 3458 and 65535, and only the fill is replaced by words.
    const Row rows[] = {
        {"   1 ", "   1 AT         496        0     496/511         0       23     489/511"},
        {"   2 ", "   2              0        0      0/1279         0        0       0/255"},
        {"   3 ", "   3 DATA         0        0      0/3457         0        0       0/641"},
        {"   4 ", "   4           3458        0 out of range         0    65535 out of range"},
        {"   6 ", "   6              0        0       0/255         0      128     128/255"},
    };
    for (const Row& r : rows) EXPECT_EQ(LineStarting(text, r.start), r.line) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "a blank line ends the part";
}

TEST(DiagDump, CountersPrintTheFullUnsignedRange) {
    RDO_SNAPSHOT s = Idle();
    s.dwTxFIFOFullCnt = 12345;
    s.dwRxFIFORemainCnt = 0x80000000u;  // a signed print would show it negative
    for (unsigned i = 0; i < RDO_TOTALS; ++i) {
        s.adwTotalTxCnt[i] = 1000 * i;
        // The largest 32-bit value lands in the last total, PSD9, where a signed print would show
        // -1.
        s.adwTotalRxCnt[i] = i == 4 ? 0xFFFFFFFFu : 7 * i;
    }
    EXPECT_EQ(FormatCounters(s),
              "Counters\n"
              "  writes cut short by a full TX ring   12345\n"
              "  reads that left RX bytes waiting     2147483648\n"
              "  totals tx/rx: DIAG 0/0 PSD1 1000/7 PSD2 2000/14 PSD3 3000/21 PSD9 4000/4294967295\n\n");
}

TEST(DiagDump, BuffersOfAnIdleDeviceAreHeadersZeroRunsAndAnEmptyFatalArea) {
    // A run of all-zero 16-byte lines prints as a single "*". The TX ring starts 0x200 bytes after
    // the RX ring, so TX index 0 prints as 0xb51f0200.
    EXPECT_EQ(FormatBuffers(Idle()),
              "Channel 1 (AT) rings\n"
              "  DPRAM_CMD_PORT, RX: HEAD=0xb51f0000, TAIL=0xb51f0000\n"
              "  DPRAM_CMD_PORT, TX: HEAD=0xb51f0200, TAIL=0xb51f0200\n"
              "  RX ring (AT_RX_BUF):\n"
              "  *\n"
              "  TX ring (AT_TX_BUF):\n"
              "  *\n"
              "\n"
              "Fatal-error area (b51ff300..b51fffff): empty\n");
}

TEST(DiagDump, BuffersShowRingBytesIndexAddressesAndTheModemsLastWords) {
    RDO_SNAPSHOT s = Idle();
    s.aChannel[0].wRxHead = 5;
    s.aChannel[0].wRxTail = 3;
    // Index addresses are the ring's start plus the index: 0xb51f0200 + 0x1FF gives 0xb51f03ff,
    // and the tail's 0xFFFF gives 0xb52001ff, beyond the ring.
    s.aChannel[0].wTxHead = 0x1FF;
    s.aChannel[0].wTxTail = 0xFFFF;  // printed as the address it would name
    // Offset 0x10 leaves the first 16-byte line zero, so a "*" has to come before the line at
    // b51f0010.
    std::memcpy(s.abAtRings + 0x10, "AT\r\nOK 0123456", 14);
    s.abAtRings[0x3FF] = 0x7F;  // the last TX byte
    const char fatal[] = "PANIC\t at 0x12\n\x01\xff";
    // The terminating zero is left out of the copy. The 17 bytes run one past a dump line, so 0xff
    // opens the second line at b51ff310.
    std::memcpy(s.abFatalArea, fatal, sizeof fatal - 1);
    // The quoted text ends at the first zero byte, so this 'A' shows up only in the hex lines, at
    // b51ffff0.
    s.abFatalArea[RDO_SNAP_FATAL_BYTES - 16] = 'A';  // the area's last line, after a zero run
    EXPECT_EQ(FormatBuffers(s),
              "Channel 1 (AT) rings\n"
              "  DPRAM_CMD_PORT, RX: HEAD=0xb51f0005, TAIL=0xb51f0003\n"
              "  DPRAM_CMD_PORT, TX: HEAD=0xb51f03ff, TAIL=0xb52001ff\n"
              "  RX ring (AT_RX_BUF):\n"
              "  *\n"
              "  b51f0010  41 54 0d 0a 4f 4b 20 30 31 32 33 34 35 36 00 00  |AT..OK 0123456..|\n"
              "  *\n"
              "  TX ring (AT_TX_BUF):\n"
              "  *\n"
              "  b51f03f0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f  |................|\n"
              "\n"
              "Fatal-error area (b51ff300..b51fffff): \"PANIC\\x09 at 0x12\\n\\x01\\xff\"\n"
              "  b51ff300  50 41 4e 49 43 09 20 61 74 20 30 78 31 32 0a 01  |PANIC. at 0x12..|\n"
              "  b51ff310  ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |................|\n"
              "  *\n"
              "  b51ffff0  41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |A...............|\n");
}

}  // namespace
