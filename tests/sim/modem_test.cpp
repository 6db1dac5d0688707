// The simulator's ring handling, wake-ups, interrupts and fault knobs, against the
// reference host (no driver involved).
#include "sim/modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "host/board.h"
#include "sim/board.h"
#include "tests/sim/reference_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using refhost::Reg;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ResetBoard();
        refhost::SetHostReady(true);
    }
    void StartModem(sim::ModemOptions o = {}, const std::function<void(sim::Modem&)>& before = {}) {
        modem = std::make_unique<sim::Modem>(o);
        for (auto& [ch, b] : behaviours) modem->SetBehaviour(ch, b);
        if (before) before(*modem);
        modem->Start();
        // The first pass (which takes over the registers) has run before a test writes.
        ASSERT_TRUE(WaitUntil([&] { return modem->Stats().passes >= 1; }));
    }
    void TearDown() override {
        if (modem) modem->Stop();
    }
    std::map<int, std::shared_ptr<sim::Behaviour>> behaviours;
    std::unique_ptr<sim::Modem> modem;
    refhost::Host host;
};

// ---------------------------------------------------------------- ring handling
class LoopbackEveryChannel : public ModemTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoopbackEveryChannel, CarriesAStreamAcrossManyWraps) {
    const int ch = GetParam();
    const auto& row = g_RdoChannels[ch - 1];
    behaviours[ch] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    const size_t total = 3 * std::max(row.dwRxLen, row.dwTxLen) + 7;
    const auto data = Pattern(total, static_cast<uint32_t>(ch));
    size_t sent = 0;
    std::vector<uint8_t> back;
    const auto deadline = Clock::now() + 30s;
    while (back.size() < total && Clock::now() < deadline) {
        if (sent < total) sent += host.Write(ch, std::span(data).subspan(sent, std::min<size_t>(total - sent, 97)));
        auto got = host.Read(ch);
        back.insert(back.end(), got.begin(), got.end());
        if (got.empty()) std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(back.size(), total);
    EXPECT_EQ(back, data);
    const auto st = modem->Stats().channel[ch - 1];
    EXPECT_EQ(st.txTaken, total);
    EXPECT_EQ(st.rxStored, total);
    EXPECT_EQ(st.badHostIndex, 0u);
    // The registers end where the stream ended, modulo each ring.
    EXPECT_EQ(Reg(row.dwTxTail), total % row.dwTxLen);
    EXPECT_EQ(Reg(row.dwRxHead), total % row.dwRxLen);
}

INSTANTIATE_TEST_SUITE_P(Channels, LoopbackEveryChannel, ::testing::Range(1, 7));

// The reply queue against a plain model: whatever mix of appends (copied or handed
// over) and partial takes, it holds the bytes not yet taken, in order, in one block.
TEST(ByteQueue, KeepsTheBytesNotYetTakenInOrder) {
    sim::ByteQueue q;
    std::deque<uint8_t> model;
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    uint8_t value = 0;
    for (int step = 0; step < 5000; ++step) {
        if (next() % 2 == 0) {
            std::vector<uint8_t> more(next() % 300);
            for (uint8_t& b : more) b = value++;
            model.insert(model.end(), more.begin(), more.end());
            if (next() % 2 == 0) {
                q.Append(more);
            } else {
                q.Take(more);
                ASSERT_TRUE(more.empty()) << "step " << step;
            }
        } else if (!model.empty()) {
            const size_t n = next() % (model.size() + 1);
            q.Drop(n);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
        }
        ASSERT_EQ(q.size(), model.size()) << "step " << step;
        ASSERT_EQ(q.empty(), model.empty());
        ASSERT_TRUE(std::equal(model.begin(), model.end(), q.data())) << "step " << step;
    }
}

// One pass takes whatever waits in the TX ring at once, whether it starts in the high or
// the low half of a word and whether it runs past the ring's end.
struct DrainCase {
    const char* name;
    uint32_t lead;  // bytes sent and taken first, so the next take starts after index `lead`
    uint32_t size;  // then taken in one pass
};

class DrainInOnePass : public ModemTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainInOnePass, GivesTheBytesInRingOrder) {
    const DrainCase& c = GetParam();
    const auto& row = g_RdoChannels[1];
    sim::Modem modem1;
    modem1.SetBehaviour(2, std::make_shared<sim::Loopback>());
    auto passUntilBack = [&](size_t n) {
        std::vector<uint8_t> back;
        for (int i = 0; i < 64 && back.size() < n; ++i) {
            modem1.RunPass();
            const auto got = host.Read(2);
            back.insert(back.end(), got.begin(), got.end());
        }
        return back;
    };
    const auto lead = Pattern(c.lead, 7);
    ASSERT_EQ(host.Write(2, lead), lead.size());
    ASSERT_EQ(passUntilBack(lead.size()), lead);
    const auto data = Pattern(c.size, 11);
    ASSERT_EQ(host.Write(2, data), data.size());
    const uint64_t taken = modem1.Stats().channel[1].txTaken;
    modem1.RunPass();
    EXPECT_EQ(modem1.Stats().channel[1].txTaken - taken, c.size) << "not taken in one pass";
    EXPECT_EQ(passUntilBack(data.size()), data);
    EXPECT_EQ(Reg(row.dwTxTail), (c.lead + c.size) % row.dwTxLen);
}

