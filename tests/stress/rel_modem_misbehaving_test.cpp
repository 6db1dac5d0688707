// A modem that misbehaves: index registers out of range, a ring it never drains, an
// interrupt storm, a fatal-error text; and a modem whose draining, though correct,
// brings the transmit tail back to the value it had at the last report.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "dpram/rdo_client.h"
#include "dpram/rdo_layout.h"
#include "host/debug.h"
#include "serial/dmr_client.h"
#include "sharecode/radio.h"
#include "tests/stress/stress_util.h"
#include "tests/support/modem_view.h"

namespace {

using namespace stress;

bool Bind(HANDLE h, DWORD channel) {
    RDO_BIND_INFO bind{};
    bind.dwChannel = channel;
    return Ioctl(h, IOCTL_RDO_BIND_CHANNEL, &bind, sizeof bind) != FALSE;
}

DWORD Status(HANDLE h) {
    DWORD status = 0xFFFFFFFF, ret = 0;
    EXPECT_TRUE(Ioctl(h, IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4, &ret));
    return status;
}

// ---------------------------------------------------------------- out-of-range indices
struct BadIndex {
    int channel;
    sim::IndexReg reg;
    uint16_t value;  // at or beyond the ring's length
};

std::ostream& operator<<(std::ostream& o, const BadIndex& b) {
    return o << "channel " << b.channel << (b.reg == sim::IndexReg::RxHead ? " RX head " : " TX tail ") << b.value;
}

class OutOfRangeIndex : public ChannelRig, public ::testing::WithParamInterface<BadIndex> {
protected:
    void TearDown() override {
        modem.Stop();
        ChannelRig::TearDown();
    }
    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::microseconds(1000)}};
};

// While the register is out of range the channel moves nothing in that direction and
// reports nothing for it; the other channels carry on; once the modem puts a sane value
// back, the stream goes on where it stopped, every byte in order.
TEST_P(OutOfRangeIndex, MovesNothingReportsNothingAndLosesNothing) {
    const BadIndex c = GetParam();
    for (int ch = 1; ch <= 6; ++ch) modem.SetBehaviour(ch, std::make_shared<sim::Loopback>());
    modem.Start();
    rig::File f(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
    rig::File other(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(f.valid() && other.valid());
    ASSERT_TRUE(Bind(f.get(), static_cast<DWORD>(c.channel)));
    const int otherChannel = c.channel == 1 ? 3 : 1;
    ASSERT_TRUE(Bind(other.get(), static_cast<DWORD>(otherChannel)));

    const uint64_t seed = 5;
    uint64_t sent = 0;
    ExactChecker check(seed);
    auto send = [&](HANDLE h, size_t n) {
        std::vector<uint8_t> b(n);
        for (size_t k = 0; k < n; ++k) b[k] = StreamByte(seed, sent + k);
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(n), &done, nullptr));
        sent += done;
        return done;
    };
    auto drain = [&](HANDLE h) {
        uint8_t buf[4096];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
        check.Feed(buf, got);
        return got;
    };
    // Some traffic first, all of it back.
    ASSERT_EQ(send(f.get(), 100), 100u);
    ASSERT_TRUE(WaitUntil([&] {
        drain(f.get());
        return check.Received() == sent;
    }));

    // A value in flight when the fault lands is not lost: put one more block out.
    ASSERT_EQ(send(f.get(), 50), 50u);
    if (c.reg == sim::IndexReg::RxHead) {
        ASSERT_TRUE(WaitUntil([&] { return modem::RxWaiting(c.channel) == 50; }));
    }
    modem.SetIndexFault(c.channel, c.reg, c.value);
    const uint64_t before = check.Received();
    const std::string debugBefore = host::DebugCaptured();
    for (int i = 0; i < 20; ++i) {
        if (c.reg == sim::IndexReg::RxHead) {
            EXPECT_EQ(drain(f.get()), 0u) << "a read trusts no RX head beyond the ring";
            EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, 0u) << "no bytes are reported behind a bad head";
        } else {
            DWORD done = 0;
            uint8_t b = StreamByte(seed, sent);
            EXPECT_TRUE(WriteFile(f.get(), &b, 1, &done, nullptr));
            EXPECT_EQ(done, 0u) << "a write trusts no TX tail beyond the ring";
            EXPECT_EQ(Status(f.get()) & RDO_STATUS_TX_FREED, 0u);
        }
        // The neighbour channel is not disturbed.
        uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8] = {};
        DWORD done = 0, got = 0;
        EXPECT_TRUE(WriteFile(other.get(), ping, sizeof ping, &done, nullptr));
        EXPECT_EQ(done, sizeof ping);
        EXPECT_TRUE(WaitUntil([&] {
            DWORD n = 0;
            EXPECT_TRUE(ReadFile(other.get(), back + got, sizeof back - got, &n, nullptr));
            got += n;
            return got == sizeof back;
        }));
        EXPECT_EQ(std::memcmp(ping, back, sizeof ping), 0);
    }
    EXPECT_EQ(check.Received(), before);
    EXPECT_NE(host::DebugCaptured().size(), debugBefore.size()) << "the bad index is reported on the debug output";

    modem.ClearIndexFault(c.channel);
    ASSERT_EQ(send(f.get(), 80), 80u);
    ASSERT_TRUE(WaitUntil([&] {
        drain(f.get());
        return check.Received() == sent;
    })) << "received "
        << check.Received() << " of " << sent;
    EXPECT_EQ(check.Mismatches(), 0u) << "first wrong byte at " << check.FirstMismatch();
}

