// Interrupt bindings. A bound id starts masked; InterruptDone unmasks it. A raise on an
// unmasked id sets the bound event and masks the id until the next InterruptDone; a
// raise on a masked id is latched and delivered by that InterruptDone, so a driver that
// re-arms after each service never loses an interrupt that came during the service.
//
// The table is guarded by interruptLock; the event is set under it (lock order:
// interrupt table -> event), so a raise and a re-arm never interleave.
#include <map>

#include "host/host.h"
#include "host/trace.h"
#include "kernel_objects.h"

namespace host::detail {
namespace {

struct Binding {
    std::shared_ptr<EventObject> event;  // held here: closing the handle keeps it bound
    bool masked = true;
    bool latched = false;
};

struct InterruptTable {
    std::mutex interruptLock;
    std::map<DWORD, Binding> bindings;  // guarded by interruptLock
};

InterruptTable& Interrupts() {
    static InterruptTable* table = new InterruptTable;  // never destroyed
    return *table;
}

}  // namespace
}  // namespace host::detail

namespace host {

bool RaiseInterrupt(DWORD idInt) {
    host::trace::Instant("interrupt", idInt);
    detail::InterruptTable& t = detail::Interrupts();
    std::lock_guard<std::mutex> lock(t.interruptLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) return false;
    detail::Binding& b = it->second;
    if (b.masked) {
        b.latched = true;
    } else {
        b.masked = true;
        b.event->Set();
    }
    return true;
}

bool InterruptBound(DWORD idInt) {
    detail::InterruptTable& t = detail::Interrupts();
    std::lock_guard<std::mutex> lock(t.interruptLock);
    return t.bindings.count(idInt) != 0;
}

}  // namespace host

extern "C" {

BOOL InterruptInitialize(DWORD idInt, HANDLE hEvent, LPVOID pvData, DWORD cbData) {
    using namespace host::detail;
    if (ShouldFailObjectCreation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::shared_ptr<KernelObject> obj = LookupHandle(hEvent);
    if (!obj || obj->kind != ObjKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        InterruptTable& t = Interrupts();
        std::lock_guard<std::mutex> lock(t.interruptLock);
        if (t.bindings.count(idInt) != 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        t.bindings.emplace(idInt, Binding{std::static_pointer_cast<EventObject>(obj), true, false});
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

void InterruptDone(DWORD idInt) {
    host::trace::Instant("InterruptDone", idInt);
    using namespace host::detail;
    InterruptTable& t = Interrupts();
    std::lock_guard<std::mutex> lock(t.interruptLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) return;
    Binding& b = it->second;
    if (b.latched) {
        b.latched = false;  // delivered now; stays masked until the next InterruptDone
        b.masked = true;
        b.event->Set();
    } else {
        b.masked = false;
    }
}

void InterruptDisable(DWORD idInt) {
    using namespace host::detail;
    std::shared_ptr<EventObject> released;  // dies outside interruptLock
    InterruptTable& t = Interrupts();
    std::lock_guard<std::mutex> lock(t.interruptLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) return;
    released = std::move(it->second.event);
    t.bindings.erase(it);
}

}  // extern "C"
