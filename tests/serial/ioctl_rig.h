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
#include "sharecode/link_testing.h"
#include "tests/serial/serial_rig.h"
#include "tests/support/recording_link.h"
#include "tests/support/rig.h"

namespace iot {

using namespace std::chrono_literals;
using srig::Clock;
using srig::Eventually;
using srig::kRw;
using srig::Ms;
using srig::MsSince;
using srig::StillRunning;
using srig::WaitBlocked;
using srig::WaitCounted;

// Left in the last error and the returned count before a call, to see that it was not
// touched.
constexpr DWORD kErrSentinel = 0xBEEFu;
constexpr DWORD kCountSentinel = 0xC0FFEEu;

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

template <DWORD kBindFlags>
class LinkRigT : public srig::BootedPort {
protected:
    LinkRigT() : srig::BootedPort(kBindFlags) {}

    // The context is gone without a close of ours (freed by a close elsewhere).
    void Forget(PDMR_OPEN o) { std::erase(opens, o); }

    // A receive pass through the ring's producer side; the ring must have the room.
    void Deliver(std::string_view bytes) {
        EXPECT_EQ(srig::StoreRx(port, bytes), bytes.size()) << "the receive ring is full";
    }
    // Both ring indices in place (no read running), the bytes between them non-zero.
    void ArrangeRing(DWORD read, DWORD fill) {
        srig::ArrangeRing(port, read, fill, [](DWORD) -> UCHAR { return 0x5A; });
    }

    // Every byte of the ring is zero (a receive clear zeroes all of it).
    bool RingAllZero() {
        return DmrTestRxAllZero(port) != FALSE;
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

// A port whose backend is the recording double's table with some slots changed (for
// instance one left empty), installed in the double's place before the port boots.
class EditedLinkRig : public DeviceRig {
protected:
    rec::RecordingLink link{rec::Options{.bindFlags = 0, .install = false}};
    LINK_FUNCS funcs{};
    LINK_OBJECT object{};
    LINK_OBJECT* objects[1] = {};
    LINK_OBJECT_LIST list{};

    explicit EditedLinkRig(void (*edit)(LINK_FUNCS&)) {
        funcs = *link.Funcs();
        edit(funcs);
        object = *link.Object();
        object.pList = &list;
        object.pFuncs = &funcs;
        objects[0] = &object;
        list = *link.List();
        list.ppObjects = objects;
        LinkSetObjectListForTest(&list);
    }
    ~EditedLinkRig() override { LinkSetObjectListForTest(nullptr); }

    PDMR_PORT port = nullptr;
    PDMR_OPEN owner = nullptr;
    // The one port the device booted on the edited table, and an owner context on it.
    void OpenOwner() {
        auto inits = link.CallsOf(rec::Slot::LinkInit);
        ASSERT_EQ(inits.size(), 1u);
        port = static_cast<PDMR_PORT>(inits[0].ctx);
        owner = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), kRw, 0));
        ASSERT_NE(owner, nullptr);
    }
};

}  // namespace iot
