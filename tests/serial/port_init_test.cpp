// DMR_Init and DMR_Deinit: what the registry must hold, what a failure leaves behind
// (nothing), the ring size, the thread binding, and the teardown.
#include "tests/serial/port_fixture.h"

namespace sp {
namespace {

// ---------------------------------------------------------------- registry refusals

struct RegCase {
    // Becomes the last part of the generated test name, so it must be unique in its table and hold
    // only letters, digits or underscores.
    const char* name;
    // Runs after SetUp has written a complete, valid registry and before Init, so a case states
    // only what differs from a good setup.
    std::function<void()> arrange;
};

// WithParamInterface adds only GetParam; the gtest Test base already comes in through the port
// fixture, so TestWithParam would bring it in twice.
class InitRefusal : public PortInitRig, public ::testing::WithParamInterface<RegCase> {};

TEST_P(InitRefusal, FailsWithoutCallingTheBackendAndLeavesNothing) {
    UseLink();
    GetParam().arrange();
    // Taken after the arrangement, so whatever that changed belongs to the baseline and only what
    // Init leaves behind can make a difference.
    const host::Census before = host::GetCensus();
    EXPECT_EQ(Init(), nullptr);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    // No LinkInit means the registry was refused before the backend was reached, so there is no
    // backend context to give back either.
    EXPECT_EQ(link.Count(rec::Slot::LinkInit), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkDeinit), 0u);
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// Each case starts from the registry SetUp writes for Boot::Nothing: "Key" naming kDriverKey, and
// there DeviceArrayIndex 0 and Priority256 0x50. It then spoils one thing, so the refusal can be
// put down to that thing.
INSTANTIATE_TEST_SUITE_P(
    Registry, InitRefusal,
    ::testing::Values(RegCase{"KeyMissing", [] { DeleteValue(kActiveKey, u"Key"); }},
                      RegCase{"KeyIsDword", [] { SetDword(kActiveKey, u"Key", 5); }},
                      RegCase{"KeyIsBinaryPath",
                              [] {
                                  std::u16string p = kDriverKey;
                                  // The bytes equal those of the valid string, terminator
                                  // included: 16 characters plus one, times 2, is 34 bytes. Only
                                  // the type differs from what SetSz stores.
                                  SetRaw(kActiveKey, u"Key", REG_BINARY, p.c_str(),
                                         static_cast<DWORD>((p.size() + 1) * 2));
                              }},
                      // 256 characters and no terminator fill the 512-byte buffer exactly.
                      RegCase{"KeyFillsBufferUnterminated",
                              [] {
                                  std::u16string p = Repeat(u'a', 256);
                                  // The byte count is given by hand because SetSz would add the
                                  // terminator: 256 characters of 2 bytes are 512, which leaves
                                  // the null out of the stored value.
                                  SetRaw(kActiveKey, u"Key", REG_SZ, p.c_str(), 512);
                              }},
                      RegCase{"KeyLongerThanBuffer", [] { SetSz(kActiveKey, u"Key", Repeat(u'b', 300)); }},
                      RegCase{"KeyNamesMissingKey", [] { SetSz(kActiveKey, u"Key", u"Drivers\\Nowhere"); }},
                      RegCase{"ActiveKeyMissing",
                              [] {
                                  HKEY k = CreateKey(u"Drivers\\Active");
                                  // Deletes the key that kActiveKey names, relative to its parent.
                                  // The literal must stay equal to the last part of kActiveKey, or
                                  // the case would delete nothing that Init reads.
                                  RegDeleteKeyW(k, u"77");
                                  RegCloseKey(k);
                              }},
                      RegCase{"IndexMissing", [] { DeleteValue(kDriverKey, u"DeviceArrayIndex"); }},
                      RegCase{"IndexIsString", [] { SetSz(kDriverKey, u"DeviceArrayIndex", u"0"); }},
                      RegCase{"IndexIsFourBinaryBytes",
                              [] {
                                  DWORD zero = 0;
                                  // Same size and same zero bytes as the valid index, so the value
                                  // type alone has to cause the refusal.
                                  SetRaw(kDriverKey, u"DeviceArrayIndex", REG_BINARY, &zero, 4);
                              }},
                      RegCase{"IndexIsEightBinaryBytes",
                              [] {
                                  uint64_t zero = 0;
                                  // Here the size is wrong as well as the type: eight bytes where
                                  // a DWORD has four.
                                  SetRaw(kDriverKey, u"DeviceArrayIndex", REG_BINARY, &zero, 8);
                              }},
                      RegCase{"IndexEqualsCount", [] { SetDword(kDriverKey, u"DeviceArrayIndex", 1); }},
                      RegCase{"IndexHuge", [] { SetDword(kDriverKey, u"DeviceArrayIndex", 0xFFFFFFFFu); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the limit that KeyFillsBufferUnterminated tests from the other side: one
// character fewer leaves room for the terminator.
TEST_F(PortInitRig, KeyOf255CharactersIsAcceptedAtTheBufferLimit) {
    UseLink();
    // 255 characters and the terminator: exactly 512 bytes, the longest accepted path.
    std::u16string longKey = u"Drivers\\" + std::u16string(255 - 8, u'k');
    ASSERT_EQ(longKey.size(), 255u);
    SetSz(kActiveKey, u"Key", longKey);
    // The long path is now the driver key, so the index has to exist under it; without one Init
    // would refuse, as in IndexMissing. Priority256 may stay absent, since it has a default.
    SetDword(longKey, u"DeviceArrayIndex", 0);
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Deinit(p));
}

// When LinkInit yields no context, init has nothing to hand to LinkDeinit and must undo only its
// own allocations and objects.
TEST_F(PortInitRig, NullBackendContextFailsWithoutLinkDeinit) {
    UseLink();
    link.FailInit();
    const host::Census before = host::GetCensus();
    EXPECT_EQ(Init(), nullptr);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    EXPECT_EQ(link.Count(rec::Slot::LinkInit), 1u);
    EXPECT_EQ(link.Count(rec::Slot::LinkDeinit), 0u);
    // The backend is asked for its buffer size only once it has a context, so this failure comes
    // before the ring is sized.
    EXPECT_EQ(link.Count(rec::Slot::LinkRxBufSize), 0u);
}

TEST_F(PortInitRig, LinkInitGetsTheActiveKeyPathAndThePort) {
    UseLink();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    auto inits = link.CallsOf(rec::Slot::LinkInit);
    ASSERT_EQ(inits.size(), 1u);
    // The backend receives the path of the active key itself, not the driver key that its "Key"
    // value names.
    EXPECT_EQ(inits[0].identifier, kActiveKey);
    // The fixture relies on this: with Boot::Device it takes `port` from the ctx of the logged
    // LinkInit call.
    EXPECT_EQ(inits[0].ctx, p);
    EXPECT_EQ(DmrTestLinkContext(p), link.Context());
    EXPECT_EQ(DmrTestLinkObject(p), link.Object());
    // Names without a filter gives the whole log, so this fixes the order and also shows that init
    // made no other backend call, such as LinkIntrData.
    EXPECT_EQ(link.Names(), (std::vector<std::string>{"LinkInit", "LinkRxBufSize"}));
    EXPECT_TRUE(Deinit(p));
}

// ---------------------------------------------------------------- values read

struct PriorityCase {
    const char* name;
    std::function<void()> arrange;
    // What the port must hold after Init, whether read from the registry or defaulted.
    DWORD expected;
};

class InitPriority : public PortInitRig, public ::testing::WithParamInterface<PriorityCase> {};

// Unlike the array index, a missing or mistyped priority does not fail the init; the port falls
// back to 103.
TEST_P(InitPriority, ReadsPriority256OrDefaultsTo103) {
    UseLink();
    GetParam().arrange();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DmrTestPriority256(p), GetParam().expected);
    EXPECT_TRUE(Deinit(p));
}

// "Set" arranges nothing and sees the 0x50 from SetUp, which differs from 103 and so proves the
// value was read. The string "80" is the same number in decimal, yet it is not converted.
INSTANTIATE_TEST_SUITE_P(
    Registry, InitPriority,
    ::testing::Values(PriorityCase{"Set", [] {}, 0x50},
                      PriorityCase{"Missing", [] { DeleteValue(kDriverKey, u"Priority256"); }, 103},
                      PriorityCase{"String", [] { SetSz(kDriverKey, u"Priority256", u"80"); }, 103},
                      PriorityCase{"Binary",
                                   [] {
                                       DWORD v = 0x50;
                                       // The same four bytes as the valid DWORD, so the default is
                                       // taken because of the type alone.
                                       SetRaw(kDriverKey, u"Priority256", REG_BINARY, &v, 4);
                                   },
                                   103},
                      PriorityCase{"TwoBinaryBytes",
                                   [] {
                                       uint16_t v = 0x50;
                                       SetRaw(kDriverKey, u"Priority256", REG_BINARY, &v, 2);
                                   },
                                   103}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortInitRig, FreshPortHasItsInitialTimeoutsAndIsClosed) {
    UseLink();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    // In the usual COMMTIMEOUTS reading the total for a read is multiplier times bytes plus
    // constant: 20 bytes give 10 * 20 + 100 = 300 ms.
    EXPECT_EQ(DmrTestTimeouts(p).ReadIntervalTimeout, 250u);
    EXPECT_EQ(DmrTestTimeouts(p).ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(DmrTestTimeouts(p).ReadTotalTimeoutConstant, 100u);
    // Both write values at zero mean, in the same reading, that writes have no total timeout.
    EXPECT_EQ(DmrTestTimeouts(p).WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(DmrTestTimeouts(p).WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(PortOpenCount(p), 0u);
    EXPECT_EQ(DmrTestOwner(p), nullptr);
    EXPECT_EQ(DmrTestEventMaskAll(p), 0u);
    EXPECT_EQ(DmrTestRxRead(p), 0u);
    EXPECT_EQ(DmrTestRxWrite(p), 0u);
    EXPECT_TRUE(DmrTestOpenListLength(p) == 0);
    EXPECT_TRUE(Deinit(p));
}

struct RingCase {
    // What the backend answers to LinkRxBufSize during init.
    DWORD hint;
    DWORD size;
};

class InitRing : public PortInitRig, public ::testing::WithParamInterface<RingCase> {};

// The size is the larger of twice the hint and 65536. A hint of 32768 meets the floor exactly,
// 32769 is the first to exceed it and gives 65538, and 0 still gives a full 64 KiB ring.
TEST_P(InitRing, RingIsTwiceTheHintButAtLeast64KiB) {
    UseLink();
    // Must be set before Init, which asks for the hint and allocates the ring from it.
    link.SetRxBufSize(GetParam().hint);
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DmrTestRxSize(p), GetParam().size);
    ASSERT_TRUE(DmrTestRxAllocated(p));
    EXPECT_TRUE(DmrTestRxAllZero(p)) << "the whole ring is there and zeroed";
    EXPECT_TRUE(Deinit(p));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InitRing,
                         ::testing::Values(RingCase{0, 65536}, RingCase{32768, 65536}, RingCase{32769, 65538},
                                           RingCase{40000, 80000}),
                         [](const auto& info) { return "Hint" + std::to_string(info.param.hint); });

// ---------------------------------------------------------------- fault injection

// Fails each allocation (or object creation) of the init in turn until one run gets
// through: every failed run returns 0 and leaves the census as it was.
template <class Inject>
void FailEachInTurn(PortInitRig* rig, Inject inject, int* failures) {
    // Round n fails the n-th call. If init makes three, rounds 1 to 3 fail, round 4 arms a fault
    // that init never reaches and succeeds, and the count of failures ends at 3. The bound only
    // stops an init that never succeeds.
    for (int n = 1; n < 100; ++n) {
        const host::Census before = host::GetCensus();
        host::ClearFaults();
        inject(n);
        PDMR_PORT p = PortInitRig::Init();
        // In the successful round the fault is still armed; left in place it could strike in
        // Deinit or in a later step of the test.
        host::ClearFaults();
        if (p != nullptr) {
            EXPECT_TRUE(PortInitRig::Deinit(p));
            EXPECT_EQ(host::GetCensus(), before) << "after deinit: " << host::CensusText(host::GetCensus());
            return;
        }
        ++*failures;
        // A fatal assertion returns from this helper only, so the caller still runs its check on
        // the failure count. The count is raised first and therefore includes this round.
        ASSERT_EQ(host::GetCensus(), before) << "failure " << n << " left " << host::CensusText(host::GetCensus());
    }
    ADD_FAILURE() << "init never succeeded";
}

TEST_F(PortInitRig, EveryAllocationFailedInTurnLeavesNothing) {
    UseLink();
    int failures = 0;
    FailEachInTurn(
        this, [](int n) { host::FailNthAllocation(n); }, &failures);
    // A lower bound, not an exact count: init may allocate more, but fewer would mean that the
    // injection did not reach the port or its ring.
    EXPECT_GE(failures, 2) << "the port and its ring are allocated";
}

TEST_F(PortInitRig, EveryObjectCreationFailedInTurnLeavesNothing) {
    // Bound at init: the interrupt binding and the thread are created here too.
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_INIT});
    int failures = 0;
    FailEachInTurn(
        this, [](int n) { host::FailNthObjectCreation(n); }, &failures);
    // Four unnamed events, two key opens, the named event, the interrupt and the thread.
    EXPECT_GE(failures, 9);
}

TEST_F(PortInitRig, FailedThreadStartAtInitReleasesTheInterrupt) {
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_INIT});
    const host::Census before = host::GetCensus();
    // Count the object creations of a good init, then fail the last one (the thread).
    host::ClearFaults();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    // Read before Deinit, so only creations made since ClearFaults, that is by this init, are
    // counted. The number then serves as the index of the last creation, which works only while
    // the thread is the last object init creates.
    const int creations = host::ObjectCreationsAttempted();
    EXPECT_TRUE(Deinit(p));
    // Drops the calls of the good run; otherwise its LinkDeinit would be added to the one expected
    // from the failed init below.
    link.Clear();
    host::ClearFaults();
    host::FailNthObjectCreation(creations);
    EXPECT_EQ(Init(), nullptr);
    host::ClearFaults();
    // The interrupt was already bound when the thread failed to start, so the failure path has to
    // undo the binding as well.
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus(), before);
    EXPECT_EQ(link.Count(rec::Slot::LinkDeinit), 1u) << "the backend context was made";
}

// ---------------------------------------------------------------- through the real backend

using InitOnRadio = SerialPortWith<PortOptions{.backend = Backend::Radio, .boot = Boot::Channel}>;

TEST_F(InitOnRadio, EveryAllocationAndCreationFailedInTurnLeavesNothing) {
    // A driver key of our own, initialised by hand on top of a loaded "RDO1:".
    SetSz(kActiveKey, u"Key", kDriverKey);
    SetDword(kDriverKey, u"DeviceArrayIndex", 0);
    // SetUp writes a priority only for Boot::Nothing, so this boot needs its own. 0x67 is 103, the
    // same number init falls back to.
    SetDword(kDriverKey, u"Priority256", 0x67);
    for (bool objects : {false, true}) {
        // Starts again for each kind of fault, so allocations and object creations must each show
        // at least two failing rounds.
        int failures = 0;
        for (int n = 1; n < 200; ++n) {
            const host::Census before = host::GetCensus();
            host::ClearFaults();
            if (objects)
                host::FailNthObjectCreation(n);
            else
                host::FailNthAllocation(n);
            auto p = reinterpret_cast<PDMR_PORT>(DMR_Init(kActiveKey.c_str(), nullptr));
            host::ClearFaults();
            if (p != nullptr) {
                EXPECT_EQ(DmrTestPriority256(p), 0x67u);
                // By the rule in InitRing, this size means the radio backend's hint is at most
                // 32768.
                EXPECT_EQ(DmrTestRxSize(p), 65536u);
                EXPECT_TRUE(DMR_Deinit(reinterpret_cast<DWORD_PTR>(p)));
                EXPECT_EQ(host::GetCensus(), before);
                // Leaves only the inner loop; the failure count is checked next and then the
                // second kind of fault gets its turn.
                break;
            }
            ++failures;
            ASSERT_EQ(host::GetCensus(), before)
                << (objects ? "creation " : "allocation ") << n << " left " << host::CensusText(host::GetCensus());
        }
        EXPECT_GE(failures, 2);
    }
}

// ---------------------------------------------------------------- thread binding

TEST_F(PortInitRig, BoundAtInitTheThreadRunsFromInitToDeinit) {
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_INIT});
    const host::Census before = host::GetCensus();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(DmrTestDispatchThread(p), nullptr);
    EXPECT_TRUE(host::InterruptBound(LINK_SYSINTR_DMR));
    // Exactly one more thread, and it is there although no context has been opened.
    EXPECT_EQ(host::GetCensus().threads, before.threads + 1);
    // The thread is compared with its start priority, not with the Priority256 value of 0x50 that
    // SetUp stored.
    EXPECT_EQ(CeGetThreadPriority(DmrTestDispatchThread(p)), DMR_THREAD_START_PRIORITY);
    EXPECT_EQ(link.Count(rec::Slot::LinkIntrData), 1u);
    EXPECT_TRUE(Deinit(p));
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    // The census includes threads, so the dispatch thread must be gone by the time Deinit returns.
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(PortInitRig, BoundAtOpenNoThreadBeforeTheFirstOpen) {
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_OPEN});
    const host::Census before = host::GetCensus();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DmrTestDispatchThread(p), nullptr);
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus().threads, before.threads);
    // The backend is asked for its interrupt data only when the binding is made, which here waits
    // for an open.
    EXPECT_EQ(link.Count(rec::Slot::LinkIntrData), 0u);
    EXPECT_TRUE(Deinit(p));
}

