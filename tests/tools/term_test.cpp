// dmrhost term on a terminal: the program runs under a pseudo-terminal, keys are typed
// into it, and what it shows and the control codes that reached the port (its trace
// of DMR_IOControl calls) are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a boot under a sanitizer on a loaded machine.
constexpr auto kWait = 60s;

// dmrhost with a pseudo-terminal as its standard input, output and error.
class TermOnPty {
public:
    TermOnPty(std::vector<std::string> args, const std::string& cwd) {
        signal(SIGPIPE, SIG_IGN);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave = ptsname(master_);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        posix_spawn_file_actions_adddup2(&fa, 0, 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        args.insert(args.begin(), proc::DmrhostPath());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TermOnPty() {
        if (pid_ > 0 && exit_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& Shown() const { return shown_; }

    void Type(const std::string& keys) {
        for (size_t off = 0; off < keys.size();) {
            ssize_t n = write(master_, keys.data() + off, keys.size() - off);
            if (n <= 0) return;  // it ended: the wait for what it shows tells
            off += static_cast<size_t>(n);
        }
    }
    // Waits until `text` is shown after what an earlier wait found; false on timeout.
    bool WaitShown(const std::string& text) {
        const auto deadline = Clock::now() + kWait;
        for (;;) {
            if (auto at = shown_.find(text, from_); at != std::string::npos) {
                from_ = at + text.size();
                return true;
            }
            if (Clock::now() > deadline || !Pump(100)) return false;
        }
    }
    // Its exit code once it ended (-1: it did not within the wait and was killed).
    int WaitExit() {
        const auto deadline = Clock::now() + kWait;
        while (exit_ == kRunning) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                exit_ = -1;
            } else {
                Pump(20);
            }
        }
        return exit_;
    }

private:
    // Reads what is there; false once the terminal's far side is closed.
    bool Pump(int waitMs) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        shown_.append(buf, static_cast<size_t>(n));
        return true;
    }

    static constexpr int kRunning = -2;
    int master_ = -1;
    pid_t pid_ = -1;
    int exit_ = kRunning;
    std::string shown_;
    size_t from_ = 0;  // of shown_, where the next wait starts looking
};

// The control codes the port's DMR_IOControl was called with, out of a trace.
std::multiset<DWORD> PortControlCodes(const std::string& traceFile) {
    std::ifstream in(traceFile);
    const std::regex call("\"name\": \"(DMR_IOControl|ioctl)\".*\"arg\": ([0-9]+)");
    std::multiset<DWORD> codes;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, call)) codes.insert(static_cast<DWORD>(std::stoul(m[2])));
    return codes;
}

struct Step {
    std::string keys;   // typed
    std::string shown;  // then waited for on the terminal
};

struct MenuCase {
    const char* name;
    const char* modem;
    std::vector<Step> steps;
    std::vector<DWORD> calls;    // control codes that reached the port, each as often as listed
    std::vector<DWORD> refused;  // and codes that must not have
};

std::ostream& operator<<(std::ostream& os, const MenuCase& c) { return os << c.name; }

const std::string kMenu = "\x14";

class TermMenu : public ::testing::TestWithParam<MenuCase> {
protected:
    proc::ScratchDir dir;
};

TEST_P(TermMenu, KeyActsOnThePort) {
    const MenuCase& c = GetParam();
    const std::string trace = dir.File("term.json");
    TermOnPty term({"term", "--modem", c.modem, "--trace", trace}, dir.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.WaitShown("Ctrl-T is the menu key")) << term.Shown();
    for (const Step& s : c.steps) {
        term.Type(s.keys);
        ASSERT_TRUE(term.WaitShown(s.shown)) << "after typing the keys for '" << s.shown << "':\n" << term.Shown();
    }
    term.Type("\x1d");
    ASSERT_EQ(term.WaitExit(), 0) << term.Shown();
    EXPECT_NE(term.Shown().find("dmrhost term: closed."), std::string::npos) << term.Shown();
    const auto codes = PortControlCodes(trace);
    ASSERT_FALSE(codes.empty()) << "no DMR_IOControl in " << dir.Read("term.json").substr(0, 2000);
    for (DWORD code : c.calls)
        EXPECT_EQ(codes.count(code), static_cast<size_t>(std::count(c.calls.begin(), c.calls.end(), code)))
            << std::hex << "code 0x" << code;
    for (DWORD code : c.refused) EXPECT_EQ(codes.count(code), 0u) << std::hex << "code 0x" << code;
}

