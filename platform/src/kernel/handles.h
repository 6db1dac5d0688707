// The handle table (handles.cpp): every kind of object a handle names derives from
// KernelObject, which closes itself, so the table knows no kind of object.
#pragma once

#include <memory>
#include <vector>

#include "ce/windows.h"

namespace host::detail {

// Tells the kinds of object apart: each kind has one ObjectType, and the code that owns
// the kind compares an object's `type` with its address (cheaper than a dynamic_cast on
// every file call and event set).
struct ObjectType {};

struct KernelObject {
    explicit KernelObject(const ObjectType& t) : type(&t) {}
    virtual ~KernelObject() = default;
    // What CloseHandle does with h, a handle of this object; CloseHandle holds a reference
    // meanwhile. By default the handle leaves the table (FALSE, ERROR_INVALID_HANDLE, when
    // another thread closed it first).
    virtual BOOL Close(HANDLE h);
    const ObjectType* const type;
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

}  // namespace host::detail