// Channel 2's TX ring holds 256 bytes; the first take starts after index 0.
INSTANTIATE_TEST_SUITE_P(Starts, DrainInOnePass,
                         ::testing::Values(DrainCase{"HighHalfInside", 100, 40}, DrainCase{"LowHalfInside", 101, 40},
                                           DrainCase{"HighHalfAcrossTheEnd", 200, 120},
                                           DrainCase{"LowHalfAcrossTheEnd", 201, 120},
                                           DrainCase{"EndingOnTheLastByte", 200, 55},
                                           DrainCase{"OneByteAcrossTheEnd", 254, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemTest, StoresOnlyItsOwnPartsAndPublishesAfterTheBytes) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    behaviours[3] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    host::AccessMonitor monitor;
    for (int ch : {2, 3}) {
        const auto& row = g_RdoChannels[ch - 1];
        const auto data = Pattern(2 * row.dwRxLen + 3, 99);
        size_t sent = 0, got = 0;
        ASSERT_TRUE(WaitUntil([&] {
            if (sent < data.size())
                sent += host.Write(ch, std::span(data).subspan(sent, std::min<size_t>(data.size() - sent, 200)));
            got += host.Read(ch).size();
            return got == data.size();
        }));
    }
    modem->Stop();
    const auto log = monitor.Take();
    // What the modem may store: RX rings, RX head and TX tail registers.
    auto allowed = [](const host::Access& a) {
        for (const auto& row : g_RdoChannels) {
            if (a.width == 8 && a.offset >= row.dwRxRing && a.offset < row.dwRxRing + row.dwRxLen) return true;
            if (a.width == 16 && (a.offset == row.dwRxHead || a.offset == row.dwTxTail)) return true;
        }
        return false;
    };
    size_t modemStores = 0;
    for (const auto& a : log) {
        if (a.side != host::Side::Modem || !a.store) continue;
        ++modemStores;
        ASSERT_EQ(a.window, host::Window::Dpram);
        ASSERT_TRUE(allowed(a)) << "modem store of " << int(a.width) << " bits at 0x" << std::hex << a.offset;
    }
    EXPECT_GT(modemStores, 0u);
    // Every RX head published covers bytes stored since the previous publish, and every
    // TX tail published covers bytes read since the previous publish.
    for (int ch : {2, 3}) {
        const auto& row = g_RdoChannels[ch - 1];
        std::map<uint32_t, uint64_t> storedAt, readAt;  // ring index -> seq of last access
        uint32_t rxHead = 0, txTail = 0;
        uint64_t lastRxPublish = 0, lastTxPublish = 0;
        size_t rxPublishes = 0, txPublishes = 0;
        for (const auto& a : log) {
            if (a.side != host::Side::Modem) continue;
            if (a.store && a.width == 8 && a.offset >= row.dwRxRing && a.offset < row.dwRxRing + row.dwRxLen)
                storedAt[a.offset - row.dwRxRing] = a.seq;
            if (!a.store && a.width == 16 && a.offset >= row.dwTxRing && a.offset < row.dwTxRing + row.dwTxLen) {
                readAt[a.offset - row.dwTxRing] = a.seq;
                readAt[a.offset - row.dwTxRing + 1] = a.seq;
            }
            if (a.store && a.offset == row.dwRxHead) {
                for (uint32_t i = rxHead; i != a.value;) {
                    i = RingAdvance(i, 1, row.dwRxLen);
                    ASSERT_TRUE(storedAt.count(i)) << "RX index " << i << " published but never stored";
                    ASSERT_GT(storedAt[i], lastRxPublish) << "RX index " << i << " not stored since the last publish";
                    ASSERT_LT(storedAt[i], a.seq);
                }
                rxHead = a.value;
                lastRxPublish = a.seq;
                ++rxPublishes;
            }
            if (a.store && a.offset == row.dwTxTail) {
                for (uint32_t i = txTail; i != a.value;) {
                    i = RingAdvance(i, 1, row.dwTxLen);
                    ASSERT_TRUE(readAt.count(i)) << "TX index " << i << " freed but never read";
                    ASSERT_GT(readAt[i], lastTxPublish);
                    ASSERT_LT(readAt[i], a.seq);
                }
                txTail = a.value;
                lastTxPublish = a.seq;
                ++txPublishes;
            }
        }
        EXPECT_GT(rxPublishes, 1u) << "channel " << ch;
        EXPECT_GT(txPublishes, 1u) << "channel " << ch;
    }
}

TEST_F(ModemTest, StartTakesOverItsRegistersAndRepairsOnesOutOfRange) {
    const auto& row = g_RdoChannels[1];
    host::ModemWrite16(host::Window::Dpram, row.dwRxHead, 5);
    host::ModemWrite16(host::Window::Dpram, row.dwTxTail, 7);
    host.SetTxHead(2, 7);
    host.SetRxTail(2, 5);
    refhost::SetReg(row.dwRxTail, 5);
    refhost::SetReg(row.dwTxHead, 7);
    const auto& row3 = g_RdoChannels[2];
    host::ModemWrite16(host::Window::Dpram, row3.dwRxHead, 0xFFFF);
    behaviours[2] = std::make_shared<sim::Loopback>();
    behaviours[3] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    ASSERT_EQ(host.Write(2, "abc"), 3u);
    std::vector<uint8_t> got;
    ASSERT_TRUE(WaitUntil([&] {
        auto r = host.Read(2);
        got.insert(got.end(), r.begin(), r.end());
        return got.size() == 3;
    }));
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    EXPECT_EQ(Reg(row.dwTxTail), 10);
    EXPECT_EQ(Reg(row.dwRxHead), 8);
    ASSERT_EQ(host.Write(3, "z"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Reg(row3.dwRxHead) == 1; })) << "an out-of-range head restarts at 0";
}

