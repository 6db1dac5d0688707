// The port's byte counts as an application reads them (IOCTL_DMR_GET_STATS): each count
// in its own field after a known transfer, and the discards of a receive ring that was
// full. Refused buffers and contexts without access are rows of the code tables.
#include <cstring>
#include <string>

#include "tests/serial/port_fixture.h"
#include "tests/support/modem_view.h"

namespace {

using namespace sp;

DMR_STATS Stats(const rig::File& f) {
    DMR_STATS s;
    std::memset(&s, 0xEE, sizeof s);
    Result r = Ioctl(f, IOCTL_DMR_GET_STATS, nullptr, 0, &s, sizeof s);
    EXPECT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(r.actual, sizeof s);
    return s;
}

std::string Text(const DMR_STATS& s) {
    return "rx " + std::to_string(s.dwRxTotal) + " tx " + std::to_string(s.dwTxTotal) + " discarded " +
           std::to_string(s.dwRxDiscarded) + " lost " + std::to_string(s.dwRxLost);
}

// The counts the code reports, each compared with its own field.
::testing::AssertionResult StatsAre(const rig::File& f, const DMR_STATS& want) {
    const DMR_STATS got = Stats(f);
    if (got.dwRxTotal == want.dwRxTotal && got.dwTxTotal == want.dwTxTotal && got.dwRxDiscarded == want.dwRxDiscarded &&
        got.dwRxLost == want.dwRxLost)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << Text(got) << ", want " << Text(want);
}

// Distinct counts in every field, so a count reported in another's place shows.
TEST_F(CodeRig, StatsCountEachDirectionAndWhatAFullRingDiscarded) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    EXPECT_TRUE(StatsAre(f, {0, 0, 0, 0}));

    Deliver("hello");
    ASSERT_EQ(Write(f, "written"), 7u);
    link.AddRxLost(3);
    Deliver("xy");
    EXPECT_TRUE(StatsAre(f, {7, 7, 0, 3}));
    ASSERT_EQ(Write(f, "more"), 4u);
    EXPECT_TRUE(StatsAre(f, {7, 11, 0, 3}));

    // The ring full to its last free byte, then bytes that cannot fit.
    const DWORD room = DmrTestRxSize(port) - 1 - Fill();
    StoreQuietly(std::string(room, 'f'));
    ASSERT_EQ(Fill(), DmrTestRxSize(port) - 1);
    link.QueueRx(std::string(700, 'o'));
    DispatchReceivePass(port);
    ASSERT_EQ(link.RxLeft(), 0u) << "a full ring drains the backend";
    EXPECT_TRUE(StatsAre(f, {7 + room, 11, 700, 3}));
    EXPECT_EQ(Fill(), DmrTestRxSize(port) - 1) << "nothing more was stored";
}

TEST_F(CodeRig, StatsStartAgainAtTheFirstOpenAndReadingChangesNone) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    Deliver("abc");
    ASSERT_EQ(Write(f, "de"), 2u);
    char buf[8];
    ASSERT_EQ(Read(f, buf, sizeof buf), 3u);
    EXPECT_TRUE(StatsAre(f, {3, 2, 0, 0}));
    ASSERT_TRUE(CloseHandle(f.release()));
    f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    EXPECT_TRUE(StatsAre(f, {0, 0, 0, 0}));
}

// Through the device manager with the radio backend, as `dmrhost monitor` asks.
TEST_F(RadioPortRig, StatsThroughTheDeviceFileCountWhatCrossedChannelTwo) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(f.get(), "ATI\r", 4, &wrote, nullptr));
    ASSERT_EQ(wrote, 4u);
    EXPECT_EQ(modem::TakeTxString(2), "ATI\r");
    ASSERT_EQ(modem::FillRx(2, "\r\nOK\r\n"), 6u);
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    DMR_STATS s{};
    auto read = [&] {
        std::memset(&s, 0xEE, sizeof s);
        DWORD ret = 0;
        return DeviceIoControl(f.get(), IOCTL_DMR_GET_STATS, nullptr, 0, &s, sizeof s, &ret, nullptr) &&
               ret == sizeof s;
    };
    ASSERT_TRUE(Eventually([&] { return read() && s.dwRxTotal == 6; })) << Text(s);
    EXPECT_EQ(s.dwTxTotal, 4u);
    EXPECT_EQ(s.dwRxDiscarded, 0u);
    EXPECT_EQ(s.dwRxLost, 0u);
}

}  // namespace
