// dmrhost serve's hold on a session: keepalive and the idle limit, a client taking the
// port over, refused connections beside a busy owner, and what SET-CONTROL and the
// speed get from the real port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace serve_test;

const std::string kFirstNotice = Sb(B({107, 0xA0}));  // DSR and CD on
const std::string kNop = "\xff\xf1";

int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The server side of the connection from `clientPort` to `serverPort`, as
// /proc/net/tcp shows it: its timer kind (2: keepalive) and the ticks left on it.
struct TcpTimer {
    bool found = false;
    int kind = -1;
    long ticks = -1;
};
TcpTimer ServerSideTimer(int serverPort, int clientPort) {
    char local[8], remote[8];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", clientPort);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, state, queues, timer;
        f >> slot >> loc >> rem >> state >> queues >> timer;
        if (loc.size() < 5 || rem.size() < 5 || loc.substr(loc.size() - 5) != local ||
            rem.substr(rem.size() - 5) != remote)
            continue;
        TcpTimer t;
        t.found = true;
        t.kind = std::stoi(timer.substr(0, 2), nullptr, 16);
        t.ticks = std::stol(timer.substr(3), nullptr, 16);
        return t;
    }
    return {};
}

TEST_F(Serve, AcceptedConnectionsCarryTheKeepaliveAsked) {
    struct Case {
        std::vector<std::string> args;
        bool probes;
        long maxTicks;  // /proc/net/tcp counts in hundredths of a second
    };
    for (const Case& c :
         {Case{{}, true, 3000}, Case{{"--keepalive", "7"}, true, 700}, Case{{"--keepalive", "0"}, false, 0}}) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
        Start("at", c.args);
        Raw client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.Send(kWillComPort));
        ASSERT_TRUE(client.WaitFor(kFirstNotice));
        // While what the server sent waits for its acknowledgement, the socket shows
        // its retransmit timer (1) instead.
        TcpTimer t;
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
            t = ServerSideTimer(port, LocalPort(client.fd()));
            if (t.found && t.kind != 1) break;
        }
        ASSERT_TRUE(t.found) << "no server side of the connection in /proc/net/tcp";
        if (c.probes) {
            EXPECT_EQ(t.kind, 2) << "no keepalive timer on the accepted socket";
            EXPECT_GT(t.ticks, 0);
            EXPECT_LE(t.ticks, c.maxTicks);
        } else {
            EXPECT_NE(t.kind, 2) << "keepalive on, though --keepalive 0";
        }
        client.Close();
        EXPECT_EQ(Stop().exitCode, 0);
    }
}

TEST_F(Serve, AClientThatGoesSilentIsLetGoAfterTheIdleTimeAndATalkingOneIsNot) {
    Start("at", {"--idle-timeout", "3"});
    {
        Raw silent(port);
        ASSERT_TRUE(silent.ok());
        const auto sent = Clock::now();  // the server's last traffic is after this
        ASSERT_TRUE(silent.Send(kWillComPort));
        ASSERT_TRUE(silent.WaitFor(kFirstNotice));
        ASSERT_TRUE(silent.WaitClosed(60s)) << "a silent client was kept";
        EXPECT_GE(Clock::now() - sent, 3s) << "let go before its idle time";
    }
    EXPECT_FALSE(server->WaitErrLine("(no traffic for 3 s (--idle-timeout))", 20s).empty());
    Raw talking(port);
    ASSERT_TRUE(talking.ok());
    ASSERT_TRUE(talking.Send(kWillComPort));
    ASSERT_TRUE(talking.WaitFor(kFirstNotice));
    for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
        ASSERT_TRUE(talking.Send("AT\r"));
        ASSERT_TRUE(talking.WaitFor("OK\r\n")) << "a talking client was let go";
        std::this_thread::sleep_for(100ms);
    }
    talking.Close();
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, WithKickANewClientTakesThePortAndTheOldOneIsToldAndClosed) {
    Start("at", {"--kick"});
    Raw old(port);
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old.Send(kWillComPort + Sb(B({1, 0, 0, 0xE1, 0})) + "ATD\r"));
    ASSERT_TRUE(old.WaitFor(Sb(B({101, 0, 0, 0xE1, 0}))));
    ASSERT_TRUE(old.WaitFor("CONNECT\r\n")) << "the old client's call is up";
    Raw next(port);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(old.WaitFor("\r\ndmrhost serve: DMR1: was taken over by 127.0.0.1:"));
    EXPECT_TRUE(old.WaitClosed());
    // A session of its own: the port's defaults, and the modem hung up.
    ASSERT_TRUE(next.Send(kWillComPort + kBaudQuery + "AT\r"));
    EXPECT_TRUE(next.WaitFor(kDefaultBaud));
    EXPECT_TRUE(next.WaitFor("OK\r\n")) << "the modem was left in data mode";
    next.Close();
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_NE(done.err.find("taken over by 127.0.0.1:"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("hung up"), std::string::npos) << done.err;
}

