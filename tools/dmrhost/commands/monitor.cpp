// dmrhost monitor: a live view of the six channels, the channel device's counters and
// the serial port while traffic flows through "DMR1:". --once prints one frame as text.
//
// Threads: the traffic writer and reader (when traffic is on) and the drawing thread
// share only the Traffic counters (atomics) and `stop`.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/monitor_view.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/diag.h"
#include "core/line_settings.h"
#include "core/port.h"
#include "core/session.h"
#include "serial/dmr_client.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kName[] = "monitor";
std::vector<OptionDef> OptionTable() {
    return WithSessionOptions({
        {"once", "", "print one frame as text and end (for scripts)"},
        {"interval-ms", "N", "time between frames (default 500)"},
        {"settle-ms", "N", "with --once: traffic time before the frame (default 300)"},
        {"no-traffic", "", "do not send test traffic through DMR1:"},
        {"attach", "SOCKET|PATH",
         "watch another run read-only instead: its modem socket (--listen-modem) or board file (--board PATH)"},
        ModemOptionDef("loopback"),
    });
}

const char kDescription[] =
    "A live view of the channel device and the serial port: each channel's index\n"
    "registers, fill bars and status, the notify writes and interrupts the modem saw,\n"
    "the channel device's counters, and DMR1:'s line settings, timeouts, state bits,\n"
    "queues, byte counts (received, sent, discarded, lost) and traffic. Unless\n"
    "--no-traffic, it sends a known pattern through DMR1: and checks what comes back\n"
    "(with the loopback modem). 'q' quits.\n"
    "With --attach SOCKET|PATH it boots nothing: it maps the board of another dmrhost\n"
    "run read-only (handed out beside its modem socket, or its board file) and shows\n"
    "that run's rings, index registers, doorbell counts, attached modem and fatal-error\n"
    "area as they change, without disturbing it.";

// Test traffic through DMR1: with what came back checked against what went out.
struct Traffic {
    std::atomic<uint64_t> sent{0}, received{0}, mismatches{0};
    bool checked = false;  // set before the threads start
};
uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>((i * 7 + 1) % 253); }

// The channels' rings; with the in-process modem (`st`) also what it does on each.
void ChannelLines(std::vector<std::string>& f, const RDO_SNAPSHOT& snap, const sim::ModemStats* st) {
    char line[256];
    f.push_back("Channels      RX head  tail  fill                      TX head  tail  fill                  status");
    for (unsigned n = 0; n < RDO_CHANNELS; ++n) {
        const RDO_CHANNEL_SNAPSHOT& r = snap.aChannel[n];
        const long rx = RxWaiting(r);
        const long tx = TxWaiting(r);
        std::string status;
        // Derived from the registers; asking the device (code 0x65) would consume the
        // freed-space report that the serial port's writers wait for.
        if (rx > 0) status += "rx-ready ";
        if (tx >= 0 && static_cast<uint32_t>(tx) < r.dwTxLen - 1) status += "tx-room ";
        if (rx < 0 || tx < 0) status += "BAD-INDEX ";
        if (st != nullptr) {
            const auto& cs = st->channel[n];
            if (cs.stalledTx || cs.stalledRx) status += "stalled ";
            status += cs.behaviour.empty() ? "(idle)" : cs.behaviour;
        }
        std::snprintf(line, sizeof line, "  %u %-5s   %6u %5u %5ld %s   %6u %5u %4ld %s  %s", n + 1,
                      ChannelLabel(static_cast<int>(n + 1)), r.wRxHead, r.wRxTail, rx,
                      Bar(rx, r.dwRxLen - 1, 16).c_str(), r.wTxHead, r.wTxTail, tx, Bar(tx, r.dwTxLen - 1, 12).c_str(),
                      status.c_str());
        f.push_back(line);
    }
}

// Who answers on the far side, for the frame's head.
std::string FarSide(Session& s, const sim::ModemStats* st) {
    if (st != nullptr) return "modem passes " + std::to_string(st->passes);
    if (const host::BoardHost* board = s.SharedBoard()) {
        const uint32_t pid = board->ModemPid();
        return pid != 0 ? "modem process " + std::to_string(pid) : "no modem attached";
    }
    return "modem on the card";
}

