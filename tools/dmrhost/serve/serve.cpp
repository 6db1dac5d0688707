// dmrhost serve: "DMR1:" as a network serial port. A client speaks telnet with the
// com port control option (pyserial's rfc2217:// URLs, terminal programs, other
// serial servers' clients); its settings, modem lines, break and purges reach the port
// through the CE comm API, and the port's bytes and line changes reach the client.
//
// Here: the command line and the listening socket. The sockets' loop is
// serve_server.h, the port side of a session serve_port.h, the refused connections
// serve_refusal.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/command.h"
#include "core/common_options.h"
#include "core/session.h"
#include "serve/serve_net.h"
#include "serve/serve_server.h"

namespace dmrhost {
namespace {

using serve::AddressText;
using serve::Say;

constexpr char kName[] = "serve";
constexpr char kDefaultListen[] = "127.0.0.1:2217";
constexpr uint64_t kDefaultKeepalive = 30;

std::vector<OptionDef> OptionTable() {
    return WithSessionOptions({
        {"listen", "HOST:PORT", std::string("where to listen (default ") + kDefaultListen + "; port 0: a free one)"},
        ModemOptionDef("at"),
        GuardOptionDef(),
        {"kick", "", "a new client takes the port: the one that has it is told and closed"},
        {"keepalive", "SECONDS", "probe a quiet client after SECONDS, let it go unanswered (default 30; 0: off)"},
        {"idle-timeout", "SECONDS", "end a session after SECONDS without a byte either way (default 0: never)"},
        {"verbose", "", "also log the telnet negotiation and ignored commands"},
    });
}

const char kDescription[] =
    "Serves the virtual serial port \"DMR1:\" over TCP as a network serial port\n"
    "(telnet with the com port control option, as pyserial's rfc2217:// URLs and\n"
    "serial terminal programs speak it). Speed, data bits, parity, stop bits, flow\n"
    "control, DTR, RTS, break and purges a client asks for are applied to DMR1:, and\n"
    "each is answered with what the port then holds. The client hears of the modem\n"
    "lines (CTS, DSR, RI, CD) when it connects and whenever they change.\n"
    "\n"
    "The first line on standard output is \"listening on ADDRESS\" (IPv6 as\n"
    "[::1]:PORT). One client owns the port at a time; another connection is told\n"
    "\"DMR1: is in use by ADDRESS\" (as telnet data, after the option negotiation,\n"
    "so pyserial and terminal programs show it) and closed; with --kick it takes the\n"
    "port instead, and the client that had it is told so and closed. A client that\n"
    "vanishes without closing (its machine or network gone) is found by TCP\n"
    "keepalive probes and let go.\n"
    "\n"
    "Every session starts from the port's default settings. DTR rises when it starts\n"
    "and drops when it ends, and the server then hangs the modem up (the AT modem\n"
    "goes back to command mode); a new session finds nothing of the last one on the\n"
    "port. While a client does not take the port's bytes, its own are not taken\n"
    "either, so an echoing modem cannot outrun it; bytes the port still throws away\n"
    "for a full receive buffer are sent as an overrun to a client that asks for\n"
    "line-state notices and counted in the session's end line. What a client sent\n"
    "before it closed still goes to the port. Sessions, refusals and every change a\n"
    "client makes are logged on standard error. The protocol has no authentication:\n"
    "an address other than a loopback one is served with a warning. Ctrl-C or\n"
    "SIGTERM ends the server.";

// The stop signals are blocked in every thread (the module's and the modem's are
// started after this and inherit it) and taken only inside main's poll, so none comes
// between a look at the flag and the wait. Returns the mask to wait under.
sigset_t BlockStopSignals() {
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, s);
    CatchStopSignals({SIGINT, SIGTERM, SIGHUP});
    signal(SIGPIPE, SIG_IGN);
    return waitMask;
}

// What the server needs that is set up before the boot.
struct Listening {
    int fd = -1;
    sockaddr_storage bound{};
    sigset_t waitMask{};
};

// Serves clients on the listening socket until a stop signal; closes the socket.
int ServeClients(Session& session, Listening& l, const serve::ServerOptions& options) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&l.bound);
    if (!serve::IsLoopback(sa))
        Say("warning: " + AddressText(sa) +
            " is reachable from other machines, and the protocol has no "
            "authentication: anyone who connects owns DMR1:");
    std::printf("listening on %s\n", AddressText(sa).c_str());
    std::fflush(stdout);
    int rc = kExitOk;
    {
        serve::Server server(session, l.fd, options);
        std::string error;
        if (!server.Init(&error))
            rc = Failure(kName, error);
        else
            server.Run(l.waitMask);
    }
    close(std::exchange(l.fd, -1));
    return rc;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    Listening l;
    serve::ServerOptions options;
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        uint64_t keepalive = 0, idle = 0;
        if (!GuardFrom(o, &cfg, &error) || !ModemFrom(o, "at", &cfg, &error) ||
            !o.GetNumber("keepalive", kDefaultKeepalive, 0, 3600, &keepalive, &error) ||
            !o.GetNumber("idle-timeout", 0, 0, 86400 * 365, &idle, &error))
            return UsageError(kName, error);
        options.verbose = o.Has("verbose");
        options.kick = o.Has("kick");
        options.keepaliveSecs = static_cast<unsigned>(keepalive);
        options.idleSecs = static_cast<unsigned>(idle);
        std::string host, port;
        if (!serve::SplitListen(o.Get("listen", kDefaultListen), &host, &port, &error)) return UsageError(kName, error);
        l.waitMask = BlockStopSignals();
        l.fd = serve::Listen(host, port, &l.bound, &error);
        if (l.fd < 0) return Failure(kName, error);
        return std::nullopt;
    };
    const int rc =
        RunInSession(kName, o, configure, [&](Session& session) { return ServeClients(session, l, options); });
    if (l.fd >= 0) close(l.fd);  // the session did not open
    return rc;
}

CommandRegistrar registrar({kName, "DMR1: as a network serial port (telnet with com port control)", Run});

}  // namespace
}  // namespace dmrhost