TEST_F(ModemTest, RunPassServesOnTheCallersThreadWhenNoThreadRuns) {
    auto modem1 = std::make_unique<sim::Modem>();
    modem1->SetBehaviour(1, std::make_shared<sim::Loopback>());
    ASSERT_EQ(host.Write(1, "ping"), 4u);
    ASSERT_TRUE(modem1->RunPass());
    const auto got = host.Read(1);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    modem1->Start();
    EXPECT_FALSE(modem1->RunPass()) << "refused while the thread runs";
    modem1->Stop();
    EXPECT_TRUE(modem1->RunPass());
}

// What the OS calls this process's threads now (top -H, perf and gdb show the same).
std::multiset<std::string> OsThreadNames() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

TEST_F(ModemTest, EachChannelThreadCarriesItsChannelInItsOsName) {
    StartModem({.pollInterval = 60s});
    auto countOf = [](int ch) { return OsThreadNames().count("sim ch" + std::to_string(ch)); };
    for (int ch = 1; ch <= 6; ++ch) EXPECT_TRUE(WaitUntil([&] { return countOf(ch) == 1; })) << "channel " << ch;
    modem->Stop();
    for (int ch = 1; ch <= 6; ++ch) EXPECT_EQ(countOf(ch), 0u) << "channel " << ch << " outlived Stop";
}

TEST_F(ModemTest, UnservedChannelIsLeftAlone) {
    behaviours[1] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    ASSERT_EQ(host.Write(2, "xyz"), 3u);
    ASSERT_EQ(host.Write(1, "q"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return host.Read(1).size() == 1; }));
    EXPECT_EQ(Reg(g_RdoChannels[1].dwTxTail), 0) << "channel 2 has no behaviour: nothing taken";
    EXPECT_EQ(modem->Stats().channel[1].behaviour, "");
}

TEST_F(ModemTest, ScriptAnswersAsWritten) {
    auto script = std::make_shared<sim::Script>();
    script->Expect("AT\r").Send("\r\nOK\r\n").Expect("ATI\r").Send("\r\nX\r\n");
    behaviours[1] = script;
    StartModem({.pollInterval = 1ms});
    host.Write(1, "AT\r");
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        auto r = host.Read(1);
        got.append(r.begin(), r.end());
        return got.size() == 6;
    }));
    EXPECT_EQ(got, "\r\nOK\r\n");
    EXPECT_FALSE(script->Done());
    host.Write(1, "ATI\r");
    EXPECT_TRUE(script->WaitDone(10s)) << script->Failure();
}

