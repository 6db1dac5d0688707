// Fixtures for the port's lifecycle, opening and closing, and the dispatch thread.
//
// PortInitRig: no device manager; the test writes its own active key and driver key and
// calls DMR_Init / DMR_Deinit itself, with the recording backend double in place, so a
// failed init can be checked against the census taken just before it.
//
// BootRig<flags>: "DMR1:" booted through the device manager on the recording backend
// with the given bind flags; the test opens and closes contexts with DMR_Open /
// DMR_Close so the records stay visible, and drives the dispatch thread through the
// double's scripted poll and receive queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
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

namespace pt {

using namespace std::chrono_literals;
using srig::Clock;
using srig::Eventually;
using srig::kFail;
using srig::kRw;
using srig::Ms;
using srig::MsSince;
using srig::StillRunning;

constexpr int kPriorityNormal = CE_PRIORITY_OF_NORMAL;  // 251

// The port's thread handle, read atomically (the thread itself reads it too).
inline HANDLE DispatchThreadOf(PDMR_PORT port) { return DmrTestDispatchThread(port); }

// ---- registry, through the CE calls ----
inline HKEY CreateKey(const std::u16string& path) {
    HKEY key = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disp),
              ERROR_SUCCESS);
    return key;
}
inline void SetRaw(const std::u16string& path, const char16_t* name, DWORD type, const void* data,
                   DWORD cb) {
    HKEY key = CreateKey(path);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), cb),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
inline void SetSz(const std::u16string& path, const char16_t* name, const std::u16string& s) {
    SetRaw(path, name, REG_SZ, s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)));
}
inline void SetDword(const std::u16string& path, const char16_t* name, DWORD v) {
    SetRaw(path, name, REG_DWORD, &v, sizeof v);
}
inline void DeleteValue(const std::u16string& path, const char16_t* name) {
    HKEY key = CreateKey(path);
    ASSERT_NE(key, nullptr);
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

inline const std::u16string kActiveKey = u"Drivers\\Active\\77";
inline const std::u16string kDriverKey = u"Drivers\\Test\\DMR";

// A fresh platform and registry: an active key whose "Key" names a driver key with
// "DeviceArrayIndex" 0 and "Priority256" 0x50. No device is loaded.
class PortInitRig : public ::testing::Test {
protected:
    std::optional<rec::RecordingLink> link;

    void SetUp() override {
        host::DebugCaptureStart();
        host::ClearFaults();
        host::RegistryReset();
        SetSz(kActiveKey, u"Key", kDriverKey);
        SetDword(kDriverKey, u"DeviceArrayIndex", 0);
        SetDword(kDriverKey, u"Priority256", 0x50);
    }
    void TearDown() override {
        host::ClearFaults();
        link.reset();
    }
    void UseLink(rec::Options options = {}) { link.emplace(std::move(options)); }

public:
    static PDMR_PORT Init() {
        return reinterpret_cast<PDMR_PORT>(DMR_Init(kActiveKey.c_str(), nullptr));
    }
    static BOOL Deinit(PDMR_PORT p) { return DMR_Deinit(reinterpret_cast<DWORD_PTR>(p)); }
};

template <DWORD kBindFlags>
class BootRigT : public srig::BootedPort {
protected:
    BootRigT() : srig::BootedPort(kBindFlags) {}

    HANDLE Thread() const { return DispatchThreadOf(port); }
    DWORD Count() const { return PortOpenCount(port); }
    size_t ListLength() const {
        EnterCriticalSection(&port->csOpenList);
        size_t n = 0;
        for (PLIST_ENTRY p = port->openList.Flink; p != &port->openList; p = p->Flink) ++n;
        LeaveCriticalSection(&port->csOpenList);
        return n;
    }

    // Both ring indices in place, the bytes between them 0x5A.
    void ArrangeRing(DWORD read, DWORD fill) {
        srig::ArrangeRing(port, read, fill, [](DWORD) -> UCHAR { return 0x5A; });
    }
    std::string RingBytes(DWORD from, DWORD n) { return srig::RingBytes(port, from, n); }

    // The dispatch thread sleeps on its event (nothing left to serve).
    bool ThreadIdle() const { return host::WaitersOn(port->hDispatchEvent) == 1; }
    // Wakes the thread as the modem's interrupt does and waits until it has polled at
    // least `polls` times in total and gone back to sleep.
    ::testing::AssertionResult WakeAndSettle(size_t polls) {
        if (!Eventually([&] { return ThreadIdle(); }))
            return ::testing::AssertionFailure() << "dispatch thread never idle";
        if (!host::RaiseInterrupt(LINK_SYSINTR_DMR))
            return ::testing::AssertionFailure() << "interrupt 0x41 not bound";
        if (!link.WaitFor(rec::Slot::LinkPoll, polls, 5000ms))
            return ::testing::AssertionFailure()
                   << "only " << link.Count(rec::Slot::LinkPoll) << " polls";
        if (!Eventually([&] { return ThreadIdle(); }))
            return ::testing::AssertionFailure() << "dispatch thread did not settle";
        return ::testing::AssertionSuccess();
    }
    static bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
};

using PortPassiveRig = BootRigT<0>;
using PortLiveRig = BootRigT<LINK_BIND_AT_OPEN>;

}  // namespace pt
