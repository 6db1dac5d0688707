// The network side of `dmrhost serve`: the listening socket, the client that owns
// "DMR1:" and the connections refused meanwhile, in one thread. It polls them and the
// wake eventfd of the session's port threads, with a timeout only while something is
// timed (an idle limit, a session ending, a refused connection's linger), so an idle
// server sleeps.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/session.h"
#include "serve/rfc2217.h"
#include "serve/serve_port.h"
#include "serve/serve_refusal.h"

namespace dmrhost::serve {

struct ServerOptions {
    bool verbose = false;
    bool kick = false;            // a new client takes the port from the one that has it
    unsigned keepaliveSecs = 30;  // 0: no keepalive probes
    unsigned idleSecs = 0;        // 0: a quiet session lasts
};

class Server {
public:
    using Clock = std::chrono::steady_clock;

    Server(Session& session, int listenFd, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Init(std::string* error);
    // Until a stop signal; `waitMask` is the signal mask to wait under.
    void Run(const sigset_t& waitMask);

private:
    bool Closing() const { return inputEnded_ || peerClosed_; }
    void Timers();
    const timespec* WaitTime(timespec* t) const;
    void ClientEvents(const pollfd& p, std::string& buf);
    void Accept();
    void Serve(int fd, const std::string& who);
    void Kick(const std::string& by);
    void ReadClient(std::string& buf);
    void PumpToClient();
    void FlushOut();
    void EndSession(const std::string& why, bool finish);

    Session& session_;
    const int listen_;
    const ServerOptions options_;
    int wake_ = -1;
    int client_ = -1;
    std::string peer_;
    Clock::time_point started_{};
    Clock::time_point lastTraffic_{};  // the last byte either way on the client's socket
    std::unique_ptr<PortSession> port_;
    std::unique_ptr<rfc2217::Protocol> proto_;
    bool inputEnded_ = false;  // the client closed its side: the session ends once the port has it all
    bool outputGone_ = false;  // ... and nothing more can reach it
    bool peerClosed_ = false;  // its close was seen before its last bytes were read
    Clock::time_point drainDeadline_{};
    int pendingFd_ = -1;  // a connection waiting for the session in progress to end
    std::string pendingWho_;
    Clock::time_point pendingDeadline_{};  // refused then, unless the session is closing
    Refusals refusals_;
};

}  // namespace dmrhost::serve
