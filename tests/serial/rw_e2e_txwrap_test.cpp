// A write waiting for transmit space is woken when the modem frees it, also when the
// modem's TX tail went exactly once round the ring since the last status report.
// Comparing tails alone would see a movement of exactly one ring length as no movement,
// and a write without a budget would wait for ever on an empty ring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ce/windows.h"
#include "host/board.h"
#include "tests/serial/port_fixture.h"
#include "tests/support/modem_view.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
constexpr int kChannel = 2;

using TxWrap = sp::RadioPortRig;

TEST_F(TxWrap, WriterIsWokenWhenTheTailComesBackToTheLastReportedValue) {
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());
    const uint32_t len = modem::Info(kChannel).dwTxLen;
    ASSERT_EQ(len, 256u);
    // Fill the TX ring (len - 1 bytes) from a fresh start: tail 0, nothing reported yet.
    std::string first(len - 1, 'a');
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(port.get(), first.data(), len - 1, &wrote, nullptr));
    ASSERT_EQ(wrote, len - 1);
    // The modem takes one byte; the next write fills that one place and must wait.
    ASSERT_EQ(modem::TakeTx(kChannel, 1).size(), 1u);
    std::string second(300, 'b');
    auto write = std::async(std::launch::async, [&] {
        DWORD n = 0;
        WriteFile(port.get(), second.data(), 300, &n, nullptr);
        return n;
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (modem::TxWaiting(kChannel) != len - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(modem::TxWaiting(kChannel), len - 1);
    // The modem takes everything: its tail is back where it started, the ring is empty.
    ASSERT_EQ(modem::TakeTx(kChannel).size(), len - 1);
    ASSERT_EQ(modem::TxTail(kChannel), 0u);
    host::RaiseInterrupt(0x41);
    deadline = std::chrono::steady_clock::now() + 3s;
    while (modem::TxWaiting(kChannel) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GT(modem::TxWaiting(kChannel), 0u) << "the waiting write never saw the freed space";
    // Let the write finish either way.
    for (int i = 0; i < 10 && write.wait_for(10ms) != std::future_status::ready; ++i) {
        modem::TakeTx(kChannel);
        host::RaiseInterrupt(0x41);
    }
    if (write.wait_for(0ms) != std::future_status::ready) PurgeComm(port.get(), PURGE_TXABORT);
    write.get();
}

}  // namespace
