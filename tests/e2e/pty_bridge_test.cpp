// dmrhost pty driven by a test client through termios, as a serial program would:
// data both ways unchanged, line settings carried to the port, and a reopen survived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/support/trace_reader.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slave as a client program opens it: raw, 8 bits, at a chosen speed.
class Client {
public:
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. When the open
    // fails, fd_ stays -1, so each test checks ok() before using the client.
    explicit Client(const std::string& path, speed_t speed = B115200) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode switches off echo, line editing and the CR/NL translations, so what a test
        // reads back came through the bridge and not from the tty layer's own echo.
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
    // Sends s in pieces, moving off on by what each write took. The 100 ms poll slices let the
    // deadline be checked while the pty is full. After false, part of s may already have been
    // sent.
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
    // Returns early with what has arrived when the deadline passes, so callers must check the
    // length or content. It never takes more than n bytes; later ones stay queued for the next
    // call.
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
    // Puts "pty" ahead of the test's own options and waits for the slave path, then for firstLine,
    // so a client opens the port only after the initial settings have been reported.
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
        if (!bridge) return;
        auto r = bridge->Finish(SIGINT, 20s);
        EXPECT_EQ(r.exitCode, 0) << "an interrupt ends the bridge cleanly\n" << r.err;
        // symlink_status looks at the link itself. Following it would report a dangling link to a
        // vanished pts as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link is removed";
    }
    // Declared before bridge, so it is destroyed after it and the directory outlives the process
    // object.
    proc::ScratchDir dir;
    std::unique_ptr<proc::Process> bridge;
    std::string slave, link;
};

// The same n and seed give the same bytes. The top byte of each 32-bit state is used because the
// low bits of such a generator repeat quickly. Seed 7 gives a first state of 1025555898, whose top
// byte is 61.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST_F(PtyBridge, PrintsThePathAndMakesTheLink) {
    Start({"--modem", "at"});
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
    Client c(link);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.WriteAll("AT\r", 5s));
    // Nine bytes: the three of the command come back first, then the six of "\r\nOK\r\n".
    EXPECT_EQ(c.ReadN(9, 10s), "AT\r\r\nOK\r\n");
}

TEST_F(PtyBridge, CarriesFourMebibytesBothWaysUnchanged) {
    Start({"--modem", "loopback"});
    Client c(slave);
    ASSERT_TRUE(c.ok());
    const std::string data = Pattern(4 << 20, 7);
    // The port has no flow control towards the modem, so a client that falls a whole
    // receive ring behind loses bytes, as on a line without handshake: the client keeps
    // at most 32 KiB in flight, as a terminal program in a dialogue does.
    constexpr size_t kInFlight = 32 * 1024;
    std::atomic<size_t> received{0};
    std::atomic<bool> readerDone{false};
    auto writer = std::async(std::launch::async, [&] {
        size_t off = 0;
        while (off < data.size()) {
            // off counts bytes written and received those read back. With off 40960 and received
            // 8192, ahead is 32768 and the writer waits; once received is 10000, ahead is 30960
            // and the next chunk is 1808 bytes.
            const size_t ahead = off - received.load();
            if (ahead >= kInFlight) {
                // Once the reader has given up, received no longer grows. Without this exit the
                // writer would loop forever and writer.get() would never return.
                if (readerDone.load()) return false;
                std::this_thread::sleep_for(100us);
                continue;
            }
            const size_t chunk = std::min({size_t{4096}, data.size() - off, kInFlight - ahead});
            if (!c.WriteAll(data.substr(off, chunk), 100s)) return false;
            off += chunk;
        }
        return true;
    });
    std::string back;
    const auto deadline = Clock::now() + 100s;
    while (back.size() < data.size() && Clock::now() < deadline) {
        // Small reads publish progress often. A request above 32 KiB could not be filled while the
        // writer holds to its limit, and would run to its one-second timeout.
        back += c.ReadN(std::min<size_t>(4096, data.size() - back.size()), 1s);
        received.store(back.size());
    }
    readerDone.store(true);
    EXPECT_TRUE(writer.get());
    // Equal sizes must be established first, since std::mismatch below walks data for the length
    // of back.
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "first difference at "
                              << std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin();
}

