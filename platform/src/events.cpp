// Events and waits. A waiter that has to sleep queues itself (a node on its own stack,
// so a wait allocates nothing) and sleeps on its own condition variable; set and pulse
// release queued waiters in arrival order. Named events are one object per name,
// alive while any handle (or interrupt binding) holds it.
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/trace.h"
#include "kernel_objects.h"

namespace host::detail {

bool Waitable::ReleaseOneLocked() {
    Waiter* w = head_;
    if (w == nullptr) return false;
    head_ = w->next;
    if (head_ == nullptr) tail_ = nullptr;
    w->released.store(true, std::memory_order_release);
    // Notified under m: once released, the waiter may return and end its node's life.
    w->cv.notify_one();
    return true;
}

void Waitable::ReleaseAllLocked() {
    while (ReleaseOneLocked()) {
    }
}

void Waitable::UnlinkLocked(Waiter* w) {
    Waiter* prev = nullptr;
    for (Waiter* p = head_; p != nullptr; prev = p, p = p->next) {
        if (p != w) continue;
        (prev ? prev->next : head_) = p->next;
        if (tail_ == p) tail_ = prev;
        return;
    }
}

std::chrono::nanoseconds WaitSpinLimit() {
    static const std::chrono::nanoseconds limit = [] {
        if (std::thread::hardware_concurrency() < 2) return std::chrono::nanoseconds(0);
        long us = 20;
        if (const char* env = std::getenv("DMR_WAIT_SPIN_US")) {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (end != env && *end == 0 && v >= 0 && v <= 10000000) us = v;  // up to 10 s
        }
        return std::chrono::nanoseconds(std::chrono::microseconds(us));
    }();
    return limit;
}

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls the flag until it is set or the time is up; true when it was set.
bool SpinUntilReleased(const std::atomic<bool>& released, std::chrono::steady_clock::time_point until) {
    for (unsigned i = 0;; ++i) {
        if (released.load(std::memory_order_acquire)) return true;
        if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
        CpuRelax();
    }
}

}  // namespace

DWORD Waitable::Wait(DWORD milliseconds, const WaitCounters& counts) {
    std::unique_lock<std::mutex> lock(m);
    if (signalled_) {
        if (!manualReset_) signalled_ = false;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;

    Tallies().blockingWaits.fetch_add(1, std::memory_order_relaxed);
    if (counts.blocking != nullptr) counts.blocking->fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(milliseconds);  // unused for INFINITE
    Waiter self;
    (tail_ ? tail_->next : head_) = &self;
    tail_ = &self;

    // Queued, so a set or pulse from now on releases this waiter; spin for it a little
    // without the lock. Bounded, so a thread that waits for long still sleeps at once
    // after the spin and an idle system stays idle.
    const std::chrono::nanoseconds spin = WaitSpinLimit();
    if (spin.count() > 0) {
        auto until = start + spin;
        if (milliseconds != INFINITE && deadline < until) until = deadline;
        lock.unlock();
        SpinUntilReleased(self.released, until);
        // Relocked before returning either way: the releaser touches the node under m.
        lock.lock();
        if (self.released.load(std::memory_order_relaxed)) return WAIT_OBJECT_0;
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            UnlinkLocked(&self);  // the spin took the whole timeout: no sleep
            return WAIT_TIMEOUT;
        }
    }

    if (counts.sleeps != nullptr) counts.sleeps->fetch_add(1, std::memory_order_relaxed);
    host::trace::Instant("sleep");
    auto isReleased = [&] { return self.released.load(std::memory_order_relaxed); };
    if (milliseconds == INFINITE) {
        self.cv.wait(lock, isReleased);
        return WAIT_OBJECT_0;
    }
    if (self.cv.wait_until(lock, deadline, isReleased)) return WAIT_OBJECT_0;
    UnlinkLocked(&self);
    return WAIT_TIMEOUT;
}

