// The hardware windows: bus-address accessors reach the same memory as the modem side,
// the access monitor records what happened in order, the notify hook fires exactly on
// the notify writes, and a stray bus address stops the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/board.h"
#include "system_windows_board.h"

namespace {

using host::Access;
using host::Side;
using host::Window;
using namespace std::chrono_literals;

using testboard::CtrlReg;
using testboard::kBoard;
using testboard::kCtrl;
using testboard::kDpram;
using testboard::kHookWord;
using testboard::Word;

// Every test begins with zeroed windows and ends without a hook, which is process-wide and would
// otherwise keep references to a finished test's locals. The tests set the driver's accessors,
// which take bus addresses, against the modem's functions, which take a window and an offset, and
// expect both to meet in the same memory.
class Windows : public ::testing::Test {
protected:
    void SetUp() override { host::WindowsReset(kBoard); }
    void TearDown() override { host::RemoveNotifyHook(); }
};

TEST_F(Windows, DescribeThemselvesWithTheBoardsBusAddressesAndSizes) {
    EXPECT_EQ(host::WindowBusAddress(Window::Dpram), kBoard.dpramBus);
    EXPECT_EQ(host::WindowBusAddress(Window::Ctrl), kBoard.ctrlBus);
    EXPECT_EQ(host::WindowSize(Window::Dpram), kBoard.dpramSize);
    EXPECT_EQ(host::WindowSize(Window::Ctrl), kBoard.ctrlSize);
    ASSERT_NE(host::WindowBase(Window::Dpram), nullptr);
    ASSERT_NE(host::WindowBase(Window::Ctrl), nullptr);
    EXPECT_NE(host::WindowBase(Window::Dpram), host::WindowBase(Window::Ctrl));
}

// The width is in bits: 8, 16, or 32 for anything else. The value must fit the width, because it
// is compared whole with what is read back.
struct StoreCase {
    const char* name;
    uint32_t offset;
    unsigned width;
    uint32_t value;
};

// GoogleTest finds this by argument lookup. Without it a case would be printed as raw bytes, which
// include the value of the name pointer.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class HostStore : public Windows, public ::testing::WithParamInterface<StoreCase> {};

// Little-endian, at the right offset, and nothing beside it.
TEST_P(HostStore, IsSeenByTheModemAtTheSameOffsetAndTouchesNothingElse) {
    const StoreCase& c = GetParam();
    switch (c.width) {
        case 8:
            WRITE_REGISTER_UCHAR(kDpram + c.offset, static_cast<UCHAR>(c.value));
            break;
        case 16:
            WRITE_REGISTER_USHORT(Word(c.offset), static_cast<USHORT>(c.value));
            break;
        default:
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kDpram + c.offset), c.value);
            break;
    }
    // Byte i of the value belongs at offset + i: 0xBBAA stored at 0x1782 leaves 0xAA there and
    // 0xBB at 0x1783.
    for (unsigned i = 0; i < c.width / 8; ++i) {
        EXPECT_EQ(host::ModemRead8(Window::Dpram, c.offset + i), (c.value >> (8 * i)) & 0xFF) << "byte " << i;
    }
    // The neighbours are 0 after the reset, so a store that is too wide or misplaced shows here.
    // Offset 0 has no byte before it.
    if (c.offset > 0) {
        EXPECT_EQ(host::ModemRead8(Window::Dpram, c.offset - 1), 0);
    }
    // The word at 0xFFFE ends at 0x10000, the window's size, so no byte follows it and a read
    // there would stop the program.
    if (c.offset + c.width / 8 < 0x10000) {
        EXPECT_EQ(host::ModemRead8(Window::Dpram, c.offset + c.width / 8), 0);
    }
    if (c.width == 16) {
        EXPECT_EQ(host::ModemRead16(Window::Dpram, c.offset), c.value);
    }
    // The base pointer leads straight to the same memory, with no accessor in between.
    EXPECT_EQ(host::WindowBase(Window::Dpram)[c.offset], c.value & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostStore,
                         ::testing::Values(StoreCase{"ChannelThreeTxWord", 0x1782, 16, 0xBBAA},
                                           StoreCase{"IndexRegister", 0x3FD4, 16, 0x00FF},
                                           StoreCase{"HostReady", 0x3FC4, 16, 1},
                                           StoreCase{"LastWord", 0xFFFE, 16, 0x1234},
                                           StoreCase{"Byte", 0x0401, 8, 0x5A},
                                           StoreCase{"Long", 0x0100, 32, 0x11223344}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Windows, ModemStoresAreSeenByTheDriversLoads) {
    host::ModemWrite16(Window::Dpram, 0x3FD0, 0x04FF);
    host::ModemWrite8(Window::Dpram, 0x0405, 0x77);
    host::ModemWrite32(Window::Ctrl, 0x40C, 0xCAFEF00D);
    EXPECT_EQ(READ_REGISTER_USHORT(Word(0x3FD0)), 0x04FF);
    // The byte load gets the low half of the 0x04FF that the modem stored as one word.
    EXPECT_EQ(READ_REGISTER_UCHAR(kDpram + 0x3FD0), 0xFF);
    EXPECT_EQ(READ_REGISTER_UCHAR(kDpram + 0x0405), 0x77);
    EXPECT_EQ(READ_REGISTER_ULONG(CtrlReg(0x40C)), 0xCAFEF00Du);
    EXPECT_EQ(host::ModemRead32(Window::Ctrl, 0x40C), 0xCAFEF00Du);
}

TEST_F(Windows, ResetZeroesBothWindows) {
    // One word at the start of the DPRAM, one far up in it and a register of the control window,
    // so that a reset covering only a part would be noticed.
    WRITE_REGISTER_USHORT(Word(0x0000), 0xFFFF);
    WRITE_REGISTER_USHORT(Word(0xF300), 0xFFFF);
    host::ModemWrite32(Window::Ctrl, 0x410, 1);
    host::WindowsReset(kBoard);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x0000), 0);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0xF300), 0);
    EXPECT_EQ(host::ModemRead32(Window::Ctrl, 0x410), 0u);
}

