#include "serve/serve_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/common_options.h"
#include "core/session.h"
#include "serve/serve_net.h"

namespace dmrhost::serve {
namespace {

namespace r = rfc2217;

constexpr size_t kOutHigh = 256 * 1024;  // framed bytes waiting for the socket
// How long the bytes of a client that closed may take to the port, and how long a
// connection waits for the end of a session whose close may still be behind its data.
constexpr auto kDrainTime = std::chrono::seconds(10);
constexpr auto kReconnectGrace = std::chrono::milliseconds(250);

}  // namespace

Server::Server(Session& session, int listenFd, const ServerOptions& options)
    : session_(session), listen_(listenFd), options_(options) {}

Server::~Server() {
    EndSession("server stopping", false);
    if (pendingFd_ >= 0) close(pendingFd_);
    if (wake_ >= 0) close(wake_);
}

bool Server::Init(std::string* error) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) *error = std::string("eventfd: ") + std::strerror(errno);
    return wake_ >= 0;
}

void Server::Run(const sigset_t& waitMask) {
    std::string buf(kChunk, '\0');
    std::vector<pollfd> fds;
    while (!StopSignalled()) {
        if (client_ >= 0) PumpToClient();
        Timers();
        fds.assign({{listen_, POLLIN, 0}, {wake_, POLLIN, 0}, {-1, 0, 0}});
        // A connection that is gone reports its end at every poll: not asked again.
        if (client_ >= 0 && !outputGone_) {
            fds[2].fd = client_;
            // Answers pile up in the output too when a client sends commands and
            // reads nothing: it is read again once they went out.
            if (!inputEnded_ && proto_->Output().size() < kOutHigh && port_->RoomForARead()) fds[2].events |= POLLIN;
            if (!proto_->Output().empty()) fds[2].events |= POLLOUT;
            // A connection waiting for this one to end learns of its close.
            if (pendingFd_ >= 0 && !Closing()) fds[2].events |= POLLRDHUP;
        }
        refusals_.AddPollFds(&fds);
        timespec wait{};
        if (ppoll(fds.data(), fds.size(), WaitTime(&wait), &waitMask) < 0) {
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
        if (client_ >= 0 && fds[2].fd == client_) ClientEvents(fds[2], buf);
        refusals_.Handle(fds, 3);
        if (fds[0].revents & POLLIN) Accept();
    }
    EndSession("server stopping", false);
}

// The session's ends that come with time, and the connection waiting for one.
void Server::Timers() {
    const auto now = Clock::now();
    if (client_ >= 0 && inputEnded_ && port_->Drained()) EndSession("closed by the client", true);
    if (client_ >= 0 && Closing() && now >= drainDeadline_)
        EndSession("closed by the client; what it sent last did not all reach DMR1: in time", false);
    if (client_ >= 0 && options_.idleSecs > 0 && now >= lastTraffic_ + std::chrono::seconds(options_.idleSecs))
        EndSession("no traffic for " + std::to_string(options_.idleSecs) + " s (--idle-timeout)", false);
    if (pendingFd_ >= 0 && client_ < 0) {
        const int fd = std::exchange(pendingFd_, -1);
        Serve(fd, pendingWho_);
    }
    if (pendingFd_ >= 0 && !Closing() && now >= pendingDeadline_)
        refusals_.Add(std::exchange(pendingFd_, -1), pendingWho_, "DMR1: is in use by " + peer_);
    refusals_.Expire(now);
}

// The poll's timeout: none while nothing is timed, so an idle server sleeps.
const timespec* Server::WaitTime(timespec* t) const {
    auto until = refusals_.NextDeadline();
    if (client_ >= 0 && Closing()) until = std::min(until, drainDeadline_);
    if (pendingFd_ >= 0 && !Closing()) until = std::min(until, pendingDeadline_);
    if (client_ >= 0 && options_.idleSecs > 0)
        until = std::min(until, lastTraffic_ + std::chrono::seconds(options_.idleSecs));
    if (until == Clock::time_point::max()) return nullptr;
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1000000;  // past it
    t->tv_sec = static_cast<time_t>(ns / 1000000000);
    t->tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// An error or a hang-up is reported even while the socket is not being read: a client
// that vanished is let go at once, and what it sent last goes with it. Once it had
// closed its side, only its output is gone.
void Server::ClientEvents(const pollfd& p, std::string& buf) {
    if (p.revents & (POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(client_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (inputEnded_)
            outputGone_ = true;
        else if (p.revents & POLLERR)
            return EndSession(std::string("connection lost: ") + std::strerror(err ? err : ECONNRESET), false);
        else if (!(p.events & POLLIN))
            return EndSession("connection lost", false);
    }
    if ((p.revents & POLLRDHUP) && !Closing()) {
        peerClosed_ = true;
        drainDeadline_ = Clock::now() + kDrainTime;
    }
    if (client_ >= 0 && (p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP))) ReadClient(buf);
    if (client_ >= 0 && (p.revents & POLLOUT)) FlushOut();
}

void Server::Accept() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string who = AddressText(reinterpret_cast<sockaddr*>(&peer));
    if (client_ < 0) return Serve(fd, who);
    // A client that closes and connects again at once may be here before its old
    // connection's end was read: the new one waits for the old one to end, for as long
    // as the old one's last bytes are still going to the port. A close can hide only
    // behind bytes not yet read; with none, the client in session is there, and the
    // new one is refused (or takes over) at once.
    if (pendingFd_ < 0) {
        const bool closed = Closing() || PeerClosed(client_);
        int unread = 0;
        if (closed || (!options_.kick && ioctl(client_, FIONREAD, &unread) == 0 && unread > 0)) {
            if (closed && !Closing()) {
                peerClosed_ = true;
                drainDeadline_ = Clock::now() + kDrainTime;
            }
            pendingFd_ = fd;
            pendingWho_ = who;
            pendingDeadline_ = Clock::now() + kReconnectGrace;
            return;
        }
    }
    if (options_.kick && pendingFd_ < 0) {
        Kick(who);
        return Serve(fd, who);
    }
    refusals_.Add(fd, who, "DMR1: is in use by " + peer_);
}

void Server::Serve(int fd, const std::string& who) {
    auto port = std::make_unique<PortSession>(session_, wake_, options_.verbose);
    std::string error;
    if (!port->Open(&error)) return refusals_.Add(fd, who, "dmrhost: " + error);
    SetUpConnection(fd, options_.keepaliveSecs);
    client_ = fd;
    peer_ = who;
    started_ = lastTraffic_ = Clock::now();
    port_ = std::move(port);
    proto_ = std::make_unique<r::Protocol>(*port_, "dmrhost DMR1:");
    Say("session from " + peer_);
    proto_->Start();
    FlushOut();
}

// The client in session is told, in its data, who took the port, and let go.
void Server::Kick(const std::string& by) {
    const std::string text = "\r\ndmrhost serve: DMR1: was taken over by " + by + "\r\n";
    proto_->SendData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EndSession("taken over by " + by + " (--kick)", false);
}

void Server::ReadClient(std::string& buf) {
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
    lastTraffic_ = Clock::now();
    proto_->Receive(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    if (proto_->Failed()) return EndSession("protocol error: " + proto_->Failure(), false);
    FlushOut();
}

// Port bytes into the protocol while the socket keeps up and the client has not
// suspended us; thrown away once nobody can read them.
void Server::PumpToClient() {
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
void Server::FlushOut() {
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
    if (sent > 0) lastTraffic_ = Clock::now();
    out.erase(0, sent);
}

// `finish`: the client closed and everything it sent went to the port, which the
// modem is given to take before the port closes.
void Server::EndSession(const std::string& why, bool finish) {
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

}  // namespace dmrhost::serve
