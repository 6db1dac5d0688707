// dmrhost as a person or a script runs it: help, bad arguments, configuration,
// the debug log, term from a pipe, dump and monitor --once.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Each test gets a new fixture object and with it an empty scratch folder. Runs within one test
// share that folder, so their logs and files add up.
class Dmrhost : public ::testing::Test {
protected:
    // A run still going after 60 s is killed and reports exit code -1, which matches none of the
    // codes expected below, so a hang shows up as a failure.
    proc::Result Run(const std::vector<std::string>& args, const std::string& input = {}) {
        return proc::Run(args, dir.path(), input, 60s);
    }
    proc::ScratchDir dir;
};

// ---------------------------------------------------------------- help and usage
TEST_F(Dmrhost, TopLevelHelpListsEveryCommand) {
    auto r = Run({"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The pattern wants two spaces, the name, padding and some description, so a name that merely
    // occurs in running text does not count.
    for (const char* c : {"term", "pty", "dump", "monitor", "help"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n  ") + c + " +\\S"))) << c << "\n" << r.out;
}

TEST_F(Dmrhost, NoCommandIsAUsageError) {
    auto r = Run({});
    // Exit code 2 stands for a wrong command line. A well-formed command that then fails, for
    // example on a missing registry file, is expected to give 1.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "usage: dmrhost <command>")) << r.err;
}

TEST_F(Dmrhost, UnknownCommandSaysSo) {
    auto r = Run({"frobnicate"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "unknown command 'frobnicate'")) << r.err;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that Dmrhost already has.
class CommandHelp : public Dmrhost, public ::testing::WithParamInterface<const char*> {};

TEST_P(CommandHelp, PrintsUsageAndOptionsAndStartsNothing) {
    const std::string cmd = GetParam();
    for (const char* flag : {"--help", "-h"}) {
        auto r = Run({cmd, flag});
        ASSERT_EQ(r.exitCode, 0) << cmd << " " << flag << ": " << r.err;
        EXPECT_TRUE(Contains(r.out, "usage: dmrhost " + cmd)) << r.out;
        EXPECT_TRUE(Contains(r.out, "--registry FILE")) << r.out;
        EXPECT_TRUE(Contains(r.out, "--debug-log FILE")) << r.out;
    }
    // Checked after both spellings have run in the same folder, so a log from either one fails
    // here.
    EXPECT_TRUE(dir.DefaultLogs().empty()) << "help boots nothing";
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandHelp, ::testing::Values("term", "pty", "dump", "monitor"));

// One wrong command line and a piece of the message it must produce; the message is searched for
// as a substring, so the text around it may differ.
struct BadArgs {
    std::vector<std::string> args;
    const char* message;
};

class BadArguments : public Dmrhost, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadArguments, ClearMessageAndUsageExit) {
    const auto& c = GetParam();
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(Contains(r.err, "--help")) << "points at the help: " << r.err;
    // The complaint belongs on standard error alone, so a script that captures standard output
    // gets nothing it could take for data.
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Several rows sit just outside a range: 0 for 1 to 60000, and 9 for 5 to 8. "-b" without a value
// is reported under its long name '--baud', while dump, which has no such option, reports '-b' as
// typed. "--link=" and "--registry=" do give a value, but an empty one, and get messages of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Table, BadArguments,
    ::testing::Values(BadArgs{{"term", "--bogus"}, "unknown option '--bogus'"},
                      BadArgs{{"term", "stray"}, "unexpected argument 'stray'"},
                      BadArgs{{"term", "--guard-ms", "soon"}, "option '--guard-ms' wants a whole number"},
                      BadArgs{{"term", "--guard-ms", "0"}, "from 1 to 60000"},
                      BadArgs{{"term", "--baud"}, "option '--baud' needs a value"},
                      BadArgs{{"term", "-b"}, "option '--baud' needs a value"},
                      BadArgs{{"dump", "-b", "9600"}, "unknown option '-b'"},
                      BadArgs{{"pty", "--force"}, "'--force' goes with --link"},
                      BadArgs{{"term", "--modem", "fax"}, "unknown modem 'fax'"},
                      BadArgs{{"term", "--help=yes"}, "takes no value"},
                      BadArgs{{"pty", "--parity", "sometimes"}, "unknown parity 'sometimes'"},
                      BadArgs{{"pty", "--data-bits", "9"}, "from 5 to 8"}, BadArgs{{"pty", "--link="}, "needs a path"},
                      BadArgs{{"dump", "--only", "regs,cheese"}, "unknown part 'cheese'"},
                      BadArgs{{"dump", "--registry="}, "needs a file name"},
                      BadArgs{{"monitor", "--interval-ms", "5"}, "from 20 to 60000"},
                      BadArgs{{"monitor", "--modem", "radio"}, "unknown modem 'radio'"}));

// ---------------------------------------------------------------- configuration
TEST_F(Dmrhost, MissingRegistryFileIsAClearFailure) {
    auto r = Run({"dump", "--registry", dir.File("nowhere.reg")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "registry file '" + dir.File("nowhere.reg") + "' does not exist")) << r.err;
}

TEST_F(Dmrhost, MalformedRegistryFileNamesTheProblem) {
    dir.Write("bad.reg", "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\RDO]\n\"Prefix\"=this is not a value\n");
    auto r = Run({"dump", "--registry", dir.File("bad.reg")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "registry file '" + dir.File("bad.reg") + "':")) << r.err;
    EXPECT_TRUE(Contains(r.err, "line 2")) << r.err;
}

TEST_F(Dmrhost, RegistryWithoutTheSerialPortIsRefusedByTerm) {
    // The shipped file without the DMR key: the channel device alone.
    dir.Write("rdo-only.reg",
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\RDO]\n\"Prefix\"=\"RDO\"\n\"Dll\"=\"tarnel_DMR.dll\"\n"
              "\"Index\"=dword:1\n\"Order\"=dword:10\n");
    // The file itself is well formed, so the failure has to come from starting the port and not
    // from reading the registry; that is why the message must name DMR1:.
    auto r = Run({"term", "--registry", dir.File("rdo-only.reg")}, "AT\r");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "did not start DMR1:")) << r.err;
    // The channel device alone is enough for a dump.
    auto d = Run({"dump", "--only", "regs", "--registry", dir.File("rdo-only.reg")});
    // The same file now succeeds, which ties the refusal above to what term needs and not to the
    // file.
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_TRUE(Contains(d.out, "Index registers")) << d.out;
}

TEST_F(Dmrhost, ShippedRegistryFileWorksLikeTheBuiltInOne) {
    // The path is used by this process and by the program, which runs in the scratch folder, so a
    // relative one would point to different places.
    const std::string src = DMR_SOURCE_DIR;  // given by the build
    ASSERT_TRUE(std::filesystem::exists(src + "/config/tarnel_DMR.reg")) << src;
    auto r = Run({"term", "--registry", src + "/config/tarnel_DMR.reg"}, "AT\r");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\r\nOK\r\n")) << r.out;
}

TEST_F(Dmrhost, DebugOutputGoesToTheLogFileNeverTheTerminal) {
    auto r = Run({"term"}, "AT\r");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto logs = dir.DefaultLogs();
    // The size is asserted before logs[0] is read, since an empty list would make that access
    // undefined.
    ASSERT_EQ(logs.size(), 1u) << "one log per run, in the state folder";
    std::ifstream in(logs[0]);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Contains(log, "DPR:AT_RX: 0x0, 0x0,")) << log;
    // "DPR:" begins the line just found in the log, so its absence from both streams shows that
    // debug output does not leak to the terminal.
    EXPECT_FALSE(Contains(r.out, "DPR:")) << r.out;
    EXPECT_FALSE(Contains(r.err, "DPR:")) << r.err;
    auto custom = Run({"dump", "--only", "stats", "--debug-log", dir.File("elsewhere.log")});
    ASSERT_EQ(custom.exitCode, 0) << custom.err;
    EXPECT_TRUE(Contains(dir.Read("elsewhere.log"), "RDO:DBGX: TxFIFO full Cnt=0")) << "captured text is logged too";
}

