// The device manager as a host program or test drives it: booting the built-in devices,
// power, in-process modules, and ending an emulated process. Implemented in
// platform/src/devices/.
#pragma once

#include <string>
#include <vector>

#include "ce/windows.h"

namespace host {

// Loads every key under HKLM\Drivers\BuiltIn in ascending "Order" (then key name):
// each with "Prefix", "Dll" and "Index" becomes device "PFXn:". Returns the number
// loaded; *error collects the ones that failed.
int DeviceManagerBoot(std::string* error = nullptr);
// Deactivates every device in reverse load order.
void DeviceManagerShutdown();
// Power notifications to every loaded device, in load order (down: reverse order).
void PowerDownAll();
void PowerUpAll();
std::vector<std::u16string> ActiveDevices();  // "RDO1:", "DMR1:", ...

// The stream entry points of one device prefix in a module. Init is required; a missing
// other one makes the call that needs it fail with ERROR_NOT_SUPPORTED (a missing Close
// or power entry point is simply not called).
struct DeviceEntryPoints {
    DWORD_PTR (*Init)(LPCTSTR pContext, LPCVOID lpvBusContext) = nullptr;
    BOOL (*Deinit)(DWORD_PTR hDeviceContext) = nullptr;
    DWORD_PTR (*Open)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode) = nullptr;
    BOOL (*Close)(DWORD_PTR hOpenContext) = nullptr;
    DWORD (*Read)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) = nullptr;
    DWORD (*Write)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) = nullptr;
    DWORD (*Seek)(DWORD_PTR hOpenContext, LONG Amount, DWORD Type) = nullptr;
    // Kept as written: the formatter splits a long pointer-to-function member unstably.
    // clang-format off
    BOOL (*IOControl)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                      DWORD dwLenOut, PDWORD pdwActualOut) = nullptr;
    // clang-format on
    void (*PowerUp)(DWORD_PTR hDeviceContext) = nullptr;  // results, if any, are ignored
    void (*PowerDown)(DWORD_PTR hDeviceContext) = nullptr;
};
// The one module the host knows by itself is "tarnel_DMR.dll", whose entry points are
// found by name ("<Prefix>_Init", ...) in this executable. Tests may add in-process
// modules: a "Dll" value equal to dllName (case-insensitive) with "Prefix" equal to
// prefix then loads these entry points. Registering the same pair again replaces it.
void RegisterModule(const std::u16string& dllName, const std::u16string& prefix, const DeviceEntryPoints& entryPoints);

// The driver's open context behind a device file handle (what XXX_Open returned), so a
// test can look at the driver's record of that open; 0 if the handle is no device file.
DWORD_PTR OpenContextOf(HANDLE h);

// What the device manager does when an emulated process (host/kernel.h) ends: IOCTL_PSL_NOTIFY with a
// DEVICE_PSL_NOTIFY record (16, DLL_PROCESS_EXITING) on each of its handles, then
// CloseHandle on each. Returns the number of handles closed.
int EndProcess(DWORD processId);

}  // namespace host
