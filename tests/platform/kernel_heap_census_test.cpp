// Local heap, the census of live objects, and fault injection on allocations and on
// object creations.
#include <cstring>
#include <functional>
#include <vector>

#include "host/board.h"
#include "tests/platform/kernel_util.h"

using ktest::Handle;

namespace {

// ---------------------------------------------------------------- heap

class AllocSizeTable : public ::testing::TestWithParam<UINT> {};

TEST_P(AllocSizeTable, LptrBlocksAreZeroFilledAlignedAndCounted) {
    const UINT size = GetParam();
    const host::Census before = host::GetCensus();
    // This total only ever grows here: the free of the dirty block does not lower it, so the test
    // later expects it 2 higher while the census shows just 1 more live block.
    const uint64_t allocations = host::GetCounters().allocations;
    // Dirty a block of the same size first, so a recycled one would show old bytes.
    auto* dirty = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, size);
    LocalFree(dirty);

    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // ASSERT rather than EXPECT, so a block that was not cleared stops at its first bad byte
    // instead of reporting up to 65536 of them.
    for (UINT i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
    std::memset(p, 0x5A, size);  // the whole block is ours (ASan checks the end)
    EXPECT_EQ(host::GetCensus().heapBlocks, before.heapBlocks + 1);
    EXPECT_EQ(host::GetCounters().allocations, allocations + 2);
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(host::GetCensus(), before);
}

// Size 0 must still give a real block: non-null, aligned, counted and freeable, though the fills
// and the byte loop then touch nothing. 28 is not a multiple of 16, so the alignment cannot simply
// follow from the size asked for.
INSTANTIATE_TEST_SUITE_P(Kernel, AllocSizeTable, ::testing::Values(0u, 1u, 28u, 4096u, 65536u));

// A block of nearly 4 GiB: a 32-bit process cannot hold it with its header, so it is
// refused rather than granted smaller than asked; a 64-bit one may grant it, whole. The
// sizes are those whose header would wrap a 32-bit size (a sanitizer on a 32-bit build
// stops the program at any single request above 3 GiB that reaches malloc).
class HugeAllocTable : public ::testing::TestWithParam<UINT> {};

TEST_P(HugeAllocTable, IsRefusedOrWhole) {
    const UINT size = GetParam();
    const host::Census before = host::GetCensus();
    // Cleared first, so that the code checked after a refusal can only come from this LocalAlloc.
    SetLastError(0);
    auto* p = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
    if (sizeof(void*) < 8) {
        ASSERT_EQ(p, nullptr) << "a 32-bit process has no room for it";
    }
    if (p == nullptr) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(host::GetCensus(), before);
        return;
    }
    // Two single writes show that the block spans the whole size without filling nearly 4 GiB of
    // memory.
    p[0] = 1;  // both ends are ours (ASan checks them)
    p[size - 1] = 2;
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(host::GetCensus(), before);
}

// With a header of 16 bytes, for example, even the smallest of these wraps: 0xFFFFFFF0 + 16 is 0
// in 32 bits. An unchecked sum would then ask for a tiny block and report success.
INSTANTIATE_TEST_SUITE_P(Kernel, HugeAllocTable, ::testing::Values(0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFFu));

TEST(KernelHeap, FreeOfNullIsNothing) {
    const host::Census before = host::GetCensus();
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(host::GetCensus(), before);
}

TEST(KernelHeap, FreeOfAForeignPointerIsRefused) {
    std::vector<uint64_t> foreign(8, 0x1111111111111111ull);
    void* p = &foreign[4];  // 32 readable bytes before it, none of them a block header
    SetLastError(0);
    // LocalFree answers null on success and gives the pointer back on failure, so getting p back
    // is the refusal. The vector still owns this memory, and the last check makes sure that the
    // refused call did not write to it.
    EXPECT_EQ(LocalFree(p), p);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(foreign[4], 0x1111111111111111ull);
}

TEST(KernelHeap, UnsupportedFlagsAreRefused) {
    const host::Census before = host::GetCensus();
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(0x0002 /* moveable */, 16), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host::GetCensus(), before);
}

// ---------------------------------------------------------------- fault injection

class FailNthAllocationTable : public ::testing::TestWithParam<int> {};

