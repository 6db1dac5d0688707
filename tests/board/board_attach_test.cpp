// The host's end of the link with `dmrhost modem` on the far side: the requests a
// session sends over the socket (serve's and pty's channel resets), one modem at a
// time, and the report of a modem's death with its signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "host/board_link.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "sim/shared_board.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using host::region::ControlCode;

// The test process plays the host and each modem is a real child process, so an attach, a request
// or a death crosses the same socket as in production use. Each test gets its own scratch
// directory, and with it its own socket path.
class HostEnd : public ::testing::Test {
protected:
    void SetUp() override {
        host::BoardHost::Options o;
        o.socketPath = dir.File("m.sock");
        // Reports come in while the test thread is polling Said() or sleeping, so mu guards the
        // text. The newline keeps one message from running into the next.
        o.report = [this](const std::string& s) {
            std::lock_guard lock(mu);
            said += s + "\n";
        };
        std::string error;
        board = host::BoardHost::Create(sim::ModuleBoard(), o, &error);
        ASSERT_TRUE(board) << error;
        sim::ResetBoard();
    }
    // Returns without waiting for the attach; callers must go through WaitForModem before they
    // count on an answer or a pid.
    std::unique_ptr<proc::Process> Modem() {
        return std::make_unique<proc::Process>(
            std::vector<std::string>{"modem", "--attach", board->SocketPath(), "--serial", "at"}, dir.path());
    }
    // Hands out a copy made under the lock, so a caller can search it while further reports are
    // appended.
    std::string Said() {
        std::lock_guard lock(mu);
        return said;
    }
    proc::ScratchDir dir;
    std::unique_ptr<host::BoardHost> board;
    std::mutex mu;
    std::string said;  // mu
};

