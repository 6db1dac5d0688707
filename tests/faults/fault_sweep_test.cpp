// Fault injection: every heap allocation and every kernel-object creation that the
// set-up calls make is failed in turn, one per run, until an armed fault is no longer
// reached (the call then runs clean and must succeed). Each faulted run must end with
// the documented result and error, or, where a fault is tolerated, with success; and
// in either case the census must show nothing left behind once the result is undone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "dpram/rdo.h"
#include "host/debug.h"
#include "host/registry.h"
#include "serial/dmr_testing.h"  // DMR_Init alone, outside the device manager
#include "sharecode/link.h"
#include "sharecode/radio.h"
#include "sim/board.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;

enum class Kind { Allocation, ObjectCreation };

const char* KindName(Kind k) { return k == Kind::Allocation ? "allocation" : "object creation"; }

// Waits for the census to come back to `want` (a stopped thread may take a moment to
// end after the call that stopped it returned).
::testing::AssertionResult CensusReturnsTo(const host::Census& want, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    host::Census now = host::GetCensus();
    while (!(now == want)) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure()
                   << "census " << host::CensusText(now) << ", want " << host::CensusText(want);
        std::this_thread::sleep_for(1ms);
        now = host::GetCensus();
    }
    return ::testing::AssertionSuccess();
}

// What one faulted run reports back to the sweep.
struct Outcome {
    bool succeeded = false;
    DWORD lastError = 0;
};

struct SweepFigures {
    int failedRuns = 0;     // the fault was reached and the call failed as documented
    int toleratedRuns = 0;  // the fault was reached and the call still succeeded
    int points() const { return failedRuns + toleratedRuns; }
};

// Runs `call` with the nth fault of `kind` armed, n = 1, 2, ..., until the armed fault
// is no longer reached. `call` returns whether the call succeeded and undoes a success
// itself (close, deinit), so that after every run the census must equal `baseline`.
// `expect` checks a failed run's last error for the fault point n.
SweepFigures Sweep(Kind kind, const host::Census& baseline, const std::function<Outcome()>& call,
                   const std::function<void(int n, DWORD error)>& expect) {
    SweepFigures figures;
    for (int n = 1; n < 200; ++n) {
        host::ClearFaults();
        if (kind == Kind::Allocation) {
            host::FailNthAllocation(n);
        } else {
            host::FailNthObjectCreation(n);
        }
        SetLastError(0xDEAD);
        Outcome o = call();
        const int attempted =
            kind == Kind::Allocation ? host::AllocationsAttempted() : host::ObjectCreationsAttempted();
        host::ClearFaults();
        const bool reached = attempted >= n;
        if (!reached) {
            EXPECT_TRUE(o.succeeded) << KindName(kind) << " sweep: a run without a fault must succeed (n=" << n << ")";
            EXPECT_TRUE(CensusReturnsTo(baseline)) << "after the clean run";
            return figures;
        }
        if (o.succeeded) {
            ++figures.toleratedRuns;
        } else {
            ++figures.failedRuns;
            expect(n, o.lastError);
        }
        EXPECT_TRUE(CensusReturnsTo(baseline)) << KindName(kind) << " " << n << " left something behind";
        if (::testing::Test::HasFailure()) return figures;
    }
    ADD_FAILURE() << "the sweep never reached a clean run";
    return figures;
}

void Report(const char* what, Kind kind, const SweepFigures& f) {
    std::printf("fault points: %s, %s: %d (%d failed as documented, %d tolerated)\n", what, KindName(kind), f.points(),
                f.failedRuns, f.toleratedRuns);
}

// ---------------------------------------------------------------- the channel device alone
class ChannelDeviceFaults : public ::testing::Test {
protected:
    void SetUp() override {
        host::DebugCaptureStart();
        sim::ResetBoard();
        host::RegistryReset();
        baseline = host::GetCensus();
    }
    USHORT HostReady() const { return host::ModemRead16(host::Window::Dpram, DPRAM_HOST_READY); }
    host::Census baseline;
};

TEST_F(ChannelDeviceFaults, RdoInitFailsCleanlyAtEveryAllocation) {
    auto f = Sweep(
        Kind::Allocation, baseline,
        [&] {
            DWORD_PTR dev = RDO_Init(u"Drivers\\Active\\01", nullptr);
            Outcome o{dev != 0, GetLastError()};
            if (dev == 0) {
                EXPECT_EQ(HostReady(), 0u) << "a failed init announces no host to the modem";
            } else {
                EXPECT_TRUE(RDO_Deinit(dev));
            }
            return o;
        },
        [](int, DWORD error) { EXPECT_EQ(error, (DWORD)ERROR_NOT_ENOUGH_MEMORY) << "the heap's own error"; });
    EXPECT_EQ(f.failedRuns, 1) << "one context, one allocation";
    Report("RDO_Init", Kind::Allocation, f);
}

