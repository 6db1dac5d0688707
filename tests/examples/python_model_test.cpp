// The example modem written in Python (examples/python/loopback_modem.py) on the board
// of a dmrhost run with --modem external: a client on the pseudo-terminal streams
// through DMR1: and the model's loopback, every byte checked; a hello of another
// version is refused with the reason sent back to the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "host/board_link.h"
#include "host/board_region.h"
#include "tests/e2e/pty_fixture.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
namespace region = host::region;

constexpr char kPython[] = "/usr/bin/python3";
const std::string kModel = std::string(DMR_SOURCE_DIR) + "/examples/python/loopback_modem.py";

// The stream's length: shorter where a sanitizer slows the host's every byte down.
size_t StreamBytes() {
    const std::string dir = proc::DmrhostPath();
    const bool slow = dir.find("/tsan/") != std::string::npos || dir.find("asan/") != std::string::npos;
    return slow ? (2u << 20) : (16u << 20);
}

// The model run to its end on a thread of its own.
class Model {
public:
    explicit Model(const std::string& sock)
        : t_([this, sock] {
              result_ = proc::RunProgram({kPython, kModel, sock}, 600s);
          }) {}
    ~Model() {
        if (t_.joinable()) t_.join();
    }
    const proc::Result& Finish() {
        if (t_.joinable()) t_.join();
        return result_;
    }

private:
    proc::Result result_;
    std::thread t_;
};

TEST(PythonModel, EveryByteComesBackThroughTheLoopbackModel) {
    proc::ScratchDir dir;
    const std::string sock = dir.File("m.sock"), link = dir.File("tty");
    proc::Process host({"pty", "--modem", "external", "--listen-modem", sock, "--link", link}, dir.path());
    ASSERT_TRUE(host.started());
    ASSERT_FALSE(host.WaitErrLine("waiting for a modem on " + sock, 30s).empty()) << host.Finish(SIGKILL, 1s).err;
    Model model(sock);
    ASSERT_FALSE(host.WaitErrLine(" attached", 30s).empty()) << host.Finish(SIGKILL, 1s).err;
    ASSERT_FALSE(host.WaitLine("line: 115200 8N1", 30s).empty()) << host.Finish(SIGKILL, 1s).err;
    {
        ptytest::Client client(link);
        ASSERT_TRUE(client.ok());
        const std::string sent = ptytest::Pattern(StreamBytes(), 31);
        std::atomic<bool> wrote{false};
        std::thread writer([&] { wrote = client.WriteAll(sent, 300s); });
        const std::string got = client.ReadN(sent.size(), 300s);
        writer.join();
        EXPECT_TRUE(wrote.load());
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    }
    const proc::Result h = host.Finish(SIGINT, 30s);
    EXPECT_EQ(h.exitCode, 0) << h.err;
    const proc::Result& m = model.Finish();
    EXPECT_EQ(m.exitCode, 0) << "the model ends when its host does\n" << m.err;
}

// A host of another protocol version: one connection, one hello with three descriptors.
class OtherVersionHost {
public:
    explicit OtherVersionHost(const std::string& path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0;
    }
    ~OtherVersionHost() {
        for (int fd : {listen_, conn_})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }
    // Accepts the model and sends it a hello of version 2; the record it answers with.
    bool Hello(region::Control* answer) {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int fds[3] = {memfd_create("board", MFD_CLOEXEC), eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
        region::Hello h{
            region::kHelloMagic, 2, sizeof(region::Hello), region::kPage, 1, 2, 1, static_cast<uint32_t>(getpid()), 3};
        const bool sent = conn_ >= 0 && host::SendHello(conn_, h, fds, 3);
        for (int fd : fds) close(fd);
        return sent && recv(conn_, answer, sizeof *answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof *answer);
    }

private:
    int listen_ = -1, conn_ = -1;
    bool ok_ = false;
};

TEST(PythonModel, RefusesAHelloOfAnotherVersionAndSaysWhy) {
    proc::ScratchDir dir;
    OtherVersionHost host(dir.File("m.sock"));
    ASSERT_TRUE(host.ok());
    Model model(dir.File("m.sock"));
    region::Control answer{};
    ASSERT_TRUE(host.Hello(&answer));
    EXPECT_EQ(answer.code, static_cast<uint32_t>(region::ControlCode::Refuse));
    EXPECT_NE(answer.value, 0u) << "the refusing modem names its process";
    answer.text[sizeof answer.text - 1] = '\0';
    EXPECT_NE(std::strstr(answer.text, "another protocol version"), nullptr) << answer.text;
    const proc::Result& m = model.Finish();
    EXPECT_EQ(m.exitCode, 1);
    EXPECT_NE(m.err.find("loopback_modem: a hello of another protocol version"), std::string::npos) << m.err;
}

}  // namespace
