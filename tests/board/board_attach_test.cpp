// The host's end of the link with `dmrhost modem` on the far side: the requests a
// session sends over the socket (serve's and pty's channel resets), one modem at a
// time, and the report of a modem's death with its signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "host/board_link.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using host::region::ControlCode;

class HostEnd : public ::testing::Test {
protected:
    void SetUp() override {
        host::BoardDescription b;
        b.windows = sim::kBoardWindows;
        b.interruptId = sim::kModemInterrupt;
        b.notifyA = MODEM_NOTIFY_A;
        b.notifyB = MODEM_NOTIFY_B;
        b.dpramNotify = DPRAM_NOTIFY;
        host::BoardHost::Options o;
        o.socketPath = dir.File("m.sock");
        o.report = [this](const std::string& s) {
            std::lock_guard lock(mu);
            said += s + "\n";
        };
        std::string error;
        board = host::BoardHost::Create(b, o, &error);
        ASSERT_TRUE(board) << error;
        sim::ResetBoard();
    }
    std::unique_ptr<proc::Process> Modem() {
        return std::make_unique<proc::Process>(
            std::vector<std::string>{"modem", "--attach", board->SocketPath(), "--serial", "at"}, dir.path());
    }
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
    EXPECT_FALSE(board->Ask(ControlCode::Idle, 2, 1s)) << "no modem, no answer";
    auto m = Modem();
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
    for (const Case& c : cases) {
        const auto v = board->Ask(c.code, c.channel, 30s);
        ASSERT_TRUE(v) << static_cast<int>(c.code);
        EXPECT_EQ(*v, c.answer) << static_cast<int>(c.code) << " on channel " << c.channel;
    }
    EXPECT_NE(Said().find("modem process " + std::to_string(m->pid()) + " attached"), std::string::npos) << Said();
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
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Said().find(want) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(Said().find(want), std::string::npos) << Said();
    EXPECT_FALSE(board->ModemAttached());
    EXPECT_FALSE(board->Ask(ControlCode::Idle, 2, 1s));
    const host::DoorbellStats st = board->Stats();
    EXPECT_EQ(st.attaches, 1u);
    EXPECT_EQ(st.detaches, 1u);
    first->Finish(0, 5s);

    auto third = Modem();
    ASSERT_TRUE(board->WaitForModem(30s, {})) << third->Finish(SIGKILL, 1s).err;
    EXPECT_EQ(board->ModemPid(), static_cast<uint32_t>(third->pid())) << "a new modem attaches";
    board.reset();
    EXPECT_EQ(third->Finish(0, 30s).exitCode, 0);
}

}  // namespace
