// Helpers of the channel-device tests: a client of "RDO1:" through the file calls,
// and a compact form of the access monitor's records for word-by-word comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dpram/rdo.h"
#include "host/board.h"
#include "host/debug.h"
#include "host/devices.h"
#include "tests/support/modem_view.h"
#include "tests/support/rig.h"

namespace dpt {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kFailed = 0xFFFFFFFFu;  // what Read/Write below return when the call fails

inline rig::File Open(DWORD access = kReadWrite) { return rig::File(u"RDO1:", access); }

inline BOOL Bind(HANDLE h, DWORD word) {
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_RDO_BIND_CHANNEL, &word, sizeof word, nullptr, 0, &returned, nullptr);
}

// A bound read/write handle; fails the test when the open or bind fails.
inline rig::File OpenBound(DWORD channel, DWORD access = kReadWrite) {
    rig::File f = Open(access);
    EXPECT_TRUE(f.valid()) << "open RDO1: failed, error " << GetLastError();
    EXPECT_TRUE(Bind(f.get(), channel));
    return f;
}

// The status word; fails the test if the request fails or sets a count other than 4.
inline DWORD Status(HANDLE h) {
    DWORD status = 0xDEADBEEF, returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_RDO_GET_STATUS, nullptr, 0, &status, sizeof status, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    return status;
}

inline DWORD Write(HANDLE h, const void* data, DWORD n) {
    DWORD done = 0xABCDu;
    if (!WriteFile(h, data, n, &done, nullptr)) return kFailed;
    return done;
}
inline DWORD Write(HANDLE h, const std::vector<uint8_t>& data) {
    return Write(h, data.data(), static_cast<DWORD>(data.size()));
}
inline DWORD Write(HANDLE h, const std::string& data) { return Write(h, data.data(), static_cast<DWORD>(data.size())); }

// Reads with the given capacity; *count gets ReadFile's count (kFailed if it failed).
inline std::vector<uint8_t> Read(HANDLE h, DWORD capacity, DWORD* count = nullptr) {
    std::vector<uint8_t> buf(capacity + 1, 0xEE);  // one guard byte past the capacity
    DWORD done = 0xABCDu;
    BOOL ok = ReadFile(h, buf.data(), capacity, &done, nullptr);
    EXPECT_EQ(buf[capacity], 0xEE) << "read wrote past its capacity";
    if (count) *count = ok ? done : kFailed;
    if (!ok) return {};
    buf.resize(done <= capacity ? done : capacity);
    return buf;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// ---- the access monitor's records, host side, without sequence numbers ----
struct Acc {
    bool store;
    uint8_t width;
    host::Window window;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Acc&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Acc& a) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%u %s+0x%04x = 0x%x", a.store ? "store" : "load", a.width,
                  a.window == host::Window::Dpram ? "dpram" : "ctrl", a.offset, a.value);
    return os << buf;
}
inline Acc Load16(uint32_t off, uint32_t v) { return {false, 16, host::Window::Dpram, off, v}; }
inline Acc Load8(uint32_t off, uint32_t v) { return {false, 8, host::Window::Dpram, off, v}; }
inline Acc Store16(uint32_t off, uint32_t v) { return {true, 16, host::Window::Dpram, off, v}; }
inline Acc Notify(uint32_t ctrlOff) { return {true, 32, host::Window::Ctrl, ctrlOff, 1}; }

inline std::vector<Acc> HostAccesses(host::AccessMonitor& mon) {
    std::vector<Acc> out;
    for (const host::Access& a : mon.Take())
        if (a.side == host::Side::Host) out.push_back({a.store, a.width, a.window, a.offset, a.value});
    return out;
}

// Reading the counters from the test thread while no transfer runs.
inline DWORD TxFullCount() { return g_dwTxFIFOFullCnt; }
inline DWORD RxRemainCount() { return g_dwRxFIFORemainCnt; }

}  // namespace dpt

// ChannelRig plus a reload of the channel device, for behaviours that depend on what
// RDO_Init finds in the registers (arrange them, then Reload()).
class RdoTest : public ChannelRig {
protected:
    void Reload() {
        host::DeviceManagerShutdown();
        host::DebugCaptureClear();
        std::string error;
        ASSERT_EQ(host::DeviceManagerBoot(&error), 1) << error;
    }
};