TEST_F(Dmrhost, UnwritableDebugLogIsAClearFailure) {
    // The folders in this path do not exist. A log file named by the user must fail here, unlike
    // the default log, which falls back to the current folder.
    auto r = Run({"dump", "--debug-log", dir.File("no/such/folder/x.log")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "cannot write the debug log '" + dir.File("no/such/folder/x.log") + "'")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--debug-log FILE")) << "says what to do: " << r.err;
}

// ---------------------------------------------------------------- term from a pipe
TEST_F(Dmrhost, TermAnswersOkToAtFromAPipe) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Run({"term"}, "AT\r");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The whole output is the echo "AT\r" followed by the answer "\r\nOK\r\n", which explains the
    // two carriage returns in a row. A prompt or banner on standard output would break this
    // comparison.
    EXPECT_EQ(r.out, "AT\r\r\nOK\r\n");
    // Half of Run's own 60 s limit, so a program that sits idle long after its input has closed
    // fails even if it ends by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "ends at the end of the input";
}

struct Exchange {
    const char* line;
    const char* answer;  // what follows the echo
};

TEST_F(Dmrhost, TermAnswersEachCommandInOrder) {
    // The order matters, because the lines change the modem's state. After ATD555 connects, "hello
    // over the air" is data and gets an echo but no answer; "+++" returns to commands and ATH
    // hangs up. ATE0 comes last because it turns the echo off, although its own line is still
    // echoed.
    const std::vector<Exchange> script = {
        {"AT", "\r\nOK\r\n"},
        {"ATI", "\r\nTarnel DMR radio modem (simulated)\r\n\r\nOK\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
        {"AT+CGMI", "\r\nTarnel\r\n\r\nOK\r\n"},
        {"AT+CGMM", "\r\nDMR-1 simulated\r\n\r\nOK\r\n"},
        {"AT+CGMR", "\r\n1.0-sim\r\n\r\nOK\r\n"},
        {"ATQ9", "\r\nERROR\r\n"},
        {"ATD555", "\r\nCONNECT\r\n"},
        {"hello over the air", ""},
        {"+++", "\r\nOK\r\n"},
        {"ATH", "\r\nOK\r\n"},
        {"ATE0", "\r\nOK\r\n"},
    };
    std::string input, expected;
    for (const auto& e : script) {
        // Input lines end in "\n" but the expected echo ends in "\r", so term has to translate the
        // line end. "AT\n" gives "AT\r\r\nOK\r\n", while "+++\n" gives "+++\r\nOK\r\n".
        input += std::string(e.line) + "\n";
        // The "+++" escape goes without CR; everything else is echoed with its CR.
        expected += std::string(e.line) + (std::string(e.line) == "+++" ? "" : "\r") + e.answer;
    }
    input += "AT\n";  // echo is off now
    expected += "\r\nOK\r\n";
    // By modem convention the "+++" escape counts only with a pause around it, and this option
    // sets that guard time for the run.
    auto r = Run({"term", "--guard-ms", "150"}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Comparing the complete output also catches answers that are repeated, missing or out of
    // order.
    EXPECT_EQ(r.out, expected);
}

TEST_F(Dmrhost, TermWithLoopbackEchoesLines) {
    // The first line ends in "\r\n" and the second in "\n", yet each comes back with a single
    // "\r", so the pair must count as one line end and not produce an extra empty line.
    auto r = Run({"term", "--modem", "loopback"}, "anything at all\r\nsecond\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "anything at all\rsecond\r");
}

TEST_F(Dmrhost, TermReportsAModemThatNeverAnswers) {
    auto r = Run({"term", "--modem", "sink", "--timeout-ms", "300"}, "AT\n");
    EXPECT_EQ(r.exitCode, 0) << "a sink is not expected to answer";
    // The notice quotes the line without its line end and goes to standard error, so piped output
    // holds only what passed over the port.
    EXPECT_TRUE(Contains(r.err, "no answer to 'AT'")) << r.err;
}

// ---------------------------------------------------------------- dump
TEST_F(Dmrhost, DumpShowsRegistersCountersRingsAndFatalArea) {
    auto r = Run({"dump", "--fatal", "RADIO PANIC 42"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Index registers")) << r.out;
    // Each channel needs a row with two "0/size" columns, since no traffic has filled a ring. The
    // dot does not match a newline, so both columns must be in the same row.
    for (int ch = 1; ch <= 6; ++ch)
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\n +" + std::to_string(ch) + " .* 0/[0-9]+ .* 0/[0-9]+\n")))
            << "channel " << ch;
    EXPECT_TRUE(Contains(r.out, "0/1279")) << "channel 2 RX ring holds 1279";
    EXPECT_TRUE(Contains(r.out, "writes cut short by a full TX ring   0")) << r.out;
    EXPECT_TRUE(Contains(r.out, "totals tx/rx: DIAG 0/0 PSD1 0/0 PSD2 0/0 PSD3 0/0 PSD9 0/0")) << r.out;
    // Equal head and tail addresses mean that the ring is empty, in line with the zero fill levels
    // above.
    EXPECT_TRUE(Contains(r.out, "DPRAM_CMD_PORT, RX: HEAD=0xb51f0000, TAIL=0xb51f0000")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal-error area (b51ff300..b51fffff): \"RADIO PANIC 42\"")) << r.out;
    // The text is 14 characters long, so the 16-byte row ends in two zero bytes, which the text
    // column shows as dots.
    EXPECT_TRUE(Contains(r.out, "b51ff300  52 41 44 49 4f 20 50 41 4e 49 43 20 34 32 00 00  |RADIO PANIC 42..|"))
        << r.out;
}

TEST_F(Dmrhost, DumpOfAQuietModemHasAnEmptyFatalArea) {
    auto r = Run({"dump", "--only", "buffers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Fatal-error area (b51ff300..b51fffff): empty")) << r.out;
    // --only must also suppress the other sections; these two headings stand for the register and
    // counter parts.
    EXPECT_FALSE(Contains(r.out, "Index registers"));
    EXPECT_FALSE(Contains(r.out, "Counters"));
}

TEST_F(Dmrhost, DumpRawIsTheModulesText) {
    auto r = Run({"dump", "--raw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Raw mode has to keep the "\r\n" line ends as they are, so the searches include them. The
    // failure message is cut to 300 characters because the raw text is long.
    EXPECT_TRUE(Contains(r.out, "[DPRAM]Mem:0x3FC8:0,0.\r\n")) << r.out.substr(0, 300);
    EXPECT_TRUE(Contains(r.out, "[DPRAM]Mem:0x3FF4:0,0.\r\n"));
    EXPECT_TRUE(Contains(r.out, "RDO:DBGX: TxFIFO full Cnt=0\r\n"));
    EXPECT_TRUE(Contains(r.out, "RDO:DBGX:PSD9: Total Tx/RxCnt=0,0\r\n"));
    EXPECT_TRUE(Contains(r.out, "\r\nAT_RX_BUF : \r\nb51f0000 : 00 "));
    EXPECT_TRUE(Contains(r.out, "\r\nRADIO_FATAL_ERROR_BUF : \r\nb51ff300 : 00 "));
    EXPECT_FALSE(Contains(r.out, "Index registers")) << "no formatting in raw mode";
}

// ---------------------------------------------------------------- monitor --once
TEST_F(Dmrhost, MonitorOnceShowsChannelsCountersAndPortWithTrafficFlowing) {
    // Traffic runs for the settle time before the single snapshot is taken; the checks for counts
    // above zero further down depend on it.
    auto r = Run({"monitor", "--once", "--settle-ms", "400"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "host ready 1")) << r.out;
    // The two bars may hold any mix of '#' and '.', because the fill at the moment of the snapshot
    // is not predictable. The row must end in "loopback".
    for (int ch = 1; ch <= 6; ++ch)
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex("\n  " + std::to_string(ch) + " .*\\[[#.]+\\].*\\[[#.]+\\].* loopback\n")))
            << "channel " << ch << "\n"
            << r.out;
    // The matches point into r.out, so r must stay alive and unchanged while m is in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("notify writes: A \\(ch 1,2\\) ([0-9]+)"))) << r.out;
    EXPECT_GT(std::stoull(m[1]), 0u) << "the traffic wrote notify A";
    EXPECT_TRUE(Contains(r.out, "Counters      TxFIFO full ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "line      115200 8N1, XON/XOFF off, RTS/CTS off")) << r.out;
    EXPECT_TRUE(Contains(r.out, "timeouts  read interval 4294967295")) << r.out;
    EXPECT_TRUE(Contains(r.out, "modem     CTS off  DSR on  RING off  RLSD on")) << r.out;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("traffic   sent ([0-9]+)  received ([0-9]+)  mismatches ([0-9]+)")))
        << r.out;
    EXPECT_GT(std::stoull(m[2]), 0u) << "bytes came back";
    // Bytes may still be on their way when the snapshot is taken, so received may trail sent but
    // never exceed it.
    EXPECT_LE(std::stoull(m[2]), std::stoull(m[1]));
    EXPECT_EQ(m[3], "0") << "the loopback returns the pattern unchanged";
    // Copied now because the next regex_search overwrites m, and the port's received count is
    // compared with this value afterwards.
    const uint64_t trafficSent = std::stoull(m[1]);
    // The port's own counts: the loopback returns no more than the traffic handed over
    // (counted before each write, and read after the port's counts; the port's own
    // "sent" is counted after each write, so an echo may run ahead of it), and with so
    // little in flight a full receive ring never drops anything.
    ASSERT_TRUE(std::regex_search(
        r.out, m, std::regex("\n  counts    received ([0-9]+)  sent ([0-9]+)  discarded ([0-9]+)  lost ([0-9]+)\n")))
        << r.out;
    EXPECT_GT(std::stoull(m[1]), 0u) << r.out;
    EXPECT_GT(std::stoull(m[2]), 0u) << r.out;
    EXPECT_LE(std::stoull(m[1]), trafficSent) << r.out;
    EXPECT_EQ(m[3], "0");
    EXPECT_EQ(m[4], "0");
}

TEST_F(Dmrhost, MonitorOnceWithoutTrafficShowsIdleRings) {
    // With no traffic there is nothing to wait for, so the settle time is 0 and the counts below
    // can be compared exactly.
    auto r = Run({"monitor", "--once", "--no-traffic", "--settle-ms", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "traffic   sent 0  received 0  mismatches 0")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n  counts    received 0  sent 0  discarded 0  lost 0\n")) << r.out;
    // Channel 2 must show three zero columns and a bar of exactly 16 dots, so a single '#' in it
    // fails.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  2 +0 +0 +0 \\[\\.{16}\\]"))) << r.out;
}

TEST_F(Dmrhost, MonitorLiveViewWantsATerminal) {
    auto r = Run({"monitor"});
    // Run connects the program to pipes, so it has no terminal to draw on. The command line itself
    // is valid, hence 1 and not the usage code 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "needs a terminal")) << r.err;
}

}  // namespace
