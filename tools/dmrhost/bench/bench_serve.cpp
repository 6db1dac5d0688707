/*
 * Measures the loopback modem through a network serial port: once behind 'dmrhost serve', once
 * behind ser2net in front of 'dmrhost pty'. MeasureNetworkSerial runs the two rows one after the
 * other in a temporary folder. Each row starts its servers as Child objects, connects a TelnetLoop
 * and hands it to Measure, which drives the stream and reads the servers' CPU time around it. A
 * row that could not run carries a note instead of figures, and the table and the JSON set both
 * rows beside a direct stream supplied by the caller.
 */
#include "bench/bench_serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace dmrhost::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Telnet command bytes. The others act as commands just after kIac, so in data kIac alone has to
// be doubled.
constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253, kDont = 254;

// Ticks per second, the unit of the times in /proc/<pid>/stat.
double ClockTicks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// User and system seconds of a whole process, its threads included.
double ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. A process that is gone leaves the text empty and gives 0.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // The first field after the name is number 3; 14 and 15 are the user and system time. With 100
    // ticks a second, 250 and 50 ticks make 3 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / ClockTicks();
}

// A server for the duration of one row, its standard output read for its first line.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& cwd) {
        int out[2];
        // Both ends close on exec, so the server keeps just the copy put on its standard output.
        // If there is no pipe, pid_ stays -1 and FirstLine returns an empty string.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Opened for appending, because the servers of both rows write to the same stderr.txt.
        posix_spawn_file_actions_addopen(&fa, 2, (cwd + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // `args` was taken by value, so these pointers lead to strings of this call that last
        // until the spawn is done.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the pid's content is not defined, so it is set back to -1, which
        // the destructor and FirstLine test.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, a server that exits shows up as end of file in
        // FirstLine instead of as silence until the deadline.
        close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            // A polite stop first, with up to 10 s to shut down. The kill after that can be
            // followed by a blocking wait, since SIGKILL cannot be ignored.
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = Clock::now() + 10s;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        if (out_ >= 0) close(out_);
    }
    pid_t pid() const { return pid_; }
    // The first line it prints; empty when none came in time.
    std::string FirstLine(std::chrono::seconds within) {
        // Meant for one call per child: what was read beyond the first newline is dropped with the
        // local buffer.
        std::string text;
        const auto deadline = Clock::now() + within;
        while (pid_ > 0 && text.find('\n') == std::string::npos && Clock::now() < deadline) {
            // Waits in slices of 100 ms, so the deadline is looked at even when the server prints
            // nothing.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        // A line without its newline counts as not printed, so a caller does not act on half a
        // path or port.
        const size_t nl = text.find('\n');
        return nl == std::string::npos ? std::string() : text.substr(0, nl);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A plain socket client: data both ways with 0xFF doubled, BINARY and SUPPRESS-GO-AHEAD
// agreed to whatever server asks, every other option refused, subnegotiations skipped.
class TelnetLoop : public Loop {
public:
    ~TelnetLoop() override {
        if (fd_ >= 0) close(fd_);
    }
    bool Connect(int port, std::chrono::seconds within) {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            // Each attempt needs a new socket, because one whose connect failed is not reliably
            // usable again.
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                // Without Nagle's delay the small telnet answers and the tail of a write leave at
                // once.
                int one = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The server's offers are answered before any data moves.
                uint8_t scratch[256];
                // A fixed window of 300 ms, not extended by traffic. Draining it runs the decoder,
                // which sends the answers; data arriving in it is thrown away.
                for (auto quiet = Clock::now() + 300ms; Clock::now() < quiet;) Drain(scratch, sizeof scratch, 50);
                return true;
            }
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(50ms);  // the server is still starting
        }
        return false;
    }
    std::string Name() const override { return "telnet"; }
    // The far end runs in the server's process; its CPU is counted there.
    std::vector<int> FarSideThreads() const override { return {}; }
    bool WriteAll(const uint8_t* p, size_t n, const std::atomic<bool>& stop) override {
        // The bytes 1, 255, 2 go out as 1, 255, 255, 2. The buffer belongs to the writing thread,
        // so the doubling needs no lock.
        escaped_.clear();
        for (size_t i = 0; i < n; ++i) {
            escaped_.push_back(p[i]);
            if (p[i] == kIac) escaped_.push_back(kIac);
        }
        // Held for the whole block, so an answer from the reading thread cannot land between the
        // two halves of a doubled 0xFF.
        std::lock_guard<std::mutex> lock(sendMu_);
        return SendLocked(escaped_.data(), escaped_.size(), &stop);
    }
    long Read(uint8_t* p, size_t n) override {
        // Drain returns 0 for silence and also for a read that held nothing but commands, so it is
        // repeated for up to 1 s. A -1 goes to the caller at once; 0 means no data came in time.
        const auto deadline = Clock::now() + 1s;
        while (Clock::now() < deadline) {
            const long got = Drain(p, n, 100);
            if (got != 0) return got;
        }
        return 0;
    }
    uint64_t DataReceived() const { return received_.load(); }
    // A whole port receive buffer in flight: the most the radio backend behind the
    // server can hold without flow control, so the server and not this client's
    // window bounds the stream.
    uint64_t InFlight() const override { return kPortBufferHolds; }

private:
    bool SendLocked(const uint8_t* p, size_t n, const std::atomic<bool>* stop) {
        // The caller holds sendMu_. send may take part of the block, so the loop goes on from
        // where it stopped. A stop request ends it early, with false if bytes remain; a null
        // `stop` means it cannot be interrupted.
        while (n != 0 && !(stop && stop->load())) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return n == 0;
    }
    void Answer(unsigned char verb, unsigned char option) {
        // 0 is BINARY and 3 is SUPPRESS-GO-AHEAD.
        const bool wanted = option == 0 || option == 3;
        unsigned char reply = 0;
        // An offer (WILL) is answered with DO or DONT, a request (DO) with WILL or WONT: DO 3 gets
        // WILL 3, WILL 1 gets DONT 1.
        if (verb == kWill) reply = wanted ? kDo : kDont;
        if (verb == kDo) reply = wanted ? kWill : kWont;
        // Each option is answered once per direction, so two sides that confirm each other's
        // answers cannot go round in circles.
        if (reply == 0 || answered_[verb == kWill ? 0 : 1][option]) return;  // WONT / DONT need no answer
        answered_[verb == kWill ? 0 : 1][option] = true;
        const uint8_t msg[3] = {kIac, reply, option};
        std::lock_guard<std::mutex> lock(sendMu_);
        SendLocked(msg, 3, nullptr);
    }
    // One socket read (waiting up to waitMs), decoded into p; -1 on an error.
    long Drain(uint8_t* p, size_t n, int waitMs) {
        pollfd pf{fd_, POLLIN, 0};
        // A timeout and a failed poll both count as nothing read.
        if (poll(&pf, 1, waitMs) <= 0) return 0;
        // Reading at most n raw bytes is what keeps the decoded ones within the caller's buffer.
        raw_.resize(n);  // decoding never makes more bytes than it reads
        ssize_t got = recv(fd_, raw_.data(), n, 0);
        // A closed connection is reported as -1 like an error; an interrupted or empty read is 0,
        // so the caller tries again.
        if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EINTR) ? -1 : 0;
        size_t out = 0;
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char c = raw_[static_cast<size_t>(i)];
            // state_ and verb_ outlast the call, because a sequence may be split between two
            // reads: a 255 at the end of one and a 255 at the start of the next still make a
            // single data byte.
            switch (state_) {
                case State::Data:
                    if (c == kIac)
                        state_ = State::Iac;
                    else
                        p[out++] = c;
                    break;
                case State::Iac:
                    if (c == kIac) {
                        p[out++] = c;
                        state_ = State::Data;
                    } else if (c == kWill || c == kWont || c == kDo || c == kDont) {
                        verb_ = c;
                        state_ = State::Option;
                    } else {
                        // A command without an option byte ends here and is dropped; kSb opens a
                        // block that is skipped up to its end.
                        state_ = c == kSb ? State::Sub : State::Data;
                    }
                    break;
                case State::Option:
                    Answer(verb_, c);
                    state_ = State::Data;
                    break;
                case State::Sub:
                    state_ = c == kIac ? State::SubIac : State::Sub;
                    break;
                case State::SubIac:
                    // Just kIac followed by kSe ends the block. A doubled 255 inside it leads back
                    // to Sub, so its second half is not taken for a command.
                    state_ = c == kSe ? State::Data : State::Sub;
                    break;
            }
        }
        received_ += out;
        return static_cast<long>(out);
    }

    enum class State { Data, Iac, Option, Sub, SubIac };
    int fd_ = -1;
    std::mutex sendMu_;             // one writer at a time on the socket: data and answers
    std::vector<uint8_t> escaped_;  // the writer's
    std::vector<uint8_t> raw_;      // the reader's, as are the decoder fields below
    State state_ = State::Data;
    unsigned char verb_ = 0;
    // First index 0 for the server's WILL and 1 for its DO, second index the option byte, which
    // covers all 256 values.
    bool answered_[2][256] = {};
    std::atomic<uint64_t> received_{0};
};