TEST_F(Windows, TheMonitorRecordsSideWindowWidthOffsetAndValueInOrder) {
    // Watches both sides, loads as well as stores, unless it is told otherwise, and records for as
    // long as it exists.
    host::AccessMonitor monitor;
    WRITE_REGISTER_USHORT(Word(0x0900), 0x4241);     // ring bytes
    WRITE_REGISTER_USHORT(Word(0x3FD4), 0x0002);     // then the index
    WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1);         // then the notification
    (void)host::ModemRead16(Window::Dpram, 0x3FD4);  // the modem looks
    (void)READ_REGISTER_UCHAR(kDpram + 0x0900);
    host::ModemWrite16(Window::Dpram, 0x3FD6, 0x0002);

    std::vector<Access> all = monitor.Take();
    ASSERT_EQ(all.size(), 6u);
    // An expected record without its sequence number, which is only required to grow from one
    // access to the next.
    struct Want {
        Side side;
        Window window;
        bool store;
        uint8_t width;
        uint32_t offset;
        uint32_t value;
    };
    // One row for each access above, in program order. The fifth is a byte load from the word
    // 0x4241, so its value is 0x41.
    const Want want[] = {
        {Side::Host, Window::Dpram, true, 16, 0x0900, 0x4241}, {Side::Host, Window::Dpram, true, 16, 0x3FD4, 2},
        {Side::Host, Window::Ctrl, true, 32, 0x40C, 1},        {Side::Modem, Window::Dpram, false, 16, 0x3FD4, 2},
        {Side::Host, Window::Dpram, false, 8, 0x0900, 0x41},   {Side::Modem, Window::Dpram, true, 16, 0x3FD6, 2},
    };
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].side, want[i].side);
        EXPECT_EQ(all[i].window, want[i].window);
        EXPECT_EQ(all[i].store, want[i].store);
        EXPECT_EQ(all[i].width, want[i].width);
        EXPECT_EQ(all[i].offset, want[i].offset);
        EXPECT_EQ(all[i].value, want[i].value);
        if (i > 0) {
            EXPECT_GT(all[i].seq, all[i - 1].seq);
        }
    }
    EXPECT_TRUE(monitor.Take().empty());  // Take clears

    WRITE_REGISTER_USHORT(Word(0x0000), 1);
    host::ModemWrite16(Window::Dpram, 0x0002, 2);
    // A filtered view of the record: it leaves out the modem's store and clears nothing, unlike
    // Take.
    std::vector<Access> hostOnly = monitor.HostAccesses();
    ASSERT_EQ(hostOnly.size(), 1u);
    EXPECT_EQ(hostOnly[0].offset, 0u);
    EXPECT_EQ(monitor.Take().size(), 2u);  // HostAccesses left both in place
}

