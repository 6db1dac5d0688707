/*
 * Runs the simulated modem as a process of its own, and offers the board such a process attaches
 * to. On the session's side the board is created and announced, then the wait for a modem begins,
 * and the doorbell counts are printed at the end. On the modem's side RunModemProcess attaches,
 * configures a sim::Modem, starts it and serves the host's control requests through Answer until
 * the host ends or a stop signal comes. Channel behaviours come from MakeChannelBehaviour, which
 * the in-process modem uses too.
 */
#include "core/external_modem.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/command.h"
#include "core/common_options.h"
#include "core/session.h"
#include "dpram/rdo_layout.h"
#include "sim/board.h"
#include "sim/shared_board.h"

namespace dmrhost {
namespace {

constexpr char kModemName[] = "modem";

void Say(const std::string& s) { std::fprintf(stderr, "dmrhost: %s\n", s.c_str()); }

bool ValidChannel(uint32_t ch) { return ch >= 1 && ch <= static_cast<uint32_t>(sim::kChannels); }

// The host's requests, answered from the running modem.
uint32_t Answer(sim::Modem& modem, const ModemProcessConfig& cfg, host::region::ControlCode code, uint32_t ch) {
    using host::region::ControlCode;
    // Checked before n - 1 serves as an index below; channel 0 would give -1. The answer 0 is
    // shared: a refused channel, an unknown code, a plain "no" and a reset that dropped nothing
    // all give it.
    if (!ValidChannel(ch)) return 0;
    const int n = static_cast<int>(ch);
    switch (code) {
        case ControlCode::ResetChannel: {
            std::shared_ptr<sim::Behaviour> b;
            // The result is not looked at because ConfigureModem has already accepted this kind at
            // start. For "none" b stays null and is passed on as null.
            MakeChannelBehaviour(n == 2 ? cfg.channel2 : cfg.otherChannels, cfg.guard, &b);
            const uint64_t dropped = modem.ResetChannel(n, std::move(b));
            // The count has 64 bits and the answer 32, so a large count is capped, not wrapped:
            // 4294967301 answers 4294967295, where a bare cast would answer 5.
            return dropped > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(dropped);
        }
        case ControlCode::QuietChannel:
            modem.ResetChannel(n, std::make_shared<sim::Sink>());
            return 1;
        case ControlCode::Idle:
            return modem.Idle(n) ? 1 : 0;
        case ControlCode::TxRingEmpty: {
            // The head is read from the shared memory, the tail from the modem's own statistics;
            // equal means nothing is left to take. Channels count from 1 and both arrays from 0,
            // so channel 2 is entry 1.
            const uint16_t head = host::ModemRead16(host::Window::Dpram, g_RdoChannels[n - 1].dwTxHead);
            return head == modem.Stats().channel[n - 1].txTail ? 1 : 0;
        }
        default:
            return 0;
    }
}

// Runs before modem.Start(), so the modem begins with its behaviours and limits in place. On an
// unknown kind the lower channels are already set, and the caller exits without starting the
// modem.
bool ConfigureModem(sim::Modem& modem, const ModemProcessConfig& cfg, std::string* error) {
    for (int ch = 1; ch <= sim::kChannels; ++ch) {
        const std::string& kind = ch == 2 ? cfg.channel2 : cfg.otherChannels;
        std::shared_ptr<sim::Behaviour> b;
        if (!MakeChannelBehaviour(kind, cfg.guard, &b)) {
            *error = "unknown modem behaviour '" + kind + "' (at, loopback, sink, source, none)";
            return false;
        }
        modem.SetBehaviour(ch, b);
    }
    for (const auto& k : cfg.drain) modem.SetDrainRate(k.channel, k.a);
    // For a stall a and b are flags: a = 1, b = 0 stalls tx and leaves rx running.
    for (const auto& k : cfg.stall) modem.SetStall(k.channel, k.a != 0, k.b != 0);
    for (const auto& k : cfg.burst) modem.SetBurst(k.channel, k.a, std::chrono::milliseconds(k.b));
    if (!cfg.fatal.empty()) modem.WriteFatalError(cfg.fatal);
    return true;
}

}  // namespace

bool MakeChannelBehaviour(const std::string& kind, std::chrono::milliseconds guard,
                          std::shared_ptr<sim::Behaviour>* out) {
    // Cleared first, so null with true means "none" (or an empty kind) and null with false means
    // an unknown kind. Callers must look at the result, not the pointer.
    out->reset();
    if (kind == "at") {
        sim::AtResponder::Options ao;
        ao.guard = guard;
        *out = std::make_shared<sim::AtResponder>(ao);
    } else if (!kind.empty() && kind != "none") {
        *out = sim::MakeBehaviour(kind);
        if (!*out) return false;
    }
    return true;
}

std::unique_ptr<host::BoardHost> OpenSharedBoard(const SessionConfig& cfg, std::string* error) {
    host::BoardHost::Options o;
    o.boardPath = cfg.boardFile;
    o.socketPath = cfg.listenModem;
    o.report = Say;
    auto board = host::BoardHost::Create(sim::ModuleBoard(), o, error);
    if (!board) return nullptr;
    Say("waiting for a modem on " + board->SocketPath() + " (dmrhost modem --attach " + board->SocketPath() + ")" +
        (board->BoardPath().empty() ? "" : "; board file " + board->BoardPath()));
    return board;
}

bool WaitForFirstModem(host::BoardHost& board, std::string* error) {
    // A false return means either that 200 ms passed or that a stop signal came; the test inside
    // tells them apart. Without a signal the wait has no limit.
    while (!board.WaitForModem(std::chrono::milliseconds(200), StopSignalled)) {
        if (StopSignalled()) {
            *error = "stopped while waiting for a modem to attach";
            return false;
        }
    }
    return true;
}

void ReportBoardStats(const host::BoardHost& board) {
    const host::DoorbellStats s = board.Stats();
    std::fprintf(stderr,
                 "dmrhost: board doorbells: notify %llu posts, %llu rings; interrupt %llu posts, %llu rings; "
                 "%llu modem(s) attached, %llu ended\n",
                 static_cast<unsigned long long>(s.notifyPosts), static_cast<unsigned long long>(s.notifyRings),
                 static_cast<unsigned long long>(s.interruptPosts), static_cast<unsigned long long>(s.interruptRings),
                 static_cast<unsigned long long>(s.attaches), static_cast<unsigned long long>(s.detaches));
}

int RunModemProcess(const ModemProcessConfig& cfg) {
    std::string error;
    auto link = host::BoardModem::Attach(cfg.socketPath, sim::kBoardWindows, &error);
    if (!link) return Failure(kModemName, error);
    sim::ModemOptions mo;
    mo.spin = cfg.spin;
    mo.interruptId = link->Header().interruptId;
    sim::Modem modem(mo);
    if (!ConfigureModem(modem, cfg, &error)) return Failure(kModemName, error);
    const uint32_t hostPid = link->Header().hostPid;
    modem.Start();
    // The callback holds references to modem and cfg, so the link must not outlive either.
    link->Serve([&](host::region::ControlCode code, uint32_t arg) { return Answer(modem, cfg, code, arg); });
    std::fprintf(stderr, "dmrhost modem: process %d attached to dmrhost process %u on %s\n", static_cast<int>(getpid()),
                 hostPid, cfg.socketPath.c_str());
    CatchStopSignals({SIGINT, SIGTERM, SIGHUP});
    bool hostGone = false;
    while (!(hostGone = link->WaitHostGone(std::chrono::milliseconds(100))) && !StopSignalled()) {
    }
    if (hostGone) std::fprintf(stderr, "dmrhost modem: dmrhost process %u ended; exiting\n", hostPid);
    modem.Stop();
    // Reset by hand after Stop: modem was declared after link and would otherwise be destroyed
    // first, while the link could still call Answer on it.
    link.reset();
    return kExitOk;
}

}  // namespace dmrhost
