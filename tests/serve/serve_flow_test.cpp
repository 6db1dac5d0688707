// dmrhost serve under load and at a session's edges: clients slower than the modem
// get every byte, a client's last bytes reach the port after it closed, nothing of one
// client reaches the next, and bytes the port had to drop reach the client as an
// overrun and the log as a count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace serve_test;

// A client's receive buffer small enough that the server's own buffers, not the
// kernel's, are what a slow reader fills.
constexpr int kSmallBuffer = 64 * 1024;

// Data bytes as a count and an order-sensitive hash (FNV-1a).
struct Digest {
    uint64_t count = 0;
    uint64_t hash = 1469598103934665603ull;
    void Add(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        count += n;
    }
    bool operator==(const Digest&) const = default;
};

// Telnet's framing taken off a stream as it comes: data bytes out, 0xFF undoubled,
// commands and subnegotiations dropped.
class Deframer {
public:
    void Feed(const char* p, size_t n, std::string* data) {
        for (size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            switch (state_) {
                case kData:
                    if (c == 0xFF)
                        state_ = kIac;
                    else
                        *data += p[i];
                    break;
                case kIac:
                    state_ = c == 0xFF ? kData : c == 0xFA ? kSub : c >= 0xFB ? kOption : kData;
                    if (c == 0xFF) *data += p[i];
                    break;
                case kOption:
                    state_ = kData;
                    break;
                case kSub:
                    if (c == 0xFF) state_ = kSubIac;
                    break;
                case kSubIac:
                    state_ = c == 0xF0 ? kData : kSub;
                    break;
            }
        }
    }

private:
    enum { kData, kIac, kOption, kSub, kSubIac } state_ = kData;
};

std::string Escaped(const std::string& data) {
    std::string s;
    s.reserve(data.size() + data.size() / 128);
    for (char c : data) {
        s += c;
        if (c == '\xff') s += c;
    }
    return s;
}

// Random bytes of every value; no '+' for the AT modem, whose data mode takes a pause
// and "+++" for its escape.
std::string Pattern(size_t size, bool atModem, uint32_t seed) {
    std::mt19937 rnd(seed);
    std::string data(size, '\0');
    for (auto& c : data) {
        c = static_cast<char>(rnd());
        if (atModem && c == '+') c = '-';
    }
    return data;
}

