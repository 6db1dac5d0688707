// The test rig: a fresh platform with the default configuration and the module's
// devices loaded through the device manager. Every test runs in its own process
// (one CTest case per test), so module globals start at zero as after a load.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ce/windows.h"
#include "host/kernel.h"

namespace rig {

// Loads the default configuration into an empty registry (no device started).
void LoadDefaultRegistry();

// The driver's open context behind a device file handle (read-only once the handle is
// out), so a test can see its events and tell when a call sleeps in one; 0 if none.
DWORD_PTR OpenContextOf(HANDLE h);

// RAII handle of a device file.
class File {
public:
    File() = default;
    explicit File(HANDLE h) : h_(h) {}
    File(const char16_t* name, DWORD access);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    File& operator=(File&& o) noexcept;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release();
    void close();

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace rig

// Fixture: default registry loaded, windows cleared, devices booted ("RDO1:", then
// "DMR1:"); torn down in reverse. CensusAtStart() is the census before the boot.
class DeviceRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const host::Census& CensusAtStart() const { return before_; }
    // Only "RDO1:" (for tests of the channel device alone).
    virtual bool LoadSerialPort() const { return true; }

private:
    host::Census before_;
};

class ChannelRig : public DeviceRig {
protected:
    bool LoadSerialPort() const override { return false; }
};
