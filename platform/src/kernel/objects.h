// Internal seam of the host platform: the handle table shared by kernel objects
// (events, threads), device files and registry keys, and the fault-injection points.
#pragma once

#include <memory>
#include <vector>

#include "ce/windows.h"

namespace host::detail {

enum class ObjKind { Event, Thread, File, Key };

struct KernelObject {
    explicit KernelObject(ObjKind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const ObjKind kind;
};

// Handles are never reused while the process lives, so a stale handle is always
// recognised as closed. Every open handle counts in the census; its owner is the
// calling thread's emulated process.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// The handle's object without a reference of its own (null if the handle is not open):
// the handle cannot be closed while the borrow lives. For short steps that neither wait
// nor touch the handle table (an event's set, a file call counting itself in); whatever
// waits holds LookupHandle's reference instead.
class HandleBorrow {
public:
    explicit HandleBorrow(HANDLE h);
    ~HandleBorrow();
    HandleBorrow(const HandleBorrow&) = delete;
    HandleBorrow& operator=(const HandleBorrow&) = delete;
    KernelObject* get() const { return obj_; }

private:
    const unsigned stripe_;
    KernelObject* obj_;
};
// Takes the handle out of the table; returns its object, or null if it was not open.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE h);
std::vector<HANDLE> HandlesOfProcess(DWORD processId);

// Device files are closed through the device manager (implemented beside it).
BOOL CloseFileHandle(HANDLE h);

// Fault injection: true when this allocation / object creation is to fail.
bool ShouldFailAllocation();
bool ShouldFailObjectCreation();

}  // namespace host::detail
