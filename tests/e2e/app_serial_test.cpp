// An application on "DMR1:" with the simulated modem behind channel 2: the CE serial
// functions as a program would use them, and the modem's faults seen through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "host/kernel.h"
#include "serial/dmr_testing.h"
#include "sim/modem.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test owns a modem and a port but starts with neither running. Set-up only installs a
// loopback behaviour on channel 2, so what a test writes comes back to be read. Open() starts the
// modem and then opens the port, so a test that needs another behaviour or a fault from the very
// first byte sets it before calling Open().
class AppOnPort : public DeviceRig {
protected:
    void SetUp() override {
        DeviceRig::SetUp();
        modem.SetBehaviour(2, std::make_shared<sim::Loopback>());
    }
    void TearDown() override {
        // The reverse of the set-up order: the port closes while the modem still runs, and the
        // modem stops before the base fixture takes down what it prepared.
        port.close();
        modem.Stop();
        DeviceRig::TearDown();
    }
    // Returns void because ASSERT_TRUE can only be used in a function without a result.
    void Open() {
        modem.Start();
        port = rig::File(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(port.valid()) << GetLastError();
    }
    // The two write values default to 0, which means no time limit for writes, so a call made only
    // to change the read timeouts also lifts an earlier write limit. For reads, MAXDWORD, 0, 0
    // returns at once with what is there; MAXDWORD, MAXDWORD, n waits up to n ms for the first
    // byte.
    void SetTimeouts(DWORD interval, DWORD mult, DWORD constant, DWORD wmult = 0, DWORD wconst = 0) {
        COMMTIMEOUTS t{interval, mult, constant, wmult, wconst};
        ASSERT_TRUE(SetCommTimeouts(port.get(), &t));
    }
    // Makes a single WriteFile call and returns its count. A write that runs out of time still
    // succeeds with a short count, so callers compare the result with the size they passed.
    DWORD Write(const std::string& s) {
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(port.get(), s.data(), static_cast<DWORD>(s.size()), &done, nullptr));
        return done;
    }
    // Reads until n bytes came or the deadline passed.
    std::string ReadN(size_t n, std::chrono::milliseconds within = 10s) {
        std::string got;
        const auto deadline = Clock::now() + within;
        char buf[4096];
        // A read that returns no bytes does not end the loop, it only tries again until the
        // deadline. The deadline is looked at between calls, so one read with long timeouts can
        // run past it.
        while (got.size() < n && Clock::now() < deadline) {
            DWORD r = 0;
            // Asks for no more than is still missing, so the result never exceeds n and later
            // bytes stay in the port for the next read.
            if (!ReadFile(port.get(), buf, static_cast<DWORD>(std::min<size_t>(sizeof buf, n - got.size())), &r,
                          nullptr))
                break;
            got.append(buf, r);
        }
        return got;
    }
    // Until a call sleeps on one of the port's events (the open context's comm event, or
    // the port's receive event), so that what the test does next meets it waiting.
    bool Asleep(bool commEvent) {
        auto* open = reinterpret_cast<PDMR_OPEN>(rig::OpenContextOf(port.get()));
        if (open == nullptr) return false;
        // The comm event hangs on the open context, the receive event on the port behind it, hence
        // the two ways to reach a handle.
        HANDLE h = commEvent ? DmrTestCommEvent(open) : DmrTestReadEvent(DmrTestPortOf(open));
        const auto deadline = Clock::now() + 10s;
        // Polls the number of waiters instead of sleeping a fixed time, so a slow thread start
        // does not make the test miss the wait. After 10 s without a waiter the answer is false.
        while (host::WaitersOn(h) < 1) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    DWORD InQueue() {
        DWORD errors = 0;
        COMSTAT st{};
        EXPECT_TRUE(ClearCommError(port.get(), &errors, &st));
        // Counts the bytes waiting in the port without taking them.
        return st.cbInQue;
    }
    // The port has no flow control towards the modem (the backend has no lines), so a
    // reader that falls a whole receive ring behind loses bytes, as on a serial line
    // without handshake. The writer therefore keeps at most 32 KiB in flight, as an
    // application with a request/response protocol would.
    void StreamBothWays(size_t total) {
        constexpr size_t kInFlight = 32 * 1024;
        std::string data(total, '\0');
        // The product alone repeats every 256 bytes; the shifted part changes every 512, so
        // neighbouring blocks differ. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1. A lost or doubled
        // 512-byte block therefore shows in the comparison.
        for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
        std::atomic<size_t> received{0};
        std::atomic<bool> readerDone{false};
        auto writer = std::async(std::launch::async, [&] {
            size_t off = 0;
            while (off < total) {
                // off grows before received is read again, and the loopback returns only what was
                // written, so the unsigned difference does not wrap.
                if (off - received.load() >= kInFlight) {
                    // Without this check a writer held at the limit would wait forever once the
                    // reader has given up, and writer.get() below would never return.
                    if (readerDone.load()) return false;
                    std::this_thread::sleep_for(100us);
                    continue;
                }
                // With off at 40000 and received at 10000, 30000 bytes are in flight and the chunk
                // is at most 2768. It cannot be 0: the check above left room, and received only
                // grows in the meantime.
                const size_t chunk = std::min({size_t{8192}, total - off, kInFlight - (off - received.load())});
                DWORD n = 0;
                if (!WriteFile(port.get(), data.data() + off, static_cast<DWORD>(chunk), &n, nullptr)) return false;
                // Advances by what was really stored, so a write cut short by its time limit
                // continues at the right byte.
                off += n;
            }
            return true;
        });
        std::string back;
        const auto deadline = Clock::now() + 90s;
        char buf[4096];
        while (back.size() < total && Clock::now() < deadline) {
            DWORD r = 0;
            if (!ReadFile(port.get(), buf, static_cast<DWORD>(std::min<size_t>(sizeof buf, total - back.size())), &r,
                          nullptr))
                break;
            back.append(buf, r);
            received.store(back.size());
        }
        // Has to come before writer.get(), since a writer waiting for room leaves its loop only
        // through this flag.
        readerDone.store(true);
        ASSERT_TRUE(writer.get());
        ASSERT_EQ(back.size(), total);
        // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, each as long
        // as the whole stream.
        EXPECT_TRUE(back == data);
    }
    // Declared before port, so the port is destroyed first if it is still open then.
    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::microseconds(2000)}};
    rig::File port;
};

