// The modem in a process of its own, end to end: dmrhost pty --modem external with
// `dmrhost modem` attached, a client on the pseudo-terminal streaming through DMR1: and
// the loopback behaviour, every byte checked; the modem killed mid-stream and replaced;
// dmrhost killed under a modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/e2e/pty_fixture.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream's length: shorter where a sanitizer slows every byte down.
size_t StreamBytes() {
    const std::string dir = proc::DmrhostPath();
    const bool slow = dir.find("/tsan/") != std::string::npos || dir.find("asan/") != std::string::npos;
    return slow ? (2u << 20) : (16u << 20);
}

class ExternalModem : public ::testing::Test {
protected:
    void StartHost() {
        sock = dir.File("m.sock");
        link = dir.File("tty");
        host = std::make_unique<proc::Process>(
            std::vector<std::string>{"pty", "--modem", "external", "--listen-modem", sock, "--link", link}, dir.path());
        ASSERT_TRUE(host->started());
        ASSERT_FALSE(host->WaitErrLine("waiting for a modem on " + sock, 30s).empty()) << host->Finish(SIGKILL, 1s).err;
    }
    std::unique_ptr<proc::Process> StartModem(const std::vector<std::string>& behaviour = {"--serial", "loopback"}) {
        std::vector<std::string> args = {"modem", "--attach", sock};
        args.insert(args.end(), behaviour.begin(), behaviour.end());
        auto m = std::make_unique<proc::Process>(args, dir.path());
        EXPECT_TRUE(m->started());
        EXPECT_FALSE(m->WaitErrLine("attached to dmrhost process", 30s).empty()) << m->Finish(SIGKILL, 1s).err;
        EXPECT_FALSE(host->WaitErrLine("modem process " + std::to_string(m->pid()) + " attached", 30s).empty());
        return m;
    }
    void WaitPort() {
        ASSERT_FALSE(host->WaitLine("/dev/pts/", 30s).empty()) << host->Finish(SIGKILL, 1s).err;
        ASSERT_FALSE(host->WaitLine("line: 115200 8N1", 30s).empty());
    }
    void TearDown() override {
        if (host) {
            const auto r = host->Finish(SIGINT, 30s);
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        if (modem) {
            const auto r = modem->Finish(0, 10s);
            EXPECT_EQ(r.exitCode, 0) << "the modem ends when its host does\n" << r.err;
        }
    }
    proc::ScratchDir dir;
    std::string sock, link;
    std::unique_ptr<proc::Process> host, modem;
};

// Writes `data` on its own thread while the caller reads.
class Writer {
public:
    Writer(ptytest::Client& c, const std::string& data) : t_([&c, &data, this] { ok_ = c.WriteAll(data, 300s); }) {}
    ~Writer() {
        if (t_.joinable()) t_.join();
    }
    bool Ok() {
        if (t_.joinable()) t_.join();
        return ok_;
    }

private:
    std::atomic<bool> ok_{false};
    std::thread t_;
};

TEST_F(ExternalModem, EveryByteComesBackThroughAModemInAnotherProcess) {
    StartHost();
    modem = StartModem();
    WaitPort();
    ptytest::Client client(link);
    ASSERT_TRUE(client.ok());
    const std::string sent = ptytest::Pattern(StreamBytes(), 24);
    const auto t0 = Clock::now();
    std::string got;
    {
        Writer w(client, sent);
        got = client.ReadN(sent.size(), 300s);
        EXPECT_TRUE(w.Ok());
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    std::printf("loopback through a modem process: %zu bytes in %.2f s (%.1f MB/s)\n", sent.size(), s,
                static_cast<double>(sent.size()) / s / 1e6);
}

// What came back after a modem died: the sent stream up to the death, then a gap (what
// the dead modem held), then the sent stream again to its end. Empty when it is so.
std::string OneGap(const std::string& got, const std::string& sent) {
    const size_t k = std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    if (k == got.size()) return got.size() == sent.size() ? "" : "the stream stopped at byte " + std::to_string(k);
    const std::string rest = got.substr(k);
    const size_t j = sent.find(rest.substr(0, 64), k);
    if (j == std::string::npos) return "bytes after " + std::to_string(k) + " are not the sent ones";
    if (sent.compare(j, std::string::npos, rest) != 0)
        return "after the gap at " + std::to_string(k) + " the stream differs or ends early";
    return "";
}

TEST_F(ExternalModem, AKilledModemIsReportedAndANewOneCarriesTheStreamOn) {
    StartHost();
    auto first = StartModem();
    WaitPort();
    ptytest::Client client(link);
    ASSERT_TRUE(client.ok());
    const std::string sent = ptytest::Pattern(StreamBytes() / 4, 7);
    Writer w(client, sent);
    std::string got = client.ReadN(sent.size() / 4, 120s);
    ASSERT_EQ(got.size(), sent.size() / 4);

    const auto killed = Clock::now();
    kill(first->pid(), SIGKILL);
    const std::string said =
        host->WaitErrLine("modem process " + std::to_string(first->pid()) + " ended (signal 9)", 30s);
    const auto seen = Clock::now();
    ASSERT_FALSE(said.empty()) << host->Finish(SIGKILL, 1s).err;
    EXPECT_NE(said.find("bytes wait in the TX rings"), std::string::npos) << "what was kept is said: " << said;
    EXPECT_LT(seen - killed, 10s) << "the death is seen on the socket at once";
    std::printf("modem death reported after %.1f ms\n",
                std::chrono::duration<double, std::milli>(seen - killed).count());
    first->Finish(0, 5s);

    modem = StartModem();
    const std::string tail = sent.substr(sent.size() - 64);
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline && (got.size() < tail.size() || got.compare(got.size() - 64, 64, tail) != 0)) {
        std::string more = client.ReadN(65536, 200ms);
        got += more;
        if (more.empty() && got.size() >= sent.size()) break;
    }
    EXPECT_TRUE(w.Ok()) << "the writes waited for the new modem";
    EXPECT_EQ(OneGap(got, sent), "");
    std::printf("lost with the killed modem: %zu of %zu bytes\n", sent.size() - got.size(), sent.size());
}

TEST_F(ExternalModem, AModemEndsSoonAfterItsHostIsKilled) {
    StartHost();
    auto m = StartModem();
    WaitPort();
    const auto killed = Clock::now();
    kill(host->pid(), SIGKILL);
    const auto r = m->Finish(0, 30s);
    const auto gone = Clock::now();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("ended; exiting"), std::string::npos) << r.err;
    EXPECT_LT(gone - killed, 10s);
    std::printf("modem gone %.1f ms after its host was killed\n",
                std::chrono::duration<double, std::milli>(gone - killed).count());
    host->Finish(0, 5s);
    host.reset();
}