// With n = 2, call 1 succeeds, call 2 returns null and calls 3 to 5 succeed. So 4 blocks are live
// for each n, while the attempt count is 5 because the failed call is counted too.
TEST_P(FailNthAllocationTable, ExactlyTheNthFails) {
    const int n = GetParam();
    // Also zeroes the attempt count, which the check for exactly 5 attempts depends on.
    host::ClearFaults();
    const host::Census before = host::GetCensus();
    host::FailNthAllocation(n);
    std::vector<void*> got;
    for (int i = 1; i <= 5; ++i) {
        SetLastError(0);
        void* p = LocalAlloc(LPTR, 32);
        if (i == n) {
            EXPECT_EQ(p, nullptr) << "call " << i;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        } else {
            EXPECT_NE(p, nullptr) << "call " << i;
            got.push_back(p);
        }
    }
    EXPECT_EQ(host::AllocationsAttempted(), 5);
    EXPECT_EQ(host::GetCensus().heapBlocks, before.heapBlocks + 4);
    for (void* p : got) LocalFree(p);
    EXPECT_EQ(host::GetCensus(), before);
    // One shot: later allocations succeed again.
    void* p = LocalAlloc(LPTR, 8);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
}

// The first, a middle and the last of the five calls.
INSTANTIATE_TEST_SUITE_P(Kernel, FailNthAllocationTable, ::testing::Values(1, 2, 5));

TEST(KernelFaults, ClearFaultsDisarmsAndResetsCounts) {
    // Both faults are armed for the very next call, so if either survived ClearFaults, the
    // LocalAlloc or the NewEvent below would fail at once.
    host::FailNthAllocation(1);
    host::FailNthObjectCreation(1);
    host::ClearFaults();
    EXPECT_EQ(host::AllocationsAttempted(), 0);
    EXPECT_EQ(host::ObjectCreationsAttempted(), 0);
    void* p = LocalAlloc(LPTR, 8);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
    Handle ev(ktest::NewEvent());
    EXPECT_TRUE(ev);
    // Still 1 although an event was created since: allocations and object creations are counted
    // apart.
    EXPECT_EQ(host::AllocationsAttempted(), 1);
    EXPECT_EQ(host::ObjectCreationsAttempted(), 1);
}

DWORD Nothing(LPVOID) { return 0; }

struct Creator {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    // Creates one object; returns what to release it, or an empty function on failure.
    std::function<std::function<void()>()> create;
};

std::vector<Creator> Creators() {
    return {
        {"CreateEventW",
         [] {
             HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             return h ? std::function<void()>([h] { CloseHandle(h); }) : std::function<void()>();
         }},
        {"NamedCreateEventW",
         [] {
             HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"Tarnel_DMR");
             return h ? std::function<void()>([h] { CloseHandle(h); }) : std::function<void()>();
         }},
        {"CreateThread",
         [] {
             HANDLE h = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
             return h ? std::function<void()>([h] {
                 // The thread has to end before release returns, because the test compares the
                 // whole census, live threads included, right afterwards.
                 WaitForSingleObject(h, 20000);
                 CloseHandle(h);
             })
                      : std::function<void()>();
         }},
        {"InterruptInitialize",
         [] {
             // This case works in two stages, so it has to undo the first when the second fails:
             // an event left open here would show as a leak in the census. The CloseHandle on that
             // path must also leave the last error alone, since the test reads it after create
             // returns.
             HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             if (!ev) return std::function<void()>();
             if (!InterruptInitialize(0x41, ev, nullptr, 0)) {
                 CloseHandle(ev);
                 return std::function<void()>();
             }
             return std::function<void()>([ev] {
                 // Both steps are needed: a binding keeps its event alive even after the handle is
                 // closed, so closing alone would leave the event in the census.
                 InterruptDisable(0x41);
                 CloseHandle(ev);
             });
         }},
    };
}

class ObjectCreationFaultTable : public ::testing::TestWithParam<Creator> {};

TEST_P(ObjectCreationFaultTable, FailedCreationLeavesNothingBehind) {
    const Creator& c = GetParam();
    const host::Census before = host::GetCensus();
    host::ClearFaults();
    // Count how many creations one success takes, then fail each of them in turn.
    std::function<void()> release = c.create();
    ASSERT_TRUE(release);
    // Measured rather than written down per case, so the loop below follows if a call starts to
    // create more or fewer objects. The ClearFaults above makes the count cover this one create
    // call only.
    const int creations = host::ObjectCreationsAttempted();
    ASSERT_GE(creations, 1);
    release();
    ASSERT_EQ(host::GetCensus(), before);

    // If a call takes two creations, round 1 fails the first and round 2 lets the first succeed
    // and fails the second, which is the round that shows whether the earlier object is given
    // back.
    for (int nth = 1; nth <= creations; ++nth) {
        // Restarts the count, so nth is relative to this round's create call.
        host::ClearFaults();
        host::FailNthObjectCreation(nth);
        SetLastError(0);
        std::function<void()> r = c.create();
        EXPECT_FALSE(r) << c.name << " survived failure " << nth;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(host::GetCensus(), before)
            << c.name << " failure " << nth << ": " << host::CensusText(host::GetCensus());
        EXPECT_FALSE(host::InterruptBound(0x41));
        // Reached only when the creation wrongly succeeded; releasing it keeps one failure from
        // upsetting the census of the following rounds.
        if (r) r();
    }
    host::ClearFaults();
    // And the next attempt works again.
    release = c.create();
    ASSERT_TRUE(release);
    release();
    EXPECT_TRUE(ktest::WaitUntil([&] { return host::GetCensus() == before; }));
}