// ---------------------------------------------------------------- line settings
struct Line {
    DWORD baud;
    BYTE bits, parity, stop;
    bool outX, inX;
    DWORD rts;
};

// The cast makes the size print as a number; a BYTE would go to the stream as a character.
void PrintTo(const Line& l, std::ostream* os) { *os << l.baud << " baud, " << int(l.bits) << " bits"; }

class LineSettings : public AppOnPort, public ::testing::WithParamInterface<Line> {};

TEST_P(LineSettings, RoundTripAndBytesStillFlow) {
    Open();
    const Line& l = GetParam();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's current state, so the fields not set below keep their values.
    ASSERT_TRUE(GetCommState(port.get(), &dcb));
    dcb.BaudRate = l.baud;
    dcb.ByteSize = l.bits;
    dcb.Parity = l.parity;
    dcb.fParity = l.parity != NOPARITY;
    dcb.StopBits = l.stop;
    dcb.fOutX = l.outX;
    dcb.fInX = l.inX;
    dcb.fRtsControl = l.rts;
    // Neither code occurs in the text sent below, so the rows with XON/XOFF on cannot mistake data
    // for flow control.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    ASSERT_TRUE(SetCommState(port.get(), &dcb)) << GetLastError();
    DCB back{};
    back.DCBlength = sizeof back;
    ASSERT_TRUE(GetCommState(port.get(), &back));
    EXPECT_EQ(back.BaudRate, l.baud);
    EXPECT_EQ(back.ByteSize, l.bits);
    EXPECT_EQ(back.Parity, l.parity);
    EXPECT_EQ(back.StopBits, l.stop);
    EXPECT_EQ(back.fOutX, l.outX);
    EXPECT_EQ(back.fInX, l.inX);
    EXPECT_EQ(back.fRtsControl, l.rts);
    SetTimeouts(MAXDWORD, MAXDWORD, 200);
    // The letters need more than five bits ('s' is 0x73), yet the 5-bit and 6-bit rows expect them
    // back whole: the settings are kept and reported, but do not cut the data.
    ASSERT_EQ(Write("settings hold"), 13u);
    EXPECT_EQ(ReadN(13), "settings hold");
}

