// The shared board's header and the attach handshake, in one process: what a header
// must say before either side trusts it, the named file that is never taken over, and
// the hello a modem of another protocol version refuses with a message both sides see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/board_link.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "sim/shared_board.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using host::region::Header;
namespace region = host::region;

// Names the board file, so that tests can open it beside the running host. The result is null when
// creation is refused, with the reason in error.
std::unique_ptr<host::BoardHost> NewHost(const std::string& boardPath, const std::string& socketPath,
                                         std::string* error) {
    host::BoardHost::Options o;
    o.boardPath = boardPath;
    o.socketPath = socketPath;
    return host::BoardHost::Create(sim::ModuleBoard(), o, error);
}

// Takes a snapshot of the header's bytes; tests spoil the copy and leave the live board as it is.
void ReadHeader(const std::string& path, Header* h) {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(h), sizeof *h);
}

// A pid that no process has: a child that has ended and been reaped.
uint32_t DeadPid() {
    const pid_t pid = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // runner.
    if (pid == 0) _exit(0);
    // Until it is reaped, an ended child still occupies its pid as a zombie and would look alive
    // to a check by signal 0.
    waitpid(pid, nullptr, 0);
    return static_cast<uint32_t>(pid);
}

TEST(BoardHeader, ALiveBoardIsTrustedAndEachWrongFieldNamesWhy) {
    proc::ScratchDir dir;
    std::string error;
    auto host = NewHost(dir.File("board"), dir.File("s"), &error);
    ASSERT_TRUE(host) << error;
    Header live;
    ReadHeader(dir.File("board"), &live);
    EXPECT_EQ(live.magic, region::kMagic);
    EXPECT_EQ(live.version, region::kVersion);
    EXPECT_EQ(live.hostPid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(live.dpramBus, sim::kBoardWindows.dpramBus);
    EXPECT_EQ(live.totalSize, std::filesystem::file_size(dir.File("board")));
    const uint64_t gen = (uint64_t{live.boardGenHigh} << 32) | live.boardGenLow;
    EXPECT_EQ(gen, host->Generation());
    EXPECT_NE(gen, 0u);
    // Built from the live header's own generation and size, so each later failure comes from the
    // one field that its case changes.
    host::ExpectedBoard exact{false, gen, live.totalSize};
    EXPECT_EQ(host::CheckHeader(live, exact), "");

    const uint32_t dead = DeadPid();
    // The spoilers capture nothing, which lets them convert to plain function pointers; the dead
    // pid therefore comes in as a parameter. The version case expects 2 because kVersion is 1, and
    // the window case starts a window exactly where the board ends, leaving no room for it.
    struct Case {
        const char* what;
        void (*spoil)(Header&, uint32_t dead);
        const char* says;
    } cases[] = {
        {"magic", [](Header& h, uint32_t) { h.magic = 0; }, "bad magic"},
        {"version", [](Header& h, uint32_t) { h.version = region::kVersion + 1; }, "protocol version 2"},
        {"generation", [](Header& h, uint32_t) { h.boardGenLow ^= 1; }, "generation differs"},
        {"closed", [](Header& h, uint32_t) { h.state.store(uint32_t(region::State::Closed)); }, "closed"},
        {"creating", [](Header& h, uint32_t) { h.state.store(uint32_t(region::State::Creating)); }, "not finished"},
        {"host gone", [](Header& h, uint32_t d) { h.hostPid = d; }, "stale board"},
        {"size", [](Header& h, uint32_t) { h.totalSize += 4096; }, "in a file of"},
        {"window", [](Header& h, uint32_t) { h.ctrlOffset = h.totalSize; }, "do not fit"},
    };
    for (const Case& c : cases) {
        Header h;
        // Header holds atomics and cannot be copied by assignment, so the bytes are copied
        // instead. Each case starts again from the live header, so no spoiled field carries over
        // to the next.
        std::memcpy(static_cast<void*>(&h), &live, sizeof h);
        c.spoil(h, dead);
        EXPECT_NE(host::CheckHeader(h, exact).find(c.says), std::string::npos)
            << c.what << ": " << host::CheckHeader(h, exact);
    }
}

TEST(BoardHeader, ANamedBoardFileIsNeverTakenOver) {
    proc::ScratchDir dir;
    const std::string path = dir.File("board");
    // A live one: refused with its owner named.
    std::string error;
    auto host = NewHost(path, dir.File("s"), &error);
    ASSERT_TRUE(host) << error;
    std::string second;
    // The socket path is a different one, so the refusal can only be about the board file. The
    // owner named is this very process.
    EXPECT_FALSE(NewHost(path, dir.File("s2"), &second));
    EXPECT_NE(second.find("in use by dmrhost process " + std::to_string(getpid())), std::string::npos) << second;

    // A stale one (its host crashed): refused as left over, and left as it was.
    Header stale;
    ReadHeader(path, &stale);
    // Only the owner changes. The file written below holds just the header, far less than
    // totalSize claims, yet the message must be about the dead owner.
    stale.hostPid = DeadPid();
    const std::string stalePath = dir.File("stale");
    {
        // The inner scope closes the stream, which flushes the header to disk before NewHost looks
        // at it.
        std::ofstream out(stalePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&stale), sizeof stale);
    }
    EXPECT_FALSE(NewHost(stalePath, dir.File("s3"), &second));
    EXPECT_NE(second.find("left from an earlier run"), std::string::npos) << second;
    EXPECT_NE(second.find("remove it"), std::string::npos) << second;
    // An unchanged size shows that the refused attempt neither removed, truncated nor extended the
    // file.
    EXPECT_EQ(std::filesystem::file_size(stalePath), sizeof stale);

    // Not a board at all.
    dir.Write("text", "hello");
    // Five bytes are too few to hold a header, so this covers a file that is too short as well as
    // one with foreign content.
    EXPECT_FALSE(NewHost(dir.File("text"), dir.File("s4"), &second));
    EXPECT_NE(second.find("is not a board"), std::string::npos) << second;

    // The owner's end closes its board and removes the file and the socket.
    host.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir.File("s")));
}

