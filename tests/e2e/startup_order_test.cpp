// A modem that streams on its own into "DMR1:" while nobody reads, with the modem and
// the port started in every order: the bytes reach the port however the start-up went,
// and what the port's receive buffer cannot hold is counted as discarded, never
// stranded in the shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/debug.h"
#include "host/devices.h"
#include "serial/dmr_client.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The port's receive buffer: 64 KiB, one byte of which always stays free.
constexpr uint64_t kPortRingHolds = 65535;

enum class Order {
    ModemFirst,            // the modem raises before the port has bound its interrupt
    PortFirst,             // the port waits when the modem starts
    ModemRestarted,        // raised unbound, stopped, started again after the port opened
    ModemRestartedMidway,  // stopped and started again while the stream flows in
};

struct Case {
    const char* name;
    Order order;
    uint64_t bytes;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class StartupOrder : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        host::DebugCaptureStart();
        sim::ResetBoard();
        rig::LoadDefaultRegistry();
        source = std::make_shared<sim::Source>(GetParam().bytes);
        modem.SetBehaviour(2, source);
    }
    void TearDown() override {
        port.close();
        modem.Stop();
        if (booted) host::DeviceManagerShutdown();
    }
    void Boot() {
        std::string error;
        ASSERT_EQ(host::DeviceManagerBoot(&error), 2) << error;
        booted = true;
    }
    void OpenPort() {
        port = rig::File(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(port.valid()) << GetLastError();
    }
    DMR_STATS Stats() {
        DMR_STATS s{};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(port.get(), IOCTL_DMR_GET_STATS, nullptr, 0, &s, sizeof s, &got, nullptr));
        return s;
    }
    // The modem raised with nobody bound: the case the start-up order must not lose.
    void WaitForAnUnboundRaise() {
        ASSERT_TRUE(WaitUntil([&] { return modem.Stats().interruptsUnbound >= 1; }))
            << "the modem never raised before the port opened";
    }
    std::string Where() {
        const sim::ModemStats m = modem.Stats();
        const DMR_STATS s = Stats();
        return "modem stored " + std::to_string(m.channel[1].rxStored) + ", queued " +
               std::to_string(m.channel[1].rxPending) + ", raised " + std::to_string(m.interruptsRaised) +
               ", unbound " + std::to_string(m.interruptsUnbound) + "; port received " + std::to_string(s.dwRxTotal) +
               ", discarded " + std::to_string(s.dwRxDiscarded);
    }

    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::milliseconds(2)}};
    std::shared_ptr<sim::Source> source;
    rig::File port;
    bool booted = false;
};

TEST_P(StartupOrder, EveryByteReachesThePortOrIsCountedAsDiscarded) {
    const Case& c = GetParam();
    switch (c.order) {
        case Order::ModemFirst:
            modem.Start();
            ASSERT_NO_FATAL_FAILURE(Boot());
            WaitForAnUnboundRaise();
            ASSERT_NO_FATAL_FAILURE(OpenPort());
            break;
        case Order::PortFirst:
            ASSERT_NO_FATAL_FAILURE(Boot());
            ASSERT_NO_FATAL_FAILURE(OpenPort());
            modem.Start();
            break;
        case Order::ModemRestarted:
            modem.Start();
            ASSERT_NO_FATAL_FAILURE(Boot());
            WaitForAnUnboundRaise();
            modem.Stop();
            ASSERT_NO_FATAL_FAILURE(OpenPort());
            modem.Start();
            break;
        case Order::ModemRestartedMidway:
            ASSERT_NO_FATAL_FAILURE(Boot());
            ASSERT_NO_FATAL_FAILURE(OpenPort());
            modem.Start();
            ASSERT_TRUE(WaitUntil([&] { return Stats().dwRxTotal != 0; })) << Where();
            modem.Stop();
            modem.Start();
            break;
    }
    // Nobody reads: the port keeps what its buffer holds and counts the rest.
    ASSERT_TRUE(WaitUntil([&] {
        const DMR_STATS s = Stats();
        return uint64_t{s.dwRxTotal} + s.dwRxDiscarded >= c.bytes;
    })) << "the stream stopped: "
        << Where();
    EXPECT_EQ(source->Produced(), c.bytes);
    const DMR_STATS s = Stats();
    const uint64_t kept = std::min(c.bytes, kPortRingHolds);
    EXPECT_EQ(s.dwRxTotal, kept) << Where();
    EXPECT_EQ(s.dwRxDiscarded, c.bytes - kept) << Where();
    EXPECT_EQ(s.dwRxLost, 0u);

    // What it kept is the start of the stream, in order.
    COMMTIMEOUTS now{MAXDWORD, 0, 0, 0, 0};  // a read returns what is there
    ASSERT_TRUE(SetCommTimeouts(port.get(), &now));
    std::vector<uint8_t> got(kept + 1);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port.get(), got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
    ASSERT_EQ(n, kept);
    for (uint64_t i = 0; i < kept; ++i) ASSERT_EQ(got[i], sim::SourceByte(i)) << "byte " << i;
}

// Below the channel's RX ring (one store), above it but within the port's buffer, and
// beyond the port's buffer.
INSTANTIATE_TEST_SUITE_P(
    E2e, StartupOrder,
    ::testing::Values(Case{"ModemFirstSmall", Order::ModemFirst, 1000},
                      Case{"ModemFirstWithinThePortsBuffer", Order::ModemFirst, 60000},
                      Case{"ModemFirstBeyondThePortsBuffer", Order::ModemFirst, 200000},
                      Case{"PortFirstSmall", Order::PortFirst, 1000},
                      Case{"PortFirstWithinThePortsBuffer", Order::PortFirst, 60000},
                      Case{"PortFirstBeyondThePortsBuffer", Order::PortFirst, 200000},
                      Case{"ModemRestartedSmall", Order::ModemRestarted, 1000},
                      Case{"ModemRestartedWithinThePortsBuffer", Order::ModemRestarted, 60000},
                      Case{"ModemRestartedBeyondThePortsBuffer", Order::ModemRestarted, 200000},
                      Case{"ModemRestartedMidwayWithinThePortsBuffer", Order::ModemRestartedMidway, 60000},
                      Case{"ModemRestartedMidwayBeyondThePortsBuffer", Order::ModemRestartedMidway, 200000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
