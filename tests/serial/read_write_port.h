// Fixture for the read and write paths: "DMR1:" booted on the recording backend with
// no dispatch thread, so the test itself plays the dispatch thread: it stores bytes
// through the receive ring's producer side, as a receive pass does, and sets
// hReadEvent / hWriteEvent. Calls go straight to the entry points with open contexts
// from DMR_Open, so results, last errors and the contexts themselves are visible.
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
#include "tests/serial/serial_rig.h"
#include "tests/support/recording_link.h"
#include "tests/support/rig.h"

namespace rw {

using namespace std::chrono_literals;
using srig::Clock;
using srig::Eventually;
using srig::kFail;
using srig::kRw;
using srig::Ms;
using srig::MsSince;
using srig::StillRunning;
using srig::WaitCounted;

// Bounds for a call that should take `nominal` ms: the lower one proves the wait
// happened (a little slack for the tick counter's granularity), the upper one holds
// on a loaded machine under a sanitizer.
inline long long LowerBound(long long nominal) { return nominal > 15 ? nominal - 15 : 0; }
inline long long UpperBound(long long nominal) { return 4 * nominal + 600; }

#define EXPECT_TOOK_ABOUT(elapsed, nominal)                         \
    do {                                                            \
        EXPECT_GE((elapsed), ::rw::LowerBound(nominal)) << "ms";    \
        EXPECT_LE((elapsed), ::rw::UpperBound(nominal)) << "ms";    \
    } while (0)

// What a call on another thread gave back.
struct Outcome {
    DWORD result = 0;
    DWORD error = 0;       // that thread's last error after the call
    long long ms = 0;      // how long the call took
};

// Runs a call on its own thread with a known last error beforehand.
inline std::future<Outcome> Async(std::function<DWORD()> call, DWORD errorBefore = 0xBEEF) {
    return std::async(std::launch::async, [call = std::move(call), errorBefore] {
        SetLastError(errorBefore);
        auto t0 = Clock::now();
        Outcome o;
        o.result = call();
        o.ms = MsSince(t0);
        o.error = GetLastError();
        return o;
    });
}

class PortRig : public srig::BootedPort {
protected:
    PortRig() : srig::BootedPort(0) {}

    static BOOL Purge(PDMR_OPEN o, DWORD mask) {
        DWORD actual = 0;
        return DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), IOCTL_SERIAL_PURGE,
                             reinterpret_cast<PBYTE>(&mask), sizeof mask, nullptr, 0, &actual);
    }
    // Sets the context's comm-event mask and forgets the wake-up that setting it gives.
    static BOOL SetWaitMask(PDMR_OPEN o, DWORD mask) {
        DWORD actual = 0;
        BOOL ok = DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), IOCTL_SERIAL_SET_WAIT_MASK,
                                reinterpret_cast<PBYTE>(&mask), sizeof mask, nullptr, 0, &actual);
        WaitForSingleObject(o->hCommEvent, 0);
        return ok;
    }
    static DWORD EventData(PDMR_OPEN o) { return LoadDword(&o->dwEventData); }

    void SetReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        SetTimeouts({interval, multiplier, constant, 0, 0});
    }

    // A receive pass through the ring's producer side; the ring must have the room.
    void Deliver(std::string_view bytes, bool signal = true) {
        EXPECT_EQ(srig::StoreRx(port, bytes), bytes.size()) << "the receive ring is full";
        if (signal) SetEvent(port->hReadEvent);
    }
    // Puts both ring indices in place (no read running), the bytes between them
    // filled with the pattern i & 0xFF counted from the read index.
    void ArrangeRing(DWORD read, DWORD fill) {
        srig::ArrangeRing(port, read, fill, [](DWORD i) { return static_cast<UCHAR>(i); });
    }
    DWORD RxReadIndex() const { return DmrTestRxRead(port); }
    DWORD TxPending() const { return LoadDword(&port->dwTxPending); }

    // Blocks until the ring is drained (a reader took everything), or 5 s.
    bool WaitDrained() {
        return Eventually([&] { return Fill() == 0; });
    }
    // Blocks until a thread sleeps in a wait on the event, or 5 s.
    static bool WaitForWaiter(HANDLE h, int n = 1) { return srig::WaitBlocked(h, n); }
};

}  // namespace rw
