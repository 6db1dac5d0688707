// dmrhost serve end to end: Debian's pyserial as the client (a real one that none of
// us wrote), and a raw socket for what a polite client never sends.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The body goes in as it is: a 0xFF inside a value would have to be doubled by the caller.
std::string Sb(const std::string& body) { return "\xff\xfa\x2c" + body + "\xff\xf0"; }
// Ints let values above 0x7F be written without a cast, and zeros are kept, which a plain string
// literal would lose.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}
const std::string kWillComPort = "\xff\xfb\x2c";
// A speed of 0 changes nothing and asks for the current one.
const std::string kBaudQuery = Sb(B({1, 0, 0, 0, 0}));
const std::string kDefaultBaud = Sb(B({101, 0, 0, 0x25, 0x80}));  // 9600
// Command 0 without text asks for the server's signature. The tests use it as a sign of life,
// because its answer, command 100, starts with a known text.
const std::string kSignature = Sb(B({0}));

// A program run to its end within a deadline, its output collected.
struct Ran {
    // It also stays -1 when the pipes or the process could not be made.
    int exitCode = -1;  // -1: killed at the deadline
    std::string out, err;
};
// Both pipes are read in turn while the program runs; waiting for its exit first could hang, since
// a program blocks once a pipe it writes to is full. args is a copy because argv needs writable
// strings that outlive the call.
Ran RunProgram(std::vector<std::string> args, std::chrono::milliseconds within) {
    int out[2], err[2];
    Ran ran;
    // Close-on-exec keeps the pipe descriptors themselves out of the child. The copies made by
    // adddup2 as 1 and 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return ran;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // args[0] must be a path, as posix_spawn does not search PATH. It returns an error number when
    // it fails, and pid -1 then skips the reading and waiting below.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + within;
    bool open[2] = {true, true};
    while (pid > 0 && (open[0] || open[1]) && Clock::now() < deadline) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // At most 100 ms at a time, so that the deadline is looked at even while the program is
        // silent.
        poll(p, 2, 100);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which
            // marks the stream as ended.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(i ? err[0] : out[0], buf, sizeof buf);
            if (n > 0)
                (i ? ran.err : ran.out).append(buf, static_cast<size_t>(n));
            else
                open[i] = false;
        }
    }
    if (pid > 0) {
        // A stream still open here means the deadline passed. The waitpid below is needed after a
        // kill too, or the child would stay behind as a zombie.
        if (open[0] || open[1]) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A death by signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives 139.
        if (!open[0] && !open[1]) ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    close(err[0]);
    return ran;
}