// ---------------------------------------------------------------- wake-ups and interrupts
TEST_F(ModemTest, NotifyWriteWakesTheModemWithoutWaitingForThePoll) {
    behaviours[2] = std::make_shared<sim::Sink>();
    behaviours[4] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 60s});
    // The passes the modem makes when it starts must be over, or they would take the
    // bytes: wait until it has gone quiet (no pass for 200 ms).
    ASSERT_TRUE(WaitUntil([&] { return modem->Stats().passes >= 1; }, 10s));
    for (int i = 0; i < 50; ++i) {
        const auto before = modem->Stats().passes;
        std::this_thread::sleep_for(200ms);
        if (modem->Stats().passes == before) break;
    }
    // Channel 4 raises no notification: with a one-minute poll nothing takes it.
    ASSERT_EQ(host.Write(4, "quiet"), 5u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Reg(g_RdoChannels[3].dwTxTail), 0);
    const auto t0 = Clock::now();
    ASSERT_EQ(host.Write(2, "wake"), 4u);  // writes MODEM_NOTIFY_A
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwTxTail) == 4; }, 10s));
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[3].dwTxTail) == 5; }, 10s))
        << "a notify also looks at the channels that raise none";
    const auto st = modem->Stats();
    EXPECT_GE(st.notifyA, 1u);
    EXPECT_EQ(st.notifyB, 0u);
}

// Idle: a modem with nothing that depends on time sleeps until the next notify, however
// short its poll interval.
TEST_F(ModemTest, AnIdleModemMakesNoPassesUntilTheNextNotify) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    behaviours[3] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 1ms});
    ASSERT_TRUE(WaitUntil([&] { return modem->Stats().passes >= 6; })) << "each channel's first pass";
    const auto before = modem->Stats().passes;
    std::this_thread::sleep_for(300ms);  // a window for timed passes to show, not a sync
    EXPECT_EQ(modem->Stats().passes, before) << "no pass without a notify (a 1 ms poll would make 300)";
    ASSERT_EQ(host.Write(2, "ping"), 4u);
    ASSERT_TRUE(WaitUntil([&] { return host.Read(2).size() == 4; }));
    EXPECT_GT(modem->Stats().passes, before);
}

// Holds the modem's thread inside OnHostBytes until released, then echoes the bytes
// if asked to: shows what the modem did before it handed the bytes over.
class HeldBehaviour : public sim::Behaviour {
public:
    explicit HeldBehaviour(bool echo = false) : echo_(echo) {}
    std::string Name() const override { return "held"; }
    void OnHostBytes(std::span<const uint8_t> bytes, sim::Clock::time_point, sim::Bytes& out) override {
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        if (echo_) out.insert(out.end(), bytes.begin(), bytes.end());
    }
    bool NeedsTicks() const override { return false; }
    bool WaitInside() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return inside; });
    }
    void Release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, released = false;  // mu

private:
    const bool echo_;
};

// Channels are served in parallel: one whose behaviour is busy does not hold up another.

TEST_F(ModemTest, AChannelBusyInItsBehaviourDoesNotHoldUpAnother) {
    auto held = std::make_shared<HeldBehaviour>();
    behaviours[2] = held;
    behaviours[3] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 60s});
    ASSERT_EQ(host.Write(2, "hold"), 4u);
    ASSERT_TRUE(held->WaitInside());
    ASSERT_EQ(host.Write(3, "free"), 4u);  // notify B: channel 3 only
    const bool served = WaitUntil([&] { return Reg(g_RdoChannels[2].dwTxTail) == 4; });
    held->Release();
    EXPECT_TRUE(served) << "channel 3 waited for channel 2's behaviour";
}

TEST_F(ModemTest, NotifyCountsFollowTheRegisters) {
    StartModem({.pollInterval = 60s});
    host.Notify(1);
    host.Notify(2);
    host.Notify(3);
    host.Notify(6);
    host.Notify(6);
    host.Notify(4);  // no register for channel 4
    const auto st = modem->Stats();
    EXPECT_EQ(st.notifyA, 2u);
    EXPECT_EQ(st.notifyB, 1u);
    EXPECT_EQ(st.notifyDpram, 2u);
}

