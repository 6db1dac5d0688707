// Fixtures for the control codes, the comm-event wait and the purge.
//
// CodeRig: "DMR1:" booted on the recording backend without a dispatch thread, so the
// test plays the dispatch side itself (stores into the ring the way a receive pass
// does, raises comm events through NotifyCommEvents) and every backend call the codes
// make is in the log. Calls go straight to DMR_IOControl with contexts from DMR_Open,
// so results, last errors, returned counts and the contexts themselves are visible.
//
// LiveRig: the same backend double with LINK_BIND_AT_OPEN, so the port's own dispatch
// thread runs from the first open and polls the double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "serial/dmr.h"
#include "tests/support/recording_link.h"
#include "tests/support/rig.h"

namespace iot {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr DWORD kRw = GENERIC_READ | GENERIC_WRITE;
// Left in the last error and the returned count before a call, to see that it was not
// touched.
constexpr DWORD kErrSentinel = 0xBEEFu;
constexpr DWORD kCountSentinel = 0xC0FFEEu;

inline long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<Ms>(Clock::now() - t0).count();
}

// What one control call gave back.
struct Result {
    BOOL ok = FALSE;
    DWORD error = 0;   // last error after the call (kErrSentinel: untouched)
    DWORD actual = 0;  // returned count after the call (kCountSentinel: untouched)
};

inline Result Ioctl(PDMR_OPEN o, DWORD code, const void* in, DWORD lenIn, void* out, DWORD lenOut,
                    bool withCount = true) {
    Result r;
    r.actual = kCountSentinel;
    SetLastError(kErrSentinel);
    r.ok = DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), code,
                         static_cast<PBYTE>(const_cast<void*>(in)), lenIn, static_cast<PBYTE>(out),
                         lenOut, withCount ? &r.actual : nullptr);
    r.error = GetLastError();
    return r;
}

inline Result IoctlNoBuf(PDMR_OPEN o, DWORD code) { return Ioctl(o, code, nullptr, 0, nullptr, 0); }

inline Result SetMask(PDMR_OPEN o, DWORD mask) {
    return Ioctl(o, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
}
inline DWORD GetMask(PDMR_OPEN o) {
    DWORD mask = 0xDEADu;
    Result r = Ioctl(o, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask);
    EXPECT_TRUE(r.ok);
    return mask;
}
inline Result Purge(PDMR_OPEN o, DWORD mask) {
    return Ioctl(o, IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0);
}
inline Result SetDcb(PDMR_OPEN o, const DCB& dcb) {
    return Ioctl(o, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0);
}
inline DCB GetDcb(PDMR_OPEN o) {
    DCB dcb{};
    Result r = Ioctl(o, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb);
    EXPECT_TRUE(r.ok);
    return dcb;
}
inline SERIAL_DEV_STATUS CommStatus(PDMR_OPEN o) {
    SERIAL_DEV_STATUS st;
    std::memset(&st, 0xAB, sizeof st);
    Result r = Ioctl(o, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.actual, 16u);
    return st;
}

// A comm-event wait's outcome, run on its own thread.
struct WaitOutcome {
    BOOL ok = FALSE;
    DWORD events = 0xDEADu;
    DWORD actual = 0;
    DWORD error = 0;
    long long ms = 0;
};

inline std::future<WaitOutcome> WaitAsync(PDMR_OPEN o) {
    return std::async(std::launch::async, [o] {
        WaitOutcome w;
        auto t0 = Clock::now();
        w.actual = kCountSentinel;
        SetLastError(kErrSentinel);
        w.ok = DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                             reinterpret_cast<PBYTE>(&w.events), sizeof w.events, &w.actual);
        w.error = GetLastError();
        w.ms = MsSince(t0);
        return w;
    });
}

template <class T>
bool StillRunning(std::future<T>& f, Ms ms) {
    return f.wait_for(ms) == std::future_status::timeout;
}

