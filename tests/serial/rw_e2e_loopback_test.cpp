// Bytes through "DMR1:" to channel 2 and back, end to end: the real channel device and
// radio backend, a modem that echoes channel 2's TX ring into its RX ring, and the
// port's dispatch thread, reader and writer running together.
//
// The radio backend carries neither the handshake lines nor XON/XOFF to the modem, so
// the test's backend object wraps it: the line and character calls are forwarded and
// also shown to the echo modem, which stops sending while the port asks it to, as a
// real peer would. Everything else is the radio backend itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/board.h"
#include "tests/serial/port_fixture.h"
#include "tests/support/modem_view.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kChannel = 2;
constexpr DWORD kDispatchIntr = 0x41;
constexpr UCHAR kXon = 0x11;
constexpr UCHAR kXoff = 0x13;

// What the peer has been told by the port. Written by the port's threads (dispatch
// thread drops, reader raises), read by the echo modem: all atomic.
struct PeerLines {
    std::atomic<bool> rtsUp{true};
    std::atomic<bool> dtrUp{true};
    std::atomic<bool> xoffReceived{false};
    std::atomic<int> clrRts{0};
    std::atomic<int> setRts{0};
    std::atomic<int> clrDtr{0};
    std::atomic<int> setDtr{0};
    std::atomic<int> xoffs{0};
    std::atomic<int> xons{0};
    bool MaySend() const { return rtsUp && dtrUp && !xoffReceived; }
};
PeerLines g_peer;

// What every party holds, for a failure message when the flow stops.
std::string FlowState(HANDLE h) {
    DWORD errors = 0;
    COMSTAT stat{};
    ClearCommError(h, &errors, &stat);
    return "peer rts " + std::to_string(g_peer.rtsUp) + " dtr " + std::to_string(g_peer.dtrUp) + " xoff " +
           std::to_string(g_peer.xoffReceived) + " (clrRts " + std::to_string(g_peer.clrRts) + " setRts " +
           std::to_string(g_peer.setRts) + " clrDtr " + std::to_string(g_peer.clrDtr) + " setDtr " +
           std::to_string(g_peer.setDtr) + " xoffs " + std::to_string(g_peer.xoffs) + " xons " +
           std::to_string(g_peer.xons) + "); channel 2 rx waiting " + std::to_string(modem::RxWaiting(kChannel)) +
           " tx waiting " + std::to_string(modem::TxWaiting(kChannel)) + "; port in " + std::to_string(stat.cbInQue) +
           " out " + std::to_string(stat.cbOutQue) + " held " + std::to_string(stat.fXoffHold);
}

void PeerClrRts(PVOID ctx) {
    g_peer.rtsUp = false;
    ++g_peer.clrRts;
    g_RadioLinkFuncs.LinkClrRts(ctx);
}
void PeerSetRts(PVOID ctx) {
    g_peer.rtsUp = true;
    ++g_peer.setRts;
    g_RadioLinkFuncs.LinkSetRts(ctx);
}
void PeerClrDtr(PVOID ctx) {
    g_peer.dtrUp = false;
    ++g_peer.clrDtr;
    g_RadioLinkFuncs.LinkClrDtr(ctx);
}
void PeerSetDtr(PVOID ctx) {
    g_peer.dtrUp = true;
    ++g_peer.setDtr;
    g_RadioLinkFuncs.LinkSetDtr(ctx);
}
BOOL PeerSendChar(PVOID ctx, UCHAR ch) {
    if (ch == kXoff) {
        g_peer.xoffReceived = true;
        ++g_peer.xoffs;
    } else if (ch == kXon) {
        g_peer.xoffReceived = false;
        ++g_peer.xons;
    }
    return g_RadioLinkFuncs.LinkSendChar(ctx, ch);
}

