// dmrhost pty with clients that do not keep up: Debian's pyserial reading flat out or
// slowly gets every byte back from an echoing modem, because the bridge holds back
// what the client sends while the client does not read; a modem that sends on its
// own loses bytes, and the bridge says how many.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/pty_fixture.h"

namespace {

using namespace ptytest;

struct EchoCase {
    const char* name;
    std::vector<std::string> modem;  // the bridge's modem options
    bool dial;                       // ATD first, then data mode
    int rate;                        // the client's reads, bytes a second; 0: flat out
    size_t size;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class PtyEcho : public PtyBridge, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(PtyEcho, EveryByteComesBackAndNothingIsLost) {
    const EchoCase& c = GetParam();
    Start(c.modem);
    std::vector<std::string> args = {"echo", std::to_string(c.size), std::to_string(c.rate)};
    if (c.dial) args.push_back("at");
    const proc::Result client = Python(args);
    EXPECT_EQ(client.exitCode, 0) << client.out << client.err;
    EXPECT_NE(client.out.find("echoed " + std::to_string(c.size) + " bytes"), std::string::npos) << client.out;
    const proc::Result r = bridge->Finish(SIGINT, 20s);
    bridge.reset();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
}

// The AT modem's escape needs a guard time of silence, which a loaded machine could
// give in the middle of the data: a minute of it cannot happen here.
const std::vector<std::string> kLoopback = {"--modem", "loopback"};
const std::vector<std::string> kAt = {"--modem", "at", "--guard-ms", "60000"};

INSTANTIATE_TEST_SUITE_P(Clients, PtyEcho,
                         ::testing::Values(EchoCase{"LoopbackFlatOut", kLoopback, false, 0, 4 << 20},
                                           EchoCase{"LoopbackSlowReader", kLoopback, false, 1000000, 3 << 20},
                                           EchoCase{"AtDataModeFlatOut", kAt, true, 0, 4 << 20},
                                           EchoCase{"AtDataModeSlowReader", kAt, true, 1000000, 3 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source the client never reads fills the port's receive buffer; what the port then
// throws away is reported, as a count, and only when it grew (once a second at most).
TEST_F(PtyBridge, ASourceTheClientDoesNotReadReportsItsLosses) {
    const auto start = Clock::now();
    Start({"--modem", "source"});
    {
        Client c(slave);
        ASSERT_TRUE(c.ok());
        const std::string kLost = " bytes lost: the receive buffer was full";
        const std::string first = bridge->WaitErrLine(kLost, 30s);
        ASSERT_FALSE(first.empty()) << "no loss reported";
        const std::string prefix = "dmrhost pty: ";
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
        const std::string count = first.substr(prefix.size(), first.size() - prefix.size() - kLost.size());
        ASSERT_FALSE(count.empty());
        EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << first;
        EXPECT_GT(std::stoull(count), 0u) << first;
        EXPECT_FALSE(bridge->WaitErrLine(kLost, 30s).empty()) << "the losses go on and are reported again";
    }
    const proc::Result r = bridge->Finish(SIGINT, 20s);
    bridge.reset();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t reports = 0;
    for (size_t at = 0; (at = r.err.find("bytes lost", at)) != std::string::npos; ++at) ++reports;
    EXPECT_LE(reports, static_cast<size_t>(seconds) + 2) << r.err;
}

}  // namespace