std::string LineName(const ::testing::TestParamInfo<Line>& i) {
    // The first row becomes 9600_8bits_parity0_stop0. Names must be unique within the suite; the
    // flow control fields are left out, so rows that differ only in those would clash.
    return std::to_string(i.param.baud) + "_" + std::to_string(i.param.bits) + "bits_parity" +
           std::to_string(i.param.parity) + "_stop" + std::to_string(i.param.stop);
}

// Together the rows cover 5 to 8 data bits, five parities, three stop settings, four RTS modes and
// each combination of the two XON/XOFF flags.
INSTANTIATE_TEST_SUITE_P(Table, LineSettings,
                         ::testing::Values(Line{9600, 8, NOPARITY, ONESTOPBIT, false, false, RTS_CONTROL_ENABLE},
                                           Line{115200, 7, EVENPARITY, TWOSTOPBITS, false, false,
                                                RTS_CONTROL_HANDSHAKE},
                                           Line{57600, 8, ODDPARITY, ONESTOPBIT, true, true, RTS_CONTROL_ENABLE},
                                           Line{300, 5, MARKPARITY, ONE5STOPBITS, true, false, RTS_CONTROL_TOGGLE},
                                           Line{921600, 6, SPACEPARITY, TWOSTOPBITS, false, true, RTS_CONTROL_DISABLE}),
                         LineName);

TEST_F(AppOnPort, TimeoutsRoundTrip) {
    Open();
    // Five different values, so that two fields swapped on the way would show.
    COMMTIMEOUTS t{11, 22, 33, 44, 55}, back{};
    ASSERT_TRUE(SetCommTimeouts(port.get(), &t));
    ASSERT_TRUE(GetCommTimeouts(port.get(), &back));
    EXPECT_EQ(back.ReadIntervalTimeout, 11u);
    EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 22u);
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 33u);
    EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 44u);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 55u);
}

// ---------------------------------------------------------------- read timeouts
struct ReadWait {
    COMMTIMEOUTS t;
    DWORD want;
    // The lower bounds sit 20 ms under the nominal wait to allow for timer granularity, as 230 for
    // 250; the upper ones are wide so a busy machine does not fail the test.
    std::chrono::milliseconds atLeast, below;
};

void PrintTo(const ReadWait& w, std::ostream* os) {
    *os << "{" << w.t.ReadIntervalTimeout << ", " << w.t.ReadTotalTimeoutMultiplier << ", "
        << w.t.ReadTotalTimeoutConstant << "} for " << w.want << " bytes";
}

class ReadTimeouts : public AppOnPort, public ::testing::WithParamInterface<ReadWait> {};

TEST_P(ReadTimeouts, EmptyPortWaitsAsSet) {
    Open();
    auto c = GetParam();
    ASSERT_TRUE(SetCommTimeouts(port.get(), &c.t));
    char buf[64];
    // A value no empty read yields, so the 0 expected below must have been stored by the call. A
    // read that times out still returns TRUE.
    DWORD got = 99;
    const auto t0 = Clock::now();
    ASSERT_TRUE(ReadFile(port.get(), buf, c.want, &got, nullptr));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
}