TEST_F(PortInitRig, DispatchEventIsTheNamedEvent) {
    UseLink();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    // Creating an event under a name already in use opens the existing object and reports
    // ERROR_ALREADY_EXISTS, so the last error shows that the port had created it.
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Tarnel_DMR");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(named);
    // A signal set through one handle and seen through the other proves that both name the same
    // object. The port is not open and has no dispatch thread that could take the signal first.
    EXPECT_EQ(WaitForSingleObject(DmrTestDispatchEvent(p), 0), WAIT_OBJECT_0);
    CloseHandle(named);
    EXPECT_TRUE(Deinit(p));
}

// ---------------------------------------------------------------- deinit

TEST_F(PortInitRig, DeinitOfNullFailsWithInvalidHandle) {
    // Clears the last error so that the code checked below can only come from the DMR_Deinit call.
    SetLastError(0);
    EXPECT_FALSE(DMR_Deinit(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(PortInitRig, DeinitClosesEveryOpenContextThenTheBackendOnce) {
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_OPEN});
    const host::Census before = host::GetCensus();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    // Opened directly because the fixture's Open uses `port`, which is null with this boot, and
    // would list the context for TearDown to close again after Deinit has already closed it.
    ASSERT_NE(DMR_Open(reinterpret_cast<DWORD_PTR>(p), kRw, 0), 0u);
    // Access 0 lets this second context open beside the first, which holds read and write access.
    ASSERT_NE(DMR_Open(reinterpret_cast<DWORD_PTR>(p), 0, 0), 0u);
    EXPECT_EQ(PortOpenCount(p), 2u);
    link.Clear();
    EXPECT_TRUE(Deinit(p));
    // Two contexts are open, yet the backend sees a single LinkClose, and it comes before
    // LinkDeinit.
    EXPECT_EQ(link.Names({rec::Slot::LinkClose, rec::Slot::LinkDeinit}),
              (std::vector<std::string>{"LinkClose", "LinkDeinit"}));
    EXPECT_FALSE(host::InterruptBound(LINK_SYSINTR_DMR));
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

TEST_F(PortInitRig, DeinitAlsoClosesAContextThatAnExitNoticeUncounted) {
    UseLink(rec::Options{.bindFlags = LINK_BIND_AT_OPEN});
    const host::Census before = host::GetCensus();
    PDMR_PORT p = Init();
    ASSERT_NE(p, nullptr);
    auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(p), kRw, 0));
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(DmrProcessExitNotice(o));
    // The count is zero although the context has not been closed, so a teardown that trusted the
    // count would leave it behind; the census check at the end would show that.
    EXPECT_EQ(PortOpenCount(p), 0u);
    EXPECT_TRUE(Deinit(p));
    // The log is not cleared in this test, so this covers the exit notice and Deinit together: the
    // backend is closed once overall.
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

}  // namespace
}  // namespace sp
