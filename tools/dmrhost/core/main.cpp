// dmrhost: runs the radio modem module on this machine with a simulated modem.
// Subcommands live in their own files and add themselves to the command table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/command.h"
#include "core/docs.h"
#include "core/version.h"

namespace {

// Shared by the usage text and the man page. It has no newline at the end because PrintUsage adds
// its own.
constexpr char kOverview[] =
    "Runs the radio modem driver module under an emulated device manager, with a\n"
    "simulated modem on the other side of the shared memory.";

void PrintUsage(FILE* to) {
    std::fprintf(to, "usage: dmrhost <command> [options]\n\n%s\n\ncommands:\n", kOverview);
    // A copy, so sorting it leaves the command table in its own order.
    auto cmds = dmrhost::Commands();
    std::sort(cmds.begin(), cmds.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Printed by hand because TopLevel answers "help" itself, without the command table.
    std::fprintf(to, "  %-10s %s\n", "help", "show this text");
    for (const auto& c : cmds) std::fprintf(to, "  %-10s %s\n", c.name.c_str(), c.summary.c_str());
    std::fputs(
        "\nRun 'dmrhost <command> --help' for the options of a command.\n"
        "Also: dmrhost --version, dmrhost --man (this manual as roff: man -l), and\n"
        "dmrhost --completion bash (the shell completion script).\n",
        to);
}

// The options of dmrhost itself, before any command; nullopt for a command name.
std::optional<int> TopLevel(int argc, char** argv) {
    // Needs argc of at least 2, which main checks first.
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return dmrhost::kExitOk;
    }
    if (name == "--version") {
        std::printf("%s\n", dmrhost::VersionText().c_str());
        return dmrhost::kExitOk;
    }
    if (name == "--man") {
        std::fputs(dmrhost::ManPage(kOverview, dmrhost::DescribeCommands()).c_str(), stdout);
        return dmrhost::kExitOk;
    }
    if (name == "--completion") {
        // Exactly one word may follow: 'dmrhost --completion bash' has argc 3. The argc test comes
        // first, so argv[2] is not compared when it is missing.
        if (argc != 3 || std::strcmp(argv[2], "bash") != 0) {
            std::fputs("dmrhost: --completion wants the shell: dmrhost --completion bash\n", stderr);
            return dmrhost::kExitUsage;
        }
        std::fputs(dmrhost::BashCompletion(dmrhost::DescribeCommands()).c_str(), stdout);
        return dmrhost::kExitOk;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return dmrhost::kExitUsage;
    }
    // Runs before the table lookup, so the names TopLevel knows win over a command of the same
    // name.
    if (auto done = TopLevel(argc, argv)) return *done;
    const std::string name = argv[1];
    const dmrhost::Command* cmd = dmrhost::FindCommand(name);
    if (!cmd) {
        std::fprintf(stderr, "dmrhost: unknown command '%s'; run 'dmrhost --help' for the list\n", name.c_str());
        return dmrhost::kExitUsage;
    }
    // The command sees its own name as argv[0]: 'dmrhost modem --attach X' arrives here with argc
    // 4 and reaches run with argc 3 and "modem" first.
    return cmd->run(argc - 1, argv + 1);
}