std::string ReadWaitName(const ::testing::TestParamInfo<ReadWait>& i) {
    // Picked by row number: the names must keep the order and number of the rows in the table
    // below, or the index runs past the array.
    static const char* const kNames[] = {"AtOnce", "ConstantOnly", "MultiplierAndConstant", "WaitForFirstByte"};
    return kNames[i.index];
}

INSTANTIATE_TEST_SUITE_P(Table, ReadTimeouts,
                         ::testing::Values(ReadWait{{MAXDWORD, 0, 0, 0, 0}, 10, 0ms, 1000ms},  // returns at once
                                           ReadWait{{0, 0, 250, 0, 0}, 10, 230ms, 2500ms},     // constant only
                                           ReadWait{{0, 20, 100, 0, 0}, 10, 280ms, 3000ms},    // 20 x 10 + 100
                                           ReadWait{{MAXDWORD, MAXDWORD, 200, 0, 0}, 10, 180ms, 2000ms}),
                         ReadWaitName);

TEST_F(AppOnPort, ReadReturnsAsSoonAsBytesComeUnderWaitForFirstByte) {
    Open();
    SetTimeouts(MAXDWORD, MAXDWORD, 5000);
    auto reader = std::async(std::launch::async, [&] {
        char buf[64];
        DWORD got = 0;
        ReadFile(port.get(), buf, sizeof buf, &got, nullptr);
        return std::string(buf, got);
    });
    // The bytes must meet a read that is already waiting; otherwise it could find them in the port
    // at once and the wake-up would go untested.
    ASSERT_TRUE(Asleep(false)) << "the read never began";
    const auto t0 = Clock::now();
    Write("ping");
    ASSERT_EQ(reader.wait_for(4s), std::future_status::ready) << "the read ends when bytes come, not at 5 s";
    EXPECT_LT(Clock::now() - t0, 4s);
    EXPECT_EQ(reader.get(), "ping");
}