// The radio backend's table with the line and character calls shown to the peer.
void PeerBackend(LINK_FUNCS& f) {
    f.LinkClrRts = PeerClrRts;
    f.LinkSetRts = PeerSetRts;
    f.LinkClrDtr = PeerClrDtr;
    f.LinkSetDtr = PeerSetDtr;
    f.LinkSendChar = PeerSendChar;
}

// The modem: takes what the host put into channel 2's TX ring and stores it into the
// RX ring, only as much as fits and only while the peer may send, then raises the
// dispatch interrupt (RX bytes stored, TX space freed). Woken by the host's notify
// writes, with a short poll as a fallback.
class EchoModem {
public:
    EchoModem() : recorder_([this](const modem::NotifyWrite&) { Kick(); }), thread_([this] { Run(); }) {}
    ~EchoModem() {
        stop_ = true;
        Kick();
        thread_.join();
    }
    uint64_t Echoed() const { return echoed_; }
    void Kick() {
        std::lock_guard<std::mutex> lk(mu_);
        kicked_ = true;
        cv_.notify_one();
    }

private:
    void Run() {
        while (!stop_) {
            bool moved = false;
            if (g_peer.MaySend()) {
                uint32_t room = modem::RxFree(kChannel);
                if (room > 0) {
                    std::vector<uint8_t> bytes = modem::TakeTx(kChannel, room);
                    if (!bytes.empty()) {
                        size_t stored = modem::FillRx(kChannel, bytes);
                        if (stored != bytes.size()) lost_ = true;
                        echoed_ += stored;
                        host::RaiseInterrupt(kDispatchIntr);
                        moved = true;
                    }
                }
            }
            if (!moved) {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait_for(lk, 2ms, [this] { return kicked_ || stop_.load(); });
                kicked_ = false;
            }
        }
    }

public:
    bool Lost() const { return lost_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> echoed_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool kicked_ = false;  // mu_
    modem::NotifyRecorder recorder_;
    std::thread thread_;
};

class LoopbackRig : public sp::SerialPort {
protected:
    LoopbackRig() : SerialPort({.backend = sp::Backend::Radio, .edit = PeerBackend}) {}
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, bool avoidXonXoff) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        do {
            b = static_cast<uint8_t>(byte(gen));
        } while (avoidXonXoff && (b == kXon || b == kXoff));
    }
    return v;
}

// Writes everything in chunks of varying size. The writes have no budget, so each must
// take its whole chunk; a short one is counted (and its rest sent on) rather than
// ending the run, so that the comparison of the bytes still says what arrived.
struct Writer {
    std::atomic<bool> failed{false};
    std::atomic<int> shortWrites{0};
    std::atomic<bool> abandon{false};  // the reader gave up
    std::string why;                   // written by the writer thread before failed is set
    std::thread thread;

    Writer(HANDLE h, const std::vector<uint8_t>& data) {
        thread = std::thread([this, h, &data] {
            std::mt19937 gen(7);
            std::uniform_int_distribution<size_t> len(1, 8192);
            size_t pos = 0;
            auto lastProgress = Clock::now();
            while (pos < data.size() && !abandon) {
                DWORD n = static_cast<DWORD>(std::min(len(gen), data.size() - pos));
                DWORD wrote = 0;
                if (!WriteFile(h, data.data() + pos, n, &wrote, nullptr) || wrote > n) {
                    why = "write at " + std::to_string(pos) + " of " + std::to_string(n) + " failed with " +
                          std::to_string(GetLastError());
                    failed = true;
                    return;
                }
                if (wrote < n) ++shortWrites;
                if (wrote > 0) lastProgress = Clock::now();
                if (Clock::now() - lastProgress > 60s) {
                    why = "nothing taken for 60 s at " + std::to_string(pos);
                    failed = true;
                    return;
                }
                pos += wrote;
            }
        });
    }
    ~Writer() {
        if (thread.joinable()) thread.join();
    }
};

