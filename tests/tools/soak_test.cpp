// dmrhost soak in CI: a few MiB through DMR1: with the modem's drain-rate limit,
// bursts and stalls, with and without XON/XOFF and the handshakes; every run must come
// back whole. The checker itself is shown to catch each kind of damage.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/trace_reader.h"
#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;

struct SoakCase {
    const char* name;
    std::vector<std::string> args;
    uint64_t bytes;
};

class SoakRun : public ::testing::Test {
protected:
    proc::Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), "soak");
        return proc::Run(args, dir.path(), {}, 100s);
    }
    proc::ScratchDir dir;
};

class Soak : public SoakRun, public ::testing::WithParamInterface<SoakCase> {};

// "bytes N, MB/s X, lost L, duplicated D, reordered R"
struct Figures {
    uint64_t bytes = 0, lost = 0, duplicated = 0, reordered = 0;
    double mbps = -1;
    bool found = false;
};

Figures Parse(const std::string& out) {
    static const std::regex re(R"(bytes (\d+), MB/s ([0-9.]+), lost (\d+), duplicated (\d+), reordered (\d+))");
    std::smatch m;
    Figures f;
    if (!std::regex_search(out, m, re)) return f;
    f.found = true;
    f.bytes = std::stoull(m[1]);
    f.mbps = std::stod(m[2]);
    f.lost = std::stoull(m[3]);
    f.duplicated = std::stoull(m[4]);
    f.reordered = std::stoull(m[5]);
    return f;
}

