// dmrhost serve end to end: Debian's pyserial as the client (a real one that none of
// us wrote), and a raw socket for what a polite client never sends.
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace serve_test;

// Each server test starts dmrhost as a child process on a port the kernel picks, drives it from a
// pyserial script or a raw socket, then stops it with a signal and checks its exit code and, in
// places, its log. The server takes one client at a time, so a test lets one session go before it
// opens the next. Raw clients first offer COM-PORT-OPTION, and most then wait for an answer before
// the bytes under test. Waits consume the received stream in order, so a row of them also checks
// the order of the answers. The last two tests check the command line alone.
TEST_F(Serve, PyserialTalksToTheModemWithEverySettingAndLine) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "scripts/deps installs python3-serial";
    Start("at");
    // Every mode is a client run of its own against the same server. A failed one doesn't stop the
    // loop, so the log is still collected and checked.
    for (const char* which : {"dialogue", "settings", "lines", "reconnect", "second"}) {
        Ran r = Python(which);
        EXPECT_EQ(r.exitCode, 0) << which << ":\n" << r.out << r.err;
    }
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    // What the port really applied, as the server read it back.
    for (const char* line :
         {"line: 57600 7E2", "line: 300 5O1.5", "line: 1000000 6M1", "line: 4000000 8S2", "XON/XOFF out", "RTS/CTS on"})
        EXPECT_NE(done.err.find(line), std::string::npos) << line << " missing from:\n" << done.err;
    // The match stops at the colon because the client's port number differs from run to run.
    EXPECT_NE(done.err.find("DMR1: is in use by 127.0.0.1:"), std::string::npos);
}

TEST_F(Serve, PyserialGetsEveryByteValueBackUnchanged) {
    Start("loopback");
    // 3 << 20 is 3145728, the count looked for in the script's output below.
    Ran r = Python("bulk", {std::to_string(3 << 20)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("echoed 3145728 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, TheFirstModemNoticeComesAtTheStartAndSettingsDoNotLeakIntoTheNextSession) {
    Start("at");
    {
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort));
        EXPECT_TRUE(c.WaitFor("\xff\xfd\x2c")) << "DO COM-PORT-OPTION";
        EXPECT_TRUE(c.WaitFor(Sb(B({107, 0xA0})))) << "DSR and CD on, in the first notice";
        // The session's own settings, each answered with what the port took.
        ASSERT_TRUE(c.Send(Sb(B({1, 0, 0, 0xE1, 0})) + Sb(B({2, 7})) + Sb(B({5, 9})) + Sb(B({5, 7}))));
        // An answer carries the command's number plus 100, and the speed as four bytes, high byte
        // first: 00 00 E1 00 is 57600.
        EXPECT_TRUE(c.WaitFor(Sb(B({101, 0, 0, 0xE1, 0}))));
        EXPECT_TRUE(c.WaitFor(Sb(B({102, 7}))));
        // Control value 9 drops DTR and 7 only asks for its state, so both are answered with 9.
        // The needle is both answers back to back.
        EXPECT_TRUE(c.WaitFor(Sb(B({105, 9})) + Sb(B({105, 9})))) << "DTR off, and its query";
    }
    // The block above has closed the first client by now; while it was connected, the port would
    // be in use.
    Raw next(port);
    ASSERT_TRUE(next.ok());
    // Zero as a speed or data size asks for the current value and sets nothing. The answers must
    // be 9600, 8 bits and DTR on, not the 57600, 7 bits and DTR off left by the first session.
    ASSERT_TRUE(next.Send(kWillComPort + kBaudQuery + Sb(B({2, 0})) + Sb(B({5, 7}))));
    EXPECT_TRUE(next.WaitFor(kDefaultBaud));
    EXPECT_TRUE(next.WaitFor(Sb(B({102, 8}))));
    EXPECT_TRUE(next.WaitFor(Sb(B({105, 8})))) << "DTR up again";
    next.Close();
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, SuspendedDataIsHeldAndComesAfterTheResumeComplete) {
    Start("loopback");
    Raw c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(kWillComPort + Sb(B({8}))));  // FLOWCONTROL-SUSPEND
    ASSERT_TRUE(c.WaitFor(Sb(B({107, 0xA0}))));
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rnd(7);
    std::string data(40 * 1024, '\0'), escaped;
    for (auto& ch : data) {
        ch = static_cast<char>(rnd());
        escaped += ch;
        // A data byte of 0xFF is sent twice, or telnet would read it as the start of a command.
        // The waits below count the undoubled bytes, so they use the size of data, not of escaped.
        if (ch == '\xff') escaped += ch;
    }
    ASSERT_TRUE(c.Send(escaped));
    // Commands are still answered while data is held.
    ASSERT_TRUE(c.Send(kSignature));
    ASSERT_TRUE(c.WaitFor(Sb(B({100}) + "dmrhost DMR1:")));
    ASSERT_TRUE(c.Send(Sb(B({9}))));  // FLOWCONTROL-RESUME
    ASSERT_TRUE(c.WaitData(data.size())) << c.Data().size() << " of " << data.size();
    EXPECT_TRUE(c.Data() == data) << "the loopback's bytes changed or came in another order";
    c.Close();
    EXPECT_EQ(Stop().exitCode, 0);
}

