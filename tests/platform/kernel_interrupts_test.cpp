// Interrupt bindings: masked from the start, armed by InterruptDone, masked again by
// each delivery, raises latched while masked, released by InterruptDisable; a raise on
// an unbound id waits for the next binding.
#include <atomic>
#include <string>
#include <thread>

#include "host/board.h"
#include "tests/platform/kernel_util.h"

using ktest::Handle;

namespace {

constexpr DWORD kSysIntr = 0x41;

// One script step: 'R' raise, 'D' InterruptDone, then poll the event: '1' it was set
// (the poll consumes it), '0' it was not.
struct Script {
    const char* name;
    const char* steps;  // pairs: operation, expected poll
};

class InterruptScript : public ::testing::TestWithParam<Script> {};

TEST_P(InterruptScript, DeliversExactlyAsScripted) {
    Handle ev(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    std::string steps = GetParam().steps;
    ASSERT_EQ(steps.size() % 2, 0u);
    for (size_t i = 0; i < steps.size(); i += 2) {
        if (steps[i] == 'R') {
            EXPECT_TRUE(host::RaiseInterrupt(kSysIntr));
        } else {
            InterruptDone(kSysIntr);
        }
        DWORD expect = steps[i + 1] == '1' ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        EXPECT_EQ(WaitForSingleObject(ev.get(), 0), expect)
            << "after step " << i / 2 + 1 << " '" << steps[i] << "' of " << steps;
    }
    InterruptDisable(kSysIntr);
}

INSTANTIATE_TEST_SUITE_P(Kernel, InterruptScript,
                         ::testing::Values(
                             // Bound but never armed: the raise waits for the first InterruptDone.
                             Script{"MaskedUntilFirstDone", "R0D1"}, Script{"ArmedRaiseDelivers", "D0R1"},
                             // A delivery masks: the next raise is held until the service re-arms.
                             Script{"DeliveryMasksUntilDone", "D0R1R0D1"},
                             // Several raises while masked make one delivery.
                             Script{"LatchCoalesces", "D0R1R0R0R0D1D0R1"},
                             // Done without a pending raise only arms; a second Done changes nothing.
                             Script{"DoneTwiceThenRaise", "D0D0R1R0"},
                             // Latched delivery at Done leaves it masked again.
                             Script{"LatchedDeliveryMasksAgain", "R0D1R0D1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelInterrupts, BindRefusals) {
    Handle ev(ktest::NewEvent());
    Handle other(ktest::NewEvent());
    EXPECT_FALSE(host::InterruptBound(kSysIntr));

    SetLastError(0);
    EXPECT_FALSE(InterruptInitialize(kSysIntr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InterruptInitialize(kSysIntr, GetCurrentThread(), nullptr, 0));
    EXPECT_FALSE(host::InterruptBound(kSysIntr));

    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    EXPECT_TRUE(host::InterruptBound(kSysIntr));
    SetLastError(0);
    EXPECT_FALSE(InterruptInitialize(kSysIntr, other.get(), nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);

    // The refused second binding did not take over: raises still go to the first event.
    InterruptDone(kSysIntr);
    host::RaiseInterrupt(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_TIMEOUT);
    InterruptDisable(kSysIntr);
}

TEST(KernelInterrupts, DisableReleasesTheBinding) {
    Handle ev(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    InterruptDone(kSysIntr);
    InterruptDisable(kSysIntr);
    EXPECT_FALSE(host::InterruptBound(kSysIntr));
    EXPECT_FALSE(host::RaiseInterrupt(kSysIntr));
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    InterruptDone(kSysIntr);     // on an unbound id: nothing
    InterruptDisable(kSysIntr);  // twice: nothing

    // The id can be bound again, and starts masked again.
    Handle again(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, again.get(), nullptr, 0));
    host::RaiseInterrupt(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_TIMEOUT);
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
    InterruptDisable(kSysIntr);
}

TEST(KernelInterrupts, LatchIsForgottenByDisable) {
    Handle ev(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    host::RaiseInterrupt(kSysIntr);  // latched
    InterruptDisable(kSysIntr);
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    InterruptDisable(kSysIntr);
}

// A raise before anyone binds the id is an asserted line: the binding starts with it
// latched, and the first InterruptDone delivers it once.
TEST(KernelInterrupts, ARaiseBeforeTheBindingIsDeliveredByTheFirstDone) {
    Handle ev(ktest::NewEvent());
    EXPECT_FALSE(host::RaiseInterrupt(kSysIntr));
    EXPECT_FALSE(host::RaiseInterrupt(kSysIntr));  // still one line, one delivery
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT) << "bound but not armed yet";
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT) << "delivered once";
    InterruptDisable(kSysIntr);

    // After a disable the line is unbound again: a raise then reaches the next binding.
    EXPECT_FALSE(host::RaiseInterrupt(kSysIntr));
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    InterruptDisable(kSysIntr);
}

TEST(KernelInterrupts, PendingRaisesBelongToTheirIdAndAFreshBoardForgetsThem) {
    Handle ev(ktest::NewEvent());
    host::RaiseInterrupt(0x42);
    ASSERT_TRUE(InterruptInitialize(0x41, ev.get(), nullptr, 0));
    InterruptDone(0x41);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT) << "0x42's raise is not 0x41's";
    InterruptDisable(0x41);

    host::ForgetPendingInterrupts();
    ASSERT_TRUE(InterruptInitialize(0x42, ev.get(), nullptr, 0));
    InterruptDone(0x42);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    InterruptDisable(0x42);
}

// A raise that races the binding is delivered whichever comes first: pending before
// the binding, latched between binding and re-arm, at once after it.
TEST(KernelInterrupts, ARaiseRacingTheBindingIsNeverLost) {
    Handle ev(ktest::NewEvent());
    for (int round = 0; round < 500; ++round) {
        std::atomic<bool> go{false};
        std::thread source([&] {
            while (!go.load()) {
            }
            host::RaiseInterrupt(kSysIntr);
        });
        go.store(true);
        ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
        InterruptDone(kSysIntr);
        source.join();
        ASSERT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0) << "round " << round;
        InterruptDisable(kSysIntr);
        host::ForgetPendingInterrupts();
    }
}

TEST(KernelInterrupts, IdsAreIndependent) {
    Handle a(ktest::NewEvent());
    Handle b(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(0x41, a.get(), nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(0x42, b.get(), nullptr, 0));
    InterruptDone(0x41);
    host::RaiseInterrupt(0x42);  // masked, latched on 0x42 only
    host::RaiseInterrupt(0x41);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_TIMEOUT);
    InterruptDone(0x42);
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0);
    InterruptDisable(0x41);
    InterruptDisable(0x42);
}

TEST(KernelInterrupts, BindingKeepsTheEventAliveAfterItsHandleCloses) {
    const host::Census before = host::GetCensus();
    HANDLE ev = ktest::NewEvent();
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev, nullptr, 0));
    ASSERT_TRUE(CloseHandle(ev));
    EXPECT_EQ(host::GetCensus().events, before.events + 1);
    InterruptDone(kSysIntr);
    EXPECT_TRUE(host::RaiseInterrupt(kSysIntr));  // sets an object no handle names: harmless
    InterruptDisable(kSysIntr);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

TEST(KernelInterrupts, WakesASleepingServiceThread) {
    Handle ev(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    InterruptDone(kSysIntr);
    DWORD result = 0;
    std::thread service([&] { result = WaitForSingleObject(ev.get(), 20000); });
    ASSERT_TRUE(ktest::WaitForWaiters(ev.get(), 1));
    EXPECT_TRUE(host::RaiseInterrupt(kSysIntr));
    service.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    InterruptDisable(kSysIntr);
}

// A raiser and a service that re-arms after each wake-up, as the dispatch thread does:
// whatever the interleaving, the service sees a wake-up after the last raise.
TEST(KernelInterrupts, NoRaiseIsLostAgainstAConcurrentService) {
    constexpr int kRaises = 5000;
    Handle ev(ktest::NewEvent());
    ASSERT_TRUE(InterruptInitialize(kSysIntr, ev.get(), nullptr, 0));
    InterruptDone(kSysIntr);
    std::atomic<int> raised{0};
    std::atomic<int> seenUpTo{0};
    std::atomic<bool> stop{false};
    std::atomic<int> wakeups{0};
    std::thread service([&] {
        while (!stop.load()) {
            if (WaitForSingleObject(ev.get(), 50) != WAIT_OBJECT_0) continue;
            wakeups.fetch_add(1);
            seenUpTo.store(raised.load());
            InterruptDone(kSysIntr);
        }
    });
    std::thread raiser([&] {
        for (int i = 0; i < kRaises; ++i) {
            raised.fetch_add(1);
            host::RaiseInterrupt(kSysIntr);
        }
    });
    raiser.join();
    EXPECT_TRUE(ktest::WaitUntil([&] { return seenUpTo.load() == kRaises; }));
    stop = true;
    service.join();
    EXPECT_GE(wakeups.load(), 1);
    EXPECT_LE(wakeups.load(), kRaises);
    InterruptDisable(kSysIntr);
}

}  // namespace
