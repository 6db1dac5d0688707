// dmrhost serve: "DMR1:" as a network serial port. A client speaks telnet with the
// com port control option (pyserial's rfc2217:// URLs, terminal programs, other
// serial servers' clients); its settings, modem lines, break and purges reach the port
// through the CE comm API, and the port's bytes and line changes reach the client.
//
// Threads, for the session in progress:
//   main    polls the listening socket, the client and the wake eventfd (never a
//           timeout: an idle server sleeps); runs the protocol; applies settings.
//   reader  ReadFile on the port into fromPort_; when fromPort_ is full it stops
//           reading, so a client that does not read leaves the port's own receive
//           rules in charge. After a read that found nothing it sleeps until the
//           event thread reports EV_RXCHAR.
//   writer  WriteFile of toPort_ to the port. Main reads the socket only while
//           toPort_ has room for what one read can bring.
//   events  WaitCommEvent; modem-line and error events go to main through the
//           eventfd, EV_RXCHAR wakes the reader.
// Shared between them, under mu_: fromPort_, toPort_, rxReady_, events_, wantRoom_,
// txGeneration_, the two byte counts. stop_ is atomic. Everything else is main's.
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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/command.h"
#include "core/common_options.h"
#include "core/line_settings.h"
#include "serve/rfc2217.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
namespace r = rfc2217;

constexpr char kName[] = "serve";
constexpr char kDefaultListen[] = "127.0.0.1:2217";
constexpr size_t kChunk = 64 * 1024;         // one socket read, one port read or write
constexpr size_t kFromPortCap = 256 * 1024;  // port bytes not yet framed for the client
constexpr size_t kToPortCap = 256 * 1024;    // client bytes not yet written to the port
constexpr size_t kOutHigh = 256 * 1024;      // framed bytes waiting for the socket
constexpr DWORD kEventMask = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;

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
    "hangs up). Sessions and setting changes are logged on standard error. The\n"
    "protocol has no authentication: an address other than a loopback one is served\n"
    "with a warning. Ctrl-C or SIGTERM ends the server.";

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
class PortSession : public r::Device {
public:
    PortSession(int wakeFd, bool verbose) : wakeFd_(wakeFd), verbose_(verbose) {}
    ~PortSession() override { Close(); }

