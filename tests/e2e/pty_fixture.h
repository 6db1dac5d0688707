// dmrhost pty under test: the program started on a pseudo-terminal with a link to
// its slave, and a client that opens the slave through termios as a serial program
// would. The bridge is interrupted at the end and must end cleanly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/dmrhost_process.h"

namespace ptytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slave as a client program opens it: raw, 8 bits, at a chosen speed.
class Client {
public:
    explicit Client(const std::string& path, speed_t speed = B115200) {
        // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line editing and newline translation, any of which would alter
        // the bytes under test; the speed is set afterwards on the same struct, so one tcsetattr
        // applies everything.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False means the time ran out, and part of s may already have been sent. The 100 ms poll lets
    // the deadline be checked again while the slave takes nothing, and a short write only moves
    // off forward.
    bool WriteAll(const std::string& s, std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        size_t off = 0;
        while (off < s.size()) {
            if (Clock::now() > deadline) return false;
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::write(fd_, s.data() + off, std::min<size_t>(s.size() - off, 65536));
            if (n > 0) off += static_cast<size_t>(n);
        }
        return true;
    }
    // Returns what came before the deadline, possibly fewer than n bytes, so callers compare the
    // size or content. It never takes more than n; the rest stays for the next call.
    std::string ReadN(size_t n, std::chrono::milliseconds within) {
        std::string got;
        const auto deadline = Clock::now() + within;
        char buf[65536];
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

private:
    int fd_ = -1;
};

class PtyBridge : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args, const std::string& firstLine = "line: 115200 8N1") {
        link = dir.File("ttyDMR");
        args.insert(args.begin(), "pty");
        args.push_back("--link");
        args.push_back(link);
        bridge = std::make_unique<proc::Process>(args, dir.path());
        ASSERT_TRUE(bridge->started());
        slave = bridge->WaitLine("/dev/pts/", 30s);
        ASSERT_FALSE(slave.empty()) << bridge->Finish(SIGKILL, 1s).err;
        ASSERT_FALSE(bridge->WaitLine(firstLine, 30s).empty()) << bridge->Out();
    }
    void TearDown() override {
        // A test that finishes the bridge itself resets the pointer, which skips this second
        // interrupt.
        if (!bridge) return;
        auto r = bridge->Finish(SIGINT, 20s);
        EXPECT_EQ(r.exitCode, 0) << "an interrupt ends the bridge cleanly\n" << r.err;
        // symlink_status looks at the link itself; following it would report a dangling link as
        // absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link is removed";
    }
    // Debian's pyserial as the client on the slave: tests/e2e/pty_client.py.
    proc::Result Python(const std::vector<std::string>& args, std::chrono::milliseconds within = 120s) {
        std::vector<std::string> full = {"/usr/bin/python3", DMR_SOURCE_DIR "/tests/e2e/pty_client.py", slave};
        full.insert(full.end(), args.begin(), args.end());
        return proc::RunProgram(full, within);
    }
    // Declared before bridge, so it is destroyed after the process object that runs in it.
    proc::ScratchDir dir;
    std::unique_ptr<proc::Process> bridge;
    std::string slave, link;
};

// Repeatable bytes from a generator that wraps at 32 bits; the same seed gives the same string.
// The top byte is used because the low bits repeat soonest. Seed 0 gives x = 1013904223 first,
// hence byte 60.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace ptytest