// The notifications that moved the rings, as the far side's end counts them: the
// in-process modem's own counts, the board's doorbells for a modem process, nothing
// for a card (its registers are its own).
std::string NotifyLine(Session& s, const sim::ModemStats* st) {
    char line[256];
    if (st != nullptr) {
        std::snprintf(
            line, sizeof line,
            "  notify writes: A (ch 1,2) %llu   B (ch 3) %llu   DPRAM (ch 6) %llu   interrupts 0x41 raised %llu",
            static_cast<unsigned long long>(st->notifyA), static_cast<unsigned long long>(st->notifyB),
            static_cast<unsigned long long>(st->notifyDpram), static_cast<unsigned long long>(st->interruptsRaised));
    } else if (const host::BoardHost* board = s.SharedBoard()) {
        const host::DoorbellStats d = board->Stats();
        std::snprintf(line, sizeof line,
                      "  doorbells: notify %llu posts, %llu rings   interrupt %llu posts, %llu rings   "
                      "modems attached %llu, ended %llu",
                      static_cast<unsigned long long>(d.notifyPosts), static_cast<unsigned long long>(d.notifyRings),
                      static_cast<unsigned long long>(d.interruptPosts),
                      static_cast<unsigned long long>(d.interruptRings), static_cast<unsigned long long>(d.attaches),
                      static_cast<unsigned long long>(d.detaches));
    } else {
        return "  notify writes and interrupts: the card's own, not counted here";
    }
    return line;
}

void CounterLines(std::vector<std::string>& f, const RDO_SNAPSHOT& snap) {
    char line[256];
    std::snprintf(line, sizeof line, "Counters      TxFIFO full %u   RxFIFO remain %u", snap.dwTxFIFOFullCnt,
                  snap.dwRxFIFORemainCnt);
    f.push_back(line);
    std::string totals = "  totals tx/rx:";
    for (unsigned i = 0; i < RDO_TOTALS; ++i) {
        std::snprintf(line, sizeof line, "  %s %u/%u", kTotalLabels[i], snap.adwTotalTxCnt[i], snap.adwTotalRxCnt[i]);
        totals += line;
    }
    f.push_back(totals);
}

// The serial port as an application sees it.
void PortLines(std::vector<std::string>& f, Port& port) {
    char line[256];
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS to{};
    DWORD errors = 0, modem = 0;
    COMSTAT cs{};
    const bool haveDcb = GetCommState(port.Handle(), &dcb);
    const bool haveTo = GetCommTimeouts(port.Handle(), &to);
    const bool haveStat = ClearCommError(port.Handle(), &errors, &cs);
    const bool haveModem = GetCommModemStatus(port.Handle(), &modem);
    const std::optional<DMR_STATS> stats = PortStats(port.Handle());
    const bool haveCounts = stats.has_value();
    const DMR_STATS counts = stats.value_or(DMR_STATS{});
    f.push_back("Serial port DMR1:");
    f.push_back(std::string("  line      ") + (haveDcb ? DescribeLine(dcb) : "unavailable"));
    if (haveTo) {
        std::snprintf(line, sizeof line,
                      "  timeouts  read interval %u, multiplier %u, constant %u; write multiplier %u, constant %u",
                      to.ReadIntervalTimeout, to.ReadTotalTimeoutMultiplier, to.ReadTotalTimeoutConstant,
                      to.WriteTotalTimeoutMultiplier, to.WriteTotalTimeoutConstant);
        f.push_back(line);
    }
    if (haveStat) {
        std::snprintf(line, sizeof line, "  state     errors 0x%04x%s%s%s%s", errors, cs.fCtsHold ? " CTS-hold" : "",
                      cs.fDsrHold ? " DSR-hold" : "", cs.fXoffHold ? " XOFF-hold" : "",
                      cs.fXoffSent ? " XOFF-sent" : "");
        f.push_back(line);
        std::snprintf(line, sizeof line, "  queues    in %u  out %u", cs.cbInQue, cs.cbOutQue);
        f.push_back(line);
    }
    if (haveModem) {
        std::snprintf(line, sizeof line, "  modem     CTS %s  DSR %s  RING %s  RLSD %s",
                      modem & MS_CTS_ON ? "on" : "off", modem & MS_DSR_ON ? "on" : "off",
                      modem & MS_RING_ON ? "on" : "off", modem & MS_RLSD_ON ? "on" : "off");
        f.push_back(line);
    }
    if (haveCounts) {
        // The port's own counts since it was opened: what the ring dropped when full and
        // what the backend reported lost are the bytes an application never sees.
        std::snprintf(line, sizeof line, "  counts    received %u  sent %u  discarded %u  lost %u", counts.dwRxTotal,
                      counts.dwTxTotal, counts.dwRxDiscarded, counts.dwRxLost);
        f.push_back(line);
    }
}

void TrafficLine(std::vector<std::string>& f, const Traffic& t, double seconds) {
    char line[256];
    const uint64_t sent = t.sent.load(), got = t.received.load();
    const std::string mismatches = t.checked ? "mismatches " + std::to_string(t.mismatches.load()) : "unchecked";
    std::snprintf(line, sizeof line, "  traffic   sent %llu  received %llu  %s  (%.1f KiB/s in)",
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got), mismatches.c_str(),
                  seconds > 0 ? static_cast<double>(got) / 1024.0 / seconds : 0.0);
    f.push_back(line);
}