    bool Open(std::string* error) {
        h_ = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
            h_ = INVALID_HANDLE_VALUE;
            *error = "cannot open DMR1: (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        // Reads wait up to 50 ms for a first byte and return with what is there;
        // writes give up after 200 ms so that an end of session is seen under a
        // flow-control hold.
        COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 50, 0, 200};
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // The first open gave the port its defaults; setting them once more raises
        // DTR and RTS as they say.
        if (!SetCommTimeouts(h_, &t) || !GetCommState(h_, &dcb) || !SetCommState(h_, &dcb) ||
            !SetCommMask(h_, kEventMask)) {
            *error = "cannot set up DMR1: (error " + std::to_string(GetLastError()) + ")";
            Close();
            return false;
        }
        GetCommModemStatus(h_, &modem_);
        stop_.store(false);
        reader_ = std::thread([this] { ReadLoop(); });
        writer_ = std::thread([this] { WriteLoop(); });
        events_ = std::thread([this] { EventLoop(); });
        return true;
    }

    void Close() {
        if (h_ == INVALID_HANDLE_VALUE) return;
        stop_.store(true);
        SetCommMask(h_, 0);  // releases the event wait, and no wait starts again
        PurgeComm(h_, PURGE_TXABORT | PURGE_RXABORT);
        {
            std::lock_guard<std::mutex> lock(mu_);
            cv_.notify_all();
        }
        for (auto* t : {&reader_, &writer_, &events_})
            if (t->joinable()) t->join();
        // A modem hangs up when DTR drops; the next session raises it again.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(h_, &dcb)) {
            dcb.fDtrControl = DTR_CONTROL_DISABLE;
            SetCommState(h_, &dcb);
        }
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

    // ---- main thread: the queues
    // Port bytes for the client, at most `max`; wakes a reader stopped on a full queue.
    std::string TakeFromPort(size_t max) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        if (fromPort_.size() <= max) {
            s.swap(fromPort_);
        } else {
            s = fromPort_.substr(0, max);
            fromPort_.erase(0, max);
        }
        if (!s.empty()) cv_.notify_all();
        return s;
    }
    // True when one socket read fits into the port queue; otherwise the writer wakes
    // main once it made room.
    bool RoomForARead() {
        std::lock_guard<std::mutex> lock(mu_);
        const bool room = toPort_.size() + kChunk <= kToPortCap;
        wantRoom_ = !room;
        return room;
    }
    // RoomForARead, waiting for the writer until `deadline`.
    bool WaitRoomUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        const bool room = cv_.wait_until(lock, deadline, [&] { return toPort_.size() + kChunk <= kToPortCap; });
        wantRoom_ = !room;
        return room;
    }
    DWORD TakeEvents() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(pendingEvents_, 0);
    }
    uint64_t BytesToPort() {
        std::lock_guard<std::mutex> lock(mu_);
        return toPortTotal_;
    }
    uint64_t BytesFromPort() {
        std::lock_guard<std::mutex> lock(mu_);
        return fromPortTotal_;
    }
    bool Suspended() const { return suspended_; }

    // Modem and line changes since the last look, as the protocol's bytes.
    void Changes(DWORD events, r::Protocol& proto) {
        if (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) {
            DWORD now = 0;
            if (GetCommModemStatus(h_, &now)) {
                proto.NotifyModemState(r::ModemStateByte(now, modem_));
                modem_ = now;
            }
        }
        if (events & (EV_ERR | EV_BREAK)) {
            DWORD errors = 0;
            COMSTAT st{};
            ClearCommError(h_, &errors, &st);
            const uint8_t line = r::LineStateByte(errors, events & EV_BREAK);
            if (line) Log("line state " + std::to_string(line), true);
            proto.NotifyLineState(line);
        }
    }

    // ---- the protocol's device
    void Data(const uint8_t* p, size_t n) override {
        std::lock_guard<std::mutex> lock(mu_);
        toPort_.append(reinterpret_cast<const char*>(p), n);
        cv_.notify_all();
    }
    std::optional<uint32_t> BaudRate(uint32_t req) override {
        if (req != 0) Apply([&](DCB& d) { d.BaudRate = req; }, "speed " + std::to_string(req));
        return State().BaudRate;
    }
    std::optional<uint8_t> DataSize(uint8_t req) override {
        if (req >= 5 && req <= 8)
            Apply([&](DCB& d) { d.ByteSize = req; }, std::to_string(req) + " data bits");
        else if (req != 0)
            Log("data size " + std::to_string(req) + " does not exist; DMR1: keeps " + std::to_string(State().ByteSize),
                false);
        return State().ByteSize;
    }
    std::optional<uint8_t> Parity(uint8_t req) override {
        if (auto p = r::DcbParity(req))
            Apply(
                [&](DCB& d) {
                    d.Parity = *p;
                    d.fParity = *p != NOPARITY;
                },
                "parity " + std::to_string(req));
        else if (req != 0)
            Log("parity code " + std::to_string(req) + " does not exist; ignored", false);
        return r::ParityCode(State().Parity);
    }
    std::optional<uint8_t> StopSize(uint8_t req) override {
        if (auto s = r::DcbStopBits(req))
            Apply([&](DCB& d) { d.StopBits = *s; }, "stop size " + std::to_string(req));
        else if (req != 0)
            Log("stop size code " + std::to_string(req) + " does not exist; ignored", false);
        return r::StopSizeCode(State().StopBits);
    }
    std::optional<uint8_t> Control(uint8_t req) override {
        if (req == 5 || req == 6) {
            DrainToPort();  // the bytes sent before the break go out before it
            if (EscapeCommFunction(h_, req == 5 ? SETBREAK : CLRBREAK))
                breakOn_ = req == 5;
            else
                Log(std::string("DMR1: refused break ") + (req == 5 ? "on" : "off") + " (error " +
                        std::to_string(GetLastError()) + ")",
                    false);
        } else if (req == 17 || req == 19) {
            Log("inbound flow control by " + std::string(req == 17 ? "DCD" : "DSR") +
                    " is not offered; DMR1: keeps its own",
                false);
        } else {
            DCB want = State();
            if (r::ControlToDcb(req, &want))
                Apply([&](DCB& d) { r::ControlToDcb(req, &d); }, "control " + std::to_string(req));
        }
        auto answer = r::ControlAnswer(req, State(), breakOn_);
        if (!answer) Log("control code " + std::to_string(req) + " does not exist; ignored", false);
        return answer;
    }
    std::optional<uint8_t> Purge(uint8_t req) override {
        DWORD flags = 0;
        if (req & 1) flags |= PURGE_RXCLEAR;
        if (req & 2) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (req & 1) fromPort_.clear();
            if (req & 2) {
                toPort_.clear();
                ++txGeneration_;  // the chunk in the writer's hands is dropped too
            }
            cv_.notify_all();
        }
        if (!PurgeComm(h_, flags)) Log("DMR1: refused the purge (error " + std::to_string(GetLastError()) + ")", false);
        return req;
    }
    void Suspend(bool s) override { suspended_ = s; }
    uint8_t ModemState() override {
        GetCommModemStatus(h_, &modem_);
        return r::ModemStateByte(modem_, modem_);
    }
    void Log(const std::string& line, bool verbose) override {
        if (!verbose || verbose_) Say(line);
    }