// A channel that raises no notification has only its timed polls to be served by, and
// an idle one backs off to a poll a second: while its thread watches after a pass it
// looks at the channel's registers instead, as firmware polls its rings while traffic
// flows. Here the poll is a minute away, so only the watch can take the bytes.
TEST_F(ModemTest, AChannelWithoutNotifyIsServedWhileItsThreadWatches) {
    // Spins fixed by the environment never turn themselves off beside busy threads, so
    // the watch lasts what it is given on any number of CPUs.
    setenv("DMR_WAIT_SPIN_US", "0", 1);
    behaviours[4] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 60s, .spin = 60s});  // Stop ends the watches at once
    const std::string text = "served while watched";
    ASSERT_EQ(host.Write(4, text), text.size());
    std::string back;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<uint8_t> got = host.Read(4);
            back.append(got.begin(), got.end());
            return back.size() >= text.size();
        },
        30s));
    EXPECT_EQ(back, text);
    // The second write comes after a pass that moved bytes: the watch goes on.
    ASSERT_EQ(host.Write(4, "again"), 5u);
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[3].dwTxTail) == text.size() + 5; }, 30s));
}

TEST_F(ModemTest, PollsAtTheSetIntervalWithoutNotify) {
    behaviours[5] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 20ms});
    ASSERT_EQ(host.Write(5, "polled"), 6u);
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[4].dwTxTail) == 6; }, 10s));
}

class InterruptTest : public ModemTest {
protected:
    void SetUp() override {
        ModemTest::SetUp();
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(InterruptInitialize(sim::kModemInterrupt, event, nullptr, 0));
        InterruptDone(sim::kModemInterrupt);
    }
    void TearDown() override {
        ModemTest::TearDown();
        InterruptDisable(sim::kModemInterrupt);
        CloseHandle(event);
    }
    HANDLE event = nullptr;
};

TEST_F(InterruptTest, RaisedAfterFreeingTxSpace) {
    behaviours[2] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 60s});
    ASSERT_EQ(host.Write(2, "0123456789"), 10u);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    // The space was freed (tail published) before the interrupt went off.
    EXPECT_EQ(Reg(g_RdoChannels[1].dwTxTail), 10);
    EXPECT_GE(modem->Stats().interruptsRaised, 1u);
}

// The host's writer hears of the freed room while the echo is still being made, and the
// echo stored later raises again (latched until the host is done with the first).
TEST_F(InterruptTest, TxRoomIsRaisedBeforeTheEchoIsMade) {
    auto held = std::make_shared<HeldBehaviour>(/*echo=*/true);
    behaviours[2] = held;
    StartModem({.pollInterval = 60s});
    const auto& row = g_RdoChannels[1];
    host::AccessMonitor monitor;
    ASSERT_EQ(host.Write(2, "0123456789"), 10u);
    ASSERT_TRUE(held->WaitInside());
    const DWORD room = WaitForSingleObject(event, 10000);
    const uint16_t rxHeadThen = Reg(row.dwRxHead);
    held->Release();
    ASSERT_EQ(room, WAIT_OBJECT_0) << "no interrupt until the echo was made";
    EXPECT_EQ(Reg(row.dwTxTail), 10);
    EXPECT_EQ(rxHeadThen, 0) << "the behaviour had not answered yet";
    InterruptDone(sim::kModemInterrupt);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << "the echo's raise was lost";
    EXPECT_EQ(Reg(row.dwRxHead), 10);
    const auto got = host.Read(2);
    EXPECT_EQ(std::string(got.begin(), got.end()), "0123456789");
    modem->Stop();
    // In the modem's own order of accesses: the tail that frees the bytes, then the
    // echo's bytes, then the head that publishes them.
    std::optional<uint64_t> tailAt, firstRxAt, headAt;
    for (const auto& a : monitor.Take()) {
        if (a.side != host::Side::Modem || !a.store) continue;
        if (a.offset == row.dwTxTail && a.value == 10) tailAt = a.seq;
        if (a.width == 8 && a.offset >= row.dwRxRing && a.offset < row.dwRxRing + row.dwRxLen && !firstRxAt)
            firstRxAt = a.seq;
        if (a.offset == row.dwRxHead && a.value == 10) headAt = a.seq;
    }
    ASSERT_TRUE(tailAt && firstRxAt && headAt);
    EXPECT_LT(*tailAt, *firstRxAt);
    EXPECT_LT(*firstRxAt, *headAt);
}

TEST_F(InterruptTest, RaisedAfterStoringRxBytes) {
    behaviours[2] = std::make_shared<sim::Source>(5);
    StartModem({.pollInterval = 60s});
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwRxHead), 5) << "bytes published before the interrupt";
    const auto got = host.Read(2);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sim::SourceByte(i));
}

TEST_F(InterruptTest, StormRaisesWithoutData) {
    StartModem({.pollInterval = 60s});
    const auto before = modem->Stats().interruptsRaised;
    modem->InterruptStorm(300);
    // The test acknowledges as a driver would, so raised interrupts keep arriving.
    int seen = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            ++seen;
            InterruptDone(sim::kModemInterrupt);
        }
        return modem->Stats().interruptsRaised - before >= 300;
    }));
    // The last raises may have come after the last look at the event.
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) ++seen;
    EXPECT_GE(seen, 1);
    for (int ch = 1; ch <= 6; ++ch) EXPECT_EQ(Reg(g_RdoChannels[ch - 1].dwRxHead), 0) << "no data behind a storm";
}