// A telnet client that speaks only bytes.
class Raw {
public:
    // A constructor cannot return a failure, so fd_ is set back to -1 and the tests ask ok()
    // before going on.
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Leaving a scope ends the session; several tests use a block for exactly this before they
    // connect the next client.
    ~Raw() { Close(); }
    bool ok() const { return fd_ >= 0; }
    // send may take part of the string, so the loop goes on from `off`. MSG_NOSIGNAL turns a write
    // to a closed connection into false; SIGPIPE would end the whole test program.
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
            // The search starts after the last match, so waits must follow the order of the
            // answers. Bytes skipped on the way to a match count as consumed and a later wait will
            // not find them.
            if (auto at = got_.find(needle, seen_); at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            // Tested after the search, so a needle that arrived together with the end of the
            // stream is still found.
            if (eof_ || Clock::now() > deadline || !Pump(deadline)) return false;
        }
    }
    // True when the server closed the connection within the deadline.
    bool WaitClosed(std::chrono::milliseconds within = 20s) {
        const auto deadline = Clock::now() + within;
        while (!eof_ && Clock::now() < deadline) Pump(deadline);
        return eof_;
    }
    // Ends the sending side alone; the server's answers and its own close can still be read.
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
    void Reset() {
        // Lingering on with a time of 0 makes close drop unsent data and send a reset instead of
        // the normal end.
        linger l{1, 0};  // close with RST
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        // Makes a second Close harmless: the destructor would otherwise close a number that
        // another descriptor may have taken over.
        fd_ = -1;
    }
    const std::string& Got() const { return got_; }
    int fd() const { return fd_; }
    // The data bytes of everything received: 0xFF undoubled, commands and
    // subnegotiations left out.
    std::string Data() const {
        // Decoded anew from the first byte of got_, whatever WaitFor has consumed. The bytes a ff
        // ff b give the three data bytes a, ff, b.
        std::string d;
        for (size_t i = 0; i < got_.size(); ++i) {
            const auto c = static_cast<unsigned char>(got_[i]);
            if (c != 0xFF) {
                d += got_[i];
                continue;
            }
            // A lone IAC at the end is left out until the byte that gives it a meaning has
            // arrived.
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
        // Counts once more, so data that came with the end of the stream is not missed.
        return Data().size() >= n;
    }

private:
    // One wait and at most one read. It returns true even when nothing came; the end of the stream
    // is told through eof_, which the callers' loops check.
    bool Pump(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The wait is held between 1 and 200 ms: 20000 ms left gives 200, and a deadline already
        // passed gives 1 instead of a negative value, which poll would take as no limit.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 200)))) <= 0) return true;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) got_.append(buf, static_cast<size_t>(n));
        // A reset counts as an end just as an orderly close does, so WaitClosed accepts both.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
        return true;
    }
    int fd_ = -1;
    std::string got_;
    // Where the next WaitFor starts in got_; nothing is removed from got_ itself, because Data
    // needs the whole stream.
    size_t seen_ = 0;
    bool eof_ = false;
};

class Serve : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free one, so test runs do not collide. The number is known
    // once the server prints its address, and waiting for that line also means it is ready for
    // clients.
    void Start(const std::string& modem) {
        server = std::make_unique<proc::Process>(
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--modem", modem, "--guard-ms", "100"},
            dir.path());
        ASSERT_TRUE(server->started());
        const std::string line = server->WaitLine("listening on 127.0.0.1:", 60s);
        ASSERT_FALSE(line.empty()) << "no address printed";
        port = std::stoi(line.substr(line.rfind(':') + 1));
        ASSERT_GT(port, 0);
    }
    // Runs one named scenario of the client script against this server. `extra` goes after the
    // scenario name, as the byte count for "bulk" does.
    Ran Python(const std::string& which, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"/usr/bin/python3", DMR_SOURCE_DIR "/tests/serve/serve_client.py",
                                         std::to_string(port), which};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(args, 100s);
    }
    // A new client is served at once and starts from the port's defaults.
    void ExpectFreshSession() {
        // The speed query checks two things at once: the port is free again, and a speed set by
        // the client before is gone. The default wait of 20 s bounds how long the server may take.
        Raw next(port);
        ASSERT_TRUE(next.ok());
        ASSERT_TRUE(next.Send(kWillComPort + kBaudQuery));
        EXPECT_TRUE(next.WaitFor(kDefaultBaud)) << "the next client got: " << next.Got().size() << " bytes";
    }
    proc::Result Stop() { return server->Finish(SIGTERM, 60s); }

    // Declared before server and therefore destroyed after it, so the directory outlives the
    // process object that was started in it.
    proc::ScratchDir dir;
    std::unique_ptr<proc::Process> server;
    int port = 0;
};

TEST_F(Serve, PyserialTalksToTheModemWithEverySettingAndLine) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "scripts/deps installs python3-serial";
    Start("at");
    // One server for the five scenarios, each a separate run of the script, so each also needs the
    // port to have been released by the one before.
    for (const char* which : {"dialogue", "settings", "lines", "reconnect", "second"}) {
        Ran r = Python(which);
        EXPECT_EQ(r.exitCode, 0) << which << ":\n" << r.out << r.err;
    }
    // The log is checked after the stop because it comes with the Result. In the lines below,
    // "57600 7E2" reads as speed, data bits, parity and stop bits.
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    // What the port really applied, as the server read it back.
    for (const char* line :
         {"line: 57600 7E2", "line: 300 5O1.5", "line: 1000000 6M1", "line: 4000000 8S2", "XON/XOFF out", "RTS/CTS on"})
        EXPECT_NE(done.err.find(line), std::string::npos) << line << " missing from:\n" << done.err;
    EXPECT_NE(done.err.find("DMR1: is in use by 127.0.0.1:"), std::string::npos);
}

