// monitor --attach: the view of a board that another process owns. The test process
// plays that other run: it writes a live board file (header, channel table, index
// registers, doorbell counts, fatal-error text) and runs dmrhost to watch it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "host/board_region.h"
#include "tests/e2e/pty_fixture.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
namespace region = host::region;

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

constexpr uint32_t kDpramSize = 0x10000, kCtrlSize = 0x1000;

// A board file's bytes with a live header owned by this process and two channels.
class BoardImage {
public:
    BoardImage() : bytes_(region::TotalSize(kDpramSize, kCtrlSize)) {
        region::Header& h = *new (bytes_.data()) region::Header{};
        h.magic = region::kMagic;
        h.version = region::kVersion;
        h.headerSize = region::kHeaderSize;
        h.totalSize = static_cast<uint32_t>(bytes_.size());
        h.dpramOffset = region::DpramOffset();
        h.dpramSize = kDpramSize;
        h.dpramBus = 0xB51F0000u;
        h.ctrlOffset = region::CtrlOffset(kDpramSize);
        h.ctrlSize = kCtrlSize;
        h.ctrlBus = 0xB4F00000u;
        h.interruptId = 0x41;
        h.channelCount = 2;
        h.boardGenLow = 0x89abcdefu;
        h.boardGenHigh = 0x01234567u;
        h.hostPid = static_cast<uint32_t>(getpid());
        h.channels[0] = {0x100, 0x200, 0x300, 0x200, 0x10, 0x12, 0x14, 0x16, 1};
        h.channels[1] = {0x1000, 0x800, 0x1800, 0x800, 0x20, 0x22, 0x24, 0x26, 3};
        h.state.store(static_cast<uint32_t>(region::State::Live));
        h.modemPid.store(4242);
        h.attachGeneration.store(3);
        h.attaches.store(3);
        h.detaches.store(2);
        h.notify.posts.store(1234);
        h.notify.rings.store(56);
        h.interrupt.sleeps.store(78);
    }
    region::Header& H() { return *reinterpret_cast<region::Header*>(bytes_.data()); }
    void Index(uint32_t off, uint16_t v) { std::memcpy(&bytes_[region::DpramOffset() + off], &v, sizeof v); }
    void Fatal(const std::string& text) {
        std::memcpy(&bytes_[region::DpramOffset() + 0xF300], text.data(), text.size());
    }
    std::string Bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    std::vector<uint8_t> bytes_;
};

class MonitorAttach : public ::testing::Test {
protected:
    proc::Result Watch(const std::string& path) {
        return proc::Run({"monitor", "--attach", path, "--once"}, dir.path(), {}, 60s);
    }
    std::string Board() const { return dir.File("board"); }
    proc::ScratchDir dir;
};

TEST_F(MonitorAttach, ShowsTheOtherRunsRingsDoorbellsModemAndFatalTextWithoutTouchingIt) {
    BoardImage b;
    b.Index(0x10, 0x50);  // channel 1: RX head 0x50, tail 0x10: 0x40 bytes waiting
    b.Index(0x12, 0x10);
    b.Index(0x14, 0x07);  // TX head 7, tail 2: 5 bytes waiting
    b.Index(0x16, 0x02);
    b.Index(0x20, 0x900);  // channel 2: an RX head beyond its 0x800-byte ring
    b.Fatal("radio: watchdog expired");
    dir.Write("board", b.Bytes());
    const proc::Result r = Watch(Board());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "board 0x123456789abcdef")) << r.out;
    EXPECT_TRUE(Contains(r.out, "host process " + std::to_string(getpid()) + "   live")) << r.out;
    EXPECT_TRUE(Contains(r.out, "process 4242 attached   attach 3   attached 3 times, gone 2 times")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  1 AT +80 +16 +64 \[#+\.+\] +7 +2 +5 \[#\.+\]  A\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  2 +2304 .*DPRAM  BAD-INDEX\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(notify \(host -> modem\) +0x0 +1234 +56 )"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(interrupt \(modem -> host\) +0x0 +0 +0 +78 )"))) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"radio: watchdog expired\"")) << r.out;
    EXPECT_EQ(dir.Read("board"), b.Bytes()) << "the view changed the board it watched";
}

// A pid that was a process and is not one any more.
uint32_t EndedPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<uint32_t>(child);
}

struct Refusal {
    const char* name;
    void (*spoil)(BoardImage&);
    const char* message;
};

