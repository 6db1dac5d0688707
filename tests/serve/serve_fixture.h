// What the end-to-end tests of dmrhost serve share: a server run as a program, a raw
// telnet client that speaks only bytes, and a run of the pyserial client script.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/tools/dmrhost_process.h"

namespace serve_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string Sb(const std::string& body) { return "\xff\xfa\x2c" + body + "\xff\xf0"; }
inline std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}
const std::string kWillComPort = "\xff\xfb\x2c";
const std::string kBaudQuery = Sb(B({1, 0, 0, 0, 0}));
const std::string kDefaultBaud = Sb(B({101, 0, 0, 0x25, 0x80}));  // 9600
const std::string kSignature = Sb(B({0}));

// A program run to its end within a deadline, its output collected.
using Ran = proc::Result;
using proc::RunProgram;

// A telnet client that speaks only bytes.
class Raw {
public:
    // receiveBuffer: the socket's receive buffer, fixed before the connection (0: the
    // kernel's own, which grows to megabytes on loopback and hides a slow reader).
    explicit Raw(int port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() { Close(); }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `needle` arrived after what earlier waits consumed; false at the
    // deadline or the end of the stream.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds within = 20s) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            if (auto at = got_.find(needle, seen_); at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            if (eof_ || Clock::now() > deadline || !Pump(deadline)) return false;
        }
    }
    // True when the server closed the connection within the deadline.
    bool WaitClosed(std::chrono::milliseconds within = 20s) {
        const auto deadline = Clock::now() + within;
        while (!eof_ && Clock::now() < deadline) Pump(deadline);
        return eof_;
    }
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
    void Reset() {
        linger l{1, 0};  // close with RST
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    const std::string& Got() const { return got_; }
    int fd() const { return fd_; }
    // The data bytes of everything received: 0xFF undoubled, commands and
    // subnegotiations left out.
    std::string Data() const {
        std::string d;
        for (size_t i = 0; i < got_.size(); ++i) {
            const auto c = static_cast<unsigned char>(got_[i]);
            if (c != 0xFF) {
                d += got_[i];
                continue;
            }
            if (++i >= got_.size()) break;
            const auto cmd = static_cast<unsigned char>(got_[i]);
            if (cmd == 0xFF)
                d += got_[i];
            else if (cmd >= 0xFB)
                ++i;  // WILL, WONT, DO, DONT and their option
            else if (cmd == 0xFA)
                i = got_.find("\xff\xf0", i) + 1;  // to the SE
        }
        return d;
    }
    // Waits until the data bytes received number at least n.
    bool WaitData(size_t n, std::chrono::milliseconds within = 30s) {
        const auto deadline = Clock::now() + within;
        while (Data().size() < n && !eof_ && Clock::now() < deadline) Pump(deadline);
        return Data().size() >= n;
    }

private:
    bool Pump(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 200)))) <= 0) return true;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) got_.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
        return true;
    }
    int fd_ = -1;
    std::string got_;
    size_t seen_ = 0;
    bool eof_ = false;
};

class Serve : public ::testing::Test {
protected:
    void Start(const std::string& modem, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--modem", modem, "--guard-ms", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<proc::Process>(args, dir.path());
        ASSERT_TRUE(server->started());
        const std::string line = server->WaitLine("listening on 127.0.0.1:", 60s);
        ASSERT_FALSE(line.empty()) << "no address printed";
        port = std::stoi(line.substr(line.rfind(':') + 1));
        ASSERT_GT(port, 0);
    }
    Ran Python(const std::string& which, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"/usr/bin/python3", DMR_SOURCE_DIR "/tests/serve/serve_client.py",
                                         std::to_string(port), which};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(args, 100s);
    }
    // A new client is served at once and starts from the port's defaults.
    void ExpectFreshSession() {
        Raw next(port);
        ASSERT_TRUE(next.ok());
        ASSERT_TRUE(next.Send(kWillComPort + kBaudQuery));
        EXPECT_TRUE(next.WaitFor(kDefaultBaud)) << "the next client got: " << next.Got().size() << " bytes";
    }
    proc::Result Stop() { return server->Finish(SIGTERM, 60s); }

    proc::ScratchDir dir;
    std::unique_ptr<proc::Process> server;
    int port = 0;
};

}  // namespace serve_test