std::string TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dmrhost-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards tmpl holds the real name. An empty string
    // means the folder could not be made.
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Binding to port 0 lets the kernel choose; getsockname reads the choice back, and closing the
// socket frees it for ser2net. 0 stands for failure and is tested by the caller.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Servers are often installed in the sbin folders, which an ordinary user's PATH may lack, so
    // these are searched last.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // `end > start` skips empty PATH entries, which would otherwise turn into "/" plus the
        // name.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Streams through `loop` while the servers' CPU time is counted.
void Measure(TelnetLoop& loop, const std::vector<pid_t>& servers, uint64_t bytes, const ProgressFn& progress,
             NetworkRow* row) {
    // CPU time and received bytes are both taken as differences around the stream, so the servers'
    // start-up and the telnet negotiation stay out of the figures.
    double cpu0 = 0;
    for (pid_t p : servers) cpu0 += ProcessCpu(p);
    const uint64_t moved0 = loop.DataReceived();
    row->stream = MeasureStream(loop, kNetworkWriteSize, bytes, 0, progress);
    double cpu1 = 0;
    for (pid_t p : servers) cpu1 += ProcessCpu(p);
    row->serverCpuSeconds = cpu1 - cpu0;
    row->serverMiB = static_cast<double>(loop.DataReceived() - moved0) / (1024.0 * 1024.0);
    // Set for an incomplete stream too: the row keeps its figures and the note marks them.
    row->ran = true;
    if (!row->stream.complete) row->note = "INCOMPLETE: bytes came back wrong or not at all";
}

