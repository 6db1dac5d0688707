// The dispatch thread over the real radio backend and channel device: bytes that the
// modem stores into channel 2 reach the port's receive ring, and the thread runs exactly
// from the first open to the last close of "DMR1:".
#include <algorithm>

#include "tests/serial/port_fixture.h"
#include "tests/support/modem_view.h"

namespace sp {
namespace {

constexpr int kChannel = 2;

std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(' ' + (i * 13) % 90));
    return s;
}

// ---------------------------------------------------------------- through the device manager

TEST_F(RadioPortRig, ThreadAndInterruptLiveFromFirstOpenToLastClose) {
    const long threads = host::GetCensus().threads;
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    {
        rig::File a(u"DMR1:", kRw);
        ASSERT_TRUE(a.valid());
        EXPECT_TRUE(host::InterruptBound(LINK_SYSINTR_DMR));
        EXPECT_EQ(host::GetCensus().threads, threads + 1);
        rig::File b(u"DMR1:", 0);
        ASSERT_TRUE(b.valid());
        EXPECT_EQ(host::GetCensus().threads, threads + 1);
        a.close();
        EXPECT_TRUE(host::InterruptBound(LINK_SYSINTR_DMR)) << "b keeps the port open";
        EXPECT_EQ(host::GetCensus().threads, threads + 1);
    }
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus().threads, threads);
}

TEST_F(RadioPortRig, ModemBytesArriveThroughReadFile) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    const std::string sent = Pattern(1000);
    ASSERT_EQ(modem::FillRx(kChannel, sent), sent.size());
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    std::string got;
    auto deadline = Clock::now() + 5s;
    while (got.size() < sent.size() && Clock::now() < deadline) {
        char buf[256];
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(f.get(), buf, sizeof buf, &n, nullptr));
        got.append(buf, n);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u) << "the host took everything";
}

// ---------------------------------------------------------------- a port of our own on the radio

// "RDO1:" loaded by the device manager, the serial port initialised by hand on top of
// it so its records stay in reach, and opened.
using RadioOwnPortRig =
    SerialPortWith<PortOptions{.backend = Backend::Radio, .boot = Boot::PortByHand, .openOwner = true}>;

// Stores n bytes into the port's ring the way they come: through channel 2 of the
// modem, a channel ring's worth at a time, each taken by the dispatch thread's pass.
::testing::AssertionResult StoreThroughModem(PDMR_PORT port, DWORD n) {
    const DWORD chunk = modem::Info(kChannel).dwRxLen - 1;
    DWORD stored = 0;
    while (stored < n) {
        const DWORD now = std::min(chunk, n - stored);
        if (modem::FillRx(kChannel, std::string(now, '\0')) != now)
            return ::testing::AssertionFailure() << "channel 2 took less than " << now;
        const DWORD before = DmrTestRxTotal(port);
        host::RaiseInterrupt(LINK_SYSINTR_DMR);
        if (!Eventually([&] { return DmrTestRxTotal(port) - before == now; }))
            return ::testing::AssertionFailure() << "a pass stored " << DmrTestRxTotal(port) - before;
        stored += now;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(RadioOwnPortRig, DefaultPriorityAndRingOfTheRadioBackend) {
    EXPECT_EQ(DmrTestPriority256(port), 103u);
    EXPECT_EQ(DmrTestRxSize(port), 65536u);
    EXPECT_EQ(DmrTestLinkObject(port), &g_RadioLinkObject);
    ASSERT_NE(Thread(), nullptr);
    EXPECT_EQ(CeGetThreadPriority(Thread()), 103);
}

TEST_F(RadioOwnPortRig, ChannelTwoBytesGoStraightIntoTheRing) {
    const std::string sent = Pattern(900);
    ASSERT_EQ(modem::FillRx(kChannel, sent), sent.size());
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    ASSERT_TRUE(Eventually([&] { return Fill() == sent.size(); }));
    EXPECT_EQ(RingBytes(0, static_cast<DWORD>(sent.size())), sent);
    EXPECT_EQ(DmrTestRxTotal(port), sent.size());
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u);
}

TEST_F(RadioOwnPortRig, NamedEventWakesTheThreadLikeTheInterrupt) {
    ASSERT_EQ(modem::FillRx(kChannel, "named"), 5u);
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Tarnel_DMR");
    ASSERT_NE(named, nullptr);
    SetEvent(named);
    CloseHandle(named);
    ASSERT_TRUE(Eventually([&] { return Fill() == 5u; }));
    EXPECT_EQ(RingBytes(0, 5), "named");
}

TEST_F(RadioOwnPortRig, FullRingDrainsTheChannelIntoTheDiscardCount) {
    // Full: the reader's index one ahead of the writer's.
    DmrTestPlaceRx(port, 1);
    ASSERT_TRUE(StoreThroughModem(port, DmrTestRxSize(port) - 1));
    ASSERT_EQ(DmrTestRxWrite(port), 0u);
    const DWORD totalFull = DmrTestRxTotal(port);
    ASSERT_EQ(modem::FillRx(kChannel, Pattern(700)), 700u);
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    ASSERT_TRUE(Eventually([&] { return DmrTestRxDiscarded(port) == 700u; }));
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u) << "the backend is not stalled by a full ring";
    EXPECT_EQ(DmrTestRxWrite(port), 0u);
    EXPECT_EQ(DmrTestRxTotal(port), totalFull) << "nothing more was stored";
}

}  // namespace
}  // namespace sp
