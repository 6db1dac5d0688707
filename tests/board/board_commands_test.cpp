// --modem external on every command: a command that can run with a modem process
// waits for one, serves with it and ends cleanly; a command that drives the
// in-process modem itself refuses the option with a usage error before it boots.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input;      // standard input, then closed (empty: left open)
    const char* readyLine;  // on standard output once it serves; nullptr: refused
    bool endsByItself;      // else SIGINT ends it
    const char* outputHas;  // on standard output at the end (besides readyLine)
};

class ExternalOnEveryCommand : public ::testing::TestWithParam<Case> {};

TEST_P(ExternalOnEveryCommand, ServesWithAModemProcessOrRefusesClearly) {
    const Case& c = GetParam();
    proc::ScratchDir dir;
    const std::string sock = dir.File("m.sock");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--modem", "external", "--listen-modem", sock});
    proc::Process host(args, dir.path());
    ASSERT_TRUE(host.started());
    if (c.readyLine == nullptr) {
        const proc::Result r = host.Finish(0, 30s);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, "unknown option '--modem'")) << r.err;
        EXPECT_TRUE(Contains(r.err, "--help")) << r.err;
        EXPECT_FALSE(Contains(r.err, "waiting for a modem")) << r.err;
        return;
    }
    ASSERT_FALSE(host.WaitErrLine("waiting for a modem on " + sock, 30s).empty()) << host.Finish(SIGKILL, 1s).err;
    proc::Process modem({"modem", "--attach", sock, "--serial", "at"}, dir.path());
    ASSERT_FALSE(host.WaitErrLine("modem process " + std::to_string(modem.pid()) + " attached", 30s).empty())
        << host.Finish(SIGKILL, 1s).err;
    if (*c.input != '\0') host.WriteInput(c.input);
    host.CloseInput();
    ASSERT_FALSE(host.WaitLine(c.readyLine, 60s).empty()) << host.Finish(SIGKILL, 1s).err;
    const proc::Result r = host.Finish(c.endsByItself ? 0 : SIGINT, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "needs the in-process modem")) << r.err;
    EXPECT_TRUE(Contains(r.out, c.outputHas)) << r.out;
    EXPECT_TRUE(Contains(r.err, "1 modem(s) attached, 0 ended")) << r.err;
    EXPECT_EQ(modem.Finish(0, 10s).exitCode, 0) << "the modem ends with its host";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ExternalOnEveryCommand,
    ::testing::Values(
        // The far side's counts come from the board's doorbells; traffic through an AT
        // modem is not what went out, so it is not checked.
        Case{"Monitor", {"monitor", "--once", "--settle-ms", "200"}, "", "doorbells: notify", true, "unchecked"},
        Case{"Term", {"term", "--quiet-ms", "500"}, "AT\n", "OK", true, "OK"},
        Case{"Pty", {"pty"}, "", "line: 115200 8N1", false, "/dev/pts/"},
        Case{"Serve", {"serve"}, "", "listening on", false, "listening on"},
        Case{"Soak", {"soak"}, "", nullptr, false, ""}, Case{"Bench", {"bench"}, "", nullptr, false, ""},
        Case{"Dump", {"dump"}, "", nullptr, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