TEST_F(ModemTest, InterruptWithNobodyBoundIsCountedNotLost) {
    behaviours[2] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 1ms});
    host.Write(2, "x");
    ASSERT_TRUE(WaitUntil([&] { return modem->Stats().interruptsUnbound >= 1; }));
    EXPECT_EQ(modem->Stats().interruptsRaised, 0u);
}

TEST_F(ModemTest, RaisesAgainWhileTheHostHasNotTakenWhatItStored) {
    // A ring's worth and more: the first pass fills the RX ring, the rest waits.
    behaviours[2] = std::make_shared<sim::Source>(4 * g_RdoChannels[1].dwRxLen);
    sim::Modem m({.pollInterval = 60s});
    for (auto& [ch, b] : behaviours) m.SetBehaviour(ch, b);
    ASSERT_TRUE(m.RunPass());
    const auto first = m.Stats();
    ASSERT_EQ(first.channel[1].rxStored, g_RdoChannels[1].dwRxLen - 1);
    ASSERT_EQ(first.interruptsUnbound, 1u);
    // Nothing moves while nobody reads, yet every pass raises: a host that was not bound
    // for the first raise still hears of the bytes.
    for (uint64_t pass = 2; pass <= 4; ++pass) {
        ASSERT_TRUE(m.RunPass());
        EXPECT_EQ(m.Stats().channel[1].rxStored, first.channel[1].rxStored);
        EXPECT_EQ(m.Stats().interruptsUnbound, pass) << "pass " << pass;
    }
    // Once the host took everything, a pass with nothing to store raises no more.
    m.ResetChannel(2, std::make_shared<sim::Sink>());
    host.Read(2);
    ASSERT_TRUE(m.RunPass());
    const uint64_t afterRead = m.Stats().interruptsUnbound;
    ASSERT_TRUE(m.RunPass());
    EXPECT_EQ(m.Stats().interruptsUnbound, afterRead);
}

TEST_F(ModemTest, ResetChannelDropsQueuedRepliesAndStartsAFreshBehaviour) {
    sim::Modem m({.pollInterval = 60s});
    m.SetBehaviour(2, std::make_shared<sim::Source>(4 * g_RdoChannels[1].dwRxLen));
    ASSERT_TRUE(m.RunPass());
    ASSERT_GT(m.Stats().channel[1].rxPending, 0u);
    auto fresh = std::make_shared<sim::Sink>();
    EXPECT_EQ(m.ResetChannel(2, fresh), m.Stats().channel[1].rxPending);
    EXPECT_EQ(m.Stats().channel[1].rxPending, 0u);
    EXPECT_EQ(m.GetBehaviour(2), fresh);
    // The bytes already in the ring are the host's to purge; none are added.
    const auto stored = m.Stats().channel[1].rxStored;
    host.Read(2);
    ASSERT_TRUE(m.RunPass());
    EXPECT_EQ(m.Stats().channel[1].rxStored, stored);
    EXPECT_TRUE(m.Idle(2));
}

// ---------------------------------------------------------------- host ready
TEST_F(ModemTest, SendsNothingUntilTheHostIsReady) {
    refhost::SetHostReady(false);
    behaviours[2] = std::make_shared<sim::Source>(10);
    StartModem({.pollInterval = 1ms});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwRxHead), 0);
    refhost::SetHostReady(true);
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwRxHead) == 10; }));
}

TEST_F(ModemTest, HostReadyCanBeIgnored) {
    refhost::SetHostReady(false);
    behaviours[2] = std::make_shared<sim::Source>(10);
    StartModem({.pollInterval = 1ms, .waitForHostReady = false});
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwRxHead) == 10; }));
}