private:
    DCB State() {
        DCB d{};
        d.DCBlength = sizeof d;
        GetCommState(h_, &d);
        return d;
    }

    // Changes the port's settings, reports what it then holds, and puts the old ones
    // back when the port refuses (it keeps a refused DCB as its own otherwise).
    void Apply(const std::function<void(DCB&)>& change, const std::string& what) {
        DrainToPort();  // bytes sent before a change travel under the old settings
        DCB before = State();
        DCB want = before;
        change(want);
        if (std::memcmp(&want, &before, sizeof want) == 0) return;
        if (!SetCommState(h_, &want)) {
            const DWORD err = GetLastError();
            SetCommState(h_, &before);
            Log("DMR1: refused " + what + " (error " + std::to_string(err) + "); it keeps " + DescribeLine(State()),
                false);
            return;
        }
        Log("line: " + DescribeLine(State()), false);
    }

    // Waits (bounded) until the writer has handed every queued byte to the port.
    void DrainToPort() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return toPort_.empty() || stop_.load(); });
    }

    void Wake() {
        uint64_t one = 1;
        ssize_t rc = write(wakeFd_, &one, sizeof one);
        (void)rc;  // a full counter still wakes
    }

    void ReadLoop() {
        std::string buf(kChunk, '\0');
        bool idle = false;
        while (!stop_.load()) {
            size_t room;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock,
                         [&] { return stop_.load() || (fromPort_.size() < kFromPortCap && (!idle || rxReady_)); });
                if (stop_.load()) break;
                room = std::min(kChunk, kFromPortCap - fromPort_.size());
                rxReady_ = false;  // an EV_RXCHAR from here on wakes the next idle wait
            }
            DWORD got = 0;
            if (!ReadFile(h_, buf.data(), static_cast<DWORD>(room), &got, nullptr)) got = 0;
            idle = got == 0;
            if (idle) continue;
            bool wasEmpty;
            {
                std::lock_guard<std::mutex> lock(mu_);
                wasEmpty = fromPort_.empty();
                fromPort_.append(buf.data(), got);
                fromPortTotal_ += got;
            }
            if (wasEmpty) Wake();
        }
    }

    void WriteLoop() {
        std::string chunk;
        while (!stop_.load()) {
            uint64_t generation;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop_.load() || !toPort_.empty(); });
                if (stop_.load()) break;
                chunk.assign(toPort_, 0, std::min(kChunk, toPort_.size()));
                generation = txGeneration_;
            }
            size_t done = 0;
            while (done < chunk.size() && !stop_.load()) {
                DWORD n = 0;
                if (!WriteFile(h_, chunk.data() + done, static_cast<DWORD>(chunk.size() - done), &n, nullptr)) n = 0;
                done += n;
                std::lock_guard<std::mutex> lock(mu_);
                if (txGeneration_ != generation) break;  // purged meanwhile
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (txGeneration_ == generation) toPort_.erase(0, done);
                toPortTotal_ += done;
                if (wantRoom_ && toPort_.size() + kChunk <= kToPortCap) {
                    wantRoom_ = false;
                    wake = true;
                }
                cv_.notify_all();
            }
            if (wake) Wake();
        }
    }

    void EventLoop() {
        while (!stop_.load()) {
            DWORD ev = 0;
            if (!WaitCommEvent(h_, &ev, nullptr)) break;  // the mask went to 0: the end
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (ev & EV_RXCHAR) {
                    rxReady_ = true;
                    cv_.notify_all();
                }
                if (ev & ~EV_RXCHAR) {
                    pendingEvents_ |= ev & ~EV_RXCHAR;
                    wake = true;
                }
            }
            if (wake) Wake();
        }
    }

    const int wakeFd_;
    const bool verbose_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::thread reader_, writer_, events_;

    std::mutex mu_;
    std::condition_variable cv_;                    // any change of the fields below, and stop_
    std::string fromPort_;                          // mu_
    std::string toPort_;                            // mu_
    bool rxReady_ = false;                          // mu_: EV_RXCHAR came since the reader's last read
    bool wantRoom_ = false;                         // mu_: main stopped reading the socket for room
    DWORD pendingEvents_ = 0;                       // mu_: modem and error events for main
    uint64_t txGeneration_ = 0;                     // mu_: counts transmit purges
    uint64_t toPortTotal_ = 0, fromPortTotal_ = 0;  // mu_

    // main thread only
    DWORD modem_ = 0;  // the modem lines at the last notice
    bool breakOn_ = false;
    bool suspended_ = false;
};