// A raw client's bulk stream: a thread writes in 4 KiB pieces, the caller reads at its
// own pace.
class Streamer {
public:
    explicit Streamer(Raw& raw) : raw_(raw) {}
    ~Streamer() { Join(); }
    void StartWriting(std::string escaped) {
        writer_ = std::thread([this, escaped = std::move(escaped)] {
            bool ok = true;
            for (size_t at = 0; at < escaped.size() && ok; at += 4096) ok = raw_.Send(escaped.substr(at, 4096));
            wrote_.store(ok);
        });
    }
    // Reads until `want` data bytes came, the stream ended or the deadline; at most
    // `perSecond` bytes a second on average (0: as fast as they come).
    Digest Read(uint64_t want, uint64_t perSecond, Clock::duration within) {
        Digest d;
        Deframer framing;
        std::string data, buf(16384, '\0');
        const auto start = Clock::now();
        const auto deadline = start + within;
        while (d.count < want && Clock::now() < deadline) {
            pollfd p{raw_.fd(), POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = recv(raw_.fd(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            data.clear();
            framing.Feed(buf.data(), static_cast<size_t>(n), &data);
            d.Add(data.data(), data.size());
            if (perSecond != 0)  // pacing, not waiting for anything
                std::this_thread::sleep_until(start + std::chrono::microseconds(d.count * 1000000 / perSecond));
        }
        return d;
    }
    // True when every byte went out. A writer still held by the server is let go.
    bool Join() {
        if (!writer_.joinable()) return wrote_.load();
        shutdown(raw_.fd(), SHUT_RDWR);
        writer_.join();
        return wrote_.load();
    }

private:
    Raw& raw_;
    std::thread writer_;
    std::atomic<bool> wrote_{false};
};

// The "session end:" lines of a server's log.
std::vector<std::string> SessionEnds(const std::string& log) {
    std::vector<std::string> lines;
    for (size_t at = log.find("session end:"); at != std::string::npos; at = log.find("session end:", at + 1))
        lines.push_back(log.substr(at, log.find('\n', at) - at));
    return lines;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------- every byte back

struct StreamCase {
    const char* name;
    const char* modem;  // "loopback", or "at" in data mode after ATD
    size_t size;
    uint64_t readPerSecond;  // 0: flat out
};

class ServeStream : public Serve, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ServeStream, ARawClientGetsEveryByteBackAtItsOwnPace) {
    const StreamCase& c = GetParam();
    const bool at = std::string(c.modem) == "at";
    Start(c.modem);
    Raw raw(port, kSmallBuffer);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.Send(kWillComPort));
    ASSERT_TRUE(raw.WaitFor(Sb(B({107, 0xA0}))));
    if (at) {
        ASSERT_TRUE(raw.Send("ATD\r"));
        ASSERT_TRUE(raw.WaitFor("CONNECT\r\n"));
    }
    const std::string data = Pattern(c.size, at, 2217);
    Digest sent;
    sent.Add(data.data(), data.size());
    Streamer stream(raw);
    stream.StartWriting(Escaped(data));
    const Digest got = stream.Read(c.size, c.readPerSecond, 90s);
    EXPECT_TRUE(stream.Join()) << "the writer could not send everything";
    EXPECT_EQ(got.count, sent.count);
    EXPECT_TRUE(got == sent) << "the bytes came back changed or in another order";
    raw.Close();
    EXPECT_NE(server->WaitErrLine("session end:", 60s).find("(closed by the client)"), std::string::npos);
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.err.find("bytes lost"), std::string::npos) << done.err;
}

INSTANTIATE_TEST_SUITE_P(Clients, ServeStream,
                         ::testing::Values(StreamCase{"loopback_1MBps", "loopback", 2u << 20, 1000000},
                                           StreamCase{"loopback_flat_out", "loopback", 4u << 20, 0},
                                           StreamCase{"at_data_mode_1MBps", "at", 2u << 20, 1000000},
                                           StreamCase{"at_data_mode_flat_out", "at", 4u << 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PyserialCase {
    const char* name;
    const char* modem;
    size_t size;
};

class ServePyserialStream : public Serve, public ::testing::WithParamInterface<PyserialCase> {};

TEST_P(ServePyserialStream, PyserialWritingWithoutAWindowGetsEveryByteBack) {
    const PyserialCase& c = GetParam();
    Start(c.modem);
    Ran r = Python("stream", {std::to_string(c.size), c.modem});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("streamed " + std::to_string(c.size) + " bytes"), std::string::npos) << r.out;
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.err.find("bytes lost"), std::string::npos) << done.err;
}

INSTANTIATE_TEST_SUITE_P(Clients, ServePyserialStream,
                         ::testing::Values(PyserialCase{"loopback", "loopback", 1u << 20},
                                           PyserialCase{"at_data_mode", "at", 512u << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- session edges

TEST_F(Serve, WhatAClientSentBeforeItClosedReachesThePort) {
    enum class End { Close, HalfClose, Pyserial };
    struct Case {
        const char* name;
        End end;
        size_t size;  // each its own, to find its session's line
    } cases[] = {
        {"close, a few bytes", End::Close, 40},
        {"close, more than the server buffers", End::Close, 600000},
        {"half-close, a few bytes", End::HalfClose, 41},
        {"half-close, more than the server buffers", End::HalfClose, 600001},
        {"pyserial write, flush, close", End::Pyserial, 42},
        {"pyserial, more than the server buffers", End::Pyserial, 600002},
    };
    Start("sink");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.end == End::Pyserial) {
            Ran r = Python("write_close", {std::to_string(c.size)});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        } else {
            Raw client(port);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Send(kWillComPort));
            // All the server says to a client that asks nothing, read before the close
            // (a close with bytes unread is a reset).
            ASSERT_TRUE(client.WaitFor(Sb(B({107, 0xA0}))));
            std::string data(c.size, 'a');
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
            ASSERT_TRUE(client.Send(data));
            if (c.end == End::Close) {
                client.Close();
            } else {
                client.ShutdownWrite();
                EXPECT_TRUE(client.WaitClosed()) << "the server ends the session once the port has it all";
            }
        }
        // The session goes on until the port has it all (a new client meanwhile is
        // told the port is in use): its end line, found by its own count.
        const std::string end = server->WaitErrLine(", " + std::to_string(c.size) + " bytes to DMR1:", 60s);
        EXPECT_NE(end.find("(closed by the client), " + std::to_string(c.size) + " bytes to DMR1:"), std::string::npos)
            << "'" << end << "'";
        ExpectFreshSession();
    }
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, NothingOfAClientThatVanishedMidTransferReachesTheNext) {
    Start("loopback");
    const std::string probe(1024, '\0');
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const char mine = static_cast<char>(0x20 + round);  // each client's own byte
        Raw c(port, kSmallBuffer);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort));
        ASSERT_TRUE(c.WaitFor(Sb(B({107, 0xA0}))));
        ASSERT_TRUE(c.Send(std::string(probe.size(), mine)));
        ASSERT_TRUE(c.WaitData(probe.size()));
        // Anything left by the last client comes before or among this one's echo.
        const std::string echoed = c.Data().substr(0, probe.size());
        EXPECT_EQ(echoed.find_first_not_of(mine), std::string::npos)
            << "a byte of another client: 0x" << std::hex
            << static_cast<int>(static_cast<unsigned char>(echoed[echoed.find_first_not_of(mine)]));
        // Then a burst the server is still moving when the client goes.
        fcntl(c.fd(), F_SETFL, O_NONBLOCK);
        const std::string burst(256 * 1024, mine);
        size_t sent = 0;
        for (auto until = Clock::now() + 2s; sent < burst.size() && Clock::now() < until;) {
            const ssize_t n = send(c.fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
            pollfd p{c.fd(), POLLOUT, 0};
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                poll(&p, 1, 100);  // held back by the server, as it should be
        }
        switch (round % 3) {
            case 0:
                c.Reset();
                break;
            case 1:
                c.Close();  // with the echo unread: a reset too, by the kernel
                break;
            case 2:
                c.ShutdownWrite();
                c.Close();
                break;
        }
    }
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, TheAtModemIsBackInCommandModeForTheNextClient) {
    Start("at");
    {
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort + "ATD\r"));
        ASSERT_TRUE(c.WaitFor("CONNECT\r\n"));
        ASSERT_TRUE(c.Send(std::string(64 * 1024, 'q')));
        ASSERT_TRUE(c.WaitData(c.Data().size() + 1));  // the call carries data
        c.Reset();
    }
    Raw next(port);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.Send(kWillComPort + "AT\r"));
    EXPECT_TRUE(next.WaitFor("OK\r\n")) << "in data mode the modem would only echo; got " << next.Got().size()
                                        << " bytes";
    EXPECT_EQ(next.Data().find('q'), std::string::npos) << "the last client's data reached this one";
    next.Close();
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, TheSourceModemDeliversFromTheStartOfItsStreamInEverySession) {
    Start("source");
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort));
        ASSERT_TRUE(c.WaitData(256 * 1024)) << c.Data().size() << " bytes came";
        // A fresh stream (byte i is i mod 251); the port drops at the end of a full
        // buffer, so at least the buffer's first fill (64 KiB less one) arrives whole.
        const std::string d = c.Data().substr(0, 60 * 1024);
        size_t bad = 0;
        while (bad < d.size() && static_cast<unsigned char>(d[bad]) == bad % 251) ++bad;
        EXPECT_EQ(bad, d.size()) << "byte " << bad << " is "
                                 << static_cast<int>(static_cast<unsigned char>(d[std::min(bad, d.size() - 1)]));
    }
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, BytesThePortDropsReachTheClientAsAnOverrunAndTheLogAsACount) {
    Start("source");
    Raw c(port, kSmallBuffer);
    ASSERT_TRUE(c.ok());
    // Line-state notices for every bit, in force once its answer came.
    const std::string answer = Sb(B({110, 0xFF, 0xFF}));
    ASSERT_TRUE(c.Send(kWillComPort + Sb(B({10, 0xFF, 0xFF}))));
    ASSERT_TRUE(c.WaitFor(answer));
    // Then read nothing until the server says the port overflowed, so the test holds
    // whichever side is faster on this machine, and read all that waits: the notice
    // comes behind the bytes queued before it. The source's bytes are below 251, so
    // nothing else looks like the notice.
    const std::string notice = Sb(B({106, 0x02}));
    ASSERT_FALSE(server->WaitErrLine("the receive buffer is full", 60s).empty());
    std::string window = c.Got().substr(c.Got().find(answer) + answer.size());
    bool seen = window.find(notice) != std::string::npos;
    std::vector<char> buf(64 * 1024);
    const auto start = Clock::now();
    size_t taken = 0;
    while (!seen && Clock::now() < start + 60s) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        window = window.substr(window.size() - std::min(window.size(), notice.size())) +
                 std::string(buf.data(), static_cast<size_t>(n));
        seen = window.find(notice) != std::string::npos;
        taken += static_cast<size_t>(n);
    }
    EXPECT_TRUE(seen) << "no overrun notice in " << taken << " bytes";
    c.Close();
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    const auto ends = SessionEnds(done.err);
    ASSERT_EQ(ends.size(), 1u) << done.err;
    EXPECT_NE(ends[0].find(" bytes lost: the receive buffer was full"), std::string::npos) << ends[0];
    EXPECT_EQ(ends[0].find(" 0 bytes lost"), std::string::npos) << ends[0];
    // Logged once per occurrence: losses less than a second apart are one.
    const double secs = std::stod(ends[0].substr(ends[0].rfind(", ") + 2));
    EXPECT_LE(Count(done.err, "the receive buffer is full"), 1 + static_cast<size_t>(secs)) << done.err;
}

}  // namespace