NetworkRow MeasureServe(const std::string& self, const std::string& dir, uint64_t bytes, const ProgressFn& progress) {
    NetworkRow row;
    // Port 0 leaves the choice to the kernel; the server's first line tells which one it got.
    Child serve({self, "serve", "--listen", "127.0.0.1:0", "--modem", "loopback", "--debug-log", dir + "/serve.log"},
                dir);
    const std::string line = serve.FirstLine(30s);
    const size_t colon = line.rfind(':');
    // Declared after the server, so on return the connection closes first and the server is
    // stopped afterwards.
    TelnetLoop loop;
    if (line.find("listening on") == std::string::npos || colon == std::string::npos ||
        !loop.Connect(std::atoi(line.c_str() + colon + 1), 10s)) {
        row.note = "dmrhost serve did not start (see " + dir + "/stderr.txt)";
        return row;
    }
    Measure(loop, {serve.pid()}, bytes, progress, &row);
    return row;
}

NetworkRow MeasureSer2net(const std::string& self, const std::string& dir, uint64_t bytes, const ProgressFn& progress) {
    NetworkRow row;
    const std::string ser2net = FindProgram("ser2net");
    if (ser2net.empty()) {
        row.note = "ser2net is not installed (scripts/deps installs it)";
        return row;
    }
    Child pty({self, "pty", "--modem", "loopback", "--debug-log", dir + "/pty.log"}, dir);
    // The first line printed is the path of the pty, which ser2net then opens as its serial
    // device.
    const std::string slave = pty.FirstLine(30s);
    if (slave.rfind("/dev/", 0) != 0) {
        row.note = "dmrhost pty did not start (see " + dir + "/stderr.txt)";
        return row;
    }
    const int port = FreePort();
    // Fair to it: no wait after each character (chardelay) and no Nagle delay on the
    // socket, as one would set it up for throughput.
    Child server(
        {ser2net, "-n", "-u", "-P", dir + "/ser2net.pid", "-Y", "connection: &bench", "-Y",
         "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," + std::to_string(port), "-Y",
         "  connector: serialdev," + slave + ",115200n81,local", "-Y", "  options:", "-Y", "    chardelay: false"},
        dir);
    // Destruction runs backwards: the client disconnects, then ser2net stops, and last the pty it
    // holds open.
    TelnetLoop loop;
    // ser2net's readiness is not read from its output; Connect retries until the port answers or
    // 10 s are over.
    if (port == 0 || !loop.Connect(port, 10s)) {
        row.note = "ser2net did not accept a connection (see " + dir + "/stderr.txt)";
        return row;
    }
    // Every byte passes through both processes, so both CPU times belong to this row.
    Measure(loop, {server.pid(), pty.pid()}, bytes, progress, &row);
    return row;
}

