// dmrhost serve: "DMR1:" as a network serial port. A client speaks telnet with the
// com port control option (pyserial's rfc2217:// URLs, terminal programs, other
// serial servers' clients); its settings, modem lines, break and purges reach the port
// through the CE comm API, and the port's bytes and line changes reach the client.
//
// The port side of a session (its threads, and how the client's bytes are held back
// while the client does not take the port's) is serve_port.h. Here: the sockets, one
// thread. Main polls the listening socket, the client and the wake eventfd, with no
// timeout unless a session is ending or a connection waits for one to end, so an idle
// server sleeps.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/command.h"
#include "core/common_options.h"
#include "core/line_settings.h"
#include "serve/rfc2217.h"
#include "serve/serve_port.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
namespace r = rfc2217;
using serve::kChunk;
using serve::PortSession;

constexpr char kName[] = "serve";
constexpr char kDefaultListen[] = "127.0.0.1:2217";
constexpr size_t kOutHigh = 256 * 1024;  // framed bytes waiting for the socket
// How long a connection waits for the session in progress to end before it is told the
// port is in use, and how long the bytes of a client that closed may take to the port.
constexpr auto kReconnectGrace = std::chrono::milliseconds(250);
constexpr auto kDrainTime = std::chrono::seconds(10);

std::vector<OptionSpec> Specs() {
    return WithSessionOptions({
        {"listen", "HOST:PORT", std::string("where to listen (default ") + kDefaultListen + "; port 0: a free one)"},
        ModemOptionSpec("at"),
        GuardOptionSpec(),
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
    "\"DMR1: is in use by ADDRESS\" and closed. Every session starts from the port's\n"
    "default settings, DTR rises when it starts and drops when it ends (a modem\n"
    "hangs up); a new session finds nothing of the last one on the port. While a\n"
    "client does not take the port's bytes, its own are not taken either, so an\n"
    "echoing modem cannot outrun it; bytes the port still throws away for a full\n"
    "receive buffer are sent as an overrun to a client that asks for line-state\n"
    "notices and counted in the session's end line. What a client sent before it\n"
    "closed still goes to the port. Sessions and setting changes are logged on\n"
    "standard error. The protocol has no authentication: an address other than a\n"
    "loopback one is served with a warning. Ctrl-C or SIGTERM ends the server.";

void Say(const std::string& line) {
    std::fprintf(stderr, "dmrhost serve: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string AddressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool IsLoopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

// "HOST:PORT" or "[V6]:PORT" into its parts; false with *error.
bool SplitListen(const std::string& s, std::string* host, std::string* port, std::string* error) {
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            *error = "--listen wants [ADDRESS]:PORT for IPv6, not '" + s + "'";
            return false;
        }
        *host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string::npos || s.find(':') != colon) {
            *error = "--listen wants HOST:PORT (IPv6 as [ADDRESS]:PORT), not '" + s + "'";
            return false;
        }
        *host = s.substr(0, colon);
    }
    *port = s.substr(colon + 1);
    const bool digits = !port->empty() && port->size() <= 5 &&
                        std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (host->empty() || !digits || std::stoul(*port) > 65535) {
        *error = "--listen wants HOST:PORT with a port from 0 to 65535, not '" + s + "'";
        return false;
    }
    return true;
}

// A listening socket on the first address that binds; -1 with *error.
int Listen(const std::string& host, const std::string& port, sockaddr_storage* bound, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        *error = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    std::string why = "no address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 8) == 0) break;
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        *error = "cannot listen on " + host + ":" + port + ": " + why;
        return -1;
    }
    socklen_t len = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
    return fd;
}

// One client's hold on DMR1:, the port side of the protocol.
class Server {
public:
    Server(Session& session, int listenFd, bool verbose) : session_(session), listen_(listenFd), verbose_(verbose) {}
    ~Server() {
        EndSession("server stopping", false);
        RefusePending();
        if (wake_ >= 0) close(wake_);
    }

    bool Init(std::string* error) {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) *error = std::string("eventfd: ") + std::strerror(errno);
        return wake_ >= 0;
    }

    // Until a stop signal; `waitMask` is the signal mask to wait under.
    void Run(const sigset_t& waitMask) {
        std::string buf(kChunk, '\0');
        while (!StopSignalled()) {
            if (client_ >= 0) PumpToClient();
            if (client_ >= 0 && inputEnded_ && port_->Drained()) EndSession("closed by the client", true);
            if (client_ >= 0 && Closing() && Clock::now() >= drainDeadline_)
                EndSession("closed by the client; what it sent last did not all reach DMR1: in time", false);
            if (pendingFd_ >= 0 && client_ < 0) {
                const int fd = std::exchange(pendingFd_, -1);
                Serve(fd, pendingWho_);
            }
            if (pendingFd_ >= 0 && !Closing() && Clock::now() >= pendingDeadline_) RefusePending();

            pollfd fds[3] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}, {client_, 0, 0}};
            nfds_t n = 2;
            // A connection that is gone reports its end at every poll: not asked again.
            if (client_ >= 0 && !outputGone_) {
                // Answers pile up in the output too when a client sends commands and
                // reads nothing: it is read again once they went out.
                if (!inputEnded_ && proto_->Output().size() < kOutHigh && port_->RoomForARead())
                    fds[2].events |= POLLIN;
                if (!outputGone_ && !proto_->Output().empty()) fds[2].events |= POLLOUT;
                // Whether a connection waiting for this one may go on waiting: the
                // client has closed, and what it sent is still being read.
                if (pendingFd_ >= 0 && !Closing()) fds[2].events |= POLLRDHUP;
                n = 3;
            }
            timespec wait{};
            if (ppoll(fds, n, WaitTime(&wait), &waitMask) < 0) {
                if (errno == EINTR) continue;
                Say(std::string("poll: ") + std::strerror(errno));
                break;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                ssize_t rc = read(wake_, &v, sizeof v);
                (void)rc;
                if (client_ >= 0) port_->Changes(port_->TakeNews(), *proto_);
            }
            // An error or a hang-up is reported even while the socket is not being
            // read: a client that vanished is let go at once, and what it sent last goes
            // with it. Once it had closed its side, only its output is gone.
            if (client_ >= 0 && (fds[2].revents & (POLLERR | POLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(client_, SOL_SOCKET, SO_ERROR, &err, &len);
                if (inputEnded_)
                    outputGone_ = true;
                else if (fds[2].revents & POLLERR)
                    EndSession(std::string("connection lost: ") + std::strerror(err ? err : ECONNRESET), false);
                else if (!(fds[2].events & POLLIN))
                    EndSession("connection lost", false);
            }
            if (client_ >= 0 && (fds[2].revents & POLLRDHUP) && !Closing()) {
                peerClosed_ = true;
                drainDeadline_ = Clock::now() + kDrainTime;
            }
            if (client_ >= 0 && (fds[2].events & POLLIN) && (fds[2].revents & (POLLIN | POLLHUP))) ReadClient(buf);
            if (client_ >= 0 && (fds[2].revents & POLLOUT)) FlushOut();
            if (fds[0].revents & POLLIN) Accept();
        }
        EndSession("server stopping", false);
    }

private:
    // The client closed its side: the session ends once the port has what it sent.
    bool Closing() const { return inputEnded_ || peerClosed_; }

    // The poll's timeout: none while nothing is timed, so an idle server sleeps.
    const timespec* WaitTime(timespec* t) const {
        std::optional<Clock::time_point> until;
        if (client_ >= 0 && Closing()) until = drainDeadline_;
        if (pendingFd_ >= 0 && !Closing()) until = until ? std::min(*until, pendingDeadline_) : pendingDeadline_;
        if (!until) return nullptr;
        const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1000000;  // past it
        t->tv_sec = static_cast<time_t>(ns / 1000000000);
        t->tv_nsec = static_cast<long>(ns % 1000000000);
        return t;
    }

    void Accept() {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string who = AddressText(reinterpret_cast<sockaddr*>(&peer));
        if (client_ < 0) return Serve(fd, who);
        if (pendingFd_ >= 0) return Refuse(fd, who, "DMR1: is in use by " + peer_);
        // A client that closes and connects again at once may be here before its old
        // connection's end was read: the new one waits a moment for the old one to end,
        // and for as long as the old one's last bytes are still going to the port.
        pendingFd_ = fd;
        pendingWho_ = who;
        pendingDeadline_ = Clock::now() + kReconnectGrace;
    }

    void RefusePending() {
        if (pendingFd_ < 0) return;
        Refuse(std::exchange(pendingFd_, -1), pendingWho_, "DMR1: is in use by " + peer_);
    }

    void Serve(int fd, const std::string& who) {
        auto port = std::make_unique<PortSession>(session_, wake_, verbose_);
        std::string error;
        if (!port->Open(&error)) return Refuse(fd, who, "dmrhost: " + error);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        peer_ = who;
        started_ = Clock::now();
        port_ = std::move(port);
        proto_ = std::make_unique<r::Protocol>(*port_, "dmrhost DMR1:");
        Say("session from " + peer_);
        proto_->Start();
        FlushOut();
    }

    // One line of text to a connection that is not served, then closed.
    void Refuse(int fd, const std::string& who, const std::string& why) {
        const std::string line = why + "\r\n";
        ssize_t rc = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)rc;  // a client that cannot take one line learns it from the close
        close(fd);
        Say("refused " + who + ": " + why);
    }

    void ReadClient(std::string& buf) {
        if (!port_->RoomForARead()) return;
        ssize_t n = recv(client_, buf.data(), buf.size(), 0);
        if (n == 0) {
            // The client sent all it will: that still goes to the port before the end.
            if (!Closing()) drainDeadline_ = Clock::now() + kDrainTime;
            inputEnded_ = true;
            port_->InputEnded();
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return EndSession(std::string("connection lost: ") + std::strerror(errno), false);
        }
        proto_->Receive(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        if (proto_->Failed()) return EndSession("protocol error: " + proto_->Failure(), false);
        FlushOut();
    }

    // Port bytes into the protocol while the socket keeps up and the client has not
    // suspended us; thrown away once nobody can read them.
    void PumpToClient() {
        if (outputGone_) {
            while (!port_->TakeFromPort(kChunk).empty()) {
            }
            proto_->Output().clear();
            return;
        }
        while (client_ >= 0 && !port_->Suspended() && proto_->Output().size() < kOutHigh) {
            std::string s = port_->TakeFromPort(kChunk);
            if (s.empty()) break;
            proto_->SendData(reinterpret_cast<const uint8_t*>(s.data()), s.size());
            FlushOut();
        }
    }

    // Sends what the socket takes now. A connection that is gone ends the session, or
    // only its output once the client had sent its last byte.
    void FlushOut() {
        if (client_ < 0 || outputGone_) return;
        std::string& out = proto_->Output();
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = send(client_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            out.clear();
            if (inputEnded_)
                outputGone_ = true;
            else
                EndSession("connection lost", false);
            return;
        }
        out.erase(0, sent);
    }

    // `finish`: the client closed and everything it sent went to the port, which the
    // modem is given to take before the port closes.
    void EndSession(const std::string& why, bool finish) {
        if (client_ < 0) return;
        FlushOut();
        if (client_ < 0) return;  // the flush found it gone and ended it
        port_->Close(finish);
        close(client_);
        client_ = -1;
        const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
        std::string lost;
        if (port_->BytesLost() != 0)
            lost = ", " + std::to_string(port_->BytesLost()) + " bytes lost: the receive buffer was full";
        char text[512];
        std::snprintf(text, sizeof text, "session end: %s (%s), %llu bytes to DMR1:, %llu from DMR1:%s, %.1f s",
                      peer_.c_str(), why.c_str(), static_cast<unsigned long long>(port_->BytesToPort()),
                      static_cast<unsigned long long>(port_->BytesFromPort()), lost.c_str(), secs);
        Say(text);
        proto_.reset();
        port_.reset();
        peer_.clear();
        inputEnded_ = peerClosed_ = outputGone_ = false;
    }

    Session& session_;
    const int listen_;
    const bool verbose_;
    int wake_ = -1;
    int client_ = -1;
    std::string peer_;
    Clock::time_point started_{};
    std::unique_ptr<PortSession> port_;
    std::unique_ptr<r::Protocol> proto_;
    bool inputEnded_ = false;  // the client closed its side: the session ends once the port has it all
    bool outputGone_ = false;  // ... and nothing more can reach it
    bool peerClosed_ = false;  // its close was seen before its last bytes were read
    Clock::time_point drainDeadline_{};
    int pendingFd_ = -1;  // a connection waiting for the session in progress to end
    std::string pendingWho_;
    Clock::time_point pendingDeadline_{};
};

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
int ServeClients(Session& session, Listening& l, bool verbose) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&l.bound);
    if (!IsLoopback(sa))
        Say("warning: " + AddressText(sa) +
            " is reachable from other machines, and the protocol has no "
            "authentication: anyone who connects owns DMR1:");
    std::printf("listening on %s\n", AddressText(sa).c_str());
    std::fflush(stdout);
    int rc = kExitOk;
    {
        Server server(session, l.fd, verbose);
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
    if (auto done = ParseCommandLine(kName, kDescription, Specs(), argc, argv, &o)) return *done;
    Listening l;
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        if (!GuardFrom(o, &cfg, &error) || !ModemFrom(o, "at", &cfg, &error)) return UsageError(kName, error);
        std::string host, port;
        if (!SplitListen(o.Get("listen", kDefaultListen), &host, &port, &error)) return UsageError(kName, error);
        l.waitMask = BlockStopSignals();
        l.fd = Listen(host, port, &l.bound, &error);
        if (l.fd < 0) return Failure(kName, error);
        return std::nullopt;
    };
    const int rc =
        RunInSession(kName, o, configure, [&](Session& session) { return ServeClients(session, l, o.Has("verbose")); });
    if (l.fd >= 0) close(l.fd);  // the session did not open
    return rc;
}

CommandRegistrar registrar({kName, "DMR1: as a network serial port (telnet with com port control)", Run});

}  // namespace
}  // namespace dmrhost
