// What the serial port's fixtures share: the clock helpers, polling, and a booted
// "DMR1:" on the recording backend whose port record and open contexts the test
// holds directly (contexts from DMR_Open, closed at teardown unless the test closed
// them). The fixtures for each group of tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/host.h"
#include "serial/dmr.h"
#include "serial/dmr_testing.h"
#include "tests/support/recording_link.h"
#include "tests/support/rig.h"

namespace srig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr DWORD kRw = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kFail = 0xFFFFFFFFu;

inline long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<Ms>(Clock::now() - t0).count();
}

// Polls a condition for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond, Ms limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Blocks until n threads sleep on the handle (a wait that surely blocks), or 5 s.
inline bool WaitBlocked(HANDLE h, int n = 1) {
    return Eventually([&] { return host::WaitersOn(h) >= n; });
}

// Blocks until n calls counted themselves in on the context, or 5 s.
inline bool WaitCounted(PDMR_OPEN o, DWORD n = 1) {
    return Eventually([&] { return LoadDword(&o->dwCallsInProgress) >= n; });
}

// True if the future has not finished after `ms` (proof that a call is still waiting).
template <class T>
bool StillRunning(std::future<T>& f, Ms ms) {
    return f.wait_for(ms) == std::future_status::timeout;
}

// A receive pass as the dispatch thread makes it, through the ring's producer side.
// Returns the bytes stored: fewer than given only when the ring filled up.
inline DWORD StoreRx(PDMR_PORT port, std::string_view bytes) {
    return DmrTestStoreRx(port, reinterpret_cast<const UCHAR*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// Both receive ring indices in place, byteAt(i) at the i-th byte from `read`: the ring
// is emptied at `read`, then filled through the producer side.
inline void ArrangeRing(PDMR_PORT port, DWORD read, DWORD fill,
                        const std::function<UCHAR(DWORD)>& byteAt) {
    DmrTestPlaceRx(port, read);
    std::string bytes;
    for (DWORD i = 0; i < fill; ++i) bytes.push_back(static_cast<char>(byteAt(i)));
    EXPECT_EQ(StoreRx(port, bytes), fill) << "more than the ring holds";
}

// n raw bytes of the receive ring buffer from position `from`, wrapping.
inline std::string RingBytes(PDMR_PORT port, DWORD from, DWORD n) {
    std::string s(n, '\0');
    DmrTestPeekRx(port, from, reinterpret_cast<PUCHAR>(s.data()), n);
    return s;
}

// "DMR1:" booted through the device manager on the recording backend with the given
// bind flags; `port` is the record the backend was initialised with.
class BootedPort : public DeviceRig {
protected:
    explicit BootedPort(DWORD bindFlags) : link{rec::Options{.bindFlags = bindFlags}} {}

    rec::RecordingLink link;
    PDMR_PORT port = nullptr;
    std::vector<PDMR_OPEN> opens;  // closed at teardown unless the test closed them

    void SetUp() override {
        DeviceRig::SetUp();
        if (HasFatalFailure()) return;
        auto inits = link.CallsOf(rec::Slot::LinkInit);
        ASSERT_EQ(inits.size(), 1u);
        port = static_cast<PDMR_PORT>(inits[0].ctx);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        for (PDMR_OPEN o : opens) DMR_Close(reinterpret_cast<DWORD_PTR>(o));
        opens.clear();
        DeviceRig::TearDown();
    }

    // A context, or null with the open's last error left as it set it.
    PDMR_OPEN TryOpen(DWORD access) {
        auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), access, 0));
        if (o) opens.push_back(o);
        return o;
    }
    PDMR_OPEN Open(DWORD access = kRw) {
        PDMR_OPEN o = TryOpen(access);
        EXPECT_NE(o, nullptr) << "DMR_Open failed with " << GetLastError();
        return o;
    }
    // Closes a context now (it is then not closed again at teardown).
    BOOL Close(PDMR_OPEN o) {
        std::erase(opens, o);
        return DMR_Close(reinterpret_cast<DWORD_PTR>(o));
    }

    static DWORD Read(PDMR_OPEN o, void* buf, DWORD n) {
        return DMR_Read(reinterpret_cast<DWORD_PTR>(o), buf, n);
    }
    static DWORD Write(PDMR_OPEN o, const void* buf, DWORD n) {
        return DMR_Write(reinterpret_cast<DWORD_PTR>(o), buf, n);
    }
    static DWORD Write(PDMR_OPEN o, std::string_view s) {
        return Write(o, s.data(), static_cast<DWORD>(s.size()));
    }

    void SetTimeouts(const COMMTIMEOUTS& to) { DmrTestSetTimeouts(port, &to); }
    // Read, edit, store back: for tests where nothing else changes the settings.
    void EditDcb(const std::function<void(DCB&)>& edit) {
        DCB dcb;
        PortGetDcb(port, &dcb);
        edit(dcb);
        DmrTestSetDcb(port, &dcb);
    }
    DWORD Fill() const { return RxRingWaiting(&port->rx); }
    DWORD State() const { return PortState(port); }
};

}  // namespace srig