// A base of 0, as from a row that did not run, gives 0 and not infinity, which JSON could not
// hold.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
double DirectCpuPerMiB(const Stream& s) { return s.MiB() > 0 ? s.cpuSeconds / s.MiB() : 0; }

// Six significant digits: 0.0123456789 becomes 0.0123457.
std::string Num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

std::string RowJson(const NetworkRow& r) {
    // The note goes in without escaping, so the texts set in this file must stay free of quotes
    // and backslashes.
    if (!r.ran) return "{\"ran\": false, \"note\": \"" + r.note + "\"}";
    return "{\"ran\": true, \"mb_per_s\": " + Num(r.stream.MBps()) + ", \"cpu_per_mib\": " + Num(r.CpuPerMiB()) +
           ", \"server_cpu_s\": " + Num(r.serverCpuSeconds) + ", \"bytes\": " + std::to_string(r.stream.bytes) +
           ", \"verified\": " + std::to_string(r.stream.verified) +
           ", \"complete\": " + (r.stream.complete ? "true" : "false") + "}";
}

}  // namespace

double NetworkRow::CpuPerMiB() const {
    // The client's share and the servers' share, each over its own count of MiB: 0.5 s over 50 MiB
    // plus 1 s over 50 MiB gives 0.03 s per MiB.
    return (stream.MiB() > 0 ? stream.cpuSeconds / stream.MiB() : 0) +
           (serverMiB > 0 ? serverCpuSeconds / serverMiB : 0);
}

NetworkSerial MeasureNetworkSerial(uint64_t bytes, const std::function<void(const std::string&)>& step,
                                   const ProgressFn& progress) {
    NetworkSerial n;
    std::error_code ec;
    // Resolves to the running program, so the servers are started from the same binary as the
    // bench.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string dir = TempDir();
    // Without a folder neither row can keep its logs, so both get the same note and nothing is
    // started.
    if (dir.empty()) {
        n.serve.note = n.ser2net.note = "no temporary folder";
        return n;
    }
    step("network serial port: dmrhost serve");
    n.serve = MeasureServe(self, dir, bytes, progress);
    step("network serial port: ser2net in front of dmrhost pty");
    n.ser2net = MeasureSer2net(self, dir, bytes, progress);
    // A missing ser2net does not keep the folder: its note says "is not installed", while the
    // notes of failed starts contain "did not" and point to files in it.
    if (n.Verified() && n.serve.note.empty() && n.ser2net.note.find("did not") == std::string::npos)
        std::filesystem::remove_all(dir, ec);  // kept for a look when something failed
    return n;
}