TEST_F(ChannelDeviceFaults, RdoInitCreatesNoKernelObject) {
    auto f = Sweep(
        Kind::ObjectCreation, baseline,
        [&] {
            DWORD_PTR dev = RDO_Init(u"Drivers\\Active\\01", nullptr);
            if (dev != 0) {
                EXPECT_TRUE(RDO_Deinit(dev));
            }
            return Outcome{dev != 0, GetLastError()};
        },
        [](int n, DWORD) { ADD_FAILURE() << "object creation " << n << " was reached"; });
    EXPECT_EQ(f.points(), 0);
}

TEST_F(ChannelDeviceFaults, RdoOpenFailsCleanlyAndKeepsItsSlot) {
    DWORD_PTR dev = RDO_Init(u"Drivers\\Active\\01", nullptr);
    ASSERT_NE(dev, 0u);
    const host::Census withDevice = host::GetCensus();
    auto* device = reinterpret_cast<PRDO_DEVICE>(dev);
    auto f = Sweep(
        Kind::Allocation, withDevice,
        [&] {
            DWORD_PTR open = RDO_Open(dev, GENERIC_READ | GENERIC_WRITE, 0);
            Outcome o{open != 0, GetLastError()};
            if (open == 0) {
                EXPECT_EQ(device->wOpenCount, 0u) << "a failed open takes no slot";
            } else {
                EXPECT_TRUE(RDO_Close(open));
            }
            return o;
        },
        [](int, DWORD error) { EXPECT_EQ(error, (DWORD)ERROR_NOT_ENOUGH_MEMORY); });
    EXPECT_EQ(f.failedRuns, 1);
    Report("RDO_Open", Kind::Allocation, f);
    // All seven slots are still there after the sweep.
    DWORD_PTR opens[RDO_MAX_OPENS];
    for (auto& o : opens) {
        o = RDO_Open(dev, GENERIC_READ, 0);
        ASSERT_NE(o, 0u);
    }
    EXPECT_EQ(RDO_Open(dev, GENERIC_READ, 0), 0u);
    for (auto o : opens) EXPECT_TRUE(RDO_Close(o));
    EXPECT_TRUE(RDO_Deinit(dev));
    EXPECT_TRUE(CensusReturnsTo(baseline));
}

// The same open as a client makes it: through the device manager, whose own handle is
// one more object creation in front of the driver's allocation.
class ChannelFileFaults : public ChannelRig {};

TEST_F(ChannelFileFaults, OpeningRdo1FailsCleanlyAtEveryPoint) {
    const host::Census booted = host::GetCensus();
    for (Kind kind : {Kind::Allocation, Kind::ObjectCreation}) {
        auto f = Sweep(
            kind, booted,
            [&] {
                HANDLE h = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                Outcome o{h != INVALID_HANDLE_VALUE, GetLastError()};
                if (o.succeeded) {
                    EXPECT_TRUE(CloseHandle(h));
                }
                return o;
            },
            [](int, DWORD error) { EXPECT_EQ(error, (DWORD)ERROR_NOT_ENOUGH_MEMORY); });
        EXPECT_EQ(f.failedRuns, 1) << KindName(kind);
        Report("CreateFileW(RDO1:)", kind, f);
    }
}

// ---------------------------------------------------------------- the backend and the port
// "RDO1:" is up (the port's backend opens it); the port itself is built by hand from a
// driver key and an active key of the test's own, so the sweep sees DMR_Init alone.
class PortFaults : public ChannelRig {
protected:
    void SetUp() override {
        ChannelRig::SetUp();
        std::string error;
        ASSERT_TRUE(
            host::LoadRegText("[HKEY_LOCAL_MACHINE\\Drivers\\Sweep\\DMR]\n"
                              "\"DeviceArrayIndex\"=dword:0\n"
                              "\"Priority256\"=dword:67\n"
                              "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\90]\n"
                              "\"Key\"=\"Drivers\\\\Sweep\\\\DMR\"\n",
                              &error))
            << error;
        booted = host::GetCensus();
    }
    host::Census booted;
};