// What follows a case's bytes. The first two values are what the server must do, the others what
// the client does next; after a half-close the server must end the session too.
enum class Outcome { GoesOn, ServerEnds, ClientCloses, ClientResets, ClientHalfCloses };

TEST_F(Serve, BadInputEndsOrSparesTheSessionAndTheNextClientIsServed) {
    std::mt19937 rnd(2217);
    std::string noise(64 * 1024, '\0');
    // Noise may hold valid commands or end the session by chance, so its case checks only that the
    // next client is served.
    for (auto& c : noise) c = static_cast<char>(rnd());
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
    } cases[] = {
        {"unknown command", Sb(B({99, 1})), Outcome::GoesOn},
        {"a speed of three bytes", Sb(B({1, 0, 0x25, 0x80})), Outcome::GoesOn},
        {"a subnegotiation of a refused option", "\xff\xfa\x18\x01\xff\xf0", Outcome::GoesOn},
        {"a command of 300 bytes", Sb(B({0}) + std::string(300, 'x')), Outcome::GoesOn},
        {"truncated subnegotiation, then gone", B({0xFF, 0xFA, 0x2C, 0x01, 0x00}), Outcome::ClientCloses},
        {"a lone IAC, then gone", "abc\xff", Outcome::ClientCloses},
        {"random bytes", noise, Outcome::ClientCloses},
        {"a subnegotiation never closed", B({0xFF, 0xFA, 0x2C, 0x00}) + std::string(40000, 'q'), Outcome::ServerEnds},
        {"compression never negotiated", B({0xFF, 0xFA, 0x56, 0xFF, 0xF0}) + "zzzz", Outcome::ServerEnds},
        {"reset mid-stream", std::string(200000, 'd'), Outcome::ClientResets},
        {"half-close", "AT\r", Outcome::ClientHalfCloses},
        {"a speed set, then gone", Sb(B({1, 0, 0, 0xE1, 0})), Outcome::ClientCloses},
    };
    Start("at");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Raw client(port);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Send(kWillComPort));
            ASSERT_TRUE(client.WaitFor(Sb(B({107, 0xA0}))));
            // The result is ignored on purpose: the server may end the session before it has taken
            // all the bytes, which makes the send fail.
            client.Send(c.bytes);
            switch (c.outcome) {
                case Outcome::GoesOn:
                    // An answer to this query shows that the server got past the bad bytes and is
                    // back in step with the stream.
                    ASSERT_TRUE(client.Send(kSignature));
                    EXPECT_TRUE(client.WaitFor(Sb(B({100}) + "dmrhost DMR1:"))) << "session still answers";
                    break;
                case Outcome::ServerEnds:
                    EXPECT_TRUE(client.WaitClosed()) << "server ends the session";
                    break;
                case Outcome::ClientCloses:
                    client.Close();
                    break;
                case Outcome::ClientResets:
                    client.Reset();
                    break;
                case Outcome::ClientHalfCloses:
                    client.ShutdownWrite();
                    EXPECT_TRUE(client.WaitClosed()) << "server ends the session";
                    break;
            }
        }
        // The client is gone by here. The fresh session expects 9600, so the case that sets 57600
        // also shows that a speed doesn't outlive its session.
        ExpectFreshSession();
    }
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_NE(done.err.find("protocol error"), std::string::npos) << done.err;
}