TEST_F(Serve, PyserialGetsEveryByteValueBackUnchanged) {
    Start("loopback");
    // 3 << 20 is 3145728, the number the script has to report below.
    Ran r = Python("bulk", {std::to_string(3 << 20)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("echoed 3145728 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(Stop().exitCode, 0);
}

TEST_F(Serve, TheFirstModemNoticeComesAtTheStartAndSettingsDoNotLeakIntoTheNextSession) {
    Start("at");
    {
        // Lives in its own block, so the connection is closed before `next` asks for the defaults.
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(kWillComPort));
        EXPECT_TRUE(c.WaitFor("\xff\xfd\x2c")) << "DO COM-PORT-OPTION";
        EXPECT_TRUE(c.WaitFor(Sb(B({107, 0xA0})))) << "DSR and CD on, in the first notice";
        // The session's own settings, each answered with what the port took.
        ASSERT_TRUE(c.Send(Sb(B({1, 0, 0, 0xE1, 0})) + Sb(B({2, 7})) + Sb(B({5, 9})) + Sb(B({5, 7}))));
        // 0xE100 is 57600, a speed different from the default, so a leak into the next session
        // would show.
        EXPECT_TRUE(c.WaitFor(Sb(B({101, 0, 0, 0xE1, 0}))));
        EXPECT_TRUE(c.WaitFor(Sb(B({102, 7}))));
        EXPECT_TRUE(c.WaitFor(Sb(B({105, 9})) + Sb(B({105, 9})))) << "DTR off, and its query";
    }
    Raw next(port);
    ASSERT_TRUE(next.ok());
    // Speed 0, size 0 and control 7 are queries and change nothing; the answers show what the new
    // session found.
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
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rnd(7);
    std::string data(40 * 1024, '\0'), escaped;
    for (auto& ch : data) {
        ch = static_cast<char>(rnd());
        escaped += ch;
        // A data byte 0xFF travels doubled. Data() undoes this on the way back, so the comparison
        // is made with the plain bytes.
        if (ch == '\xff') escaped += ch;
    }
    ASSERT_TRUE(c.Send(escaped));
    // Commands are still answered while data is held.
    ASSERT_TRUE(c.Send(kSignature));
    ASSERT_TRUE(c.WaitFor(Sb(B({100}) + "dmrhost DMR1:")));
    ASSERT_TRUE(c.Send(Sb(B({9}))));  // FLOWCONTROL-RESUME
    ASSERT_TRUE(c.WaitData(data.size())) << c.Data().size() << " of " << data.size();
    // A plain bool check keeps 40 KiB of random bytes out of the failure message. Equality also
    // rules out extra bytes, which WaitData would let pass.
    EXPECT_TRUE(c.Data() == data) << "the loopback's bytes changed or came in another order";
    c.Close();
    EXPECT_EQ(Stop().exitCode, 0);
}

// The first two are what the server must do; the other three are what the client does once its
// bytes are sent.
enum class Outcome { GoesOn, ServerEnds, ClientCloses, ClientResets, ClientHalfCloses };

TEST_F(Serve, BadInputEndsOrSparesTheSessionAndTheNextClientIsServed) {
    std::mt19937 rnd(2217);
    std::string noise(64 * 1024, '\0');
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
    // One server takes the whole table, so anything a case leaves behind meets the cases after it.
    Start("at");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Raw client(port);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Send(kWillComPort));
            // The option is agreed before the bad bytes go out, so commands among them are not
            // ignored for want of an agreement.
            ASSERT_TRUE(client.WaitFor(Sb(B({107, 0xA0}))));
            // The result is not checked: the server may rightly end the session while bytes are
            // still on their way.
            client.Send(c.bytes);
            switch (c.outcome) {
                case Outcome::GoesOn:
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
                    // The client stays open for reading, so the close it waits for has to come
                    // from the server.
                    client.ShutdownWrite();
                    EXPECT_TRUE(client.WaitClosed()) << "server ends the session";
                    break;
            }
        }
        // Comes after the block, so the client is gone even in the cases where the session went
        // on.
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
        // 8192 queries of 6 bytes make 49152 bytes for one send.
        for (int i = 0; i < 8192; ++i) queries += kSignature;
        // Without this, send would block as soon as the server stops reading, and the deadline
        // below would not be looked at.
        fcntl(c.fd(), F_SETFL, O_NONBLOCK);
        size_t sent = 0;
        // 64 MiB, far above what the kernel buffers hold, so reaching it would mean that the
        // server went on reading.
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
    // The session being held back must also end when its client leaves, or the next one would find
    // the port in use.
    ExpectFreshSession();
    EXPECT_EQ(Stop().exitCode, 0);
}

