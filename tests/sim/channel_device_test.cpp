// The simulator against the channel device "RDO1:": every channel carries a stream
// through the real transfers, and the device's status bits follow what the modem does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/debug.h"
#include "sharecode/radio.h"
#include "sim/modem.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The predicate runs before the clock is checked, so it is tried at least once even with a zero
// timeout, and after the last sleep it gets one more try. It may run many times, so a predicate
// with side effects must allow for that.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class SimOverChannelDevice : public ChannelRig {
protected:
    // The modem stops first, so no channel thread is still serving the rings while the file and
    // then the rig are taken down.
    void TearDown() override {
        modem.Stop();
        file.close();
        ChannelRig::TearDown();
    }
    // One open file serves one channel, numbered from 1. A test calls this before its first
    // Status, ReadFile or WriteFile, which all go through `file`.
    void Bind(int ch) {
        file = rig::File(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(file.valid());
        RDO_BIND_INFO bind{};
        bind.dwChannel = static_cast<DWORD>(ch);
        DWORD ret = 0;
        ASSERT_TRUE(DeviceIoControl(file.get(), IOCTL_RDO_BIND_CHANNEL, &bind, sizeof bind, nullptr, 0, &ret, nullptr));
    }
    // Asking has an effect: a set RDO_STATUS_TX_FREED is not reported again, so test every bit you
    // need on the one value returned.
    DWORD Status() {
        DWORD status = 0, ret = 0;
        EXPECT_TRUE(
            DeviceIoControl(file.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, &status, sizeof status, &ret, nullptr));
        return status;
    }
    // Channels that raise no notify, such as channel 4, are served by this 1 ms poll.
    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::microseconds(1000)}};
    rig::File file;
};

class EveryChannel : public SimOverChannelDevice, public ::testing::WithParamInterface<int> {};

TEST_P(EveryChannel, LoopbackStreamComesBackUnchanged) {
    const int ch = GetParam();
    const auto& row = g_RdoChannels[ch - 1];
    modem.SetBehaviour(ch, std::make_shared<sim::Loopback>());
    modem.Start();
    Bind(ch);
    // Enough to wrap both rings several times and stop off a boundary: channel 2, with rings of
    // 1280 and 256 bytes, gets 4 * 1280 + 11 = 5131.
    const size_t total = 4 * std::max(row.dwRxLen, row.dwTxLen) + 11;
    std::vector<uint8_t> data(total), back;
    // The XOR with i >> 8 keeps the pattern from repeating every 256 bytes: on channel 2, index 0
    // gives 2 and index 256 gives 3, so data shifted by a whole 256-byte ring would not match.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>((i * 31 + ch) ^ (i >> 8));
    size_t sent = 0;
    uint8_t buf[4096];
    const auto deadline = Clock::now() + 60s;
    // Writing and reading take turns because the rings cannot hold the whole stream; unread echoes
    // would in the end stop the modem from taking more.
    while (back.size() < total && Clock::now() < deadline) {
        if (sent < total) {
            DWORD done = 0;
            ASSERT_TRUE(WriteFile(file.get(), data.data() + sent,
                                  static_cast<DWORD>(std::min<size_t>(total - sent, 333)), &done, nullptr));
            // A write may take fewer bytes than offered, so only the accepted count moves the
            // position.
            sent += done;
        }
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(file.get(), buf, sizeof buf, &got, nullptr));
        back.insert(back.end(), buf, buf + got);
        if (got == 0) std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(back.size(), total) << "channel " << ch;
    EXPECT_EQ(back, data) << "channel " << ch;
    EXPECT_EQ(modem.Stats().channel[ch - 1].badHostIndex, 0u);
}

// The end of Range is excluded: channels 1 to 6.
INSTANTIATE_TEST_SUITE_P(Channels, EveryChannel, ::testing::Range(1, 7));

TEST_F(SimOverChannelDevice, StatusReportsWhatTheModemDid) {
    auto script = std::make_shared<sim::Script>();
    script->Expect("hello").Send("world!");
    modem.SetBehaviour(2, script);
    modem.Start();
    Bind(2);
    EXPECT_EQ(Status() & RDO_STATUS_RX_READY, 0u);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), "hello", 5, &done, nullptr));
    ASSERT_EQ(done, 5u);
    ASSERT_TRUE(script->WaitDone(10s)) << script->Failure();
    // The modem freed the five bytes: reported once, then not again.
    // The freed space is reported once, by whichever request sees it first.
    DWORD freedReports = 0;
    // Each poll may use up the freed report, so the predicate counts it while waiting for the
    // reply.
    ASSERT_TRUE(WaitUntil([&] {
        const DWORD s = Status();
        freedReports += (s & RDO_STATUS_TX_FREED) ? 1 : 0;
        return (s & RDO_STATUS_RX_READY) != 0;
    }));
    for (int i = 0; i < 3; ++i) freedReports += (Status() & RDO_STATUS_TX_FREED) ? 1 : 0;
    EXPECT_EQ(freedReports, 1u);
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file.get(), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "world!");
    EXPECT_EQ(Status() & RDO_STATUS_RX_READY, 0u) << "ring drained";
}

TEST_F(SimOverChannelDevice, DumpShowsTheModemsFatalErrorText) {
    // The modem is never started here; the text is written directly, before the dump is asked for.
    modem.WriteFatalError("MODEM FAULT 0042");
    Bind(1);
    host::DebugCaptureClear();
    DWORD ret = 0;
    ASSERT_TRUE(DeviceIoControl(file.get(), IOCTL_RDO_DUMP_BUFFERS, nullptr, 0, nullptr, 0, &ret, nullptr));
    const std::string dump = host::DebugCaptured();
    // Letters and digits print as themselves between blanks, the space as hex.
    EXPECT_NE(dump.find("b51ff300 :  M  O  D  E  M 20  F  A  U  L  T 20  0  0  4  2 \r\nb51ff310 : 00 "),
              std::string::npos)
        << dump.substr(dump.find("RADIO_FATAL"), 300);
}

TEST_F(SimOverChannelDevice, FullTxRingWaitsForTheModemAndResumesWhenDrained) {
    modem.SetBehaviour(2, std::make_shared<sim::Sink>(true));
    // Stalled before Start, so no pass can take a byte while the ring is being filled.
    modem.SetStall(2, true, false);
    modem.Start();
    Bind(2);
    const std::string block(300, 'f');
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), block.data(), 300, &done, nullptr));
    EXPECT_EQ(done, 255u) << "a 256-byte ring takes 255";
    // A full ring is not an error: the call succeeds with a count of 0.
    ASSERT_TRUE(WriteFile(file.get(), block.data(), 10, &done, nullptr));
    EXPECT_EQ(done, 0u);
    modem.SetStall(2, false, false);
    ASSERT_TRUE(WaitUntil([&] { return (Status() & RDO_STATUS_TX_FREED) != 0; }));
    // These 45 bytes complete the 300 (255 + 45) and carry the head past the ring's end, from 255
    // to 300 % 256 = 44.
    ASSERT_TRUE(WriteFile(file.get(), block.data(), 45, &done, nullptr));
    EXPECT_EQ(done, 45u);
    auto sink = std::static_pointer_cast<sim::Sink>(modem.GetBehaviour(2));
    // A finished write only means the bytes are in the ring, so wait for the sink to count them
    // before comparing.
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 300; }));
    EXPECT_EQ(sink->Received(), std::vector<uint8_t>(300, 'f'));
}

}  // namespace
