// Internal seam of the host device manager: the table of active devices (devmgr.cpp)
// and the device files routed to their entry points (devfiles.cpp).
//
// Concurrency: DevLock() guards the device table, the name reservations and every field
// marked "DevLock" below; DevChanged() is notified whenever a file reaches Closed, and
// when a stopping device's callsInside drops to 0 (with DevLock taken and dropped
// first, so a waiter that tested the count under DevLock cannot miss it), and when a
// closed file's last call left. A call through a file takes no lock at all: it counts
// itself in the file's gate with one atomic step (refused once a close began), so the
// calls of several threads on one device never queue behind each other, nor share a
// count with calls through other files. No entry point is
// ever called with DevLock() held, so a driver may open and call other devices (or the
// same one) from inside any of its entry points. Handle-table and registry calls are
// made outside DevLock() too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/devices.h"
#include "kernel/handles.h"
#include "kernel/kernel_objects.h"

namespace host::detail {

struct FileObject;

struct Device {
    // Set before the device is published in the table; read-only afterwards.
    std::u16string name;        // "PFXn:"
    std::string tag;            // "PFXn": whom the threads it starts work for (CallerScope)
    std::u16string builtinKey;  // "Drivers\BuiltIn\..." relative to HKLM
    std::u16string activeKey;   // "Drivers\Active\NN" relative to HKLM
    unsigned activeNumber = 0;
    uintptr_t activationId = 0;  // the HANDLE ActivateDeviceEx returned
    DWORD order = 0;
    DeviceEntryPoints ep;
    DWORD_PTR context = 0;  // from XXX_Init

    // Deactivation has begun; no new open reaches it. Written under DevLock, read
    // anywhere (a leaving call reads it after its count went down: see LeaveDevice).
    std::atomic<bool> stopping{false};
    // Entry-point calls running now other than file calls (opens, closes, power); atomic.
    std::atomic<int> callsInside{0};
    // DevLock: files opened and not yet closed, and closed ones that still have calls
    // inside (their gate), so that the deactivation waits for those calls too.
    std::vector<std::shared_ptr<FileObject>> files;
};

inline constexpr ObjectType kFileType{};

struct FileObject : KernelObject {
    FileObject() : KernelObject(kFileType) {}
    // Through the device manager: the handle leaves the table, then XXX_Close runs.
    BOOL Close(HANDLE h) override;
    std::shared_ptr<Device> device;  // read-only once the file is in the device's list
    DWORD_PTR openContext = 0;       // read-only once the file is in the device's list

    enum class State { Open, Closing, Closed };
    State state = State::Open;  // DevLock

    // Calls through this file inside the driver now, plus kClosing once a close began.
    // A call counts itself in (while it borrows the handle, so the file is alive) and is
    // refused if kClosing was already set, so no call enters after the close decided;
    // one already inside carries on. The count is also what keeps the file alive during
    // a call, in place of a reference of its own: once the last reference went
    // (kRetired), the last call to leave deletes it.
    static constexpr int kClosing = 1 << 30;
    static constexpr int kRetired = 1 << 29;
    static constexpr int kCount = kRetired - 1;
    std::atomic<int> gate{0};
    // Counts a call in; false (counted out again) once a close began.
    bool EnterCall();
    // The last touch of the file by a call that entered.
    void LeaveCall();
    // The deleter of every file's shared_ptr.
    static void Retire(FileObject* f);
};

std::mutex& DevLock();
std::condition_variable& DevChanged();

// The active (not stopping) device of that name, case-insensitively; null if none.
std::shared_ptr<Device> FindDeviceLocked(const std::u16string& name);

// Ends a call counted in dev.callsInside.
void LeaveDevice(Device& dev);

// Closes a file through XXX_Close unless it is closed already (waits if another thread is
// closing it). Returns what the driver's close returned (TRUE when it was closed before).
BOOL CloseFileObject(const std::shared_ptr<FileObject>& file);

}  // namespace host::detail