TEST_F(PtyBridge, ClientLineSettingsBecomeThePortsSettings) {
    Start({"--modem", "loopback"});
    Client c(slave);
    ASSERT_TRUE(c.ok());
    termios t{};
    ASSERT_EQ(tcgetattr(c.fd(), &t), 0);
    cfsetspeed(&t, B9600);
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(c.fd(), TCSANOW, &t), 0);
    // The bridge reports what GetCommState on DMR1: returns after its SetCommState.
    EXPECT_FALSE(bridge->WaitLine("line: 9600 8N2, XON/XOFF in+out, RTS/CTS on", 20s).empty()) << bridge->Out();
    // The text holds no 0x11 or 0x13, which the line discipline would take as flow control while
    // IXON is set.
    ASSERT_TRUE(c.WriteAll("still flowing", 5s));
    EXPECT_EQ(c.ReadN(13, 10s), "still flowing");
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF);
    // A speed other than the initial 115200 keeps the awaited line distinct from the one printed
    // at start.
    cfsetspeed(&t, B57600);
    ASSERT_EQ(tcsetattr(c.fd(), TCSANOW, &t), 0);
    EXPECT_FALSE(bridge->WaitLine("line: 57600 8N1, XON/XOFF off, RTS/CTS off", 20s).empty()) << bridge->Out();
}

TEST_F(PtyBridge, DataBitsAndParityComeFromTheCommandLine) {
    // A Linux pty keeps 8 data bits and no parity whatever the client sets, so these
    // two come from the command line and stay through the client's changes.
    Start({"--modem", "loopback", "--data-bits", "7", "--parity", "even"}, "line: 115200 7E1, XON/XOFF off");
    Client c(slave, B19200);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(bridge->WaitLine("line: 19200 7E1, XON/XOFF off, RTS/CTS off", 20s).empty()) << bridge->Out();
}

TEST_F(PtyBridge, SurvivesTheClientClosingAndReopening) {
    Start({"--modem", "loopback"});
    for (int round = 0; round < 3; ++round) {
        // Rounds 0 and 2 open the pts path and round 1 the link. The client closes at the end of
        // each round, and the seed changes with it, so bytes left from an earlier round would fail
        // the comparison.
        Client c(round % 2 ? link : slave);
        ASSERT_TRUE(c.ok()) << "round " << round;
        const std::string msg = "round " + std::to_string(round) + " " + Pattern(3000, round);
        ASSERT_TRUE(c.WriteAll(msg, 10s));
        EXPECT_EQ(c.ReadN(msg.size(), 20s), msg) << "round " << round;
    }
}

// A timeline asked for is written when the bridge ends, with the port's threads in it.
TEST_F(PtyBridge, WritesItsTimelineWhenItEnds) {
    Start({"--modem", "at", "--trace", dir.File("t.json")});
    {
        Client c(link);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.WriteAll("AT\r", 5s));
        ASSERT_EQ(c.ReadN(9, 10s), "AT\r\r\nOK\r\n");
    }
    // The bridge is ended here because the trace must exist before it is read. The reset makes
    // TearDown return at once, so the exit code is checked in the test itself.
    auto r = bridge->Finish(SIGINT, 20s);
    bridge.reset();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const testjson::Trace t = testjson::ReadTrace(dir.File("t.json"));
    ASSERT_TRUE(t.valid) << t.problem;
    EXPECT_GE(t.Count("dispatch", "dispatch pass", "X"), 1u);
    EXPECT_GE(t.Count("simulator", "interrupt", "i"), 1u);
    size_t writes = 0, reads = 0;
    // Summed over all threads, so the test does not depend on which thread makes the port calls.
    for (const auto& [thread, events] : t.byThread) {
        writes += t.Count(thread, "DMR_Write", "X");
        reads += t.Count(thread, "DMR_Read", "X");
    }
    EXPECT_GE(writes, 1u) << "the client's AT went into DMR1:";
    EXPECT_GE(reads, 1u);
}

}  // namespace