TEST_F(Windows, AMonitorOfHostStoresRecordsOnlyThemAndLoadsStillSeeMemory) {
    // This mode leaves the modem's accesses and the driver's loads out of the record, but they
    // must still reach memory as usual.
    host::AccessMonitor monitor(host::AccessMonitor::Watch::HostStores);
    WRITE_REGISTER_UCHAR(kDpram + 0x0901, 0x43);
    USHORT words[2] = {0x4241, 0x4443};
    WRITE_REGISTER_BUFFER_USHORT(Word(0x0A00), words, 2);
    WRITE_REGISTER_ULONG(CtrlReg(0x410), 1);
    host::ModemWrite16(Window::Dpram, 0x3FD6, 7);
    host::ModemWrite8(Window::Dpram, 0x0100, 0x55);
    EXPECT_EQ(READ_REGISTER_USHORT(Word(0x3FD6)), 7u);  // the modem's store is in memory
    EXPECT_EQ(READ_REGISTER_UCHAR(kDpram + 0x0100), 0x55u);
    UCHAR back[4] = {};
    READ_REGISTER_BUFFER_UCHAR(kDpram + 0x0A00, back, 4);
    EXPECT_EQ(back[0], 0x41u);
    EXPECT_EQ(back[3], 0x44u);
    EXPECT_EQ(host::ModemRead8(Window::Dpram, 0x0901), 0x43u);

    std::vector<Access> all = monitor.Take();
    // The byte store, two words from the run and the control store make four. The run counts once
    // per word, at 0x0A00 and 0x0A02.
    ASSERT_EQ(all.size(), 4u);
    const uint32_t offsets[] = {0x0901, 0x0A00, 0x0A02, 0x410};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].side, Side::Host);
        EXPECT_TRUE(all[i].store);
        EXPECT_EQ(all[i].offset, offsets[i]);
    }
    EXPECT_EQ(all[3].window, Window::Ctrl);
}

// A monitor must begin with an empty record: neither an earlier monitor nor a store made between
// the two may show up in it.
TEST_F(Windows, WithoutAMonitorNothingIsRecordedForTheNextOne) {
    { host::AccessMonitor first; }
    WRITE_REGISTER_USHORT(Word(0x0000), 1);  // nobody watching
    host::AccessMonitor second;
    EXPECT_TRUE(second.Take().empty());
    WRITE_REGISTER_USHORT(Word(0x0002), 2);
    EXPECT_EQ(second.Take().size(), 1u);
}