std::vector<BadIndex> BadIndexCases() {
    std::vector<BadIndex> v;
    for (int ch : {1, 2, 3, 6}) {
        const auto& row = g_RdoChannels[ch - 1];
        v.push_back({ch, sim::IndexReg::RxHead, static_cast<uint16_t>(row.dwRxLen)});
        v.push_back({ch, sim::IndexReg::RxHead, 0xFFFF});
        v.push_back({ch, sim::IndexReg::TxTail, static_cast<uint16_t>(row.dwTxLen)});
        v.push_back({ch, sim::IndexReg::TxTail, 0x8000});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfRangeIndex, ::testing::ValuesIn(BadIndexCases()));

// ---------------------------------------------------------------- the serial port
class SerialModemFaults : public SerialRig {
protected:
    void OpenPort() {
        port = rig::File(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(port.valid());
    }
    rig::File port;
};

// A modem that never drains: a write without a budget waits for room as long as it
// takes; a transmit-abort purge ends it with what the ring took.
TEST_F(SerialModemFaults, ModemThatNeverDrainsHoldsTheWriteUntilAPurgeReleasesIt) {
    modem.SetStall(2, true, false);
    OpenPort();
    ASSERT_TRUE(SetTimeouts(port.get(), MAXDWORD, 0, 0, 0, 0));
    const std::vector<uint8_t> data(1000, 'n');
    std::atomic<bool> returned{false};
    DWORD done = 0xFFFFFFFF;
    BOOL ok = FALSE;
    std::thread writer([&] {
        ok = WriteFile(port.get(), data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
        returned = true;
    });
    // The write has begun once its bytes show as pending; it must stay inside.
    SERIAL_DEV_STATUS st{};
    DWORD ret = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Ioctl(port.get(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st, &ret) &&
                   st.ComStat.cbOutQue != 0;
        },
        10s))
        << "the write never began";
    // A lower bound that proves the wait: still inside after 300 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load()) << "a write without budget does not give up on a stalled modem";
    ASSERT_TRUE(Ioctl(port.get(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st, &ret));
    EXPECT_GE(st.ComStat.cbOutQue, 1000u - 255u) << "what the ring did not take is still to go";
    const auto t0 = Clock::now();
    const DWORD mask = PURGE_TXABORT;
    ASSERT_TRUE(Ioctl(port.get(), IOCTL_SERIAL_PURGE, &mask, 4));
    writer.join();
    EXPECT_LT(Clock::now() - t0, 2s) << "the purge releases the write at once";
    EXPECT_TRUE(ok);
    EXPECT_EQ(done, 255u) << "the 256-byte ring took 255, nothing more, nothing taken back";
    EXPECT_EQ(modem::TxWaiting(2), 255u);
    // The modem comes back and takes exactly those bytes.
    modem.SetStall(2, false, false);
    uint8_t buf[300];
    DWORD got = 0, total = 0;
    ASSERT_TRUE(SetTimeouts(port.get(), MAXDWORD, MAXDWORD, 200, 0, 0));
    while (total < 255 && ReadFile(port.get(), buf, sizeof buf, &got, nullptr) && got > 0) total += got;
    EXPECT_EQ(total, 255u);
}

// An interrupt storm with no data behind it keeps the dispatch thread busy, yet the
// reader is still served: a stream from the modem arrives whole and in order.
TEST_F(SerialModemFaults, InterruptStormStillServesTheReader) {
    OpenPort();
    ASSERT_TRUE(SetTimeouts(port.get(), MAXDWORD, MAXDWORD, 100, 0, 0));
    // From the first byte on, after the open has emptied the ring.
    modem.SetBehaviour(2, std::make_shared<sim::Source>(0, 200000));  // 200 kB/s without end
    modem.InterruptStorm(1ull << 40);                                 // as fast as the modem thread goes, until stopped
    Ops ops;
    uint64_t next = 0, wrong = 0;
    uint8_t buf[4096];
    // The storm runs for its time; a loaded machine may need longer to show that the
    // reader is fed, so it goes on until it is, within a hang guard.
    const Deadline deadline(std::min<std::chrono::milliseconds>(Budget(), 3s));
    const Deadline hangGuard(60s);
    auto fed = [&] { return next > 10000u && modem.Stats().interruptsRaised > 1000u; };
    // The source ignores flow control, so a reader kept off its CPU for a third of a
    // second on a loaded machine lets the port's buffer overflow, which the port counts
    // as discarded. The bytes are checked by their place in the stream up to the first
    // read that may hold such a gap; the reader must still be fed after it.
    auto discarded = [&] {
        DMR_STATS st{};
        DWORD ret = 0;
        EXPECT_TRUE(Ioctl(port.get(), IOCTL_DMR_GET_STATS, nullptr, 0, &st, sizeof st, &ret));
        return st.dwRxDiscarded;
    };
    uint64_t checked = 0;
    bool gapless = true;
    while (!hangGuard.Passed() && !(deadline.Passed() && fed())) {
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(port.get(), buf, sizeof buf, &got, nullptr));
        gapless = gapless && discarded() == 0;
        for (DWORD k = 0; k < got && gapless; ++k, ++checked)
            if (buf[k] != sim::SourceByte(checked)) ++wrong;
        next += got;
        ops.Add();
    }
    const auto stats = modem.Stats();
    modem.Stop();  // ends the storm
    EXPECT_GT(stats.interruptsRaised, 1000u) << "the storm did happen";
    EXPECT_GT(next, 10000u) << "the reader went hungry during the storm";
    EXPECT_EQ(wrong, 0u) << "of " << checked << " bytes checked";
    std::printf("storm: %llu interrupts, %llu bytes read, %llu checked\n",
                static_cast<unsigned long long>(stats.interruptsRaised), static_cast<unsigned long long>(next),
                static_cast<unsigned long long>(checked));
    ops.Report("interrupt storm");
}

// The modem's fatal-error text reaches the dump byte for byte: every line of the area
// decodes back to what the modem wrote, printable or not.
TEST_F(SerialModemFaults, FatalErrorTextAppearsWholeInTheDump) {
    std::string text = "FATAL: modem firmware assert at dsp.c:1234 (sp=0x0BAD) ";
    while (text.size() < 3328 + 100) text += static_cast<char>(text.size() % 256);  // runs past the area
    modem.WriteFatalError(text);
    rig::File f(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(f.valid());
    host::DebugCaptureClear();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_DUMP_BUFFERS, nullptr, 0));
    const std::string dump = host::DebugCaptured();
    const size_t at = dump.find("RADIO_FATAL_ERROR_BUF : ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream lines(dump.substr(at));
    std::string line;
    std::getline(lines, line);  // the heading
    std::vector<uint8_t> decoded;
    const std::regex lineRe(R"(^b51f([0-9a-f]{4}) : (.*)\r$)");
    uint32_t expectOffset = RADIO_FATAL_ERROR_BUF;
    while (std::getline(lines, line) && decoded.size() < 3328) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
        EXPECT_EQ(std::stoul(m[1], nullptr, 16), expectOffset);
        expectOffset += 16;
        const std::string cells = m[2];
        ASSERT_EQ(cells.size(), 48u) << line;  // 16 cells of three characters
        for (size_t k = 0; k < 48; k += 3) {
            const std::string cell = cells.substr(k, 3);
            if (cell[0] == ' ') {
                decoded.push_back(static_cast<uint8_t>(cell[1]));  // " c "
            } else {
                decoded.push_back(static_cast<uint8_t>(std::stoul(cell.substr(0, 2), nullptr, 16)));
            }
        }
    }
    ASSERT_EQ(decoded.size(), 3328u);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text.substr(0, 3328)) << "the area is cut at its end";
    EXPECT_EQ(expectOffset, 0x10000u);
}