class Server {
public:
    Server(int listenFd, bool verbose) : listen_(listenFd), verbose_(verbose) {}
    ~Server() {
        EndSession("server stopping");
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
            pollfd fds[3] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}, {client_, 0, 0}};
            nfds_t n = 2;
            if (client_ >= 0) {
                // Answers pile up in the output too when a client sends commands and
                // reads nothing: it is read again once they went out.
                if (proto_->Output().size() < kOutHigh && port_->RoomForARead()) fds[2].events |= POLLIN;
                if (!proto_->Output().empty()) fds[2].events |= POLLOUT;
                n = 3;
            }
            if (ppoll(fds, n, nullptr, &waitMask) < 0) {
                if (errno == EINTR) continue;
                Say(std::string("poll: ") + std::strerror(errno));
                break;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                ssize_t rc = read(wake_, &v, sizeof v);
                (void)rc;
                if (client_ >= 0) port_->Changes(port_->TakeEvents(), *proto_);
            }
            // An error or a hang-up is reported even while the socket is not being
            // read for want of room: a client that vanished is let go at once, and
            // what it sent last goes with it.
            if (client_ >= 0 && (fds[2].revents & POLLERR)) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(client_, SOL_SOCKET, SO_ERROR, &err, &len);
                EndSession(std::string("connection lost: ") + std::strerror(err ? err : ECONNRESET));
            }
            if (client_ >= 0 && (fds[2].revents & POLLHUP) && !(fds[2].events & POLLIN)) EndSession("connection lost");
            if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) ReadClient(buf);
            if (client_ >= 0 && (fds[2].revents & POLLOUT) && !FlushOut()) EndSession("connection lost");
            if (fds[0].revents & POLLIN) Accept();
        }
        EndSession("server stopping");
    }