// Polls a condition for up to 5 s.
inline bool Eventually(const std::function<bool()>& cond, Ms limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Blocks until n threads sleep on the handle (a wait that surely blocks).
inline bool WaitBlocked(HANDLE h, int n = 1) {
    return Eventually([&] { return host::WaitersOn(h) >= n; });
}

// Blocks until n calls counted themselves in on the context.
inline bool WaitCounted(PDMR_OPEN o, DWORD n = 1) {
    return Eventually([&] { return LoadDword(&o->dwCallsInProgress) >= n; });
}

template <DWORD kBindFlags>
class LinkRigT : public DeviceRig {
protected:
    rec::RecordingLink link{rec::Options{.bindFlags = kBindFlags}};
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

    PDMR_OPEN Open(DWORD access = kRw) {
        auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), access, 0));
        EXPECT_NE(o, nullptr) << "DMR_Open failed with " << GetLastError();
        if (o) opens.push_back(o);
        return o;
    }
    BOOL Close(PDMR_OPEN o) {
        std::erase(opens, o);
        return DMR_Close(reinterpret_cast<DWORD_PTR>(o));
    }
    // The context is gone without a close of ours (freed by a close elsewhere).
    void Forget(PDMR_OPEN o) { std::erase(opens, o); }

    static DWORD Write(PDMR_OPEN o, std::string_view s) {
        return DMR_Write(reinterpret_cast<DWORD_PTR>(o), s.data(), static_cast<DWORD>(s.size()));
    }
    static DWORD Read(PDMR_OPEN o, void* buf, DWORD n) {
        return DMR_Read(reinterpret_cast<DWORD_PTR>(o), buf, n);
    }

    void SetTimeouts(const COMMTIMEOUTS& to) {
        EnterCriticalSection(&port->csSettings);
        port->timeouts = to;
        LeaveCriticalSection(&port->csSettings);
    }

    // A receive pass as the dispatch thread makes it: bytes first, then dwRxWrite.
    void Deliver(std::string_view bytes) {
        EnterCriticalSection(&port->csRxStore);
        DWORD w = port->dwRxWrite;
        for (char c : bytes) {
            port->pRxBuf[w] = static_cast<UCHAR>(c);
            w = (w + 1) % port->dwRxSize;
        }
        StoreDword(&port->dwRxWrite, w);
        LeaveCriticalSection(&port->csRxStore);
    }
    // Both ring indices in place (no read running), the bytes between them non-zero.
    void ArrangeRing(DWORD read, DWORD fill) {
        EnterCriticalSection(&port->csRxStore);
        EnterCriticalSection(&port->csRxBuf);
        for (DWORD i = 0; i < fill; ++i) port->pRxBuf[(read + i) % port->dwRxSize] = 0x5A;
        StoreDword(&port->dwRxRead, read);
        StoreDword(&port->dwRxWrite, (read + fill) % port->dwRxSize);
        LeaveCriticalSection(&port->csRxBuf);
        LeaveCriticalSection(&port->csRxStore);
    }
    DWORD Fill() const { return RxFill(port); }
    DWORD State() const { return PortState(port); }

    // Every byte of the ring is zero (a receive clear zeroes all of it).
    bool RingAllZero() {
        EnterCriticalSection(&port->csRxBuf);
        bool zero = true;
        for (DWORD i = 0; i < port->dwRxSize && zero; ++i) zero = port->pRxBuf[i] == 0;
        LeaveCriticalSection(&port->csRxBuf);
        return zero;
    }
};

using CodeRig = LinkRigT<0>;
using LiveRig = LinkRigT<LINK_BIND_AT_OPEN>;

// The line-control and character calls, in order, as slot names.
inline std::vector<std::string> LineCalls(const rec::RecordingLink& link) {
    return link.Names({rec::Slot::LinkSetDtr, rec::Slot::LinkClrDtr, rec::Slot::LinkSetRts,
                       rec::Slot::LinkClrRts, rec::Slot::LinkSendChar});
}

// The default line settings of a first open, as the application would start from them.
inline DCB DefaultDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.XonLim = 512;
    d.XoffLim = 128;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = 0x0D;
    d.EofChar = 0x0D;
    d.EvtChar = 0x0D;
    return d;
}

}  // namespace iot
