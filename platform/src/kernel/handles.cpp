// The handle table shared by events, threads, device files and registry keys, which
// each close themselves (KernelObject::Close).
//
// Handle values come from a counter and are never reused, so a stale handle can always
// be told from a live one. The table's map and counter are guarded by tableLock, a
// reader-writer lock: every file call, wait and event call looks a handle up, while only
// creation and close change the table. Lookups outnumber changes by far and come from
// several threads at once for every byte moved, so it is a striped lock
// (striped_lock.h): a lookup writes no line that other threads' lookups write too. The
// objects themselves are shared, so a handle closed during a wait on it leaves the
// waiter's object alive until the wait ends.
#include "kernel/handles.h"

#include <map>
#include <mutex>

#include "host/kernel.h"
#include "kernel/kernel_objects.h"
#include "kernel/striped_lock.h"

namespace host::detail {
namespace {

struct Entry {
    std::shared_ptr<KernelObject> obj;
    DWORD process;
};

struct HandleTable {
    StripedRwLock tableLock;
    std::map<uintptr_t, Entry> entries;  // guarded by tableLock (lookups shared)
    // Far from the pseudo-handle 0x41, from INVALID_HANDLE_VALUE and from the
    // predefined registry roots at 0x80000000.
    uintptr_t next = 0x40000000;  // guarded by tableLock
};

// Never destroyed: detached threads may still close handles while the process exits.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
    if (!obj) return nullptr;
    try {
        HandleTable& t = Table();
        std::lock_guard lock(t.tableLock);
        uintptr_t value = t.next;
        t.entries.emplace(value, Entry{std::move(obj), host::CurrentProcess()});
        t.next += 4;
        Tallies().handles.fetch_add(1);
        return reinterpret_cast<HANDLE>(value);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    HandleTable& t = Table();
    SharedGuard lock(t.tableLock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.entries.end()) return nullptr;
    return it->second.obj;
}

HandleBorrow::HandleBorrow(HANDLE h) : stripe_(Table().tableLock.lock_shared()) {
    HandleTable& t = Table();
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
    obj_ = it == t.entries.end() ? nullptr : it->second.obj.get();
}

HandleBorrow::~HandleBorrow() { Table().tableLock.unlock_shared(stripe_); }

std::shared_ptr<KernelObject> RemoveHandle(HANDLE h) {
    std::shared_ptr<KernelObject> obj;
    {
        HandleTable& t = Table();
        std::lock_guard lock(t.tableLock);
        auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.entries.end()) return nullptr;
        obj = std::move(it->second.obj);
        t.entries.erase(it);
        Tallies().handles.fetch_sub(1);
    }
    // Returned to the caller, so the object (and whatever its destructor locks) dies
    // outside tableLock.
    return obj;
}

BOOL KernelObject::Close(HANDLE h) {
    if (!RemoveHandle(h)) {  // another thread closed it first
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

std::vector<HANDLE> HandlesOfProcess(DWORD processId) {
    std::vector<HANDLE> out;
    HandleTable& t = Table();
    SharedGuard lock(t.tableLock);
    for (const auto& [value, entry] : t.entries) {
        if (entry.process == processId) out.push_back(reinterpret_cast<HANDLE>(value));
    }
    return out;
}

}  // namespace host::detail

extern "C" BOOL CloseHandle(HANDLE hObject) {
    using namespace host::detail;
    if (reinterpret_cast<uintptr_t>(hObject) == kCurrentThreadPseudoHandle) return TRUE;
    std::shared_ptr<KernelObject> obj = LookupHandle(hObject);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return obj->Close(hObject);
}