std::string NetworkSerialTable(const NetworkSerial& n, const Stream& direct) {
    std::ostringstream o;
    char line[256];
    // All rows share one buffer, and a row longer than 255 characters is cut.
    auto row = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        o << line << "\n";
    };
    row("%-34s %12s %12s", "network serial port, 4096 B writes", "MB/s", "CPU per MiB");
    row("  %-32s %7.1f MB/s %10.4f s", "DMR1: directly", direct.MBps(), DirectCpuPerMiB(direct));
    for (const auto* r : {&n.serve, &n.ser2net}) {
        const char* name = r == &n.serve ? "dmrhost serve (RFC 2217, TCP)" : "ser2net telnet(rfc2217) + pty";
        if (r->ran)
            row("  %-32s %7.1f MB/s %10.4f s%s%s", name, r->stream.MBps(), r->CpuPerMiB(), r->note.empty() ? "" : "  ",
                r->note.c_str());
        else
            row("  %-32s %s", name, r->note.c_str());
    }
    // The comparisons need a serve row, and those with ser2net need that row as well, so no ratio
    // or goal is printed for something that was not run.
    if (n.serve.ran) {
        row("  %-32s %12.2f %12.2f", "serve / direct", Ratio(n.serve.stream.MBps(), direct.MBps()),
            Ratio(n.serve.CpuPerMiB(), DirectCpuPerMiB(direct)));
        if (n.ser2net.ran)
            row("  %-32s %12.2f %12.2f", "serve / ser2net", Ratio(n.serve.stream.MBps(), n.ser2net.stream.MBps()),
                Ratio(n.serve.CpuPerMiB(), n.ser2net.CpuPerMiB()));
        const double vsDirect = Ratio(n.serve.stream.MBps(), direct.MBps());
        // The verdict uses the unrounded ratio: 0.796 is printed as 0.80 and is still "not met".
        row("  %-44s %8s %8.2f  %s", "goal: serve MB/s vs direct", ">= 0.8", vsDirect,
            vsDirect >= 0.8 ? "met" : "not met");
        if (n.ser2net.ran) {
            // Below 1 means serve spends less CPU per MiB than ser2net and the pty together;
            // exactly 1 misses the goal.
            const double cpu = Ratio(n.serve.CpuPerMiB(), n.ser2net.CpuPerMiB());
            row("  %-44s %8s %8.2f  %s", "goal: serve CPU per MiB vs ser2net", "< 1", cpu, cpu < 1 ? "met" : "not met");
        }
    }
    return o.str();
}

std::string NetworkSerialJson(const NetworkSerial& n, const Stream& direct) {
    // One member without enclosing braces, to be set into a larger object. The ratios are written
    // even when a row did not run, so readers should look at its `ran` first.
    return "\"network_serial\": {\"write_size\": " + std::to_string(kNetworkWriteSize) +
           ", \"direct\": {\"mb_per_s\": " + Num(direct.MBps()) + ", \"cpu_per_mib\": " + Num(DirectCpuPerMiB(direct)) +
           "},\n    \"serve\": " + RowJson(n.serve) + ",\n    \"ser2net\": " + RowJson(n.ser2net) +
           ",\n    \"ratio_serve_direct\": " + Num(Ratio(n.serve.stream.MBps(), direct.MBps())) +
           ", \"ratio_serve_ser2net\": " + Num(Ratio(n.serve.stream.MBps(), n.ser2net.stream.MBps())) +
           ", \"ratio_cpu_serve_ser2net\": " + Num(Ratio(n.serve.CpuPerMiB(), n.ser2net.CpuPerMiB())) + "}";
}

}  // namespace dmrhost::bench
