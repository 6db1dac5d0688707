/*
 * Prepares a fresh platform for each test and owns device file handles. The fixture resets the
 * board, fills the registry and trims it if LoadSerialPort() says so, all before the device
 * manager boots. A File closes its handle unless release() gave it up.
 */
#include "tests/support/rig.h"

#include "default_registry.h"
#include "host/debug.h"
#include "host/devices.h"
#include "host/registry.h"
#include "sim/board.h"

namespace rig {

void LoadDefaultRegistry() {
    host::RegistryReset();
    std::string error;
    ASSERT_TRUE(host::LoadRegText(dmr_config::kDefaultRegistry, &error)) << error;
}

DWORD_PTR OpenContextOf(HANDLE h) { return host::OpenContextOf(h); }

File::File(const char16_t* name, DWORD access)
    : h_(CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)) {}

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
    // Self-assignment must be skipped, since close() would drop the very handle being moved.
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

HANDLE File::release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
}

void File::close() {
    if (valid()) CloseHandle(h_);
    // Makes a repeated call, such as the destructor's after an explicit close(), do nothing.
    h_ = INVALID_HANDLE_VALUE;
}

}  // namespace rig

void DeviceRig::SetUp() {
    host::DebugCaptureStart();
    sim::ResetBoard();
    rig::LoadDefaultRegistry();
    // Without the DMR key, the boot below must load one device instead of two.
    if (!LoadSerialPort()) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyW(key, u"DMR"), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    before_ = host::GetCensus();
    std::string error;
    int loaded = host::DeviceManagerBoot(&error);
    ASSERT_EQ(loaded, LoadSerialPort() ? 2 : 1) << error;
}

void DeviceRig::TearDown() { host::DeviceManagerShutdown(); }