TEST_F(Windows, TheMonitorOrdersAccessesOfTwoThreadsAsTheyHappened) {
    host::AccessMonitor monitor;
    // The modem publishes each value only after seeing the host's previous one, so the
    // record must alternate host, modem, host, ...
    constexpr int kRounds = 200;
    // Round by round: the host stores 1 at 0x10, the modem sees it and answers 1 at 0x12, and only
    // then does the host store 2. Each side waits for the other, so the order of the stores is
    // fixed although two threads make them.
    std::thread modem([] {
        for (int i = 0; i < kRounds; ++i) {
            while (host::ModemRead16(Window::Dpram, 0x10) != i + 1) std::this_thread::yield();
            host::ModemWrite16(Window::Dpram, 0x12, static_cast<uint16_t>(i + 1));
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        WRITE_REGISTER_USHORT(Word(0x10), static_cast<USHORT>(i + 1));
        while (READ_REGISTER_USHORT(Word(0x12)) != i + 1) std::this_thread::yield();
    }
    modem.join();
    std::vector<Access> stores;
    // The polling loads are recorded too, in a number that depends on timing, so only the stores
    // are kept.
    for (const Access& a : monitor.Take()) {
        if (a.store) stores.push_back(a);
    }
    // Two stores per round: entry 2 * i is the host's and entry 2 * i + 1 the modem's answer, both
    // with the value i + 1.
    ASSERT_EQ(stores.size(), 2u * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(stores[2 * i].side, Side::Host);
        EXPECT_EQ(stores[2 * i].value, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(stores[2 * i + 1].side, Side::Modem);
        EXPECT_EQ(stores[2 * i + 1].value, static_cast<uint32_t>(i + 1));
    }
}

// ---------------------------------------------------------------- notify hook

struct HookCase {
    const char* name;
    // Run twice for each case, without a monitor and with one, so it must be repeatable.
    std::function<void()> access;
    bool fires;
    // The window, offset and value are what the hook should be given. They are not looked at when
    // fires is false.
    Window window;
    uint32_t offset;
    uint32_t value;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class NotifyHook : public Windows, public ::testing::WithParamInterface<HookCase> {};

// Checked on both paths of the accessors: the inline one and the monitored one.
TEST_P(NotifyHook, FiresAfterHostNotifyStoresOnly) {
    for (bool monitored : {false, true}) {
        SCOPED_TRACE(monitored ? "with a monitor" : "without a monitor");
        // Reset in each round as well: otherwise the second round would find the first one's value
        // in memory, and reading it inside the hook would not show that the store came before the
        // call.
        host::WindowsReset(kBoard);
        // Optional, so that the monitor exists in the second round only and is detached when the
        // round ends.
        std::optional<host::AccessMonitor> monitor;
        if (monitored) monitor.emplace();
        std::vector<std::tuple<Window, uint32_t, uint32_t, uint32_t>> calls;
        host::SetNotifyHook(
            [&](Window w, uint32_t off, uint32_t v) {
                // The store is already in memory when the hook runs.
                uint32_t seen = w == Window::Ctrl ? host::ModemRead32(w, off) : host::ModemRead16(w, off);
                calls.emplace_back(w, off, v, seen);
            },
            kHookWord);
        GetParam().access();
        // Removed before calls is examined and before it goes out of scope, because the hook holds
        // a reference to it.
        host::RemoveNotifyHook();
        if (!GetParam().fires) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        // Once, not merely at least once: a store must not be announced twice.
        ASSERT_EQ(calls.size(), 1u);
        auto [w, off, v, seen] = calls[0];
        EXPECT_EQ(w, GetParam().window);
        EXPECT_EQ(off, GetParam().offset);
        EXPECT_EQ(v, GetParam().value);
        EXPECT_EQ(seen, GetParam().value);
    }
}

// The host's 32-bit stores to 0x40C and 0x410 and its 16-bit store to the watched word call the
// hook. A store to the word beside it, a byte store at the watched address, a control load and the
// modem's own stores do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyHook,
    ::testing::Values(
        HookCase{"NotifyA", [] { WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1); }, true, Window::Ctrl, 0x40C, 1},
        HookCase{"NotifyB", [] { WRITE_REGISTER_ULONG(CtrlReg(0x410), 1); }, true, Window::Ctrl, 0x410, 1},
        HookCase{"DpramNotifyWord", [] { WRITE_REGISTER_USHORT(Word(0x7FFE), 0x4345); }, true, Window::Dpram, 0x7FFE,
                 0x4345},
        HookCase{"RingStore", [] { WRITE_REGISTER_USHORT(Word(0x7FFC), 0x4345); }, false, Window::Dpram, 0, 0},
        HookCase{"ByteAtNotifyWord", [] { WRITE_REGISTER_UCHAR(kDpram + 0x7FFE, 0x45); }, false, Window::Dpram, 0, 0},
        HookCase{"CtrlLoad", [] { (void)READ_REGISTER_ULONG(CtrlReg(0x40C)); }, false, Window::Ctrl, 0, 0},
        HookCase{"ModemCtrlStore", [] { host::ModemWrite32(Window::Ctrl, 0x40C, 1); }, false, Window::Ctrl, 0, 0},
        HookCase{"ModemNotifyWord", [] { host::ModemWrite16(Window::Dpram, 0x7FFE, 1); }, false, Window::Dpram, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The hook watches the DPRAM word its owner names, not one the platform knows: stores
// at another word, single or in a run, never call it.
TEST_F(Windows, TheHookWatchesTheDpramWordItWasGivenOnly) {
    constexpr uint32_t kOther = 0x0100;
    for (bool monitored : {false, true}) {
        SCOPED_TRACE(monitored ? "with a monitor" : "without a monitor");
        std::optional<host::AccessMonitor> monitor;
        if (monitored) monitor.emplace();
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        host::SetNotifyHook(
            [&](Window w, uint32_t off, uint32_t v) {
                if (w == Window::Dpram) calls.emplace_back(off, v);
            },
            kOther);
        // The word the other tests watch is an ordinary one here, because this hook was given
        // kOther.
        WRITE_REGISTER_USHORT(Word(kHookWord), 0x4345);
        WRITE_REGISTER_USHORT(Word(kOther), 0x1111);
        USHORT run[3] = {0x2222, 0x3333, 0x4444};
        // Covers 0x7FFC to 0x8001 and so passes over kHookWord, which must not call this hook
        // either.
        WRITE_REGISTER_BUFFER_USHORT(Word(kHookWord - 2), run, 3);
        // Starts at 0x00FE, so the second element, 0x3333, lands on kOther and is the value the
        // hook gets.
        WRITE_REGISTER_BUFFER_USHORT(Word(kOther - 2), run, 3);
        host::RemoveNotifyHook();
        WRITE_REGISTER_USHORT(Word(kOther), 0x5555);  // no hook, no word watched
        // Two calls, one from the single store and one from the run. The 0x5555 stored after the
        // removal is missing here but is in memory, as the next line checks.
        EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{kOther, 0x1111}, {kOther, 0x3333}}));
        EXPECT_EQ(host::ModemRead16(Window::Dpram, kOther), 0x5555u);
    }
}

TEST_F(Windows, RemovingTheHookWaitsForARunningCallToEnd) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    host::SetNotifyHook(
        [&](Window, uint32_t, uint32_t) {
            // A promise can be set only once, so a second call of this hook would throw instead of
            // going unnoticed.
            entered.set_value();
            std::this_thread::sleep_for(200ms);
            finished = true;
        },
        kHookWord);
    std::thread driver([] { WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1); });
    // Makes sure the call is under way before the removal starts. Otherwise the removal might come
    // first and have nothing to wait for.
    entered.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    host::RemoveNotifyHook();
    auto waited = std::chrono::steady_clock::now() - start;
    // Checked before the driver thread is joined, so it is the removal that waited for the hook,
    // not the join.
    EXPECT_TRUE(finished.load());  // what the hook used may be freed now
    EXPECT_LT(waited, 10s);
    driver.join();
    // Gone: a later store calls nothing.
    WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1);
}