class MonitorAttachRefusal : public MonitorAttach, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MonitorAttachRefusal, SaysWhyTheFileIsNoBoardToWatch) {
    BoardImage b;
    GetParam().spoil(b);
    dir.Write("board", b.Bytes());
    const proc::Result r = Watch(Board());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, GetParam().message)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Board, MonitorAttachRefusal,
    ::testing::Values(Refusal{"BadMagic", [](BoardImage& b) { b.H().magic = 0; }, "is not a board (bad magic)"},
                      Refusal{"OtherVersion", [](BoardImage& b) { b.H().version = 9; }, "protocol version 9"},
                      Refusal{"Closed", [](BoardImage& b) { b.H().state.store(2); }, "a board its host closed"},
                      Refusal{"Stale", [](BoardImage& b) { b.H().hostPid = EndedPid(); },
                              "a stale board: its host, process"},
                      Refusal{"SizeDiffers", [](BoardImage& b) { b.H().totalSize += 4096; }, "in a file of"},
                      Refusal{"RowOutside", [](BoardImage& b) { b.H().channels[1].txTail = kDpramSize; },
                              "channel 2 names an index register at 0x10000 outside the DPRAM window"},
                      Refusal{"RingOutside", [](BoardImage& b) { b.H().channels[0].rxLen = kDpramSize; },
                              "channel 1 names a ring at 0x100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorAttach, RefusesWhatIsNoBoardFileAndSaysWhatToGive) {
    dir.Write("notes", "not a board");
    struct Case {
        std::string path, message;
    } cases[] = {
        {dir.File("missing"), "cannot open '" + dir.File("missing") + "'"},
        {dir.File("notes"), "is not a board file: give the file a dmrhost run named with --board PATH"},
        {dir.path(), "is not a board file"},
    };
    for (const Case& c : cases) {
        const proc::Result r = Watch(c.path);
        EXPECT_EQ(r.exitCode, 1) << c.path;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
}

TEST_F(MonitorAttach, AModemSocketIsNotTakenAsTheModem) {
    const std::string path = dir.File("modem.sock");
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 1), 0);
    const proc::Result r = Watch(path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "cannot connect to '" + path + ".observe'")) << r.err;
    EXPECT_TRUE(Contains(r.err, "or give its --board file")) << r.err;
    // Nobody connected: a modem that comes next finds the host's slot free.
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(s);
}

// A live run of two other processes: dmrhost (its board in a named file, or a memfd
// it hands out on its observer socket) and a modem process attached, the
// pseudo-terminal's bytes looped back while it is watched.
class MonitorAttachLive : public MonitorAttach {
protected:
    void Start(std::vector<std::string> boardArgs) {
        std::vector<std::string> args = {"pty", "--modem", "external", "--listen-modem", sock, "--link", link};
        args.insert(args.end(), boardArgs.begin(), boardArgs.end());
        host = std::make_unique<proc::Process>(args, dir.path());
        ASSERT_FALSE(host->WaitErrLine("waiting for a modem on " + sock, 30s).empty()) << host->Finish(SIGKILL, 1s).err;
        modem = std::make_unique<proc::Process>(
            std::vector<std::string>{"modem", "--attach", sock, "--serial", "loopback"}, dir.path());
        ASSERT_FALSE(host->WaitErrLine("modem process " + std::to_string(modem->pid()) + " attached", 30s).empty());
        ASSERT_FALSE(host->WaitLine("line: 115200 8N1", 30s).empty()) << host->Finish(SIGKILL, 1s).err;
    }
    void Loop(size_t n, int seed) {
        ptytest::Client client(link);
        ASSERT_TRUE(client.ok());
        const std::string sent = ptytest::Pattern(n, seed);
        ASSERT_TRUE(client.WriteAll(sent, 60s));
        ASSERT_EQ(client.ReadN(sent.size(), 60s), sent);
    }
    // The frame shows this run live with its modem on its first attach.
    void ExpectLive(const proc::Result& r) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "host process " + std::to_string(host->pid()) + "   live")) << r.out;
        EXPECT_TRUE(Contains(r.out, "process " + std::to_string(modem->pid()) + " attached   attach 1")) << r.out;
    }
    static uint64_t NotifyPosts(const std::string& frame) {
        std::smatch m;
        const std::regex posts(R"(notify \(host -> modem\) +0x[0-9a-f]+ +(\d+) )");
        EXPECT_TRUE(std::regex_search(frame, m, posts)) << frame;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
    proc::Result End() {
        const proc::Result r = host->Finish(SIGINT, 30s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(modem->Finish(0, 10s).exitCode, 0);
        return r;
    }
    const std::string sock = dir.File("m.sock"), link = dir.File("tty");
    std::unique_ptr<proc::Process> host, modem;
};

TEST_F(MonitorAttachLive, ShowsARunWithABoardFile) {
    ASSERT_NO_FATAL_FAILURE(Start({"--board", Board()}));
    const std::string before = Watch(Board()).out;
    ASSERT_NO_FATAL_FAILURE(Loop(64 << 10, 5));
    const proc::Result r = Watch(Board());
    ExpectLive(r);
    // The stream moved the doorbells' counts on between the two frames.
    EXPECT_GT(NotifyPosts(r.out), NotifyPosts(before)) << before << r.out;
    End();
    EXPECT_NE(Watch(Board()).exitCode, 0) << "the board file goes with its run";
}

// Through the socket: the board a memfd, handed out read-only beside the modem socket;
// the watcher takes no modem slot, so the attached modem goes on serving the stream.
TEST_F(MonitorAttachLive, ShowsARunThroughItsSocketWithoutDisturbingItsModem) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    const proc::Result before = Watch(sock);
    ExpectLive(before);
    ASSERT_NO_FATAL_FAILURE(Loop(64 << 10, 6));
    const proc::Result r = Watch(sock);
    ExpectLive(r);
    EXPECT_GT(NotifyPosts(r.out), NotifyPosts(before.out)) << before.out << r.out;
    ASSERT_NO_FATAL_FAILURE(Loop(16 << 10, 7));
    const proc::Result ended = End();
    // One modem attached and nothing else: no watcher was taken for a modem.
    EXPECT_TRUE(Contains(ended.err, "1 modem(s) attached, 0 ended")) << ended.err;
    EXPECT_FALSE(Contains(ended.err, "refused")) << ended.err;
    const proc::Result gone = Watch(sock);
    EXPECT_NE(gone.exitCode, 0);
    EXPECT_TRUE(Contains(gone.err, "cannot open")) << gone.err << " (the socket goes with its run)";
}

}  // namespace
