/*
 * Fetches the channel device's diagnostics along two paths. For printed ones, ChannelDevice holds
 * the handle, Diagnostic returns what the module printed for a code, and a Format function parses
 * that text line by line; text without the expected form comes back raw instead of as a
 * half-filled table. The snapshots, ReadRegisters and ReadCounters, need no ChannelDevice: they
 * load the index registers and the module's globals directly. Both paths take register offsets
 * from g_RdoChannels, so they speak of the same registers.
 */
#include "diag.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "dpram/rdo.h"  // the module's counters, read in place
#include "dpram/ring.h"
#include "host/host.h"

namespace dmrhost {

// FormatCounters prints the totals in this order and demands exactly these five labels. The extern
// declaration in the header gives the const array external linkage.
const char* const kTotalLabels[5] = {"DIAG", "PSD1", "PSD2", "PSD3", "PSD9"};

bool ChannelDevice::Open(std::string* error) {
    h_ = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    // Both failure values become INVALID_HANDLE_VALUE, the one value Close tests for.
    if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
        h_ = INVALID_HANDLE_VALUE;
        *error = "cannot open RDO1: (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

// Resetting the handle makes a second call harmless, so the destructor may follow an explicit
// Close.
void ChannelDevice::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
}

// The control code gets no output buffer: the result is the debug text the session captures while
// the lambda runs. The call's own success is not looked at, so a failure shows up only as text
// that does not parse.
std::string ChannelDevice::Diagnostic(Session& session, DWORD code) {
    return session.CaptureDebug([&] {
        // With no OVERLAPPED, DeviceIoControl needs somewhere to store the byte count, though it
        // is not used here.
        DWORD got = 0;
        DeviceIoControl(h_, code, nullptr, 0, nullptr, 0, &got, nullptr);
    });
}

namespace {

// CR and LF each end a line and empty lines are dropped, so "a\r\n\r\nb" gives just "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last line may come without a line end.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string Unparsed(const char* what, const std::string& text) {
    return std::string(what) + ": the module's output did not have the expected form; as printed:\n" + text + "\n";
}

// The capacity shown is len - 1, because equal indexes mean empty and one byte must stay free: 3
// waiting in a ring of 512 reads "3/511". A len of 0 never reaches the subtraction, as RingFill
// then returns -1.
std::string FillText(uint32_t head, uint32_t tail, uint32_t len) {
    long f = RingFill(head, tail, len);
    char buf[32];
    if (f < 0)
        std::snprintf(buf, sizeof buf, "out of range");
    else
        std::snprintf(buf, sizeof buf, "%ld/%u", f, len - 1);
    return buf;
}

}  // namespace

// Valid indexes are 0 to len - 1, so an index equal to len is already out of range.
long RingFill(uint32_t head, uint32_t tail, uint32_t len) {
    if (head >= len || tail >= len) return -1;
    return static_cast<long>(RingWaiting(head, tail, len));
}

const char* ChannelLabel(int channel) { return channel == 1 ? "AT" : channel == 3 ? "DATA" : ""; }

// Keys each printed pair by its register offset: "[DPRAM]Mem:0x10:5,2." stores {5, 2} under 0x10.
// A channel's row is found by its head offset, with the head first and the tail second. One
// channel without its RX or TX pair makes the whole text come back raw.
std::string FormatRegisters(const std::string& text) {
    std::map<unsigned, std::pair<long, long>> regs;
    for (const auto& l : Lines(text)) {
        unsigned off = 0;
        long a = 0, b = 0;
        if (std::sscanf(l.c_str(), "[DPRAM]Mem:0x%X:%ld,%ld.", &off, &a, &b) == 3) regs[off] = {a, b};
    }
    std::string out = "Index registers\n  ch label  RX head  RX tail  RX waiting   TX head  TX tail  TX waiting\n";
    for (unsigned n = 0; n < RDO_CHANNELS; ++n) {
        const auto& row = g_RdoChannels[n];
        auto rx = regs.find(row.dwRxHead);
        auto tx = regs.find(row.dwTxHead);
        if (rx == regs.end() || tx == regs.end()) return Unparsed("Index registers", text);
        char line[160];
        // Channels are numbered from 1 for display, while the table counts from 0.
        std::snprintf(line, sizeof line, "  %2u %-5s %8ld %8ld %11s %9ld %8ld %11s\n", n + 1,
                      ChannelLabel(static_cast<int>(n + 1)), rx->second.first, rx->second.second,
                      FillText(static_cast<uint32_t>(rx->second.first), static_cast<uint32_t>(rx->second.second),
                               row.dwRxLen)
                          .c_str(),
                      tx->second.first, tx->second.second,
                      FillText(static_cast<uint32_t>(tx->second.first), static_cast<uint32_t>(tx->second.second),
                               row.dwTxLen)
                          .c_str());
        out += line;
    }
    return out + "\n";
}