TEST_F(Windows, AHookMayRemoveItselfFromInsideItsCall) {
    int calls = 0;
    host::SetNotifyHook(
        [&](Window, uint32_t, uint32_t) {
            // The removal comes last, so nothing the lambda captured is used after it.
            ++calls;
            host::RemoveNotifyHook();
        },
        kHookWord);
    // The removal cannot wait for the running call here, as in the test above, because it is part
    // of that call and would wait for itself. The first store has to return, and the second finds
    // no hook.
    WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1);
    WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1);
    EXPECT_EQ(calls, 1);
}

// Stores on several threads while the hook is replaced again and again: every call goes
// to a hook that is installed, none to one whose replacement has returned, and what a
// replaced hook owned is gone when SetNotifyHook returns.
TEST_F(Windows, AHookReplacedUnderConcurrentStoresIsNeverCalledAfterward) {
    constexpr int kHooks = 100;
    constexpr int kThreads = 4;
    // The record of one hook. removed is set once the call that replaced the hook has returned; a
    // call that sees it set has come too late.
    struct Generation {
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
    };
    // Sized at construction, because atomics can be neither copied nor moved and the vector could
    // not grow later.
    std::vector<Generation> gens(kHooks);
    std::atomic<int> late{0};
    std::atomic<bool> stop{false};
    // Stops and joins the threads on every way out, including an ASSERT that returns from the loop
    // below. It is declared after gens, late and stop, so it is destroyed before them, while a
    // hook still in use may refer to them.
    struct Drivers {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Drivers() {
            stop.store(true);
            for (auto& t : threads) t.join();
        }
    } drivers{stop, {}};
    for (int t = 0; t < kThreads; ++t)
        drivers.threads.emplace_back([&stop] {
            while (!stop.load()) WRITE_REGISTER_ULONG(CtrlReg(0x40C), 1);
        });
    // Weak references, to see whether a hook's captures have been destroyed without keeping them
    // alive.
    std::vector<std::weak_ptr<int>> owned(kHooks);
    for (int g = 0; g < kHooks; ++g) {
        auto token = std::make_shared<int>(g);
        owned[g] = token;
        host::SetNotifyHook(
            [&gens, &late, g, token](Window, uint32_t, uint32_t) {
                if (gens[g].removed.load()) late.fetch_add(1);
                gens[g].calls.fetch_add(1);
            },
            kHookWord);
        token.reset();
        if (g > 0) {
            // Set only after SetNotifyHook has returned. A call to the old hook that was still
            // running during the replacement is allowed and must not count as late.
            gens[g - 1].removed.store(true);
            EXPECT_TRUE(owned[g - 1].expired()) << "hook " << g - 1 << " outlived its replacement";
        }
        EXPECT_FALSE(owned[g].expired());
        // Waits until the new hook has been called at least once, so that each replacement happens
        // while stores really reach the hook. The deadline turns a hook that is never called into
        // a failure instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (gens[g].calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(gens[g].calls.load(), 0) << "hook " << g << " was never called";
    }
    // The last hook has no successor, so its removal has to give the same guarantees as a
    // replacement.
    host::RemoveNotifyHook();
    gens[kHooks - 1].removed.store(true);
    EXPECT_TRUE(owned[kHooks - 1].expired());
    EXPECT_EQ(late.load(), 0);
}