TEST_F(PortFaults, LinkInitFailsCleanlyAtEveryPoint) {
    const LINK_FUNCS* funcs = LinkGetObjectList()->ppObjects[0]->pFuncs;
    for (Kind kind : {Kind::Allocation, Kind::ObjectCreation}) {
        auto f = Sweep(
            kind, booted,
            [&] {
                PVOID ctx = funcs->LinkInit(u"Drivers\\Active\\90", nullptr);
                if (ctx != nullptr) {
                    // A context that came up must carry channel 2 bound on "RDO1:".
                    EXPECT_NE(g_hRadioChannel[LINK_RADIO_CHANNEL], INVALID_HANDLE_VALUE);
                    EXPECT_TRUE(funcs->LinkDeinit(ctx));
                }
                EXPECT_EQ(g_hRadioChannel[LINK_RADIO_CHANNEL] == nullptr ||
                              g_hRadioChannel[LINK_RADIO_CHANNEL] == INVALID_HANDLE_VALUE,
                          true)
                    << "channel 2's handle is closed again";
                return Outcome{ctx != nullptr, GetLastError()};
            },
            [](int, DWORD) {});
        // The context and the open context of "RDO1:"; the wake event (tolerated: nothing
        // waits on it) and the device file.
        EXPECT_EQ(f.failedRuns, kind == Kind::Allocation ? 2 : 1) << KindName(kind);
        EXPECT_EQ(f.toleratedRuns, kind == Kind::Allocation ? 0 : 1) << KindName(kind);
        Report("LinkInit", kind, f);
    }
}

TEST_F(PortFaults, DmrInitFailsCleanlyAtEveryPoint) {
    for (Kind kind : {Kind::Allocation, Kind::ObjectCreation}) {
        auto f = Sweep(
            kind, booted,
            [&] {
                DWORD_PTR port = DMR_Init(u"Drivers\\Active\\90", nullptr);
                if (port != 0) {
                    EXPECT_TRUE(DMR_Deinit(port));
                }
                return Outcome{port != 0, GetLastError()};
            },
            [](int, DWORD) {});  // DMR_Init sets no error of its own: the result is the report
        // The port, the backend context and "RDO1:"'s open context; four unnamed events,
        // two registry keys, the backend's event and file, the named dispatch event.
        EXPECT_EQ(f.points(), kind == Kind::Allocation ? 4 : 9) << KindName(kind);
        EXPECT_EQ(f.toleratedRuns, kind == Kind::Allocation ? 0 : 1) << "only the backend's wake event";
        Report("DMR_Init", kind, f);
        // Whatever failed, a clean init afterwards builds a working port.
        DWORD_PTR port = DMR_Init(u"Drivers\\Active\\90", nullptr);
        ASSERT_NE(port, 0u);
        DWORD_PTR open = DMR_Open(port, GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(open, 0u);
        EXPECT_EQ(DMR_Write(open, "ok", 2), 2u);
        EXPECT_TRUE(DMR_Close(open));
        EXPECT_TRUE(DMR_Deinit(port));
        EXPECT_TRUE(CensusReturnsTo(booted));
    }
}

// ---------------------------------------------------------------- the first open of "DMR1:"
class FirstOpenFaults : public DeviceRig {};

TEST_F(FirstOpenFaults, FailsWithTheDocumentedErrorAndStartsNothing) {
    const host::Census booted = host::GetCensus();
    for (Kind kind : {Kind::Allocation, Kind::ObjectCreation}) {
        std::vector<DWORD> errors;
        auto f = Sweep(
            kind, booted,
            [&] {
                HANDLE h = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                Outcome o{h != INVALID_HANDLE_VALUE, GetLastError()};
                if (o.succeeded) {
                    DWORD done = 0;
                    EXPECT_TRUE(WriteFile(h, "x", 1, &done, nullptr));
                    EXPECT_EQ(done, 1u);
                    EXPECT_TRUE(CloseHandle(h));
                }
                return o;
            },
            [&](int, DWORD error) {
                errors.push_back(error);
                // Out of memory for the handle, the context or its event; the first-open
                // work (interrupt binding, thread) failing reads as a failed open.
                EXPECT_TRUE(error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OPEN_FAILED) << error;
            });
        Report("first DMR_Open", kind, f);
        if (kind == Kind::Allocation) {
            EXPECT_EQ(f.failedRuns, 1) << "the open context is the one allocation";
        } else {
            // The device file, the context's event, the interrupt binding and the thread.
            ASSERT_EQ(f.failedRuns, 4);
            EXPECT_EQ(errors[0], (DWORD)ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(errors[1], (DWORD)ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(errors[2], (DWORD)ERROR_OPEN_FAILED);
            EXPECT_EQ(errors[3], (DWORD)ERROR_OPEN_FAILED);
        }
    }
    // The owner slot is free and the port opens as a first open again.
    rig::File owner(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(owner.valid());
    EXPECT_EQ(host::GetCensus().threads, booted.threads + 1) << "the dispatch thread runs";
}

}  // namespace