TEST_F(HostEnd, RequestsAreAnsweredByTheModemProcess) {
    // Asked before any modem is started, so the result has to be empty, which is different from an
    // answer of 0.
    EXPECT_FALSE(board->Ask(ControlCode::Idle, 2, 1s)) << "no modem, no answer";
    auto m = Modem();
    // The streamed part is evaluated only when the assertion fails, so the modem is killed for its
    // error output only then.
    ASSERT_TRUE(board->WaitForModem(30s, {})) << m->Finish(SIGKILL, 1s).err;
    EXPECT_EQ(board->ModemPid(), static_cast<uint32_t>(m->pid()));
    struct Case {
        ControlCode code;
        uint32_t channel, answer;
    } cases[] = {
        {ControlCode::Idle, 2, 1},          // nothing sent, nothing waiting
        {ControlCode::TxRingEmpty, 2, 1},   // nothing in the TX ring
        {ControlCode::QuietChannel, 2, 1},  // done
        {ControlCode::ResetChannel, 2, 0},  // no replies dropped
        {ControlCode::Idle, 9, 0},          // no such channel
    };
    // The checks go in two steps because 0 is a valid answer: the first asks whether the optional
    // holds a value at all, the second compares it. ResetChannel on channel 2 answers 0 and passes
    // both, and so does the unknown channel 9.
    for (const Case& c : cases) {
        const auto v = board->Ask(c.code, c.channel, 30s);
        ASSERT_TRUE(v) << static_cast<int>(c.code);
        EXPECT_EQ(*v, c.answer) << static_cast<int>(c.code) << " on channel " << c.channel;
    }
    EXPECT_NE(Said().find("modem process " + std::to_string(m->pid()) + " attached"), std::string::npos) << Said();
    // Ending the host is what makes the modem exit. Finish is given no signal here, so exit code 0
    // shows that the modem left by itself.
    board.reset();
    const auto r = m->Finish(0, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(HostEnd, ASecondModemIsTurnedAwayAndAKilledOneIsReportedWithItsSignal) {
    auto first = Modem();
    ASSERT_TRUE(board->WaitForModem(30s, {})) << first->Finish(SIGKILL, 1s).err;
    auto second = Modem();
    const auto r2 = second->Finish(0, 30s);
    EXPECT_EQ(r2.exitCode, 1);
    EXPECT_NE(r2.err.find("another modem attached"), std::string::npos) << r2.err;
    EXPECT_TRUE(board->ModemAttached()) << "the first one stays";

    kill(first->pid(), SIGKILL);
    const std::string want = "modem process " + std::to_string(first->pid()) + " ended (signal 9)";
    // The death is noticed asynchronously, so the report is polled for every 10 ms until a 30 s
    // deadline; the expectation after the loop decides, whichever way it ended.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Said().find(want) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(Said().find(want), std::string::npos) << Said();
    EXPECT_FALSE(board->ModemAttached());
    EXPECT_FALSE(board->Ask(ControlCode::Idle, 2, 1s));
    const host::DoorbellStats st = board->Stats();
    // Only the first modem counts as an attach: the second was turned away, and the third has not
    // been started yet.
    EXPECT_EQ(st.attaches, 1u);
    EXPECT_EQ(st.detaches, 1u);
    first->Finish(0, 5s);

    auto third = Modem();
    ASSERT_TRUE(board->WaitForModem(30s, {})) << third->Finish(SIGKILL, 1s).err;
    EXPECT_EQ(board->ModemPid(), static_cast<uint32_t>(third->pid())) << "a new modem attaches";
    board.reset();
    EXPECT_EQ(third->Finish(0, 30s).exitCode, 0);
}

// A watcher on the observer socket gets the board read-only and takes no modem slot:
// the attached modem goes on answering, and nothing it holds changes.
TEST_F(HostEnd, AWatcherGetsTheBoardReadOnlyBesideTheModem) {
    auto m = Modem();
    ASSERT_TRUE(board->WaitForModem(30s, {})) << m->Finish(SIGKILL, 1s).err;
    const host::DoorbellStats before = board->Stats();
    // Three rounds, so that a watcher which took a slot or advanced the attach generation would
    // show up in a later round: the generation must still read 1 each time.
    for (int i = 0; i < 3; ++i) {
        host::region::Hello hello{};
        std::string error;
        const int fd = host::ObserveBoard(board->SocketPath(), &hello, &error);
        ASSERT_GE(fd, 0) << error;
        // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32
        // would be undefined.
        EXPECT_EQ((uint64_t{hello.boardGenHigh} << 32) | hello.boardGenLow, board->Generation());
        EXPECT_EQ(hello.fdCount, 1u);
        EXPECT_EQ(hello.attachGeneration, 1u) << "a watcher is no attach";
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        // Cleared first so that EACCES can only come from this mmap. The kernel refuses a shared
        // writable mapping of a descriptor opened read-only, whereas a private one would be
        // allowed.
        errno = 0;
        EXPECT_EQ(mmap(nullptr, host::region::kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
        EXPECT_EQ(errno, EACCES) << "a writable mapping of the board";
        const char byte = 1;
        EXPECT_LT(pwrite(fd, &byte, 1, 0), 0) << "a store through the descriptor";
        void* p = mmap(nullptr, host::region::kPage, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED);
        const auto& h = *static_cast<const host::region::Header*>(p);
        // CheckHeader returns its complaint as text, so the empty string means that the header
        // passed.
        EXPECT_EQ(host::CheckHeader(h, host::ExpectedBoard{false, board->Generation(), 0}), "");
        EXPECT_EQ(h.modemPid.load(), static_cast<uint32_t>(m->pid()));
        munmap(p, host::region::kPage);
        close(fd);
    }
    EXPECT_TRUE(board->ModemAttached());
    EXPECT_EQ(board->ModemPid(), static_cast<uint32_t>(m->pid()));
    EXPECT_EQ(board->Ask(ControlCode::Idle, 2, 30s), std::optional<uint32_t>(1)) << "the modem still answers";
    EXPECT_EQ(board->Stats().attaches, before.attaches);
    EXPECT_EQ(board->Stats().detaches, before.detaches);
    EXPECT_EQ(Said().find("refused"), std::string::npos) << Said();
    board.reset();
    EXPECT_EQ(m->Finish(0, 30s).exitCode, 0);
}

}  // namespace