TEST_P(Soak, EveryByteComesBackInOrder) {
    const SoakCase& c = GetParam();
    auto r = Run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Figures f = Parse(r.out);
    ASSERT_TRUE(f.found) << r.out;
    EXPECT_EQ(f.bytes, c.bytes);
    EXPECT_GT(f.mbps, 0.0);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.duplicated, 0u);
    EXPECT_EQ(f.reordered, 0u);
    EXPECT_NE(r.out.find("(equal)"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Soak,
    ::testing::Values(
        SoakCase{"Plain", {"--bytes", "4M"}, 4u << 20},
        SoakCase{"XonXoff", {"--bytes", "2M", "--flow", "xonxoff", "--seed", "7"}, 2u << 20},
        // A window near the ring and a reader that pauses: the ring passes three
        // quarters, the handshake line drops, and the reads raise it again.
        SoakCase{"RtsHandshakeRingFilling",
                 {"--bytes", "2M", "--flow", "rts", "--window", "64000", "--reader-pause-ms", "30"},
                 2u << 20},
        SoakCase{"DtrHandshakeRingFilling",
                 {"--bytes", "2M", "--flow", "dtr", "--window", "64000", "--reader-pause-ms", "30"},
                 2u << 20},
        SoakCase{"AllFlowDrainLimitBurstsStalls",
                 {"--bytes", "1M", "--flow", "all", "--drain-rate", "1000000", "--burst", "512", "--burst-ms", "5",
                  "--stall-every", "200", "--stall-ms", "20"},
                 1u << 20},
        SoakCase{"StallsWithoutFlowControl", {"--bytes", "1M", "--stall-every", "100", "--stall-ms", "30"}, 1u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A traced run of a 64 KiB stream in 255-byte writes: the file is a valid timeline
// with each thread's part of a turn.
TEST_F(SoakRun, TraceShowsEveryThreadsPartOfATurn) {
    auto r = Run({"--bytes", "64K", "--write-size", "255", "--trace", dir.File("t.json")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const testjson::Trace t = testjson::ReadTrace(dir.File("t.json"));
    ASSERT_TRUE(t.valid) << t.problem;
    // The writer: each write into DMR1: goes on into RDO1: and rings the modem.
    const size_t writes = t.Count("writer", "DMR_Write", "X");
    EXPECT_GE(writes, 65536u / 255);
    for (const auto& e : t.byThread.at("writer"))
        if (e.name == "DMR_Write") {
            EXPECT_LE(e.arg, 255) << "the requested count";
        }
    EXPECT_GE(t.Count("writer", "RDO_Write", "X"), writes);
    EXPECT_GE(t.Count("writer", "notify", "i"), 1u);
    // The modem takes the bytes, returns them and raises its interrupt.
    EXPECT_GE(t.Count("simulator", "modem pass", "X"), 1u);
    EXPECT_GE(t.Count("simulator", "interrupt", "i"), 1u);
    // The dispatch thread wakes, serves and re-arms.
    const size_t passes = t.Count("dispatch", "dispatch pass", "X");
    EXPECT_GE(passes, 1u);
    EXPECT_LE(passes, t.Count("dispatch", "wait", "X"));
    EXPECT_EQ(passes, t.Count("dispatch", "InterruptDone", "i")) << "one pass per re-arm after its wait";
    EXPECT_GE(t.Count("dispatch", "RDO_Read", "X"), 1u);
    // The reader gets them back.
    EXPECT_GE(t.Count("reader", "DMR_Read", "X"), 1u);
}

TEST_F(SoakRun, TraceToAnUnwritableFileFailsBeforeTheRun) {
    auto r = Run({"--bytes", "64K", "--trace", dir.File("missing/t.json")});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write the trace"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

struct DamageCase {
    const char* kind;
    const char* figure;  // the figure that must say so
};

class SoakChecker : public SoakRun, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SoakChecker, CatchesDamageAndFails) {
    const DamageCase& c = GetParam();
    auto r = Run({"--bytes", "1M", "--damage", c.kind});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const Figures f = Parse(r.out);
    ASSERT_TRUE(f.found) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.figure))) << r.out;
    EXPECT_NE(r.out.find("(DIFFERENT)"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SoakChecker,
                         ::testing::Values(DamageCase{"lose", "lost 1,"}, DamageCase{"duplicate", "duplicated 10,"},
                                           DamageCase{"swap", "reordered [1-9]"}),
                         [](const auto& info) { return std::string(info.param.kind); });

struct BadSoakArgs {
    std::vector<std::string> args;
    const char* message;
};

class SoakBadArguments : public SoakRun, public ::testing::WithParamInterface<BadSoakArgs> {};

TEST_P(SoakBadArguments, ClearMessageUsageExitAndNoRun) {
    const BadSoakArgs& c = GetParam();
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(dir.DefaultLogs().empty()) << "nothing booted";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SoakBadArguments,
    ::testing::Values(BadSoakArgs{{"--bytes", "0"}, "option '--bytes' wants a whole number"},
                      BadSoakArgs{{"--bytes", "12Q"}, "option '--bytes' wants a whole number"},
                      BadSoakArgs{{"--bytes", "2T"}, "option '--bytes' wants a whole number"},
                      BadSoakArgs{{"--flow", "rtscts"}, "unknown flow 'rtscts'"},
                      BadSoakArgs{{"--window", "70000"}, "option '--window' wants a whole number from 1 to 65000"},
                      BadSoakArgs{{"--write-size", "2000000"}, "option '--write-size' wants a whole number"},
                      BadSoakArgs{{"--trace", "t.json", "--trace-events", "1"},
                                  "option '--trace-events' wants a whole number"},
                      BadSoakArgs{{"--drain-rate", "10"}, "option '--drain-rate' below 256"},
                      BadSoakArgs{{"--damage", "some"}, "unknown damage 'some'"},
                      BadSoakArgs{{"--bogus"}, "unknown option '--bogus'"}));

// A run far longer than the test: the progress lines show it runs, and Ctrl-C ends it
// with the figures so far and the interrupted status, without a hang.
TEST_F(SoakRun, InterruptedBySigintPrintsTheFiguresSoFarAndExits130) {
    proc::Process p({"soak", "--bytes", "1024G", "--drain-rate", "2000000", "--progress-s", "1"}, dir.path());
    ASSERT_TRUE(p.started());
    const std::string line = p.WaitLine("progress: ", 120s);
    ASSERT_FALSE(line.empty()) << p.Out();
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^progress: [0-9.]+ MiB of 1048576\.0 MiB \([0-9.]+%\), [0-9.]+ MB/s, )"
                                           R"(errors 0, (\d+ s left|time left unknown)$)")))
        << line;
    const proc::Result r = p.Finish(SIGINT, 60s);
    ASSERT_EQ(r.exitCode, 130) << r.out << r.err;
    const Figures f = Parse(r.out);
    ASSERT_TRUE(f.found) << r.out;
    EXPECT_GT(f.bytes, 0u);
    EXPECT_EQ(f.lost + f.duplicated + f.reordered, 0u) << "bytes in flight are not lost";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(interrupted after [0-9.]+ s: \d+ of 1099511627776 bytes back, )"
                                                    R"(\d+ in flight; every byte came back in order so far)")))
        << r.out;
}

TEST(SoakHelp, DescribesTheFiguresAndOptions) {
    proc::ScratchDir dir;
    auto r = proc::Run({"soak", "--help"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* s : {"usage: dmrhost soak", "--bytes N", "--flow MODE", "--drain-rate N", "--burst N",
                          "--stall-every N", "--write-size N", "--trace FILE", "lost", "duplicated", "reordered"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

}  // namespace
