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

#include "tests/e2e/pty_fixture.h"
#include "tests/support/trace_reader.h"

namespace {

using namespace ptytest;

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
    // The client keeps at most 32 KiB in flight, as a terminal program in a dialogue
    // does (pty_flow_test.cpp has clients that do not).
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

// pyserial sets every setting as it opens the port; this client closes at once. The
// port holds all of it, none half-applied, and keeps it after the client went.
TEST_F(PtyBridge, SettingsOfAClientThatClosesAtOnceHold) {
    Start({"--modem", "loopback"});
    const proc::Result client = Python({"settings"});
    ASSERT_EQ(client.exitCode, 0) << client.out << client.err;
    const std::string want = "line: 57600 8N2, XON/XOFF in+out, RTS/CTS on";
    EXPECT_FALSE(bridge->WaitLine(want, 20s).empty()) << bridge->Out();
    const proc::Result r = bridge->Finish(SIGINT, 20s);
    bridge.reset();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const size_t last = r.out.rfind("line: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(r.out.substr(last, r.out.find('\n', last) - last), want) << r.out;
}

// Each client that opens the slave has its settings seen, the first and the later ones.
TEST_F(PtyBridge, SettingsOfEachNewClientAreSeen) {
    Start({"--modem", "loopback"});
    const std::pair<speed_t, const char*> speeds[] = {
        {B9600, "line: 9600 8N1"}, {B38400, "line: 38400 8N1"}, {B57600, "line: 57600 8N1"}, {B1200, "line: 1200 8N1"}};
    for (const auto& [speed, want] : speeds) {
        Client c(slave, speed);
        ASSERT_TRUE(c.ok());
        EXPECT_FALSE(bridge->WaitLine(want, 20s).empty()) << want << "\n" << bridge->Out();
    }
}

// The notices of a change come only while the slave's EXTPROC flag is set, before or
// after it; a client that clears it on every change must still be followed.
TEST_F(PtyBridge, SettingsOfAClientThatClearsExtprocAreSeen) {
    Start({"--modem", "loopback"});
    Client c(slave);
    ASSERT_TRUE(c.ok());
    const std::pair<speed_t, const char*> speeds[] = {
        {B9600, "line: 9600 8N1"}, {B19200, "line: 19200 8N1"}, {B38400, "line: 38400 8N1"}};
    for (const auto& [speed, want] : speeds) {
        termios t{};
        ASSERT_EQ(tcgetattr(c.fd(), &t), 0);
        t.c_lflag &= ~EXTPROC;
        cfsetspeed(&t, speed);
        ASSERT_EQ(tcsetattr(c.fd(), TCSANOW, &t), 0);
        EXPECT_FALSE(bridge->WaitLine(want, 20s).empty()) << want << "\n" << bridge->Out();
    }
    ASSERT_TRUE(c.WriteAll("still flowing", 5s));
    EXPECT_EQ(c.ReadN(13, 10s), "still flowing");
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
