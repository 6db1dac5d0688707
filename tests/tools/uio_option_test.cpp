// --uio DEVICE on a session: what is no card's UIO device is refused before the module
// boots, with what to do; the card's firmware and a modem process are not both asked for.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/dmrhost_process.h"

namespace {

using namespace std::chrono_literals;

TEST(UioOption, RefusesWhatIsNoCardAndAModemBesidesTheCard) {
    proc::ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"dump", "--uio", "/dev/uio-none"}, "no memory regions under '/sys/class/uio/uio-none/maps'"},
        {{"pty", "--uio", "/dev/uio-none", "--modem", "external"}, "--uio and --modem external both name the modem"},
        {{"dump", "--uio="}, "option '--uio' needs a path"},
        // Commands that drive the simulator itself have no card to take.
        {{"soak", "--uio", "/dev/uio0"}, "unknown option '--uio'"},
        {{"bench", "--uio", "/dev/uio0"}, "unknown option '--uio'"},
        {{"dump", "--uio", "/dev/uio0", "--fatal", "x"}, "--fatal needs the simulated modem, not --uio"},
    };
    for (const Case& c : cases) {
        const proc::Result r = proc::Run(c.args, dir.path(), {}, 60s);
        EXPECT_NE(r.exitCode, 0) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("DMR1:"), std::string::npos) << "nothing booted\n" << r.out;
    }
}

}  // namespace
