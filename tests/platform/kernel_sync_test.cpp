// Critical sections (recursive for the owner, exclusive for others) and the interlocked
// operations (old or new value as declared, atomic under contention).
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tests/platform/kernel_util.h"

namespace {

// ---------------------------------------------------------------- critical sections

bool TryFromAnotherThread(CRITICAL_SECTION* cs) {
    // The probe runs on a thread of its own because the section is recursive: a try from the
    // calling thread would succeed whenever that thread already owns it.
    bool got = false;
    std::thread t([&] {
        got = TryEnterCriticalSection(cs) != FALSE;
        // Only the thread that entered may leave, so the probe undoes its own entry here and the
        // section ends up as the test had it.
        if (got) LeaveCriticalSection(cs);
    });
    // The join also makes the plain bool readable without a race, since the thread's write happens
    // before join returns.
    t.join();
    return got;
}

// Three entries, two by Enter and one by Try, need three leaves. After two of them one entry is
// still counted, so the other thread is refused; the third leave takes the count to zero and the
// same probe then succeeds.
TEST(KernelCriticalSection, RecursiveForTheOwnerExclusiveForOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_NE(cs.HostLock, nullptr);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner again: no deadlock
    // A successful try by the owner counts as one more entry and has to be paired with a leave of
    // its own.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_FALSE(TryFromAnotherThread(&cs));
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(TryFromAnotherThread(&cs));  // still held once
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(TryFromAnotherThread(&cs));
    DeleteCriticalSection(&cs);
    EXPECT_EQ(cs.HostLock, nullptr);
}

TEST(KernelCriticalSection, EnterWaitsForTheOwner) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    std::thread t([&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    // The result must stay false for the whole wait. A thread that is slow to start cannot fail
    // this check, because it cannot set the flag while the section is held.
    EXPECT_FALSE(ktest::WaitUntil([&] { return entered.load(); }, 100));
    // This has to come before the join, since the thread can only finish once it gets the section.
    LeaveCriticalSection(&cs);
    t.join();
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&cs);
}

TEST(KernelCriticalSection, GuardsAPlainCounter) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;  // guarded by cs
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                // The nested entry puts the recursion count under contention too: the inner leave
                // must not let another thread in, only the outer one.
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 20000 passes. The counter is not atomic, so two threads inside at once could
    // lose an increment and leave the sum short.
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(KernelCriticalSection, CensusCountsInitialisedOnes) {
    // The count is compared with a baseline, so sections that already exist elsewhere do not
    // matter.
    const long before = host::GetCensus().criticalSections;
    CRITICAL_SECTION a;
    CRITICAL_SECTION b;
    InitializeCriticalSection(&a);
    InitializeCriticalSection(&b);
    EXPECT_EQ(host::GetCensus().criticalSections, before + 2);
    DeleteCriticalSection(&a);
    // If the repeated delete were counted, the next check would read the baseline instead of one
    // above it.
    DeleteCriticalSection(&a);  // a second delete is nothing
    EXPECT_EQ(host::GetCensus().criticalSections, before + 1);
    DeleteCriticalSection(&b);
    EXPECT_EQ(host::GetCensus().criticalSections, before);
}

TEST(KernelCriticalSectionDeath, EnteringAnUninitialisedOneStopsLoudly) {
    // The braces zero the structure, so the test starts from a known state and not from leftover
    // stack contents. EXPECT_DEATH runs the call in a child process and matches the text against
    // its error output.
    CRITICAL_SECTION cs{};
    EXPECT_DEATH(EnterCriticalSection(&cs), "not initialised");
}

// ---------------------------------------------------------------- interlocked

struct InterlockedCase {
    const char* name;
    LONG start;
    // Wrapping each call in a function of one signature lets operations with different operands
    // share a single table.
    std::function<LONG(LONG volatile*)> op;
    // For the exchange, add, or and and cases this is the value before the operation; for
    // increment and decrement it is the value after.
    LONG expectReturn;
    LONG expectAfter;
};

class InterlockedTable : public ::testing::TestWithParam<InterlockedCase> {};

TEST_P(InterlockedTable, ReturnsAndStoresAsDeclared) {
    const InterlockedCase& c = GetParam();
    LONG word = c.start;
    EXPECT_EQ(c.op(&word), c.expectReturn);
    EXPECT_EQ(word, c.expectAfter);
}

// CompareExchange takes the new value first and the comparand second. Starting at 5, comparand 5
// matches and stores 9, while comparand 4 leaves 5 in place; both return 5, so a caller detects
// success by comparing the result with the comparand.
INSTANTIATE_TEST_SUITE_P(
    Kernel, InterlockedTable,
    ::testing::Values(
        InterlockedCase{"ExchangeOld", 5, [](LONG volatile* w) { return InterlockedExchange(w, 9); }, 5, 9},
        InterlockedCase{"CompareExchangeHit", 5, [](LONG volatile* w) { return InterlockedCompareExchange(w, 9, 5); },
                        5, 9},
        InterlockedCase{"CompareExchangeMiss", 5, [](LONG volatile* w) { return InterlockedCompareExchange(w, 9, 4); },
                        5, 5},
        InterlockedCase{"ExchangeAddOld", 5, [](LONG volatile* w) { return InterlockedExchangeAdd(w, -7); }, 5, -2},
        InterlockedCase{"IncrementNew", 5, [](LONG volatile* w) { return InterlockedIncrement(w); }, 6, 6},
        InterlockedCase{"DecrementNew", 0, [](LONG volatile* w) { return InterlockedDecrement(w); }, -1, -1},
        InterlockedCase{"IncrementWraps", INT32_MAX, [](LONG volatile* w) { return InterlockedIncrement(w); },
                        INT32_MIN, INT32_MIN},
        InterlockedCase{"OrOld", 0x0F, [](LONG volatile* w) { return InterlockedOr(w, 0x30); }, 0x0F, 0x3F},
        InterlockedCase{"AndOld", 0x3F, [](LONG volatile* w) { return InterlockedAnd(w, ~0x10); }, 0x3F, 0x2F},
        InterlockedCase{"ReadAcquire", 77, [](LONG volatile* w) { return ReadAcquire(w); }, 77, 77},
        InterlockedCase{"WriteRelease", 77,
                        [](LONG volatile* w) {
                            // The fixed 0 returned below only satisfies the table's signature;
                            // what this case really checks is the stored 78.
                            WriteRelease(w, 78);
                            return (LONG)0;
                        },
                        0, 78}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KernelInterlocked, NoUpdateIsLostUnderContention) {
    LONG counter = 0;
    LONG bits = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20000; ++k) {
                // One pass adds 1, adds 2 and takes 1 away, a net gain of 2, so the total is 8 *
                // 20000 * 2 = 320000.
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd(&counter, 2);
                InterlockedDecrement(&counter);
            }
            // Each thread sets and clears bits of its own; none may undo another's.
            for (int k = 0; k < 1000; ++k) {
                // Thread i works on bit i + 8, so thread 0 toggles 0x100 and thread 7 toggles
                // 0x8000, all within the same word.
                InterlockedOr(&bits, 1 << (i + 8));
                InterlockedAnd(&bits, ~(1 << (i + 8)));
            }
            // The low bit is set once and never cleared. Eight threads leave 0xFF, and a lost
            // update would show as a missing low bit or a leftover high one.
            InterlockedOr(&bits, 1 << i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000 * 2);
    EXPECT_EQ(bits, 0xFF);
}

TEST(KernelInterlocked, ReleaseStorePublishesEarlierWrites) {
    static int payload = 0;  // plain data, published by the release store of `ready`
    LONG ready = 0;
    std::thread producer([&] {
        payload = 1234;
        // The release store keeps the payload write ahead of it. With a plain store the consumer
        // could see ready as 1 and still read the old payload.
        WriteRelease(&ready, 1);
    });
    int seen = 0;
    while (ReadAcquire(&ready) == 0) std::this_thread::yield();
    // Reading before the join is deliberate: the join would order the two threads by itself and
    // hide a missing acquire or release.
    seen = payload;
    producer.join();
    EXPECT_EQ(seen, 1234);
}

}  // namespace
