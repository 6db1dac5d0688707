// The dispatch thread over the real radio backend and channel device: bytes that the
// modem stores into channel 2 reach the port's receive ring, and the thread runs exactly
// from the first open to the last close of "DMR1:".
#include "tests/serial/port_rig.h"
#include "tests/support/modem_view.h"

namespace pt {
namespace {

constexpr int kChannel = 2;

std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(' ' + (i * 13) % 90));
    return s;
}

// ---------------------------------------------------------------- through the device manager

class RadioPortRig : public DeviceRig {};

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
// it so its records stay in reach.
class RadioOwnPortRig : public ChannelRig {
protected:
    PDMR_PORT port = nullptr;
    PDMR_OPEN open = nullptr;

    void SetUp() override {
        ChannelRig::SetUp();
        if (HasFatalFailure()) return;
        SetSz(kActiveKey, u"Key", kDriverKey);
        SetDword(kDriverKey, u"DeviceArrayIndex", 0);
        port = reinterpret_cast<PDMR_PORT>(DMR_Init(kActiveKey.c_str(), nullptr));
        ASSERT_NE(port, nullptr);
        open = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), kRw, 0));
        ASSERT_NE(open, nullptr);
    }
    void TearDown() override {
        if (open) DMR_Close(reinterpret_cast<DWORD_PTR>(open));
        if (port) DMR_Deinit(reinterpret_cast<DWORD_PTR>(port));
        ChannelRig::TearDown();
    }
    std::string Ring(DWORD from, DWORD n) { return srig::RingBytes(port, from, n); }
};

TEST_F(RadioOwnPortRig, DefaultPriorityAndRingOfTheRadioBackend) {
    EXPECT_EQ(port->dwPriority256, 103u);
    EXPECT_EQ(DmrTestRxSize(port), 65536u);
    EXPECT_EQ(port->pLinkObj, &g_RadioLinkObject);
    ASSERT_NE(DispatchThreadOf(port), nullptr);
    EXPECT_EQ(CeGetThreadPriority(DispatchThreadOf(port)), 103);
}

TEST_F(RadioOwnPortRig, ChannelTwoBytesGoStraightIntoTheRing) {
    const std::string sent = Pattern(900);
    ASSERT_EQ(modem::FillRx(kChannel, sent), sent.size());
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    ASSERT_TRUE(Eventually([&] { return RxRingWaiting(&port->rx) == sent.size(); }));
    EXPECT_EQ(Ring(0, static_cast<DWORD>(sent.size())), sent);
    EXPECT_EQ(LoadDword(&port->dwRxTotal), sent.size());
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u);
}

TEST_F(RadioOwnPortRig, NamedEventWakesTheThreadLikeTheInterrupt) {
    ASSERT_EQ(modem::FillRx(kChannel, "named"), 5u);
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Tarnel_DMR");
    ASSERT_NE(named, nullptr);
    SetEvent(named);
    CloseHandle(named);
    ASSERT_TRUE(Eventually([&] { return RxRingWaiting(&port->rx) == 5u; }));
    EXPECT_EQ(Ring(0, 5), "named");
}

TEST_F(RadioOwnPortRig, FullRingDrainsTheChannelIntoTheDiscardCount) {
    // Full: the reader's index one ahead of the writer's.
    srig::ArrangeRing(port, 1, DmrTestRxSize(port) - 1, [](DWORD) -> UCHAR { return 0; });
    ASSERT_EQ(DmrTestRxWrite(port), 0u);
    ASSERT_EQ(modem::FillRx(kChannel, Pattern(700)), 700u);
    ASSERT_TRUE(host::RaiseInterrupt(LINK_SYSINTR_DMR));
    ASSERT_TRUE(Eventually([&] { return LoadDword(&port->dwRxDiscarded) == 700u; }));
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u) << "the backend is not stalled by a full ring";
    EXPECT_EQ(DmrTestRxWrite(port), 0u);
    EXPECT_EQ(LoadDword(&port->dwRxTotal), 0u);
}

}  // namespace
}  // namespace pt