// ---------------------------------------------------------------- bad addresses

using WindowsDeathTest = Windows;

// The platform has no board of its own: nothing reaches a window before one is named.
TEST(WindowsUnattachedDeathTest, AnyWindowUseBeforeTheBoardIsNamedAbortsWithAMessage) {
    // No fixture, since its SetUp would name the board. GoogleTest runs suites whose names end in
    // DeathTest ahead of the others, and this one comes first among those in the file. Under
    // another name it could run after a test that has already named the board in the process.
    EXPECT_DEATH(WRITE_REGISTER_USHORT(Word(0x10), 1), "before any host::WindowsReset");
    EXPECT_DEATH((void)READ_REGISTER_UCHAR(kDpram), "before any host::WindowsReset");
    EXPECT_DEATH((void)host::ModemRead16(Window::Dpram, 0), "before any host::WindowsReset");
    EXPECT_DEATH((void)host::WindowBase(Window::Ctrl), "before any host::WindowsReset");
}

TEST_F(WindowsDeathTest, AnotherBoardInTheSameProcessAbortsAndTheSameOneIsAFreshDevice) {
    WRITE_REGISTER_USHORT(Word(0x20), 0xBEEF);
    host::WindowsReset(kBoard);
    EXPECT_EQ(host::ModemRead16(Window::Dpram, 0x20), 0u);
    // Moved by 0x1000, the control window still does not overlap the DPRAM, so the layout is a
    // possible one and is refused only because the process already has a board.
    host::WindowLayout moved = kBoard;
    moved.ctrlBus += 0x1000;
    EXPECT_DEATH(host::WindowsReset(moved), "a process has one board");
}

TEST(WindowsUnattachedDeathTest, ABoardThatCannotBeIsRefusedWithAMessage) {
    struct Bad {
        host::WindowLayout layout;
        // Matched as a regular expression against what the dying process prints to stderr.
        const char* message;
    };
    // First a control window that begins inside the DPRAM's 0x2000 bytes, then two windows at the
    // same address, an empty window, one of 0x0FFE bytes, and one that runs off the 32-bit bus:
    // 0xFFFFF000 + 0x2000 is 0x100001000.
    const Bad cases[] = {
        {{0xA0000000u, 0x2000u, 0xA0001000u, 0x1000u}, "overlap"},
        {{0xA0000000u, 0x1000u, 0xA0000000u, 0x1000u}, "overlap"},
        {{0xA0000000u, 0u, 0xB0000000u, 0x1000u}, "not a board window"},
        {{0xA0000000u, 0x1000u, 0xB0000000u, 0x0FFEu}, "not a board window"},
        {{0xFFFFF000u, 0x2000u, 0xB0000000u, 0x1000u}, "not a board window"},
    };
    // Each attempt dies in a child process, so no board stays named here and every case starts
    // from the same state.
    for (const Bad& c : cases) EXPECT_DEATH(host::WindowsReset(c.layout), c.message);
}

TEST_F(WindowsDeathTest, ABusAddressOutsideBothWindowsAbortsWithAMessage) {
    // The first address after the DPRAM: 0xB51F0000 + 0x10000.
    EXPECT_DEATH(WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(uintptr_t{0xB5200000}), 1),
                 "bus address 0xB5200000");
    // Starts inside the control window, but its four bytes end at 0x1002, past the size of 0x1000,
    // so the width of the access counts as well as its address.
    EXPECT_DEATH((void)READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(uintptr_t{kBoard.ctrlBus + 0xFFE})),
                 "outside");
    // The modem's side has the same rule: a 16-bit store at the last byte, 0xFFFF, would need one
    // byte more than the window has.
    EXPECT_DEATH(host::ModemWrite16(Window::Dpram, 0xFFFF, 1), "outside the DPRAM window");
}

}  // namespace