// Reads until `want` bytes came, pausing at each of the offsets until the port holds
// the peer (`peerHeld`), so the receive ring fills up and the port's receive flow
// control must stop the peer before anything is lost. The pause waits for the hold
// itself, not for a new stop: the port may have stopped the peer already while this
// thread was preempted between its last read and the pause, and then keeps it stopped
// until the ring drains, so no further stop would ever come.
std::vector<uint8_t> ReadAll(HANDLE h, size_t want, const std::vector<size_t>& pauses,
                             const std::function<bool()>& peerHeld) {
    std::vector<uint8_t> got;
    got.reserve(want);
    std::vector<uint8_t> buf(5000);
    std::mt19937 gen(11);
    std::uniform_int_distribution<size_t> len(1, buf.size());
    size_t nextPause = 0;
    auto lastProgress = Clock::now();
    while (got.size() < want) {
        if (nextPause < pauses.size() && got.size() >= pauses[nextPause]) {
            auto deadline = Clock::now() + 30s;
            while (!peerHeld() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(peerHeld()) << "the port never stopped the peer at " << got.size() << ": " << FlowState(h);
            ++nextPause;
            lastProgress = Clock::now();
        }
        DWORD n = static_cast<DWORD>(std::min(len(gen), want - got.size()));
        DWORD read = 0;
        if (!ReadFile(h, buf.data(), n, &read, nullptr)) {
            ADD_FAILURE() << "ReadFile failed with " << GetLastError();
            break;
        }
        if (read > n) {
            ADD_FAILURE() << "read " << read << " of " << n;
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + read);
        if (read > 0) {
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 30s) {
            ADD_FAILURE() << "no data for 30 s after " << got.size() << " bytes: " << FlowState(h);
            break;
        }
    }
    return got;
}

// Where two byte strings part, with a few bytes of each from there on.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    auto hex = [i](const std::vector<uint8_t>& v) {
        std::string s;
        char tmp[4];
        for (size_t k = i; k < std::min(v.size(), i + 8); ++k) {
            snprintf(tmp, sizeof tmp, "%02X ", v[k]);
            s += tmp;
        }
        return s;
    };
    return std::to_string(i) + ": got " + hex(a) + "sent " + hex(b);
}

void SetHandleReadTimeouts(HANDLE h) {
    // Each read returns what came within 2 s; the writes have no limit.
    COMMTIMEOUTS to{0, 0, 2000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &to));
}

}  // namespace

TEST_F(LoopbackRig, WrittenBytesReachTheTxRingAndRxRingBytesAreRead) {
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());

    const std::string out = "ATI\r\nhello modem";
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(port.get(), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr));
    EXPECT_EQ(wrote, out.size());
    EXPECT_EQ(modem::TakeTxString(kChannel), out);

    const std::string in = "\r\nOK\r\n";
    ASSERT_EQ(modem::FillRx(kChannel, in), in.size());
    ASSERT_TRUE(host::RaiseInterrupt(kDispatchIntr));
    COMMTIMEOUTS to{0, 0, 3000, 0, 0};  // at most 3 s for all of it
    ASSERT_TRUE(SetCommTimeouts(port.get(), &to));
    char buf[32] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(port.get(), buf, static_cast<DWORD>(in.size()), &read, nullptr));
    EXPECT_EQ(std::string(buf, read), in);
    EXPECT_EQ(modem::RxWaiting(kChannel), 0u) << "the dispatch thread drained channel 2";
}

