// Freed transmit space is reported also when the modem's TX tail went a whole lap
// between two status requests: the tail is back at the value last reported, but the
// modem took a ring's worth of bytes, and a writer is waiting for that space.
#include "tests/dpram/dpram_util.h"

namespace {

using namespace dpt;
using StatusLap = ChannelRig;

struct LapCase {
    const char* name;
    DWORD channel;
};

class StatusLapCases : public ChannelRig, public ::testing::WithParamInterface<LapCase> {};

TEST_P(StatusLapCases, WholeLapOfTheTailIsReportedOnce) {
    const DWORD ch = GetParam().channel;
    const DWORD len = modem::Info(ch).dwTxLen;
    rig::File f = OpenBound(ch);
    // Fill the ring from a fresh start, let the modem take one byte and report it.
    ASSERT_EQ(Write(f.get(), Pattern(len - 1)), len - 1);
    modem::TakeTx(ch, 1);
    ASSERT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    // One more byte fills the ring again; the modem takes all of it, then one byte more
    // is written and taken: the tail has moved by exactly the ring length since the report.
    ASSERT_EQ(Write(f.get(), Pattern(1)), 1u);
    ASSERT_EQ(modem::TakeTx(ch).size(), len - 1);
    ASSERT_EQ(Write(f.get(), Pattern(1)), 1u);
    ASSERT_EQ(modem::TakeTx(ch).size(), 1u);
    ASSERT_EQ(modem::TxTail(ch), 1u) << "the tail is where it was at the last report";
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(Status(f.get()), 0u) << "one report per movement";
}

INSTANTIATE_TEST_SUITE_P(Channels, StatusLapCases,
                         ::testing::Values(LapCase{"Channel2", 2}, LapCase{"Channel3", 3}, LapCase{"Channel6", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusLap, HostWritesWithoutModemProgressReportNothing) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), Pattern(10)), 10u);
    EXPECT_EQ(Status(f.get()), 0u);
    ASSERT_EQ(Write(f.get(), Pattern(100)), 100u);
    EXPECT_EQ(Status(f.get()), 0u) << "bytes stored by the host are not bytes taken";
    modem::TakeTx(2, 5);
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
}

}  // namespace