// A host of another protocol version: the test plays it on a socket of its own.
TEST(BoardHello, AnotherVersionIsRefusedWithAMessageBothSidesSee) {
    proc::ScratchDir dir;
    const std::string path = dir.File("s");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so Attach can connect even if accept has not been
    // reached yet; the connection waits in the queue.
    ASSERT_EQ(listen(listener, 1), 0);

    std::string refusal;
    // The fake host needs its own thread because Attach blocks this one during the handshake. Its
    // hello has the right magic, size and descriptor count, and only the version is one too high.
    std::thread fakeHost([&] {
        int s = accept(listener, nullptr, nullptr);
        if (s < 0) return;
        region::Hello hello{region::kHelloMagic,
                            region::kVersion + 1,
                            sizeof(region::Hello),
                            0,
                            1,
                            0,
                            1,
                            static_cast<uint32_t>(getpid()),
                            3};
        // Real descriptors, to match the count of 3 in the hello, so that the version is what the
        // modem objects to. The thread closes its own copies at the end.
        int fds[3] = {eventfd(0, 0), eventfd(0, 0), eventfd(0, 0)};
        host::SendHello(s, hello, fds, 3);
        // MSG_WAITALL waits for a whole record. If the modem hangs up early the read comes back
        // short, refusal stays empty and the last comparison fails. strnlen stops at the end of
        // the text field even if no terminator is there.
        region::Control rec{};
        if (recv(s, &rec, sizeof rec, MSG_WAITALL) == static_cast<ssize_t>(sizeof rec) &&
            rec.code == static_cast<uint32_t>(region::ControlCode::Refuse))
            refusal.assign(rec.text, strnlen(rec.text, sizeof rec.text));
        for (int fd : fds) close(fd);
        close(s);
    });
    std::string error;
    auto modem = host::BoardModem::Attach(path, sim::kBoardWindows, &error);
    // The join must come before refusal is read, since the thread writes it without a lock.
    fakeHost.join();
    close(listener);
    EXPECT_FALSE(modem);
    EXPECT_NE(error.find("version 2"), std::string::npos) << error;
    EXPECT_NE(error.find("same build"), std::string::npos) << error;
    EXPECT_EQ(refusal, error) << "the host is told why";
}

TEST(BoardHello, NoHostOnThePathSaysWhatToRun) {
    proc::ScratchDir dir;
    std::string error;
    // The directory exists but nothing is listening at that name, so Attach has to fail with
    // advice on how to start a host.
    EXPECT_FALSE(host::BoardModem::Attach(dir.File("none"), sim::kBoardWindows, &error));
    EXPECT_NE(error.find("--modem external"), std::string::npos) << error;
}

}  // namespace