// The port's own account of its settings (GetCommState) is what each change shows.
INSTANTIATE_TEST_SUITE_P(
    Keys, TermMenu,
    ::testing::Values(
        MenuCase{"DtrDropsAndRises",
                 "sink",
                 {{kMenu + "d", "--- DTR off\r\n"}, {kMenu + "\x04", "--- DTR on\r\n"}},
                 {IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_DTR}},
        MenuCase{"RtsDrops", "sink", {{kMenu + "r", "--- RTS off\r\n"}}, {IOCTL_SERIAL_CLR_RTS}},
        MenuCase{"BreakStartsAndEnds",
                 "sink",
                 {{kMenu + "b", "--- break sent (250 ms)"}},
                 {IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF}},
        MenuCase{"SpeedTypedIsThePorts",
                 "sink",
                 {{kMenu + "s", "new speed (50..4000000"},
                  {"96001\x7f\r", "--- 9600 8N1, XON/XOFF off, RTS/CTS off\r\n"},
                  {kMenu + "s12\x1b", "speed left at 9600"},
                  {kMenu + "s10\r", "a speed is a number from 50 to 4000000; speed left at 9600"}},
                 {IOCTL_SERIAL_SET_DCB, IOCTL_SERIAL_SET_DCB}},  // the open's and the speed's
        MenuCase{"DataBitsParityStopBitsFlow",
                 "sink",
                 {{kMenu + "7", "--- 115200 7N1,"},
                  {kMenu + "\x10", "--- 115200 7O1,"},
                  {kMenu + "P", "--- 115200 7E1,"},
                  {kMenu + "t", "--- 115200 7E2,"},
                  {kMenu + "f", "7E2, XON/XOFF off, RTS/CTS on"},
                  {kMenu + "r", "RTS/CTS flow control drives RTS"},
                  {kMenu + "f", "7E2, XON/XOFF in+out, RTS/CTS off"}},
                 {},
                 {IOCTL_SERIAL_CLR_RTS}},
        MenuCase{"ModemLinesShown",
                 "sink",
                 {{kMenu + "l", "out: DTR on, RTS on; in: CTS off, DSR on, RI off, DCD on"}},
                 {IOCTL_SERIAL_GET_MODEMSTATUS}},
        MenuCase{"LocalEchoShowsTheKeys", "sink", {{kMenu + "e", "local echo on"}, {"hi\r", "hi\r\n"}}},
        MenuCase{"HelpListsTheCommands",
                 "sink",
                 {{kMenu + "h", "menu: Ctrl-T, then"},
                  {"", "d       DTR on/off"},
                  {"", "b       send a break"},
                  {"", "l       the line settings and the modem lines"},
                  {"", "e       local echo on/off"}}},
        MenuCase{"UnknownKeySaysWhereHelpIs", "sink", {{kMenu + "z", "no menu command on that key; Ctrl-T h"}}},
        MenuCase{"CrFromThePortEndsALine", "loopback", {{"one\rtwo\r\nthree\r", "one\r\ntwo\r\nthree\r\n"}}},
        MenuCase{"MenuKeyTwiceSendsIt", "loopback", {{kMenu + kMenu, kMenu}}},
        MenuCase{"MenuQuits", "sink", {{kMenu + "q", "dmrhost term: closed."}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader thread carries its role in the OS's thread list.
TEST(TermThreads, ReaderIsNamed) {
    proc::ScratchDir dir;
    TermOnPty term({"term", "--modem", "sink"}, dir.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.WaitShown("Ctrl-T is the menu key")) << term.Shown();
    const std::string tasks = "/proc/" + std::to_string(term.pid()) + "/task";
    bool found = false;
    // It names itself as it starts, which may come after the banner.
    for (const auto deadline = Clock::now() + kWait; !found && Clock::now() < deadline;) {
        for (const auto& t : std::filesystem::directory_iterator(tasks)) {
            std::ifstream comm(t.path() / "comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "term reader";
        }
        if (!found) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(found);
    term.Type("\x1d");
    EXPECT_EQ(term.WaitExit(), 0) << term.Shown();
}

}  // namespace