void Waitable::Set() {
    std::lock_guard<std::mutex> lock(m);
    if (manualReset_) {
        signalled_ = true;
        ReleaseAllLocked();
    } else if (!ReleaseOneLocked()) {
        signalled_ = true;  // kept until one wait consumes it
    }
}

void Waitable::Pulse() {
    std::lock_guard<std::mutex> lock(m);
    if (manualReset_) {
        ReleaseAllLocked();
    } else {
        ReleaseOneLocked();
    }
    signalled_ = false;
}

void Waitable::Reset() {
    std::lock_guard<std::mutex> lock(m);
    signalled_ = false;
}

bool Waitable::IsSignalled() {
    std::lock_guard<std::mutex> lock(m);
    return signalled_;
}

int Waitable::WaiterCount() {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (Waiter* p = head_; p != nullptr; p = p->next) ++n;
    return n;
}

namespace {

struct NamedEvents {
    std::mutex namesLock;
    // Expired entries are replaced by the next creator of the name; guarded by namesLock.
    std::map<std::u16string, std::weak_ptr<EventObject>> byName;
};

NamedEvents& Names() {
    static NamedEvents* names = new NamedEvents;  // never destroyed, see handles.cpp
    return *names;
}

std::shared_ptr<Waitable> ResolveWaitable(HANDLE h) {
    if (reinterpret_cast<uintptr_t>(h) == kCurrentThreadPseudoHandle) return CurrentThreadObject();
    std::shared_ptr<KernelObject> obj = LookupHandle(h);
    if (!obj || (obj->kind != ObjKind::Event && obj->kind != ObjKind::Thread)) return nullptr;
    return std::static_pointer_cast<Waitable>(obj);
}

}  // namespace
}  // namespace host::detail

namespace host {

int WaitersOn(HANDLE h) {
    std::shared_ptr<detail::Waitable> target = detail::ResolveWaitable(h);
    return target ? target->WaiterCount() : -1;
}

}  // namespace host

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCWSTR lpName) {
    using namespace host::detail;
    if (ShouldFailObjectCreation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        std::shared_ptr<EventObject> event;
        bool existed = false;
        if (lpName != nullptr && lpName[0] != 0) {
            NamedEvents& names = Names();
            std::lock_guard<std::mutex> lock(names.namesLock);
            std::weak_ptr<EventObject>& slot = names.byName[std::u16string(lpName)];
            event = slot.lock();
            existed = event != nullptr;
            if (!existed) {
                event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
                slot = event;
            }
            // Inserted under namesLock, so a second creator of the name cannot slip in
            // between and make a second object.
            HANDLE h = InsertHandle(event);
            if (h == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return h;
        }
        event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
        HANDLE h = InsertHandle(event);
        if (h == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL EventModify(HANDLE hEvent, DWORD func) {
    using namespace host::detail;
    std::shared_ptr<KernelObject> obj = LookupHandle(hEvent);
    if (!obj || obj->kind != ObjKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* event = static_cast<EventObject*>(obj.get());
    host::trace::Instant(func == EVENT_SET ? "SetEvent" : func == EVENT_PULSE ? "PulseEvent" : func == EVENT_RESET ? "ResetEvent" : "EventModify");
    switch (func) {
        case EVENT_SET: event->Set(); return TRUE;
        case EVENT_PULSE: event->Pulse(); return TRUE;
        case EVENT_RESET: event->Reset(); return TRUE;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    using namespace host::detail;
    std::shared_ptr<Waitable> target = ResolveWaitable(hHandle);
    if (!target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    WaitCounters counts;
    if (ThreadObject* self = CurrentThreadRaw()) {
        counts.blocking = &self->blockingWaits;
        counts.sleeps = &self->sleeps;
    }
    host::trace::Scope span("wait", dwMilliseconds);
    return target->Wait(dwMilliseconds, counts);
}

}  // extern "C"