std::string FormatCounters(const std::string& text) {
    // -1 marks a counter whose line has not been seen.
    long full = -1, remain = -1;
    std::map<std::string, std::pair<long, long>> totals;
    for (const auto& l : Lines(text)) {
        long a = 0, b = 0;
        char label[8] = {};
        // The scan of the label stops at four characters, which label[8] holds with its
        // terminator.
        if (std::sscanf(l.c_str(), "RDO:DBGX: TxFIFO full Cnt=%ld", &a) == 1) full = a;
        else if (std::sscanf(l.c_str(), "RDO:DBGX: g_dwRxFIFORemainCnt=%ld", &a) == 1) remain = a;
        else if (std::sscanf(l.c_str(), "RDO:DBGX:%4[A-Z0-9]: Total Tx/RxCnt=%ld,%ld", label, &a, &b) == 3)
            totals[label] = {a, b};
    }
    if (full < 0 || remain < 0 || totals.size() != 5) return Unparsed("Counters", text);
    char line[200];
    std::string out = "Counters\n";
    std::snprintf(line, sizeof line, "  writes cut short by a full TX ring   %ld\n", full);
    out += line;
    std::snprintf(line, sizeof line, "  reads that left RX bytes waiting     %ld\n", remain);
    out += line;
    out += "  totals tx/rx:";
    for (const char* l : kTotalLabels) {
        auto it = totals.find(l);
        // Five distinct labels can still include a wrong one; together with the size test this
        // accepts only the expected set.
        if (it == totals.end()) return Unparsed("Counters", text);
        std::snprintf(line, sizeof line, " %s %ld/%ld", l, it->second.first, it->second.second);
        out += line;
    }
    return out + "\n\n";
}