TEST_F(Serve, AClientThatSendsCommandsAndReadsNothingIsHeldBack) {
    Start("at");
    {
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort));
        // 6 bytes asking for a 17-byte answer, never read: the server must stop reading
        // instead of keeping every answer. The kernel's buffers hold a few MiB at most.
        std::string queries;
        for (int i = 0; i < 8192; ++i) queries += kSignature;
        // With a blocking socket, send would hang once the buffers are full and the deadline would
        // never be checked.
        fcntl(c.fd(), F_SETFL, O_NONBLOCK);
        size_t sent = 0;
        // 64 MiB is far above what the kernel can buffer, so reaching it means the server went on
        // reading.
        const size_t limit = 64u << 20;
        for (auto deadline = Clock::now() + 10s; sent < limit && Clock::now() < deadline;) {
            ssize_t n = send(c.fd(), queries.data(), queries.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(5ms);  // the server is not reading: that is the point
        }
        EXPECT_LT(sent, limit) << "the server took " << sent << " bytes of queries without its answers being read";
    }
    ExpectFreshSession();
    EXPECT_EQ(Stop().exitCode, 0);
}

// Counts directory entries, "." and ".." included, so three descriptors give 5. The extra two are
// on both sides of each comparison. A directory that can't be opened gives 0.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Serve, ManySessionsLeaveNoThreadOrDescriptorBehind) {
    Start("at");
    const std::string proc = "/proc/" + std::to_string(server->pid());
    ExpectFreshSession();  // the first session starts what stays
    // Between sessions: wait for the server to settle back (a session's threads end
    // when it does), with a deadline.
    auto settled = [&](size_t fds, size_t tasks) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            // Both counts must match exactly in the same pass; fewer than before is no match
            // either.
            if (Entries(proc + "/fd") == fds && Entries(proc + "/task") == tasks) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    // The idle count: what is left once the warm-up session is gone.
    size_t fds = 0, tasks = 0;
    // Samples until two readings 100 ms apart agree, since the warm-up session may still be
    // winding down. A count taken too early would be too high, and the check after the loop could
    // never match it.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        fds = Entries(proc + "/fd");
        tasks = Entries(proc + "/task");
        std::this_thread::sleep_for(100ms);
        if (Entries(proc + "/fd") == fds && Entries(proc + "/task") == tasks) break;
    }
    for (int i = 0; i < 30; ++i) {
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort + kSignature + "AT\r"));
        // The modem's OK shows that the session is fully up before it is dropped; a connection
        // closed sooner might never start what is being counted.
        ASSERT_TRUE(c.WaitFor("OK\r\n")) << "session " << i;
    }
    EXPECT_TRUE(settled(fds, tasks)) << "fds " << Entries(proc + "/fd") << " (was " << fds << "), threads "
                                     << Entries(proc + "/task") << " (was " << tasks << ")";
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, AStopSignalEndsTheSessionAndTheServerCleanly) {
    Start("at");
    Raw c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(kWillComPort + "AT\r"));
    // Makes sure a session is running when the signal comes, so that the log must show its end.
    ASSERT_TRUE(c.WaitFor("OK\r\n"));
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_NE(done.err.find("session end: 127.0.0.1:"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("server stopping"), std::string::npos) << done.err;
    EXPECT_TRUE(c.WaitClosed());
}

TEST(ServeCommandLine, BadAddressesAreRefusedAndIpv6Works) {
    proc::ScratchDir dir;
    // In order: no port, a port above 65535, a bracket left open, an IPv6 address without
    // brackets, and a port that is no number.
    for (const char* bad : {"localhost", "127.0.0.1:99999", "[::1:5", "::1:5", "127.0.0.1:x"}) {
        proc::Result r = proc::Run({"serve", "--listen", bad}, dir.path());
        EXPECT_EQ(r.exitCode, 2) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("--listen"), std::string::npos) << r.err;
    }
    // Binds to ::1 itself to learn whether this machine has IPv6. The skip leaves the test at that
    // point, after the refusals have been checked.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
    proc::Process p({"serve", "--listen", "[::1]:0"}, dir.path());
    const std::string line = p.WaitLine("listening on [::1]:", 60s);
    ASSERT_FALSE(line.empty());
    // Ends the server with SIGINT, where the fixture's Stop sends SIGTERM; both must give exit
    // code 0.
    EXPECT_EQ(p.Finish(SIGINT, 60s).exitCode, 0);
}

TEST(ServeCommandLine, HelpExplainsSessions) {
    proc::ScratchDir dir;
    proc::Result r = proc::Run({"serve", "--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    for (const char* text : {"--listen HOST:PORT", "DMR1: is in use by", "DTR rises", "pyserial", "--modem KIND"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
