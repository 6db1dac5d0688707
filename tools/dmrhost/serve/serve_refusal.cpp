#include "serve/serve_refusal.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "serve/rfc2217.h"
#include "serve/serve_net.h"

namespace dmrhost::serve {
namespace {

namespace r = rfc2217;

// The reason goes out once the client has been quiet for kQuiet: a client that opens
// a port before it reads (pyserial) throws away what came before its last setting. A
// purge of its input brings the reason again. It then gets until kLinger after its last
// byte to read the reason, and never longer than kMaxLinger in all. Past kMaxRefused at once, a new one
// gets the reason as a plain line and is closed at once: a flood cannot pile up
// connections.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kMaxLinger = std::chrono::seconds(5);
constexpr size_t kMaxRefused = 16;
constexpr size_t kReadSize = 4096;

// Answers every request with itself, so the client's open completes; a query (0) gets
// no answer, and nothing is applied anywhere.
class Echo : public r::Device {
public:
    void Data(const uint8_t*, size_t) override {}
    std::optional<uint32_t> BaudRate(uint32_t req) override { return Asked(req); }
    std::optional<uint8_t> DataSize(uint8_t req) override { return Asked(req); }
    std::optional<uint8_t> Parity(uint8_t req) override { return Asked(req); }
    std::optional<uint8_t> StopSize(uint8_t req) override { return Asked(req); }
    std::optional<uint8_t> Control(uint8_t req) override { return Asked(req); }
    std::optional<uint8_t> Purge(uint8_t req) override {
        purgedInput = purgedInput || (req & 1);
        return req;
    }
    void Suspend(bool) override {}
    uint8_t ModemState() override { return 0; }
    void Log(const std::string&, bool) override {}

    bool purgedInput = false;

private:
    template <typename T>
    static std::optional<T> Asked(T req) {
        return req != 0 ? std::optional<T>(req) : std::nullopt;
    }
};

}  // namespace

struct Refusals::Refused {
    Refused(int f, Clock::time_point now) : fd(f), proto(device, "dmrhost DMR1: (in use)"), started(now), last(now) {}
    ~Refused() { close(fd); }
    Clock::time_point Deadline() const { return std::min(last + kLinger, started + kMaxLinger); }
    Clock::time_point TellAt() const { return std::min(last + kQuiet, started + kMaxLinger); }
    void Tell() {
        told = true;
        proto.SendData(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }

    int fd;
    std::string line;  // the reason
    bool told = false;
    Echo device;
    r::Protocol proto;
    Clock::time_point started, last;
    bool done = false;  // the client closed, or the connection failed
};

Refusals::Refusals() = default;
Refusals::~Refusals() = default;

void Refusals::Add(int fd, const std::string& who, const std::string& why) {
    Say("refused " + who + ": " + why);
    const std::string line = why + "\r\n";
    if (refused_.size() >= kMaxRefused) {
        ssize_t rc = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)rc;  // a client that cannot take one line learns it from the close
        close(fd);
        return;
    }
    auto r = std::make_unique<Refused>(fd, Clock::now());
    r->line = line;
    r->proto.Start();
    Flush(*r);
    refused_.push_back(std::move(r));
}

void Refusals::AddPollFds(std::vector<pollfd>* fds) const {
    for (const auto& r : refused_)
        fds->push_back({r->fd, static_cast<short>(POLLIN | (r->proto.Output().empty() ? 0 : POLLOUT)), 0});
}

void Refusals::Handle(const std::vector<pollfd>& fds, size_t first) {
    char buf[kReadSize];
    for (size_t i = 0; i < refused_.size() && first + i < fds.size(); ++i) {
        Refused& r = *refused_[i];
        const short ev = fds[first + i].revents;
        if (ev & POLLIN) {
            const ssize_t n = recv(r.fd, buf, sizeof buf, 0);
            if (n > 0) {
                r.last = Clock::now();
                r.proto.Receive(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
                if (std::exchange(r.device.purgedInput, false) && r.told) r.Tell();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.done = true;
            }
        }
        if (ev & (POLLERR | POLLHUP)) r.done = true;
        if (r.proto.Failed()) r.done = true;
        if (!r.done) Flush(r);
    }
    std::erase_if(refused_, [](const std::unique_ptr<Refused>& r) { return r->done; });
}

Refusals::Clock::time_point Refusals::NextDeadline() const {
    auto next = Clock::time_point::max();
    for (const auto& r : refused_) next = std::min(next, r->told ? r->Deadline() : r->TellAt());
    return next;
}

void Refusals::Expire(Clock::time_point now) {
    for (auto& r : refused_)
        if (!r->told && now >= r->TellAt()) {
            r->Tell();
            Flush(*r);
        }
    std::erase_if(refused_, [&](const std::unique_ptr<Refused>& r) { return now >= r->Deadline(); });
}

void Refusals::Flush(Refused& r) {
    std::string& out = r.proto.Output();
    const ssize_t n = send(r.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        out.erase(0, static_cast<size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        r.done = true;
    // What does not fit goes at the next POLLOUT; a client that never reads has its
    // connection closed at its deadline.
}

}  // namespace dmrhost::serve