// Rebuilds memory from the printed dump, keyed by DPRAM offset, then prints the AT rings and the
// fatal-error area from it.
std::string FormatBuffers(const std::string& text) {
    const uint32_t base = host::WindowBusAddress(host::Window::Dpram);
    std::map<uint32_t, std::vector<int>> rows;  // DPRAM offset of a line -> its bytes
    std::vector<std::string> headers;
    for (const auto& l : Lines(text)) {
        if (l.rfind("DPRAM_CMD_PORT", 0) == 0) {
            headers.push_back(l);
            continue;
        }
        auto colon = l.find(" : ");
        if (colon == std::string::npos || colon == 0) continue;
        unsigned addr = 0;
        // Lines below the window are dropped, since addr - base would wrap around.
        if (std::sscanf(l.c_str(), "%x", &addr) != 1 || addr < base) continue;
        std::vector<int> bytes;
        const std::string body = l.substr(colon + 3);
        // Each byte is three characters: " c " for a printable one, "hh " otherwise.
        for (size_t i = 0; i < body.size(); i += 3) {
            // The text " A 0d 00 " gives 0x41, 0x0d, 0x00. The last token may lack its trailing
            // space, hence the test for two characters and not three.
            std::string tok = body.substr(i, 3);
            if (tok.size() >= 2 && tok[0] == ' ')
                bytes.push_back(static_cast<unsigned char>(tok[1]));
            else if (tok.size() >= 2 && std::isxdigit(static_cast<unsigned char>(tok[0])) &&
                     std::isxdigit(static_cast<unsigned char>(tok[1])))
                bytes.push_back(static_cast<int>(std::stoul(tok.substr(0, 2), nullptr, 16)));
        }
        rows[addr - base] = bytes;
    }
    if (rows.empty()) return Unparsed("Buffers", text);

    std::string out;
    char line[200];
    // Prints the lines that start in [from, to), folding each run of all-zero lines into one "*".
    auto region = [&](const char* title, uint32_t from, uint32_t to) {
        out += title;
        bool skipping = false;
        for (auto it = rows.lower_bound(from); it != rows.end() && it->first < to; ++it) {
            bool zero = true;
            for (int b : it->second) zero &= b == 0;
            if (zero) {
                if (!skipping) out += "  *\n";
                skipping = true;
                continue;
            }
            skipping = false;
            std::snprintf(line, sizeof line, "  %08x ", base + it->first);
            out += line;
            std::string ascii;
            for (int b : it->second) {
                std::snprintf(line, sizeof line, " %02x", b);
                out += line;
                ascii.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
            }
            // Pads a short line so the text column stays aligned: 10 bytes leave 6 missing, so 18
            // spaces. The min keeps the subtraction from wrapping on a line longer than 16 bytes.
            out += std::string(3 * (16 - std::min<size_t>(16, it->second.size())), ' ') + "  |" + ascii + "|\n";
        }
    };
    out += "Channel 1 (AT) rings\n";
    for (const auto& h : headers) out += "  " + h + "\n";
    region("  RX ring (AT_RX_BUF):\n", AT_RX_BUF, AT_TX_BUF);
    region("  TX ring (AT_TX_BUF):\n", AT_TX_BUF, AT_TX_BUF + 0x200);
    // The fatal-error area is the modem's last words: shown as text when it holds any.
    std::string fatal;
    bool any = false;
    for (auto it = rows.lower_bound(RADIO_FATAL_ERROR_BUF); it != rows.end(); ++it)
        for (int b : it->second) {
            if (b != 0) any = true;
            fatal.push_back(static_cast<char>(b));
        }
    std::snprintf(line, sizeof line, "\nFatal-error area (%08x..%08x): ", base + RADIO_FATAL_ERROR_BUF,
                  base + RADIO_FATAL_ERROR_END - 1);
    out += line;
    if (!any) {
        out += "empty\n";
    } else {
        // The text ends at the first NUL, or takes everything if there is none. If that NUL comes
        // first the quotes are empty, but the hex dump below still shows the later bytes.
        const size_t end = fatal.find('\0');
        std::string shown;
        for (char c : fatal.substr(0, end)) {
            // Unsigned, so that 0x80 prints as \x80 and is not sign-extended.
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u < 0x7F) shown.push_back(c);
            else if (c == '\n') shown += "\\n";
            else {
                std::snprintf(line, sizeof line, "\\x%02x", u);
                shown += line;
            }
        }
        out += "\"" + shown + "\"\n";
        region("", RADIO_FATAL_ERROR_BUF, RADIO_FATAL_ERROR_END);
    }
    return out;
}

// Each register is loaded separately, so a head and its tail can be moments apart while the ring
// is moving.
std::array<ChannelRegs, RDO_CHANNELS> ReadRegisters() {
    std::array<ChannelRegs, RDO_CHANNELS> r{};
    for (unsigned n = 0; n < RDO_CHANNELS; ++n) {
        const auto& row = g_RdoChannels[n];
        r[n] = {host::ModemRead16(host::Window::Dpram, row.dwRxHead),
                host::ModemRead16(host::Window::Dpram, row.dwRxTail),
                host::ModemRead16(host::Window::Dpram, row.dwTxHead),
                host::ModemRead16(host::Window::Dpram, row.dwTxTail)};
    }
    return r;
}

Counters ReadCounters() {
    // Each load is atomic with acquire order, but the set is no single snapshot. The cast back to
    // unsigned keeps counts of 0x80000000 and above positive.
    auto load = [](DWORD* p) { return static_cast<uint32_t>(ReadAcquire(reinterpret_cast<LONG const volatile*>(p))); };
    Counters c{};
    c.txFifoFull = load(&g_dwTxFIFOFullCnt);
    c.rxFifoRemain = load(&g_dwRxFIFORemainCnt);
    for (int i = 0; i < 5; ++i) {
        c.totalTx[i] = load(&g_dwTotalTxCnt[i]);
        c.totalRx[i] = load(&g_dwTotalRxCnt[i]);
    }
    return c;
}

}  // namespace dmrhost