// "." and ".." are counted too; that does not matter, as counts are compared with each other. A
// directory that cannot be opened counts as 0.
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
    // Linux shows one entry per open descriptor in fd and one per thread in task.
    const std::string proc = "/proc/" + std::to_string(server->pid());
    ExpectFreshSession();  // the first session starts what stays
    // Between sessions: wait for the server to settle back (a session's threads end
    // when it does), with a deadline.
    auto settled = [&](size_t fds, size_t tasks) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            // Both counts must match in the same pass, and exactly: fewer than at the start is no
            // match either.
            if (Entries(proc + "/fd") == fds && Entries(proc + "/task") == tasks) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    // The idle count: what is left once the warm-up session is gone.
    size_t fds = 0, tasks = 0;
    // Takes two samples 100 ms apart and accepts the first pair that agrees, so a warm-up session
    // still winding down does not become the measure.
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
        // Waiting for the modem's reply makes sure the session was really running before it is
        // closed at the end of the round.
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
    // The reply proves that the session is up, so the stop signal meets a running one and not a
    // connection still being set up.
    ASSERT_TRUE(c.WaitFor("OK\r\n"));
    const proc::Result done = Stop();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_NE(done.err.find("session end: 127.0.0.1:"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("server stopping"), std::string::npos) << done.err;
    // The connection is still open on this side; its end has to come from the server.
    EXPECT_TRUE(c.WaitClosed());
}

TEST(ServeCommandLine, BadAddressesAreRefusedAndIpv6Works) {
    proc::ScratchDir dir;
    // A host name, a port above 65535, an unclosed bracket, an IPv6 address without brackets, and
    // a port that is no number.
    for (const char* bad : {"localhost", "127.0.0.1:99999", "[::1:5", "::1:5", "127.0.0.1:x"}) {
        proc::Result r = proc::Run({"serve", "--listen", bad}, dir.path());
        EXPECT_EQ(r.exitCode, 2) << bad << ": " << r.err;
        // The message has to name the option, so the user can tell which argument was refused.
        EXPECT_NE(r.err.find("--listen"), std::string::npos) << r.err;
    }
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Binding to port 0 on ::1 tries the address itself without needing a particular port, so a
    // failure here is the machine's and not the server's.
    const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    // Comes after the address checks, so those run on machines without IPv6 too.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
    proc::Process p({"serve", "--listen", "[::1]:0"}, dir.path());
    const std::string line = p.WaitLine("listening on [::1]:", 60s);
    ASSERT_FALSE(line.empty());
    // SIGINT here, where the fixture's Stop sends SIGTERM: both must end in exit code 0.
    EXPECT_EQ(p.Finish(SIGINT, 60s).exitCode, 0);
}

TEST(ServeCommandLine, HelpExplainsSessions) {
    proc::ScratchDir dir;
    proc::Result r = proc::Run({"serve", "--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    // These phrases are matched literally, so a change to the help text has to keep them or change
    // this list.
    for (const char* text : {"--listen HOST:PORT", "DMR1: is in use by", "DTR rises", "pyserial", "--modem KIND"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
