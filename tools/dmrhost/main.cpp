// dmrhost: runs the radio modem module on this machine with a simulated modem.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: dmrhost <command> [options]\n"
    "\n"
    "Runs the radio modem driver module under an emulated device manager, with a\n"
    "simulated modem on the other side of the shared memory.\n"
    "\n"
    "commands:\n"
    "  help       show this text\n"
    "\n"
    "Run 'dmrhost <command> --help' for the options of a command.\n";

}  // namespace

// Looks at argv[1] alone. The exit status is 0 when help was asked for and 2 when the command is
// missing or unknown.
int main(int argc, char** argv) {
    // The argc test must come first: without arguments argv[1] is null, and strcmp may not be
    // given that.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::fprintf(stderr, "dmrhost: unknown command '%s'; run 'dmrhost --help' for the list\n", argv[1]);
    return 2;
}
