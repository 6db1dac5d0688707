// Connections `dmrhost serve` does not serve while another client owns "DMR1:". Each is
// told why as a telnet session of its own: the options are offered, every request is
// answered with what was asked (nothing reaches the port), and the reason comes as
// data, so a client that opens the port before it reads (pyserial, terminal programs)
// gets as far as showing the text. Then it is closed. All of it runs in the server's
// poll, so refusing never holds up the session in progress.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dmrhost::serve {

class Refusals {
public:
    using Clock = std::chrono::steady_clock;

    Refusals();
    ~Refusals();
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

    // Takes the connection `fd` from `who` and tells it `why`; logged once.
    void Add(int fd, const std::string& who, const std::string& why);
    // One entry per refused connection, appended to *fds; Handle takes the same
    // entries, from `first`, after the poll.
    void AddPollFds(std::vector<pollfd>* fds) const;
    void Handle(const std::vector<pollfd>& fds, size_t first);
    // When the next refused connection is due to be closed; max() when there is none.
    Clock::time_point NextDeadline() const;
    // Closes the connections whose time is up.
    void Expire(Clock::time_point now);
    size_t Count() const { return refused_.size(); }

private:
    struct Refused;
    void Flush(Refused& r);
    std::vector<std::unique_ptr<Refused>> refused_;
};

}  // namespace dmrhost::serve