INSTANTIATE_TEST_SUITE_P(Kernel, ObjectCreationFaultTable, ::testing::ValuesIn(Creators()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelFaults, AllocationFaultsDoNotTouchObjectCreation) {
    host::ClearFaults();
    host::FailNthAllocation(1);
    // The event comes first on purpose: it must succeed with the allocation fault armed, and must
    // not use that fault up, or the LocalAlloc after it would succeed. That failing call spends
    // the fault.
    Handle ev(ktest::NewEvent());
    EXPECT_TRUE(ev);
    EXPECT_EQ(LocalAlloc(LPTR, 4), nullptr);
}

// ---------------------------------------------------------------- census

struct CensusCase {
    const char* name;
    // Unlike Creator, no empty function marks a failure here; a creation that failed shows up as a
    // wrong difference in the census.
    std::function<std::function<void()>()> create;
    host::Census delta;  // while the object lives
};

// Global because the release function runs after create has returned, when a local critical
// section would be gone.
CRITICAL_SECTION g_cs;
// Must be set before create runs, since the new thread reads it in Park.
HANDLE g_parkEvent;

DWORD Park(LPVOID) {
    // Holds the thread alive until release, so that the census taken in between is sure to find
    // it.
    WaitForSingleObject(g_parkEvent, INFINITE);
    return 0;
}

std::vector<CensusCase> CensusCases() {
    // Only the fields that differ are set; the others are expected to start at 0, which demands
    // that a case leaves those counts alone.
    host::Census event;
    event.handles = 1;
    event.events = 1;
    host::Census thread;
    thread.handles = 1;
    thread.threads = 1;
    host::Census cs;
    cs.criticalSections = 1;
    host::Census heap;
    heap.heapBlocks = 1;
    return {
        {"Event",
         [] {
             HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             return std::function<void()>([h] { CloseHandle(h); });
         },
         event},
        {"Thread",
         [] {
             HANDLE h = CreateThread(nullptr, 0, Park, nullptr, 0, nullptr);
             return std::function<void()>([h] {
                 // The order matters: the thread can end only once it is woken, and its handle
                 // must stay open until the wait for that end is over.
                 SetEvent(g_parkEvent);
                 WaitForSingleObject(h, 20000);
                 CloseHandle(h);
             });
         },
         thread},
        {"CriticalSection",
         [] {
             InitializeCriticalSection(&g_cs);
             return std::function<void()>([] { DeleteCriticalSection(&g_cs); });
         },
         cs},
        {"HeapBlock",
         [] {
             void* p = LocalAlloc(LPTR, 100);
             return std::function<void()>([p] { LocalFree(p); });
         },
         heap},
    };
}

class CensusTable : public ::testing::TestWithParam<CensusCase> {};

TEST_P(CensusTable, CountsWhileAliveAndNothingAfter) {
    // Created before the first census, so its own handle and event are in both counts and cancel
    // out.
    g_parkEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const host::Census before = host::GetCensus();
    std::function<void()> release = GetParam().create();
    host::Census now = host::GetCensus();
    const host::Census& d = GetParam().delta;
    EXPECT_EQ(now.heapBlocks - before.heapBlocks, d.heapBlocks);
    EXPECT_EQ(now.handles - before.handles, d.handles);
    EXPECT_EQ(now.events - before.events, d.events);
    EXPECT_EQ(now.criticalSections - before.criticalSections, d.criticalSections);
    EXPECT_EQ(now.threads - before.threads, d.threads);
    release();
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    CloseHandle(g_parkEvent);
}

INSTANTIATE_TEST_SUITE_P(Kernel, CensusTable, ::testing::ValuesIn(CensusCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelCensus, TextNamesEveryCount) {
    host::Census c;
    // Five different values, so two counts printed in each other's place would be noticed.
    c.heapBlocks = 1;
    c.handles = 2;
    c.events = 3;
    c.criticalSections = 4;
    c.threads = 5;
    EXPECT_EQ(host::CensusText(c), "heap blocks 1, handles 2, events 3, critical sections 4, threads 5");
}

}  // namespace