TEST_F(LoopbackRig, MebibyteOfRandomBytesComesBackUnchangedUnderLineHandshake) {
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port.get(), &dcb));
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(port.get(), &dcb));
    SetHandleReadTimeouts(port.get());
    // Applying the settings may itself set the lines: count only what follows.
    const int clrRts0 = g_peer.clrRts, setRts0 = g_peer.setRts;
    const int clrDtr0 = g_peer.clrDtr, setDtr0 = g_peer.setDtr;

    const auto data = RandomBytes(1u << 20, 2024, false);
    EchoModem echo;
    std::vector<uint8_t> got;
    {
        Writer writer(port.get(), data);
        // Every pause is 256 KiB after the last, four receive rings: a hold in force at
        // one was put on after the previous pause's hold was lifted.
        got = ReadAll(port.get(), data.size(), {0, 256u << 10, 512u << 10, 768u << 10},
                      [] { return !g_peer.rtsUp && !g_peer.dtrUp; });
        if (got.size() < data.size()) {  // let the writer end
            writer.abandon = true;
            PurgeComm(port.get(), PURGE_TXABORT);
        }
        writer.thread.join();
        EXPECT_FALSE(writer.failed) << writer.why;
        EXPECT_EQ(writer.shortWrites.load(), 0) << "a write without budget came back short";
    }

    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at byte " << FirstDifference(got, data);
    EXPECT_FALSE(echo.Lost());
    // Every pause filled the ring past three quarters: both lines dropped, and every
    // drop was undone by the reader once the ring was below half full.
    const int rtsDrops = g_peer.clrRts - clrRts0;
    EXPECT_GE(rtsDrops, 4);
    EXPECT_EQ(g_peer.setRts - setRts0, rtsDrops);
    EXPECT_EQ(g_peer.clrDtr - clrDtr0, rtsDrops);
    EXPECT_EQ(g_peer.setDtr - setDtr0, rtsDrops);
    EXPECT_TRUE(g_peer.rtsUp && g_peer.dtrUp);
}

TEST_F(LoopbackRig, BytesComeBackUnchangedUnderXonXoffWithTransmissionHeld) {
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port.get(), &dcb));
    dcb.fInX = 1;
    dcb.fTXContinueOnXoff = 0;  // our own XOFF also holds our transmission
    // XOFF goes out with room left for what the modem already has in flight.
    dcb.XoffLim = 4096;
    ASSERT_TRUE(SetCommState(port.get(), &dcb));
    SetHandleReadTimeouts(port.get());

    const int xoffs0 = g_peer.xoffs, xons0 = g_peer.xons;
    const auto data = RandomBytes(256u << 10, 99, true);
    EchoModem echo;
    std::vector<uint8_t> got;
    {
        Writer writer(port.get(), data);
        // Pause until the port sent XOFF: then it holds its own transmission too.
        int before = g_peer.xoffs;
        auto deadline = Clock::now() + 30s;
        while (g_peer.xoffs == before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GT(g_peer.xoffs.load(), before);
        // The dispatch thread sends XOFF before it records it (so that no XON can
        // overtake it); with no reader yet nothing clears the record once it is there.
        DWORD errors = 0;
        COMSTAT stat{};
        deadline = Clock::now() + 10s;
        for (;;) {
            ASSERT_TRUE(ClearCommError(port.get(), &errors, &stat));
            if (stat.fXoffSent || Clock::now() > deadline) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(stat.fXoffSent, 1u);
        EXPECT_EQ(stat.fXoffHold, 1u);
        EXPECT_GE(stat.cbInQue, 65536u - 4096u);  // free <= XoffLim

        got = ReadAll(port.get(), data.size(), {}, [] { return g_peer.xoffReceived.load(); });
        if (got.size() < data.size()) {
            writer.abandon = true;
            PurgeComm(port.get(), PURGE_TXABORT);
        }
        writer.thread.join();
        EXPECT_FALSE(writer.failed) << writer.why;
        EXPECT_EQ(writer.shortWrites.load(), 0) << "a write without budget came back short";
    }

    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at byte " << FirstDifference(got, data);
    EXPECT_FALSE(echo.Lost());
    EXPECT_GT(g_peer.xoffs - xoffs0, 0);
    EXPECT_EQ(g_peer.xons - xons0, g_peer.xoffs - xoffs0) << "every XOFF was followed by an XON";
    EXPECT_FALSE(g_peer.xoffReceived);
}