// Each refused connection is kept from its answer (it keeps sending) until the owner
// has had a round of its echo: a server that held the owner up for a refusal would
// never get there.
TEST_F(Serve, RefusedClientsDoNotHoldUpTheOwner) {
    Start("loopback");
    Raw owner(port);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.Send(kWillComPort));
    ASSERT_TRUE(owner.WaitFor(kFirstNotice));
    constexpr int kRounds = 8;
    constexpr size_t kRound = 32 * 1024;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round the owner's bytes are on their way as the refused one
        // connects, so the owner's socket may hold bytes the server has not read.
        const std::string mine(kRound, static_cast<char>('a' + round));
        if (round % 2 == 1) ASSERT_TRUE(owner.Send(mine));
        Raw refused(port);
        ASSERT_TRUE(refused.ok());
        std::atomic<bool> stop{false};
        std::thread talk([&] {
            while (!stop.load() && refused.Send(kNop)) std::this_thread::sleep_for(20ms);
        });
        if (round % 2 == 0) ASSERT_TRUE(owner.Send(mine));
        const bool echoed = owner.WaitData((round + 1) * kRound, 60s);
        stop.store(true);
        talk.join();
        ASSERT_TRUE(echoed) << "the owner got " << owner.Data().size() << " bytes";
        EXPECT_TRUE(refused.WaitFor("DMR1: is in use by 127.0.0.1:"));
        EXPECT_TRUE(refused.WaitClosed());
    }
    std::string want;
    for (int round = 0; round < kRounds; ++round) want += std::string(kRound, static_cast<char>('a' + round));
    EXPECT_EQ(owner.Data() == want, true) << "the owner's echo was not its bytes in order";
    owner.Close();
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    size_t refusals = 0;
    for (size_t at = 0; (at = done.err.find("refused 127.0.0.1:", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_EQ(refusals, static_cast<size_t>(kRounds)) << done.err;
}

std::string Baud(uint32_t v) {
    return B({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
              static_cast<int>(v & 0xFF)});
}
// 0xFF doubled inside a subnegotiation, as the client must send it.
std::string BaudRequest(uint32_t v) {
    std::string body = B({1});
    for (char ch : Baud(v)) body += ch == '\xff' ? std::string(2, ch) : std::string(1, ch);
    return Sb(body);
}
std::string BaudAnswer(uint32_t v) { return Sb(B({101}) + Baud(v)); }
std::string Control(int v) { return Sb(B({5, v})); }
std::string ControlAnswer(int v) { return Sb(B({105, v})); }

// Requests in order in one session on the real port, each with its answer.
TEST_F(Serve, SpeedsAndControlCodesAreAnsweredWithWhatThePortHolds) {
    struct Step {
        const char* name;
        std::string request, answer;
    };
    const Step steps[] = {
        {"speed 1: out of range", BaudRequest(1), BaudAnswer(9600)},
        {"speed 4294967295: out of range", BaudRequest(0xFFFFFFFFu), BaudAnswer(9600)},
        {"speed 4000001: out of range", BaudRequest(4000001), BaudAnswer(9600)},
        {"speed 4000000", BaudRequest(4000000), BaudAnswer(4000000)},
        {"speed 50", BaudRequest(50), BaudAnswer(50)},
        {"speed 49: out of range", BaudRequest(49), BaudAnswer(50)},
        {"inbound RTS flow", Control(16), ControlAnswer(16)},
        {"inbound DTR flow after RTS flow", Control(18), ControlAnswer(18)},
        {"inbound query", Control(13), ControlAnswer(18)},
        {"RTS is a plain line again", Control(10), ControlAnswer(11)},
        {"inbound XON/XOFF after DTR flow", Control(15), ControlAnswer(15)},
        {"inbound query again", Control(13), ControlAnswer(15)},
        {"DCD flow is not offered", Control(17), ControlAnswer(1)},
        {"outbound hardware flow", Control(3), ControlAnswer(3)},
        {"DSR flow is not offered", Control(19), ControlAnswer(3)},
        {"code 20", Control(20), ControlAnswer(3)},
        {"code 255, doubled", Sb(B({5, 0xFF, 0xFF})), Sb(B({105, 3}))},
        {"DTR off", Control(9), ControlAnswer(9)},
        {"break on", Control(5), ControlAnswer(5)},
        {"break off", Control(6), ControlAnswer(6)},
        {"purge the input", Sb(B({12, 1})), Sb(B({112, 1}))},
    };
    Start("at");
    Raw c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(kWillComPort));
    ASSERT_TRUE(c.WaitFor(kFirstNotice));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(c.Send(s.request));
        EXPECT_TRUE(c.WaitFor(s.answer, 20s));
    }
    c.Close();
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    // Each change logged once, saying what changed.
    for (const char* want :
         {"speed 1 is outside 50 to 4000000; DMR1: keeps 9600\n", "line: 4000000 8N1", "line: 50 8N1",
          "speed 49 is outside 50 to 4000000; DMR1: keeps 50\n", "RTS under inbound flow control",
          "DTR under inbound flow control; RTS on", "serve: DTR off\n", "serve: break on\n", "serve: break off\n",
          "serve: purged what DMR1: received\n", "flow control by DCD is not offered",
          "control code 20 does not exist"})
        EXPECT_NE(done.err.find(want), std::string::npos) << "'" << want << "' missing from:\n" << done.err;
    std::istringstream lines(done.err);
    std::string line, last;
    while (std::getline(lines, line)) {
        EXPECT_FALSE(line == last && line.find("line: ") != std::string::npos) << "logged twice: " << line;
        last = line;
    }
}

}  // namespace
