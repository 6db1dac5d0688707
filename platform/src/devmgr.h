// Internal seam of the host device manager: the table of active devices (devmgr.cpp)
// and the device files routed to their entry points (devfiles.cpp).
//
// Concurrency: DevLock() guards the device table, the name reservations and every field
// marked "DevLock" below; DevChanged() is notified (after the change, lock held or not)
// whenever a device's callsInside drops to 0 or a file reaches Closed. No entry point is
// ever called with DevLock() held, so a driver may open and call other devices (or the
// same one) from inside any of its entry points. Handle-table and registry calls are
// made outside DevLock() too.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "objects.h"

namespace host::detail {

struct FileObject;

struct Device {
    // Set before the device is published in the table; read-only afterwards.
    std::u16string name;        // "PFXn:"
    std::u16string builtinKey;  // "Drivers\BuiltIn\..." relative to HKLM
    std::u16string activeKey;   // "Drivers\Active\NN" relative to HKLM
    unsigned activeNumber = 0;
    uintptr_t activationId = 0;  // the HANDLE ActivateDeviceEx returned
    DWORD order = 0;
    DeviceEntryPoints ep;
    DWORD_PTR context = 0;  // from XXX_Init

    bool stopping = false;  // DevLock: deactivation has begun; no new open reaches it
    int callsInside = 0;    // DevLock: entry-point calls running now (opens, file calls, power)
    std::vector<std::shared_ptr<FileObject>> files;  // DevLock: files opened and not yet closed
};

struct FileObject : KernelObject {
    FileObject() : KernelObject(ObjKind::File) {}
    std::shared_ptr<Device> device;  // read-only once the file is in the device's list
    DWORD_PTR openContext = 0;       // read-only once the file is in the device's list

    enum class State { Open, Closing, Closed };
    State state = State::Open;  // DevLock
    int inFlight = 0;           // DevLock: calls through this file inside the driver now
};

std::mutex& DevLock();
std::condition_variable& DevChanged();

// The active (not stopping) device of that name, case-insensitively; null if none.
std::shared_ptr<Device> FindDeviceLocked(const std::u16string& name);

// Ends a call counted in dev.callsInside (and, given a file, in its inFlight).
void LeaveDevice(Device& dev, FileObject* file);

// Closes a file through XXX_Close unless it is closed already (waits if another thread is
// closing it). Returns what the driver's close returned (TRUE when it was closed before).
BOOL CloseFileObject(const std::shared_ptr<FileObject>& file);

}  // namespace host::detail
