// dmrhost: runs the radio modem module on this machine with a simulated modem.
// Subcommands live in their own files and add themselves to the command table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/command.h"

namespace {

void PrintUsage(FILE* to) {
    std::fputs(
        "usage: dmrhost <command> [options]\n"
        "\n"
        "Runs the radio modem driver module under an emulated device manager, with a\n"
        "simulated modem on the other side of the shared memory.\n"
        "\n"
        "commands:\n",
        to);
    auto cmds = dmrhost::Commands();
    std::sort(cmds.begin(), cmds.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::fprintf(to, "  %-10s %s\n", "help", "show this text");
    for (const auto& c : cmds) std::fprintf(to, "  %-10s %s\n", c.name.c_str(), c.summary.c_str());
    std::fputs("\nRun 'dmrhost <command> --help' for the options of a command.\n", to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return dmrhost::kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return dmrhost::kExitOk;
    }
    const dmrhost::Command* cmd = dmrhost::FindCommand(name);
    if (!cmd) {
        std::fprintf(stderr, "dmrhost: unknown command '%s'; run 'dmrhost --help' for the list\n", name.c_str());
        return dmrhost::kExitUsage;
    }
    return cmd->run(argc - 1, argv + 1);
}