// ---------------------------------------------------------------- a missed transmit report
// The status code reports freed transmit space by comparing the TX tail with the one it
// reported last. A tail that travels exactly one ring length between two reports looks
// unmoved. Here: a 1-byte write that the modem takes without an interrupt, then a write
// of 300 that fills the ring (255) and waits, then the modem takes those 255: the tail
// is back where it was reported, the ring is empty, and the write must still finish.
class TailTravelsOneRing : public DeviceRig {};

TEST_F(TailTravelsOneRing, WriteWaitingForRoomStillFinishes) {
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());
    ASSERT_TRUE(SetTimeouts(port.get(), MAXDWORD, 0, 0, 0, 0));  // the write has no budget
    ASSERT_EQ(modem::TxTail(2), 0u);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(port.get(), "1", 1, &done, nullptr));
    ASSERT_EQ(done, 1u);
    ASSERT_EQ(modem::TakeTxString(2), "1");  // tail 1, no interrupt: nobody polled
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(port.get(), data.data(), 300, &n, nullptr));
        EXPECT_EQ(n, 300u);
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([] { return modem::TxWaiting(2) == 255; }));
    std::vector<uint8_t> got = modem::TakeTx(2);  // tail 1 + 255 = 0 (mod 256): as reported last
    ASSERT_EQ(modem::TxTail(2), 0u);
    host::RaiseInterrupt(sim::kModemInterrupt);
    const bool finished = WaitUntil(
        [&] {
            std::vector<uint8_t> more = modem::TakeTx(2);
            got.insert(got.end(), more.begin(), more.end());
            if (!more.empty()) host::RaiseInterrupt(sim::kModemInterrupt);
            return returned.load();
        },
        5s);
    if (!finished) {
        const DWORD mask = PURGE_TXABORT;  // do not leave the writer hanging
        Ioctl(port.get(), IOCTL_SERIAL_PURGE, &mask, 4);
    }
    writer.join();
    EXPECT_TRUE(finished) << "the write waited for ever on an empty ring";
    std::vector<uint8_t> rest = modem::TakeTx(2);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
}

}  // namespace