// ---------------------------------------------------------------- fatal-error area
TEST_F(ModemTest, FatalErrorTextLandsInTheAreaAndClearsTheRest) {
    sim::Modem m;
    for (uint32_t off = RADIO_FATAL_ERROR_BUF; off < RADIO_FATAL_ERROR_END; off += 2)
        host::ModemWrite16(host::Window::Dpram, off, 0x5A5A);
    m.WriteFatalError("RADIO PANIC: stack overflow\n");
    const std::string text = "RADIO PANIC: stack overflow\n";
    for (size_t i = 0; i < text.size(); ++i)
        ASSERT_EQ(host::ModemRead8(host::Window::Dpram, RADIO_FATAL_ERROR_BUF + i), static_cast<uint8_t>(text[i]));
    for (uint32_t off = RADIO_FATAL_ERROR_BUF + text.size(); off < RADIO_FATAL_ERROR_END; ++off)
        ASSERT_EQ(host::ModemRead8(host::Window::Dpram, off), 0) << "offset 0x" << std::hex << off;
    EXPECT_EQ(host::ModemRead8(host::Window::Dpram, RADIO_FATAL_ERROR_BUF - 1), 0) << "nothing below the area";
}

TEST_F(ModemTest, FatalErrorTextLongerThanTheAreaIsCut) {
    sim::Modem m;
    const std::string text(5000, 'E');
    m.WriteFatalError(text);  // the platform aborts on a store beyond the window
    EXPECT_EQ(host::ModemRead8(host::Window::Dpram, RADIO_FATAL_ERROR_END - 1), 'E');
    EXPECT_EQ(host::ModemRead8(host::Window::Dpram, RADIO_FATAL_ERROR_BUF), 'E');
}

// ---------------------------------------------------------------- fault knobs
TEST_F(ModemTest, DrainRateLimitsHowFastTxIsTaken) {
    behaviours[2] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 1ms});
    // The clock starts before the rate does: the modem saves up no bytes before it.
    const auto t0 = Clock::now();
    modem->SetDrainRate(2, 1000);  // bytes per second
    ASSERT_EQ(host.Write(2, std::string(255, 'r')), 255u);
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwTxTail) == 255; }, 20s));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 200ms) << "255 bytes at 1000 B/s take about 255 ms";
    EXPECT_LT(took, 10s);
    modem->SetDrainRate(2, 0);
    host.Write(2, std::string(255, 's'));
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwTxTail) == 254; }, 10s));
}

TEST_F(ModemTest, StallHoldsADirectionUntilReleased) {
    behaviours[2] = std::make_shared<sim::Sink>();
    behaviours[3] = std::make_shared<sim::Source>(20);
    StartModem({.pollInterval = 1ms}, [](sim::Modem& m) {
        m.SetStall(2, true, false);
        m.SetStall(3, false, true);
    });
    host.Write(2, "held");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwTxTail), 0);
    EXPECT_EQ(Reg(g_RdoChannels[2].dwRxHead), 0);
    auto st = modem->Stats();
    EXPECT_TRUE(st.channel[1].stalledTx);
    EXPECT_TRUE(st.channel[2].stalledRx);
    EXPECT_EQ(st.channel[2].rxPending, 20u) << "the source's bytes wait in the modem";
    modem->SetStall(2, false, false);
    modem->SetStall(3, false, false);
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwTxTail) == 4; }));
    EXPECT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[2].dwRxHead) == 20; }));
}

TEST_F(ModemTest, BurstHoldsRepliesAndStoresThemInOneGo) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    modem->SetBurst(2, 64, 60s);
    host.Write(2, std::string(10, 'a'));
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwTxTail) == 10; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwRxHead), 0) << "10 of 64 bytes: held";
    host::AccessMonitor monitor;
    host.Write(2, std::string(54, 'b'));
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwRxHead) == 64; }));
    size_t headStores = 0;
    for (const auto& a : monitor.Take())
        if (a.side == host::Side::Modem && a.store && a.offset == g_RdoChannels[1].dwRxHead) ++headStores;
    EXPECT_EQ(headStores, 1u) << "the burst is published at once";
    const auto got = host.Read(2);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(10, 'a') + std::string(54, 'b'));
}

TEST_F(ModemTest, BurstIntervalReleasesASmallBatch) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    // The clock starts before the burst's interval does.
    const auto t0 = Clock::now();
    modem->SetBurst(2, 1000, 100ms);
    host.Write(2, "tiny");
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwRxHead) == 4; }));
    EXPECT_GE(Clock::now() - t0, 100ms);
}

TEST_F(ModemTest, IndexFaultPublishesTheBadValueUntilCleared) {
    behaviours[2] = std::make_shared<sim::Source>(100);
    behaviours[3] = std::make_shared<sim::Sink>();
    StartModem({.pollInterval = 1ms});
    ASSERT_TRUE(WaitUntil([&] { return Reg(g_RdoChannels[1].dwRxHead) == 100; }));
    modem->SetIndexFault(2, sim::IndexReg::RxHead, 0xBEEF);
    modem->SetIndexFault(3, sim::IndexReg::TxTail, 0x7FFF);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwRxHead), 0xBEEF);
    host.Write(3, "abc");
    ASSERT_TRUE(WaitUntil([&] { return modem->Stats().channel[2].txTaken == 3; }));
    EXPECT_EQ(Reg(g_RdoChannels[2].dwTxTail), 0x7FFF) << "held while the fault is on";
    modem->ClearIndexFault(2);
    modem->ClearIndexFault(3);
    EXPECT_EQ(Reg(g_RdoChannels[1].dwRxHead), 100);
    EXPECT_EQ(Reg(g_RdoChannels[2].dwTxTail), 3);
}