private:
    void Accept() {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string who = AddressText(reinterpret_cast<sockaddr*>(&peer));
        // A client that closes and connects again at once may be here before its
        // old connection's end was read: take what the old one still sent, for a
        // moment, before calling the port busy.
        for (const auto deadline = Clock::now() + std::chrono::milliseconds(250);
             client_ >= 0 && port_->WaitRoomUntil(deadline);) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{client_, POLLIN | POLLRDHUP, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            if (p.revents & POLLERR) {
                EndSession("connection lost");
                break;
            }
            std::string buf(kChunk, '\0');
            ReadClient(buf);
        }
        if (client_ >= 0) return Refuse(fd, who, "DMR1: is in use by " + peer_);
        auto port = std::make_unique<PortSession>(wake_, verbose_);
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
        if (!FlushOut()) EndSession("connection lost");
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
        if (n == 0) return EndSession("closed by the client");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return EndSession(std::string("connection lost: ") + std::strerror(errno));
        }
        proto_->Receive(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        if (proto_->Failed()) return EndSession("protocol error: " + proto_->Failure());
        if (!FlushOut()) EndSession("connection lost");
    }

    // Port bytes into the protocol while the socket keeps up and the client has not
    // suspended us.
    void PumpToClient() {
        while (!port_->Suspended() && proto_->Output().size() < kOutHigh) {
            std::string s = port_->TakeFromPort(kChunk);
            if (s.empty()) break;
            proto_->SendData(reinterpret_cast<const uint8_t*>(s.data()), s.size());
            if (!FlushOut()) return EndSession("connection lost");
        }
    }

    // Sends what the socket takes now; false when the connection is gone.
    bool FlushOut() {
        if (client_ < 0) return true;
        std::string& out = proto_->Output();
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = send(client_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            out.erase(0, sent);
            return false;
        }
        out.erase(0, sent);
        return true;
    }

    void EndSession(const std::string& why) {
        if (client_ < 0) return;
        FlushOut();
        port_->Close();
        close(client_);
        client_ = -1;
        const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
        char text[256];
        std::snprintf(text, sizeof text, "session end: %s (%s), %llu bytes to DMR1:, %llu from DMR1:, %.1f s",
                      peer_.c_str(), why.c_str(), static_cast<unsigned long long>(port_->BytesToPort()),
                      static_cast<unsigned long long>(port_->BytesFromPort()), secs);
        Say(text);
        proto_.reset();
        port_.reset();
        peer_.clear();
    }

    const int listen_;
    const bool verbose_;
    int wake_ = -1;
    int client_ = -1;
    std::string peer_;
    Clock::time_point started_{};
    std::unique_ptr<PortSession> port_;
    std::unique_ptr<r::Protocol> proto_;
};

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, Specs(), argc, argv, &o)) return *done;
    std::string error;
    SessionConfig cfg;
    if (!SessionConfigFrom(o, &cfg, &error) || !GuardFrom(o, &cfg, &error) || !ModemFrom(o, "at", &cfg, &error))
        return UsageError(kName, error);
    std::string host, port;
    if (!SplitListen(o.Get("listen", kDefaultListen), &host, &port, &error)) return UsageError(kName, error);

    // The stop signals are blocked in every thread (the module's and the modem's are
    // started below and inherit it) and taken only inside main's poll, so none comes
    // between a look at the flag and the wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, s);
    CatchStopSignals({SIGINT, SIGTERM, SIGHUP});
    signal(SIGPIPE, SIG_IGN);

    sockaddr_storage bound{};
    const int fd = Listen(host, port, &bound, &error);
    if (fd < 0) return Failure(kName, error);
    Session session;
    if (!session.Open(cfg, &error)) {
        close(fd);
        return Failure(kName, error);
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&bound);
    if (!IsLoopback(sa))
        Say("warning: " + AddressText(sa) +
            " is reachable from other machines, and the protocol has no "
            "authentication: anyone who connects owns DMR1:");
    std::printf("listening on %s\n", AddressText(sa).c_str());
    std::fflush(stdout);
    int rc = kExitOk;
    {
        Server server(fd, o.Has("verbose"));
        if (!server.Init(&error))
            rc = Failure(kName, error);
        else
            server.Run(waitMask);
    }
    close(fd);
    session.Close();
    return rc;
}

CommandRegistrar registrar({kName, "DMR1: as a network serial port (telnet with com port control)", Run});

}  // namespace
}  // namespace dmrhost
