// dmrhost's conventions beside other serial tools: the version, the man page and the
// shell completion made from the command table, a debug log per run that never
// overwrites another run's, and pty --link that leaves another instance's link alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// What the build made beside the program.
std::string Built(const std::string& file) {
    // proc::DmrhostPath reads the same variable, so the program and the files compared with its
    // output come from one build folder. When it is unset, both paths start at the current
    // directory, for example ./share/man/man1/dmrhost.1.
    const char* dir = std::getenv("DMR_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/share/" + file;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a missing build product shows up
    // as a failed comparison with the program's text and not as an exception.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Conventions : public ::testing::Test {
protected:
    proc::Result Run(const std::vector<std::string>& args, const std::string& input = {}) {
        return proc::Run(args, dir.path(), input, 60s);
    }
    // The commands 'dmrhost --help' lists.
    std::vector<std::string> Commands() {
        const auto r = Run({"--help"});
        std::vector<std::string> names;
        // Matches a line of exactly two spaces, a lower-case name, spaces and the start of a
        // description: "\n  term   Some text" gives "term", while "\n  --help" fails at the dash.
        // A match stops at the first character of the description, which leaves the next newline
        // free to start the next match.
        static const std::regex line(R"(\n  ([a-z]+) +\S)");
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
            if ((*it)[1] != "help") names.push_back((*it)[1]);
        return names;
    }
    proc::ScratchDir dir;
};

// ---------------------------------------------------------------- version
TEST_F(Conventions, VersionIsTheSameAtTheTopAndForEveryCommandAndBootsNothing) {
    const auto top = Run({"--version"});
    ASSERT_EQ(top.exitCode, 0) << top.err;
    // regex_match must cover the whole output, so an extra line fails. Both "dmrhost 1.2.3\n" and
    // "dmrhost 1.2.3 (git abc123)\n" pass.
    EXPECT_TRUE(std::regex_match(top.out, std::regex(R"(dmrhost \d+\.\d+\.\d+( \(git [^)\s]+\))?\n)"))) << top.out;
    const auto commands = Commands();
    // Without this floor, a help layout that Commands() no longer recognises would give an empty
    // list, and the loop would pass having checked nothing.
    ASSERT_GE(commands.size(), 5u);
    for (const auto& c : commands) {
        const auto r = Run({c, "--version"});
        EXPECT_EQ(r.exitCode, 0) << c << ": " << r.err;
        EXPECT_EQ(r.out, top.out) << c;
    }
    // The runs above share this scratch folder, so one look covers them. DefaultLogs() also
    // returns an empty list when the log folder was never created.
    EXPECT_TRUE(dir.DefaultLogs().empty()) << "--version boots nothing";
}

// ---------------------------------------------------------------- man page
TEST_F(Conventions, ManPageRendersCleanlyWithEveryCommandAndOption) {
    const auto r = Run({"--man"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    dir.Write("dmrhost.1", r.out);
    EXPECT_EQ(r.out, ReadFile(Built("man/man1/dmrhost.1"))) << "the build made the same page";
    // groff's warnings are what a malformed page gives.
    const auto lint = proc::RunProgram({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", dir.File("dmrhost.1")}, 60s);
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    // groff can warn and still exit 0, so its standard error has to be empty too. -ww turns on its
    // warnings and -z drops the rendered page.
    EXPECT_EQ(lint.err, "") << "groff warns";
    // The fixed width keeps the phrases searched for below from wrapping differently with the
    // caller's terminal settings. RunProgram passes its own environment on unchanged, so env adds
    // the variable.
    const auto shown =
        proc::RunProgram({"/usr/bin/env", "MANWIDTH=100", "/usr/bin/man", "-l", dir.File("dmrhost.1")}, 60s);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "DMRHOST(1)")) << shown.out;
    for (const auto& c : Commands()) {
        // The upper-case prefix and the newline right after the name select the heading; a
        // synopsis such as "dmrhost term [options]" cannot satisfy it.
        EXPECT_TRUE(Contains(shown.out, "DMRHOST " + c + "\n")) << c << " has its section";
        EXPECT_TRUE(Contains(shown.out, "dmrhost " + c + " [options]")) << c;
    }
    for (const char* option :
         {"-b, --baud N", "-l, --listen HOST:PORT", "-v, --verbose", "-q, --quiet", "--debug-log FILE"})
        EXPECT_TRUE(Contains(shown.out, option)) << option;
}

// ---------------------------------------------------------------- completion
// What the completion offers for the words typed so far (the last one being completed).
std::string Complete(const std::string& script, const std::string& words) {
    // The words are pasted in as shell source, so callers must quote them. "dmrhost ''" makes two
    // words and COMP_CWORD 1, which completes an empty word; "dmrhost term --ba" makes three and
    // COMP_CWORD 2. Each offer is printed on its own line, so a caller can search for a name plus
    // its newline.
    const std::string run = "source '" + script + "'; COMP_WORDS=(" + words +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _dmrhost; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = proc::RunProgram({"/usr/bin/bash", "--norc", "-c", run}, 60s);
    return r.exitCode == 0 ? r.out : "failed: " + r.err;
}

TEST_F(Conventions, BashCompletionOffersEveryCommandAndEachCommandsOptions) {
    const std::string script = Built("bash-completion/completions/dmrhost");
    const auto made = Run({"--completion", "bash"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, ReadFile(script)) << "the build made the same script";
    // With -n bash only parses the script, so syntax errors show without any of it being run.
    const auto parsed = proc::RunProgram({"/usr/bin/bash", "-n", script}, 60s);
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;

    const std::string commands = Complete(script, "dmrhost ''");
    for (const auto& c : Commands()) EXPECT_TRUE(Contains(commands, c + "\n")) << c << " in:\n" << commands;
    struct Case {
        const char* words;
        const char* offered;
        const char* notOffered;
    };
    // The first and third rows show that the typed prefix filters the offers. The second types a
    // bare dash, which every option matches, so the absence of --baud there shows that the options
    // belong to the command.
    const Case cases[] = {
        {"dmrhost term --ba", "--baud\n", "--listen"},
        {"dmrhost serve -", "--listen\n", "--baud"},
        {"dmrhost soak --q", "--quiet\n", "--verbose"},
    };
    for (const Case& c : cases) {
        const std::string got = Complete(script, c.words);
        EXPECT_TRUE(Contains(got, c.offered)) << c.words << ":\n" << got;
        EXPECT_FALSE(Contains(got, c.notOffered)) << c.words << ":\n" << got;
    }
    // After an option that takes a file: the files there.
    dir.Write("my.reg", "");
    const std::string files = Complete(script, "dmrhost dump --registry '" + dir.File("my") + "'");
    EXPECT_TRUE(Contains(files, dir.File("my.reg"))) << files;
}

// ---------------------------------------------------------------- debug log
TEST_F(Conventions, EachRunGetsItsOwnDebugLog) {
    // Both runs may start within one second, which makes the date and time parts of their names
    // equal; the number at the end then has to keep them apart.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Run({"term"}, "AT\r").exitCode, 0);
    const auto logs = dir.DefaultLogs();
    ASSERT_EQ(logs.size(), 2u) << "two runs, two logs";
    for (const auto& log : logs) {
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(/term-\d{8}-\d{6}-\d+\.log$)"))) << log;
        EXPECT_TRUE(Contains(ReadFile(log), "DPR:AT_RX")) << log << " holds its run's lines";
    }
}

TEST_F(Conventions, DebugLogFallsBackToTheCurrentFolderWhenTheStateFolderCannotBeMade) {
    // The runs get <scratch>/state as XDG_STATE_HOME. A plain file of that name stops a folder
    // from being made below it, whatever rights the user running the test has.
    dir.Write("state", "a file where the state folder would be");
    const auto r = Run({"dump", "--only", "stats"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    bool found = false;
    // The program's working directory is the scratch folder, so the fallback log lies next to the
    // "state" file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(dump-\d{8}-\d{6}-\d+\.log)")))
            found = Contains(ReadFile(e.path()), "RDO:DBGX:");
    EXPECT_TRUE(found) << "a log in the current folder";
}

// ---------------------------------------------------------------- pty --link
class PtyLink : public Conventions {
protected:
    // Returns once the program has printed the line with its pseudo-terminal, or leaves *slave
    // empty after 60 s. Tests compare the whole line with the link's target straight away, so the
    // line must be the bare path and the link must exist before it is printed. If an assertion
    // ends the test early, the Process destructor kills the program.
    std::unique_ptr<proc::Process> Start(const std::vector<std::string>& extra, std::string* slave) {
        std::vector<std::string> args = {"pty", "--link", link};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<proc::Process>(args, dir.path());
        *slave = p->WaitLine("/dev/pts/", 60s);
        return p;
    }
    std::string Target() const {
        // With an error_code, a missing link reads as an empty path and does not throw.
        std::error_code ec;
        return std::filesystem::read_symlink(link, ec).string();
    }
    // The base class is built first, so dir is ready for this initialiser.
    const std::string link = dir.File("ttyDMR");
};

TEST_F(PtyLink, ALiveInstancesLinkIsRefusedUnlessForcedAndOnlyItsOwnerRemovesIt) {
    std::string first, second;
    auto a = Start({}, &first);
    ASSERT_FALSE(first.empty()) << a->Out();
    ASSERT_EQ(Target(), first);

    const auto refused = Run({"pty", "--link", link});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "points to " + first + ", a pseudo-terminal in use")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--force")) << "says what to do: " << refused.err;
    EXPECT_EQ(Target(), first) << "the refusal left the link alone";

    auto b = Start({"--force"}, &second);
    ASSERT_FALSE(second.empty()) << b->Out();
    EXPECT_NE(second, first);
    EXPECT_EQ(Target(), second);
    // A program killed by the signal itself would be reported as 128 + 15 = 143, so 0 means that
    // it caught SIGTERM and ended normally.
    EXPECT_EQ(a->Finish(SIGTERM, 60s).exitCode, 0);
    EXPECT_EQ(Target(), second) << "the first instance left the link it no longer owns";
    EXPECT_EQ(b->Finish(SIGTERM, 60s).exitCode, 0);
    // is_symlink looks at the link itself; exists() would follow it and also report false for a
    // link left dangling.
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "its owner removed it";
}

TEST_F(PtyLink, AStaleLinkIsReplaced) {
    // The target does not exist, so the link is dangling and Start needs no --force to take it
    // over.
    std::filesystem::create_symlink("/dev/pts/no-such-pty", link);
    std::string slave;
    auto p = Start({}, &slave);
    ASSERT_FALSE(slave.empty()) << p->Out();
    EXPECT_EQ(Target(), slave);
    EXPECT_EQ(p->Finish(SIGTERM, 60s).exitCode, 0);
}

}  // namespace
