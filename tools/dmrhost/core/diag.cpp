/*
 * Turns a snapshot of the channel device into the text of the dump. TakeSnapshot fills one
 * RDO_SNAPSHOT, and the three Format functions work from that copy alone, so parts made from the
 * same snapshot agree with each other. FormatRegisters uses RxWaiting and TxWaiting, which check
 * the snapshot's out-of-range flags before computing a fill level. FormatBuffers prints the AT
 * rings and the fatal-error area through HexRegion, with bus addresses derived from the snapshot's
 * base.
 */
#include "core/diag.h"

#include <cstdio>

#include "dpram/ring.h"

namespace dmrhost {

// Indexed like adwTotalTxCnt and adwTotalRxCnt, so the order must follow those arrays. If
// RDO_TOTALS grows without a new label here, the added entry is a null pointer that FormatCounters
// would pass to %s.
const char* const kTotalLabels[RDO_TOTALS] = {"DIAG", "PSD1", "PSD2", "PSD3", "PSD9"};

namespace {

constexpr uint32_t kDumpLineBytes = 16;

// A ring's fill level means nothing when one of its indexes lies outside it, so -1 is returned
// without doing the arithmetic.
long Waiting(uint32_t head, uint32_t tail, uint32_t len, bool outOfRange) {
    return outOfRange ? -1 : static_cast<long>(RingWaiting(head, tail, len));
}

// The figure after the slash is len - 1, not len: 5 bytes waiting in a ring of 1024 read "5/1023".
std::string WaitingText(long waiting, uint32_t len) {
    char buf[32];
    if (waiting < 0)
        std::snprintf(buf, sizeof buf, "out of range");
    else
        std::snprintf(buf, sizeof buf, "%ld/%u", waiting, len - 1);
    return buf;
}

// Lines of 16 bytes at bus address base + offset, a run of all-zero lines as one "*".
std::string HexRegion(uint32_t base, uint32_t offset, const BYTE* bytes, uint32_t count) {
    std::string out;
    char cell[16];
    bool skipping = false;
    for (uint32_t at = 0; at < count; at += kDumpLineBytes) {
        // The last line may be short: with a count of 20 the lines hold 16 and 4 bytes.
        const uint32_t n = count - at < kDumpLineBytes ? count - at : kDumpLineBytes;
        bool zero = true;
        for (uint32_t i = 0; i < n; ++i) zero &= bytes[at + i] == 0;
        if (zero) {
            // One "*" is written for a run of zero lines, even for a run of one, and a region that
            // is all zero comes out as that single mark. The next line printed carries its own
            // address, which shows how much was left out.
            if (!skipping) out += "  *\n";
            skipping = true;
            continue;
        }
        skipping = false;
        std::snprintf(cell, sizeof cell, "  %08x ", base + offset + at);
        out += cell;
        std::string ascii;
        for (uint32_t i = 0; i < n; ++i) {
            const BYTE b = bytes[at + i];
            std::snprintf(cell, sizeof cell, " %02x", b);
            out += cell;
            ascii.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
        }
        // Each missing byte would have taken three characters (a space and two digits), so a line
        // of 4 bytes gets 36 spaces and its text column stays aligned.
        out += std::string(3 * (kDumpLineBytes - n), ' ') + "  |" + ascii + "|\n";
    }
    return out;
}

// The modem's last words up to the first NUL, printable as they are, the rest escaped.
std::string FatalText(const BYTE* bytes, uint32_t count) {
    // count bounds the loop when the area holds no NUL. A byte of 0x1b, for instance, is shown as
    // the four characters \x1b.
    std::string shown;
    char esc[8];
    for (uint32_t i = 0; i < count && bytes[i] != 0; ++i) {
        const BYTE b = bytes[i];
        if (b >= 0x20 && b < 0x7F) {
            shown.push_back(static_cast<char>(b));
        } else if (b == '\n') {
            shown += "\\n";
        } else {
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            shown += esc;
        }
    }
    return shown;
}

}  // namespace

RDO_SNAPSHOT TakeSnapshot() {
    // Zeroed first, so a field that the call leaves alone reads as 0.
    RDO_SNAPSHOT s{};
    RdoTakeSnapshot(&s);
    return s;
}

long RxWaiting(const RDO_CHANNEL_SNAPSHOT& ch) {
    return Waiting(ch.wRxHead, ch.wRxTail, ch.dwRxLen, (ch.dwOutOfRange & (RDO_SNAP_RX_HEAD | RDO_SNAP_RX_TAIL)) != 0);
}

long TxWaiting(const RDO_CHANNEL_SNAPSHOT& ch) {
    return Waiting(ch.wTxHead, ch.wTxTail, ch.dwTxLen, (ch.dwOutOfRange & (RDO_SNAP_TX_HEAD | RDO_SNAP_TX_TAIL)) != 0);
}

const char* ChannelLabel(int channel) { return channel == 1 ? "AT" : channel == 3 ? "DATA" : ""; }

std::string FormatRegisters(const RDO_SNAPSHOT& s) {
    std::string out =
        "Index registers\n  ch label  RX head  RX tail  RX waiting   TX head  TX tail  TX "
        "waiting\n";
    // Channels are numbered from 1 for the reader while the array starts at 0, hence n + 1 for
    // both the number and the label.
    for (unsigned n = 0; n < RDO_CHANNELS; ++n) {
        const RDO_CHANNEL_SNAPSHOT& ch = s.aChannel[n];
        char line[160];
        // The strings from WaitingText are temporaries that live until the end of this statement,
        // so their c_str() pointers hold for the call. The heads and tails are printed raw, even
        // where the waiting column says "out of range".
        std::snprintf(line, sizeof line, "  %2u %-5s %8u %8u %11s %9u %8u %11s\n", n + 1,
                      ChannelLabel(static_cast<int>(n + 1)), ch.wRxHead, ch.wRxTail,
                      WaitingText(RxWaiting(ch), ch.dwRxLen).c_str(), ch.wTxHead, ch.wTxTail,
                      WaitingText(TxWaiting(ch), ch.dwTxLen).c_str());
        out += line;
    }
    return out + "\n";
}

std::string FormatCounters(const RDO_SNAPSHOT& s) {
    char line[200];
    std::string out = "Counters\n";
    std::snprintf(line, sizeof line, "  writes cut short by a full TX ring   %u\n", s.dwTxFIFOFullCnt);
    out += line;
    std::snprintf(line, sizeof line, "  reads that left RX bytes waiting     %u\n", s.dwRxFIFORemainCnt);
    out += line;
    out += "  totals tx/rx:";
    for (unsigned i = 0; i < RDO_TOTALS; ++i) {
        std::snprintf(line, sizeof line, " %s %u/%u", kTotalLabels[i], s.adwTotalTxCnt[i], s.adwTotalRxCnt[i]);
        out += line;
    }
    return out + "\n\n";
}

std::string FormatBuffers(const RDO_SNAPSHOT& s) {
    const uint32_t base = s.dwDpramBus;
    const RDO_CHANNEL_SNAPSHOT& at = s.aChannel[0];
    // The RX ring ends where the TX ring begins, so this difference is its size and also the
    // offset of the TX bytes within abAtRings.
    const uint32_t rxBytes = AT_TX_BUF - AT_RX_BUF;
    char line[200];
    std::string out = "Channel 1 (AT) rings\n";
    // The addresses the module's own dump names for the four indexes.
    std::snprintf(line, sizeof line, "  DPRAM_CMD_PORT, RX: HEAD=0x%x, TAIL=0x%x\n", base + AT_RX_BUF + at.wRxHead,
                  base + AT_RX_BUF + at.wRxTail);
    out += line;
    std::snprintf(line, sizeof line, "  DPRAM_CMD_PORT, TX: HEAD=0x%x, TAIL=0x%x\n", base + AT_TX_BUF + at.wTxHead,
                  base + AT_TX_BUF + at.wTxTail);
    out += line;
    out += "  RX ring (AT_RX_BUF):\n";
    out += HexRegion(base, AT_RX_BUF, s.abAtRings, rxBytes);
    out += "  TX ring (AT_TX_BUF):\n";
    out += HexRegion(base, AT_TX_BUF, s.abAtRings + rxBytes, RDO_SNAP_AT_BYTES - rxBytes);

    // Looks at the whole area, not just its first byte: with a leading NUL and data after it the
    // text is shown as "", and the hex dump below still reveals the rest.
    bool any = false;
    for (BYTE b : s.abFatalArea) any |= b != 0;
    // RADIO_FATAL_ERROR_END is one past the area, hence the - 1 for the last address shown.
    std::snprintf(line, sizeof line, "\nFatal-error area (%08x..%08x): ", base + RADIO_FATAL_ERROR_BUF,
                  base + RADIO_FATAL_ERROR_END - 1);
    out += line;
    if (!any) return out + "empty\n";
    out += "\"" + FatalText(s.abFatalArea, RDO_SNAP_FATAL_BYTES) + "\"\n";
    return out + HexRegion(base, RADIO_FATAL_ERROR_BUF, s.abFatalArea, RDO_SNAP_FATAL_BYTES);
}

}  // namespace dmrhost