std::vector<std::string> Frame(Session& s, Port& port, const Traffic& t, double seconds) {
    std::vector<std::string> f;
    char line[256];
    const RDO_SNAPSHOT snap = TakeSnapshot();
    const std::optional<sim::ModemStats> local =
        s.HasLocalModem() ? std::optional<sim::ModemStats>(s.Modem().Stats()) : std::nullopt;
    const sim::ModemStats* st = local ? &*local : nullptr;
    std::snprintf(line, sizeof line, "dmrhost monitor   host ready %u   %s   up %.1f s", snap.wHostReady,
                  FarSide(s, st).c_str(), seconds);
    f.push_back(line);
    f.push_back("");
    ChannelLines(f, snap, st);
    f.push_back(NotifyLine(s, st));
    f.push_back("");
    CounterLines(f, snap);
    f.push_back("");
    PortLines(f, port);
    TrafficLine(f, t, seconds);
    return f;
}

// The writer and the reader of the test traffic; `check` when what comes back should
// be what went out (the loopback modem).
void StartTraffic(Port& port, Traffic& t, const std::atomic<bool>& stop, bool check,
                  std::vector<std::thread>* threads) {
    threads->emplace_back([&port, &t, &stop, check] {
        uint8_t buf[512];
        uint64_t i = 0;
        while (!stop.load()) {
            // Keep what is in flight bounded so the loopback never backs up.
            if (t.sent.load() - t.received.load() > 8192 && check) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            for (auto& b : buf) b = Pattern(i++);
            // Counted before the write, so "received" never runs ahead of "sent".
            t.sent.fetch_add(sizeof buf);
            port.WriteAll(buf, sizeof buf, stop);
        }
    });
    threads->emplace_back([&port, &t, &stop, check] {
        uint8_t buf[2048];
        uint64_t i = 0;
        while (!stop.load()) {
            DWORD n = port.Read(buf, sizeof buf);
            for (DWORD k = 0; k < n && check; ++k)
                if (buf[k] != Pattern(i + k)) t.mismatches.fetch_add(1);
            i += n;
            t.received.fetch_add(n);
        }
    });
}

// An exit code when the live view cannot run here.
std::optional<int> RefuseLiveView(bool once) {
#ifndef DMR_HAVE_NCURSES
    if (!once) return Failure(kName, "built without ncurses: only --once is available");
#endif
    if (!once && !isatty(1)) return Failure(kName, "the live view needs a terminal; use --once for text");
    return std::nullopt;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    uint64_t interval, settle;
    const bool once = o.Has("once");
    const bool traffic = !o.Has("no-traffic");
    if (o.Has("attach")) {
        std::string error;
        if (!o.GetNumber("interval-ms", 500, 20, 60000, &interval, &error)) return UsageError(kName, error);
        if (auto refused = RefuseLiveView(once)) return *refused;
        CatchStopSignals({SIGTERM, SIGINT});
        return RunAttached(kName, o.Get("attach"), once, milliseconds(interval));
    }
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        if (!o.GetNumber("interval-ms", 500, 20, 60000, &interval, &error) ||
            !o.GetNumber("settle-ms", 300, 0, 60000, &settle, &error) || !ModemFrom(o, "loopback", &cfg, &error))
            return UsageError(kName, error);
        if (auto refused = RefuseLiveView(once)) return *refused;
        CatchStopSignals({SIGTERM, SIGINT});
        return std::nullopt;
    };
    return RunInSession(kName, o, configure, [&](Session& session) {
        std::string error;
        Port port;
        if (!port.Open(115200, 20, &error)) return Failure(kName, error);
        Traffic t;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Only the in-process loopback is known to send back what it got.
        t.checked = session.HasLocalModem() && session.Config().channel2 == "loopback";
        if (traffic) StartTraffic(port, t, stop, t.checked, &threads);
        const auto start = Clock::now();
        auto frame = [&] {
            return Frame(session, port, t, std::chrono::duration<double>(Clock::now() - start).count());
        };
        if (once) {
            std::this_thread::sleep_for(milliseconds(settle));
            for (const auto& l : frame()) std::printf("%s\n", l.c_str());
        } else {
            LiveView(frame, milliseconds(interval));
        }
        stop.store(true);
        for (auto& th : threads) th.join();
        return kExitOk;
    });
}

CommandRegistrar registrar({kName, "a live view of the channels, counters and serial port (--once for text)", Run});

}  // namespace
}  // namespace dmrhost
