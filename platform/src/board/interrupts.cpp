// Interrupt bindings, as a level-triggered line. A bound id starts masked; InterruptDone
// unmasks it. A raise on an unmasked id sets the bound event and masks the id until the
// next InterruptDone; a raise on a masked id is latched and delivered by that
// InterruptDone, so a driver that re-arms after each service never loses an interrupt
// that came during the service. A raise on an id nobody has bound stays pending, as an
// asserted line does in an interrupt controller: the binding starts with it latched, so
// the first InterruptDone delivers it and a source that asserted before the driver was
// up is not lost.
//
// The table is guarded by tableLock, a striped lock (striped_lock.h): raises and re-arms
// only read the table, binding and unbinding change it. A binding's mask and latch are
// one atomic word that a raise and a re-arm change in one step each, and the event is
// set after that step, so neither ever waits for the other (the modem raises while the
// driver re-arms, on every pass) and no lock is held while the event wakes its waiter.
// A raise on an unbound id records it in `pending` while it still holds tableLock
// shared, so a binding (tableLock exclusive) sees either the raise or the binding wins.
// The done hooks are called with tableLock shared, so their removal (exclusive) waits
// for a call in flight.
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "board/interrupt_route.h"
#include "host/board.h"
#include "host/trace.h"
#include "kernel/faults.h"
#include "kernel/kernel_objects.h"
#include "kernel/striped_lock.h"

namespace host::detail {
namespace {

constexpr uint8_t kMasked = 1;
constexpr uint8_t kLatched = 2;

struct Binding {
    explicit Binding(std::shared_ptr<EventObject> e) : event(std::move(e)) {}
    std::shared_ptr<EventObject> event;  // held here: closing the handle keeps it bound
    std::atomic<uint8_t> state{kMasked};
};

struct InterruptTable {
    StripedRwLock tableLock;
    std::map<DWORD, Binding> bindings;                 // guarded by tableLock (raises and re-arms shared)
    std::map<DWORD, std::function<void()>> doneHooks;  // guarded by tableLock (calls shared)
    std::mutex pendingMu;                              // leaf; taken only with tableLock held
    std::set<DWORD> pending;                           // pendingMu: raised while nobody was bound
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
    if (auto route = detail::RoutedInterrupts().load(std::memory_order_acquire)) return route(idInt);
    detail::InterruptTable& t = detail::Interrupts();
    detail::SharedGuard lock(t.tableLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) {
        try {
            std::lock_guard pendingLock(t.pendingMu);
            t.pending.insert(idInt);
        } catch (...) {  // no memory for the record: the raise is lost, as it was unbound
        }
        return false;
    }
    detail::Binding& b = it->second;
    // Masked: latched for the next re-arm; unmasked: masked now, and this raise delivers.
    uint8_t seen = b.state.load(std::memory_order_relaxed);
    while (!b.state.compare_exchange_weak(seen, (seen & detail::kMasked) ? seen | detail::kLatched : detail::kMasked,
                                          std::memory_order_acq_rel)) {
    }
    if ((seen & detail::kMasked) == 0) b.event->Set();
    return true;
}

bool InterruptBound(DWORD idInt) {
    detail::InterruptTable& t = detail::Interrupts();
    detail::SharedGuard lock(t.tableLock);
    return t.bindings.count(idInt) != 0;
}

void SetInterruptDoneHook(DWORD idInt, std::function<void()> onDone) {
    detail::InterruptTable& t = detail::Interrupts();
    std::function<void()> old;  // dies outside tableLock
    std::lock_guard lock(t.tableLock);
    auto it = t.doneHooks.find(idInt);
    if (it != t.doneHooks.end()) {
        old = std::move(it->second);
        t.doneHooks.erase(it);
    }
    if (onDone) t.doneHooks.emplace(idInt, std::move(onDone));
}

void ForgetPendingInterrupts() {
    detail::InterruptTable& t = detail::Interrupts();
    std::lock_guard lock(t.tableLock);
    std::lock_guard pendingLock(t.pendingMu);
    t.pending.clear();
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
    if (!obj || obj->type != &kEventType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        InterruptTable& t = Interrupts();
        std::lock_guard lock(t.tableLock);
        if (t.bindings.count(idInt) != 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        Binding& b = t.bindings.try_emplace(idInt, std::static_pointer_cast<EventObject>(obj)).first->second;
        std::lock_guard pendingLock(t.pendingMu);
        if (t.pending.erase(idInt) != 0) b.state.store(kMasked | kLatched, std::memory_order_relaxed);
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
    SharedGuard lock(t.tableLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) return;
    Binding& b = it->second;
    // Latched: delivered now and still masked until the next re-arm; otherwise unmasked.
    uint8_t seen = b.state.load(std::memory_order_relaxed);
    while (!b.state.compare_exchange_weak(seen, (seen & kLatched) ? kMasked : 0, std::memory_order_acq_rel)) {
    }
    if (seen & kLatched) {
        b.event->Set();
        return;
    }
    auto hook = t.doneHooks.find(idInt);
    if (hook != t.doneHooks.end()) hook->second();
}

void InterruptDisable(DWORD idInt) {
    using namespace host::detail;
    std::shared_ptr<EventObject> released;  // dies outside tableLock
    InterruptTable& t = Interrupts();
    std::lock_guard lock(t.tableLock);
    auto it = t.bindings.find(idInt);
    if (it == t.bindings.end()) return;
    released = std::move(it->second.event);
    t.bindings.erase(it);
}

}  // extern "C"