// Writes until the host has taken nothing for two seconds: it waits in a write to DMR1:
// that the modem takes nothing of.
void FillUntilTheHostWaits(ptytest::Client& client) {
    fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    for (;;) {
        if (::write(client.fd(), chunk.data(), chunk.size()) > 0) continue;
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{client.fd(), POLLOUT, 0};
        if (poll(&p, 1, 2000) == 0) return;
    }
}

// Ctrl-C ends pty while a write waits for a modem that takes nothing (a silent one
// attached, or none since the last one died), and the bytes it held are said lost.
TEST_F(ExternalModem, CtrlCEndsPtyWhileAWriteWaitsForAModemThatTakesNothing) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "no modem attached" : "a silent modem attached");
        StartHost();
        auto m = StartModem({"--serial", "sink", "--stall", "2:tx"});
        WaitPort();
        if (killed) {
            kill(m->pid(), SIGKILL);
            ASSERT_FALSE(host->WaitErrLine("modem process " + std::to_string(m->pid()) + " ended", 30s).empty());
        }
        ptytest::Client client(link);
        ASSERT_TRUE(client.ok());
        ASSERT_NO_FATAL_FAILURE(FillUntilTheHostWaits(client));
        const proc::Result r = host->Finish(SIGINT, 30s);
        host.reset();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(
            std::regex_search(r.err, std::regex(R"(took no more: \d+ of the client's last \d+ bytes are lost)")))
            << r.err;
        EXPECT_EQ(m->Finish(0, 30s).exitCode, killed ? 128 + SIGKILL : 0) << "a live modem ends with its host";
    }
}

}  // namespace
