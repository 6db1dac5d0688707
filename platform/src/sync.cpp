// Critical sections: recursive for the owning thread, as on CE. The host lock lives
// outside the record, which only holds its address.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ce/kernel.h"
#include "kernel_objects.h"

namespace {

std::recursive_mutex* HostLockOf(LPCRITICAL_SECTION lpcs, const char* call) {
    auto* lock = lpcs ? static_cast<std::recursive_mutex*>(lpcs->HostLock) : nullptr;
    if (lock == nullptr) {
        // Entering a lock that was never initialised (or already deleted) would lose
        // mutual exclusion silently; stop loudly instead.
        std::fprintf(stderr, "%s on a critical section that is not initialised\n", call);
        std::abort();
    }
    return lock;
}

}  // namespace

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (lpcs == nullptr) return;
    lpcs->HostLock = new (std::nothrow) std::recursive_mutex;
    lpcs->Reserved[0] = lpcs->Reserved[1] = 0;
    if (lpcs->HostLock == nullptr) {
        std::fprintf(stderr, "InitializeCriticalSection: out of memory\n");
        std::abort();
    }
    host::detail::Tallies().criticalSections.fetch_add(1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (lpcs == nullptr || lpcs->HostLock == nullptr) return;
    delete static_cast<std::recursive_mutex*>(lpcs->HostLock);
    lpcs->HostLock = nullptr;
    host::detail::Tallies().criticalSections.fetch_sub(1);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpcs) {
    HostLockOf(lpcs, "EnterCriticalSection")->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpcs) {
    HostLockOf(lpcs, "LeaveCriticalSection")->unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs) {
    return HostLockOf(lpcs, "TryEnterCriticalSection")->try_lock() ? TRUE : FALSE;
}

}  // extern "C"
