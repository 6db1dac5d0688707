// Events and waits. A waiter that has to wait queues itself (a node on its own stack,
// so a wait allocates nothing), may spin briefly, then sleeps on a futex of the parking
// slots below; set and pulse release queued waiters in arrival order. Named events are
// one object per name, alive while any handle (or interrupt binding) holds it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <map>
#include <string>

#include "host/kernel.h"
#include "host/spin.h"
#include "host/trace.h"
#include "kernel/faults.h"
#include "kernel/kernel_objects.h"

namespace host::detail {
namespace {

// Where sleeping waiters park: a futex word per slot, a waiter's slot found from its
// node's address. A releaser marks the node released under the waitable's lock, and
// only after it dropped the lock bumps the slot's word and wakes the slot's sleepers;
// it never touches the node again, so the woken waiter returns at once, without taking
// the lock back (on one CPU a wake-up under the lock would run the waiter straight into
// the lock its releaser still holds). Waiters that share a slot wake each other now and
// then and look at their own flag again.
// A releaser makes the system call only when some waiter of the slot sleeps or is about
// to: `sleepers` is raised before a waiter's last look at its flag, and read after the
// word's bump (both sequentially consistent), so one of the two always sees the other.
constexpr unsigned kSlots = 64;
struct alignas(64) ParkingSlot {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> sleepers{0};
};
ParkingSlot g_parking[kSlots];

// Mixed by a multiplicative hash: nodes at the same depth of different threads' stacks
// lie whole stack sizes apart, and must not all land in one slot.
unsigned SlotOf(const void* node) {
    const uint64_t a = reinterpret_cast<uintptr_t>(node);
    return static_cast<unsigned>((a * 0x9E3779B97F4A7C15ull) >> 58);  // top 6 bits: 0..63
}

void WakeSlots(uint64_t slots) {
    while (slots != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(slots));
        slots &= slots - 1;
        ParkingSlot& slot = g_parking[i];
        slot.word.fetch_add(1);
        if (slot.sleepers.load() != 0) syscall(SYS_futex, &slot.word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

// Sleeps until the flag is set or the deadline passed (none for INFINITE); true when set.
bool ParkUntilReleased(const std::atomic<bool>& released, const void* node, bool timed,
                       std::chrono::steady_clock::time_point deadline) {
    ParkingSlot& slot = g_parking[SlotOf(node)];
    slot.sleepers.fetch_add(1);
    bool set = false;
    for (;;) {
        const uint32_t seen = slot.word.load();
        if ((set = released.load(std::memory_order_acquire))) break;
        timespec rel{};
        if (timed) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            rel.tv_sec = static_cast<time_t>(ns / 1000000000);
            rel.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        syscall(SYS_futex, &slot.word, FUTEX_WAIT_PRIVATE, seen, timed ? &rel : nullptr, nullptr, 0);
    }
    slot.sleepers.fetch_sub(1);
    return set;
}

}  // namespace

bool Waitable::ReleaseOneLocked(uint64_t* wake) {
    Waiter* w = head_;
    if (w == nullptr) return false;
    head_ = w->next;
    if (head_ == nullptr) tail_ = nullptr;
    *wake |= uint64_t{1} << SlotOf(w);
    // The last touch of the node: once released, the waiter may return and end its life.
    w->released.store(true, std::memory_order_release);
    return true;
}

void Waitable::ReleaseAllLocked(uint64_t* wake) {
    while (ReleaseOneLocked(wake)) {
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

DWORD Waitable::Wait(DWORD milliseconds, const WaitCounters& counts) {
    std::unique_lock<WordLock> lock(m);
    if (signalled_) {
        if (!manualReset_) signalled_ = false;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    const std::chrono::nanoseconds spinLimit = WaitSpinLimit();
    Outcome outcome;
    if (spinLimit.count() == 0 || SpinFixedByEnvironment())
        return WaitQueued(lock, milliseconds, counts, spinLimit, &outcome);
    // Adaptive: spin only when the last wait here was a hand-over (it ended within
    // kHandOver), not a thread left waiting for something nobody was about to do.
    const std::chrono::nanoseconds spin = lastWaitShort_.load(std::memory_order_relaxed) && SpinAllowedNow()
                                              ? governor_.Next(spinLimit)
                                              : std::chrono::nanoseconds(0);
    const DWORD result = WaitQueued(lock, milliseconds, counts, spin, &outcome);
    const bool caughtSpinning = result == WAIT_OBJECT_0 && !outcome.slept;
    if (spin.count() > 0 && (outcome.slept || caughtSpinning)) governor_.Record(caughtSpinning);
    // Caught within a spin no longer than kHandOver: a hand-over without asking the clock.
    const bool handOver =
        (caughtSpinning && spin <= kHandOver) || std::chrono::steady_clock::now() - outcome.queued <= kHandOver;
    if (lastWaitShort_.load(std::memory_order_relaxed) != handOver)
        lastWaitShort_.store(handOver, std::memory_order_relaxed);
    return result;
}

DWORD Waitable::WaitQueued(std::unique_lock<WordLock>& lock, DWORD milliseconds, const WaitCounters& counts,
                           std::chrono::nanoseconds spin, Outcome* outcome) {
    // Counted before it is queued, so a waiter that shows among WaitersOn is counted too.
    Tallies().blockingWaits.fetch_add(1, std::memory_order_relaxed);
    if (counts.blocking != nullptr) counts.blocking->fetch_add(1, std::memory_order_relaxed);
    Waiter self;
    (tail_ ? tail_->next : head_) = &self;
    tail_ = &self;

    // Queued, so a set or pulse from now on releases this waiter; the lock is not needed
    // again unless the wait times out (to leave the queue).
    lock.unlock();
    const auto start = outcome->queued = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(milliseconds);  // unused for INFINITE
    const bool timed = milliseconds != INFINITE;
    // Spin for the release a little first. Bounded, so a thread that waits for long
    // still sleeps soon and an idle system stays idle.
    if (spin.count() > 0) {
        auto until = start + spin;
        if (timed && deadline < until) until = deadline;
        if (SpinUntil(until, [&] { return self.released.load(std::memory_order_acquire); })) return WAIT_OBJECT_0;
    }
    if (!timed || std::chrono::steady_clock::now() < deadline) {
        if (counts.sleeps != nullptr) counts.sleeps->fetch_add(1, std::memory_order_relaxed);
        host::trace::Instant("sleep");
        outcome->slept = true;
        if (ParkUntilReleased(self.released, &self, timed, deadline)) return WAIT_OBJECT_0;
    }
    // Timed out; a release may still come in before the node leaves the queue.
    lock.lock();
    if (self.released.load(std::memory_order_acquire)) return WAIT_OBJECT_0;
    UnlinkLocked(&self);
    return WAIT_TIMEOUT;
}

void Waitable::Set() {
    uint64_t wake = 0;
    {
        std::lock_guard<WordLock> lock(m);
        if (manualReset_) {
            signalled_ = true;
            ReleaseAllLocked(&wake);
        } else if (!ReleaseOneLocked(&wake)) {
            signalled_ = true;  // kept until one wait consumes it
        }
    }
    WakeSlots(wake);
}

void Waitable::Pulse() {
    uint64_t wake = 0;
    {
        std::lock_guard<WordLock> lock(m);
        if (manualReset_) {
            ReleaseAllLocked(&wake);
        } else {
            ReleaseOneLocked(&wake);
        }
        signalled_ = false;
    }
    WakeSlots(wake);
}

void Waitable::Reset() {
    std::lock_guard<WordLock> lock(m);
    signalled_ = false;
}

bool Waitable::IsSignalled() {
    std::lock_guard<WordLock> lock(m);
    return signalled_;
}

int Waitable::WaiterCount() {
    std::lock_guard<WordLock> lock(m);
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
    if (!obj || (obj->type != &kEventType && obj->type != &kThreadType)) return nullptr;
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

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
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
    // Borrowed: a set or pulse never waits, and the driver sets events on every pass, so
    // no reference count moves between the setter's and the waiter's CPUs.
    HandleBorrow obj(hEvent);
    if (!obj.get() || obj.get()->type != &kEventType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* event = static_cast<EventObject*>(obj.get());
    host::trace::Instant(func == EVENT_SET     ? "SetEvent"
                         : func == EVENT_PULSE ? "PulseEvent"
                         : func == EVENT_RESET ? "ResetEvent"
                                               : "EventModify");
    switch (func) {
        case EVENT_SET:
            event->Set();
            return TRUE;
        case EVENT_PULSE:
            event->Pulse();
            return TRUE;
        case EVENT_RESET:
            event->Reset();
            return TRUE;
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