TEST_F(ModemTest, HostIndexOutOfRangeIsCountedAndLeavesOtherChannelsWorking) {
    behaviours[2] = std::make_shared<sim::Sink>();
    behaviours[3] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms});
    refhost::SetReg(g_RdoChannels[1].dwTxHead, 0x300);  // beyond the 256-byte ring
    host.Notify(2);                                     // as a host does after it published an index
    ASSERT_TRUE(WaitUntil([&] { return modem->Stats().channel[1].badHostIndex > 0; }));
    EXPECT_EQ(Reg(g_RdoChannels[1].dwTxTail), 0);
    host.Write(3, "ok");
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        auto r = host.Read(3);
        got.append(r.begin(), r.end());
        return got.size() == 2;
    }));
    EXPECT_EQ(got, "ok");
}

// Replies held up by a full RX ring, with the queue full too, give a notify nothing to
// do until the host takes bytes: such a notify wakes nobody (on one CPU every wake-up
// for nothing is a context switch the host's threads pay for), and the read that makes
// room wakes the channel, so no byte stays behind.
TEST_F(ModemTest, NotifyWithoutRoomWakesNobodyAndTheReadThatMakesRoomDoes) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 60s, .maxPending = 300});
    const auto& row = g_RdoChannels[1];
    const auto data = Pattern(4000, 7);
    size_t sent = 0;
    // Written until the RX ring (1279) and the queue are full and TX bytes wait untaken.
    ASSERT_TRUE(WaitUntil([&] {
        sent += host.Write(2, std::span(data).subspan(sent, std::min<size_t>(data.size() - sent, 255)));
        const auto st = modem->Stats().channel[1];
        return st.rxStored == 1279 && st.rxPending >= 300 && sent > st.txTaken;
    }));
    // The pass that found the queue full may still be finishing: the thread goes to
    // sleep first, and from then on only a wake-up makes a pass.
    uint64_t before = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const auto st = modem->Stats().channel[1];
        before = st.passes;
        return st.asleep;
    }));
    for (int i = 0; i < 20; ++i) {
        host.Notify(2);  // nothing new
        // A byte more if the TX ring has room for it: new TX bytes the modem cannot take.
        sent += host.Write(2, std::span(data).subspan(sent, 1));
    }
    std::this_thread::sleep_for(200ms);  // a window for passes to show, not a sync
    EXPECT_EQ(modem->Stats().channel[1].passes, before) << "a notify without room woke the channel";

    std::vector<uint8_t> back;
    ASSERT_TRUE(WaitUntil([&] {
        if (sent < data.size())
            sent += host.Write(2, std::span(data).subspan(sent, std::min<size_t>(data.size() - sent, 255)));
        auto got = host.Read(2);
        back.insert(back.end(), got.begin(), got.end());
        return back.size() == data.size();
    })) << back.size()
        << " of " << data.size() << " bytes came back";
    EXPECT_EQ(back, data);
    EXPECT_EQ(RingWaiting(Reg(row.dwTxHead), Reg(row.dwTxTail), row.dwTxLen), 0u);
}

TEST_F(ModemTest, BackPressureStopsDrainingWhileRepliesWait) {
    behaviours[2] = std::make_shared<sim::Loopback>();
    StartModem({.pollInterval = 1ms, .maxPending = 300});
    // The host never reads: the RX ring (1279) and the modem's queue (300) fill, then
    // the modem stops taking TX bytes instead of queueing without end.
    const std::string chunk(255, 'p');
    size_t sent = 0;
    WaitUntil(
        [&] {
            sent += host.Write(2, chunk);
            return false;
        },
        1500ms);
    const auto st = modem->Stats().channel[1];
    EXPECT_EQ(st.rxStored, 1279u);
    EXPECT_LE(st.rxPending, 300u + 255u);
    EXPECT_LE(st.txTaken, 1279u + 300u + 255u);
    EXPECT_EQ(sent, st.txTaken + RingWaiting(Reg(g_RdoChannels[1].dwTxHead), Reg(g_RdoChannels[1].dwTxTail), 256));
}

}  // namespace