// ---------------------------------------------------------------- comm events
TEST_F(AppOnPort, WaitCommEventSeesRxChar) {
    Open();
    ASSERT_TRUE(SetCommMask(port.get(), EV_RXCHAR));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port.get(), &mask));
    EXPECT_EQ(mask, EV_RXCHAR);
    auto waiter = std::async(std::launch::async, [&] {
        DWORD ev = 0;
        BOOL ok = WaitCommEvent(port.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    // The wait must still be pending after 200 ms, which shows that an idle port does not report
    // the event by itself.
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "nothing received yet";
    Write("x");
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ev, EV_RXCHAR);
}

TEST_F(AppOnPort, WaitCommEventSeesTxEmpty) {
    Open();
    ASSERT_TRUE(SetCommMask(port.get(), EV_TXEMPTY));
    auto waiter = std::async(std::launch::async, [&] {
        DWORD ev = 0;
        BOOL ok = WaitCommEvent(port.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    // A transmitter that has been empty all along is no event; the wait ends only after data has
    // gone out.
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(Write(std::string(1000, 'w')), 1000u) << "more than the TX ring: the write waits for freed space";
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ev, EV_TXEMPTY);
}

TEST_F(AppOnPort, ChangingTheMaskReleasesAWaiter) {
    Open();
    ASSERT_TRUE(SetCommMask(port.get(), EV_RXCHAR));
    auto waiter = std::async(std::launch::async, [&] {
        // Neither 0 nor an event the test uses, so the final check proves that the released wait
        // stored an empty mask.
        DWORD ev = 123;
        BOOL ok = WaitCommEvent(port.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    EXPECT_TRUE(Asleep(true)) << "the wait never began";
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // The new mask takes effect for later waits: the pending one succeeds with no event, not with
    // EV_TXEMPTY.
    ASSERT_TRUE(SetCommMask(port.get(), EV_TXEMPTY));
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ev, 0u);
}

// ---------------------------------------------------------------- purge, status
TEST_F(AppOnPort, PurgeClearsReceivedBytes) {
    Open();
    SetTimeouts(MAXDWORD, 0, 0);
    ASSERT_EQ(Write("0123456789"), 10u);
    // The echo comes back on the modem's time. Purging before all ten bytes are in would let the
    // late ones survive and fail the checks below.
    const auto deadline = Clock::now() + 10s;
    while (InQueue() < 10 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(InQueue(), 10u);
    ASSERT_TRUE(PurgeComm(port.get(), PURGE_RXCLEAR));
    EXPECT_EQ(InQueue(), 0u);
    char buf[16];
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(port.get(), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(Write("after"), 5u);
    // Back to waiting for the first byte; with the return-at-once setting ReadN would spin until
    // the echo arrives.
    SetTimeouts(MAXDWORD, MAXDWORD, 200);
    EXPECT_EQ(ReadN(5), "after") << "the port works on after a purge";
}

TEST_F(AppOnPort, PurgeRxAbortEndsAWaitingRead) {
    Open();
    SetTimeouts(0, 0, 20000);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        DWORD got = 99;
        ReadFile(port.get(), buf, sizeof buf, &got, nullptr);
        return got;
    });
    EXPECT_TRUE(Asleep(false)) << "the read never began";
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    // Only the abort flag is given, so this checks that the waiting read ends, not that received
    // bytes are dropped.
    ASSERT_TRUE(PurgeComm(port.get(), PURGE_RXABORT));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "aborted long before its 20 s";
    EXPECT_EQ(reader.get(), 0u);
}

TEST_F(AppOnPort, ModemStatusAndPropertiesAnswer) {
    Open();
    DWORD ms = 0;
    ASSERT_TRUE(GetCommModemStatus(port.get(), &ms));
    // Only these two lines are checked; the state of the others is left open.
    EXPECT_EQ(ms & (MS_DSR_ON | MS_RLSD_ON), MS_DSR_ON | MS_RLSD_ON);
    COMMPROP props{};
    ASSERT_TRUE(GetCommProperties(port.get(), &props));
    // These calls need only be accepted; what they do to the port is not checked here.
    EXPECT_TRUE(EscapeCommFunction(port.get(), SETDTR));
    EXPECT_TRUE(SetupComm(port.get(), 4096, 4096));
    EXPECT_TRUE(TransmitCommChar(port.get(), 'Z'));
}

// ---------------------------------------------------------------- data through the stack
TEST_F(AppOnPort, AtCommandsOverThePort) {
    // Replaces the loopback before Open() starts the modem, so the first command already meets the
    // responder.
    modem.SetBehaviour(2, std::make_shared<sim::AtResponder>());
    Open();
    SetTimeouts(MAXDWORD, MAXDWORD, 200);
    Write("AT\r");
    // The responder echoes the command before it answers: three bytes of "AT\r", then six of
    // "\r\nOK\r\n".
    const std::string want = "AT\r\r\nOK\r\n";
    EXPECT_EQ(ReadN(want.size()), want);
    Write("ATD1\r");
    const std::string connect = "ATD1\r\r\nCONNECT\r\n";
    EXPECT_EQ(ReadN(connect.size()), connect);
}

// Both ways at once, the writer with a total write budget per call as applications set
// it, looping over short writes.
TEST_F(AppOnPort, LargeStreamBothWaysUnchanged) {
    Open();
    SetTimeouts(MAXDWORD, MAXDWORD, 100, 0, 500);
    StreamBothWays(512 * 1024);
}

// A writer without a time limit must be woken even when the modem's tail went a whole
// lap (a multiple of the ring length) between two status requests.
TEST_F(AppOnPort, WriterWithoutTimeLimitIsWokenAfterEveryLap) {
    Open();
    // With both write values 0, a missed wake-up leaves WriteFile blocked for good instead of
    // being hidden by a timeout and a retry.
    SetTimeouts(MAXDWORD, MAXDWORD, 100, 0, 0);
    StreamBothWays(512 * 1024);
}

// ---------------------------------------------------------------- modem faults seen by the application
TEST_F(AppOnPort, SlowModemMakesTheWriterWaitForFreedSpace) {
    Open();
    SetTimeouts(MAXDWORD, MAXDWORD, 100, 0, 0);  // writes without a time limit
    // The clock starts before the rate does: the modem saves up no bytes before it.
    const auto t0 = Clock::now();
    modem.SetDrainRate(2, 4000);
    ASSERT_EQ(Write(std::string(1255, 's')), 1255u);
    const auto took = Clock::now() - t0;
    // 1000 bytes beyond the 255 the ring takes at once, at 4000 B/s: 250 ms at least.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(ReadN(1255, 20s), std::string(1255, 's'));
}

TEST_F(AppOnPort, StalledModemEndsAWriteAtItsTimeout) {
    // Stalled before the modem starts, so not one byte leaves the ring and the count below is
    // exact.
    modem.SetStall(2, true, false);
    Open();
    // The write limit is 0 x 600 + 300 = 300 ms in total.
    SetTimeouts(MAXDWORD, 0, 0, 0, 300);
    const auto t0 = Clock::now();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(port.get(), std::string(600, 't').data(), 600, &done, nullptr));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(done, 255u) << "what the ring took before the modem stalled";
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    modem.SetStall(2, false, false);
    SetTimeouts(MAXDWORD, MAXDWORD, 200);
    // Only the 255 bytes stored come back; the other 345 never entered the ring and are not sent
    // later.
    EXPECT_EQ(ReadN(255), std::string(255, 't'));
}

TEST_F(AppOnPort, InterruptStormAndBurstsLeaveTheDataIntact) {
    modem.SetBurst(2, 700, std::chrono::milliseconds(5));
    Open();
    SetTimeouts(MAXDWORD, MAXDWORD, 100);
    modem.InterruptStorm(5000);
    std::string data;
    for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    // Writes on its own thread so the test can drain the echo meanwhile. All 20000 bytes are fewer
    // than the 32 KiB StreamBothWays allows in flight, so no pacing is needed here.
    auto writer = std::async(std::launch::async, [&] {
        size_t off = 0;
        while (off < data.size()) {
            DWORD n = 0;
            WriteFile(port.get(), data.data() + off, static_cast<DWORD>(std::min<size_t>(1000, data.size() - off)), &n,
                      nullptr);
            off += n;
        }
    });
    EXPECT_EQ(ReadN(data.size(), 60s), data);
    writer.get();
}

TEST_F(AppOnPort, OutOfRangeIndexFromTheModemLosesNothingOnceRepaired) {
    Open();
    SetTimeouts(MAXDWORD, 0, 0);
    modem.SetIndexFault(2, sim::IndexReg::RxHead, 0x9999);
    ASSERT_EQ(Write("kept"), 4u);
    // The statistics count channels from 0, so entry 1 is channel 2. Waiting for the stored count
    // makes sure the bytes lie in the ring before the read is tried.
    const auto deadline = Clock::now() + 10s;
    while (modem.Stats().channel[1].rxStored < 4 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives the port time to come across the bad head, so that the empty read below is not just an
    // early one.
    std::this_thread::sleep_for(100ms);
    char buf[16];
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(port.get(), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u) << "nothing is taken through a head outside the ring";
    modem.ClearIndexFault(2);
    modem.Wake();
    SetTimeouts(MAXDWORD, MAXDWORD, 200);
    // The repaired head is published with no new bytes behind it; the next delivery's
    // interrupt (or the port's own poll) brings the bytes in.
    ASSERT_EQ(Write("!"), 1u);
    // The four bytes held back come first and the new one last, so nothing was skipped or
    // reordered while the head was wrong.
    EXPECT_EQ(ReadN(5), "kept!");
}

}  // namespace
