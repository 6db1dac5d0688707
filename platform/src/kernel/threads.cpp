// Threads with CE priorities. Each CreateThread runs its routine on a detached OS
// thread through a trampoline that makes the thread known to the platform, honours
// CREATE_SUSPENDED, catches ExitThread's unwind and signals the handle at the end.
// Priorities are recorded on the 0-255 scale (lower runs first) and read back; the
// host scheduler is not asked to honour them.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

#include "host/kernel.h"
#include "host/trace.h"
#include "kernel/faults.h"
#include "kernel/kernel_objects.h"

namespace host::detail {
namespace {

struct ThreadRegistry {
    std::mutex registryLock;
    std::map<DWORD, std::shared_ptr<ThreadObject>> live;  // guarded by registryLock
    std::map<DWORD, uint64_t> endedWaits;                 // guarded by registryLock: final counts
};

ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;  // never destroyed
    return *registry;
}

std::atomic<DWORD> g_nextThreadId{0x100};

// Who the calling thread is. A thread the platform did not create is made known the
// first time it asks, and forgotten when it ends.
struct SelfSlot {
    std::shared_ptr<ThreadObject> obj;
    ~SelfSlot() {
        if (obj && !obj->ceThread) UnregisterThread(*obj);
    }
};
thread_local SelfSlot t_self;

// Thrown by ExitThread on a CE thread and caught by its trampoline only.
struct ExitThreadUnwind {
    DWORD code;
};

thread_local const char* t_caller = nullptr;

void RunThread(std::shared_ptr<ThreadObject> t, LPTHREAD_START_ROUTINE routine, LPVOID param, DWORD process,
               const std::string& name) {
    host::NameCurrentThread(name.c_str());
    host::SetCurrentProcess(process);
    AdoptCurrentThread(t);
    host::NoteCeThread(t->id);
    {
        std::unique_lock<std::mutex> lock(t->startLock);
        t->startCv.wait(lock, [&] { return t->suspendCount == 0; });
    }
    DWORD code = 0;
    try {
        code = routine(param);
    } catch (const ExitThreadUnwind& exit) {
        code = exit.code;
    }
    t->exitCode.store(code);
    UnregisterThread(*t);
    Tallies().threads.fetch_sub(1);
    t->Set();  // last: whoever waited on the handle sees the census already updated
}

bool StartsWithFolded(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= s.size() ||
            std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return i > 0;
}

// A thread's role from its routine's name: "DispatchMain" -> "dispatch", and
// "RdoIdleThread" -> "idle" when the caller is "RDO1" (its prefix says nothing twice).
std::string RoleOf(const char* caller, LPTHREAD_START_ROUTINE routine) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(routine), &info) == 0 || info.dli_sname == nullptr ||
        info.dli_saddr != reinterpret_cast<void*>(routine))
        return "thread";
    std::string role = info.dli_sname;
    // A C++ routine's symbol is mangled: "_Z12DispatchMainPv" -> "DispatchMain".
    int status = -1;
    if (char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status); plain != nullptr) {
        role = plain;
        std::free(plain);
        role.resize(std::min(role.size(), role.find('(')));
        if (const size_t scope = role.rfind("::"); scope != std::string::npos) role.erase(0, scope + 2);
    }
    if (role.empty()) return "thread";
    if (caller != nullptr) {
        std::string letters(caller);
        while (!letters.empty() && std::isdigit(static_cast<unsigned char>(letters.back()))) letters.pop_back();
        if (StartsWithFolded(role, letters.c_str()) && role.size() > letters.size()) role.erase(0, letters.size());
    }
    for (const char* suffix : {"Main", "Thread", "Proc"}) {
        const size_t n = std::char_traits<char>::length(suffix);
        if (role.size() > n && role.compare(role.size() - n, n, suffix) == 0) {
            role.resize(role.size() - n);
            break;
        }
    }
    role[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(role[0])));
    return role;
}

}  // namespace

CallerScope::CallerScope(const char* caller) : outer_(t_caller) { t_caller = caller; }
CallerScope::~CallerScope() { t_caller = outer_; }

std::string ThreadNameFor(const char* caller, LPTHREAD_START_ROUTINE routine) {
    const std::string role = RoleOf(caller, routine);
    return caller != nullptr ? std::string(caller) + " " + role : role;
}

DWORD NewThreadId() { return g_nextThreadId.fetch_add(1); }

void RegisterThread(const std::shared_ptr<ThreadObject>& t) {
    ThreadRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.registryLock);
    r.live[t->id] = t;
}

void UnregisterThread(const ThreadObject& t) {
    try {
        ThreadRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.registryLock);
        r.endedWaits[t.id] = t.blockingWaits.load();
        r.live.erase(t.id);
    } catch (...) {
        // Out of memory for the final count: the thread's waits are no longer reported.
    }
}

void AdoptCurrentThread(std::shared_ptr<ThreadObject> self) { t_self.obj = std::move(self); }

ThreadObject* CurrentThreadRaw() {
    if (!t_self.obj) {
        try {
            auto self = std::make_shared<ThreadObject>(NewThreadId(), false);
            RegisterThread(self);
            t_self.obj = std::move(self);
        } catch (...) {
            return nullptr;
        }
    }
    return t_self.obj.get();
}

std::shared_ptr<ThreadObject> CurrentThreadObject() { return CurrentThreadRaw() ? t_self.obj : nullptr; }

std::shared_ptr<ThreadObject> ResolveThread(HANDLE h) {
    if (reinterpret_cast<uintptr_t>(h) == kCurrentThreadPseudoHandle) {
        std::shared_ptr<ThreadObject> self = CurrentThreadObject();
        if (!self) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return self;
    }
    std::shared_ptr<KernelObject> obj = LookupHandle(h);
    if (!obj || obj->type != &kThreadType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<ThreadObject>(obj);
}

}  // namespace host::detail

namespace host {

uint64_t BlockingWaitsOfThread(DWORD threadId) {
    using namespace detail;
    // A thread handle names its thread as well as the id does.
    std::shared_ptr<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId)));
    if (obj && obj->type == &kThreadType) {
        return static_cast<ThreadObject*>(obj.get())->blockingWaits.load();
    }
    ThreadRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.registryLock);
    if (auto it = r.live.find(threadId); it != r.live.end()) return it->second->blockingWaits.load();
    if (auto it = r.endedWaits.find(threadId); it != r.endedWaits.end()) return it->second;
    return 0;
}

uint64_t SleepsOfThread(DWORD threadId) {
    using namespace detail;
    std::shared_ptr<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId)));
    if (obj && obj->type == &kThreadType) return static_cast<ThreadObject*>(obj.get())->sleeps.load();
    ThreadRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.registryLock);
    if (auto it = r.live.find(threadId); it != r.live.end()) return it->second->sleeps.load();
    return 0;
}

std::vector<DWORD> ThreadsRunning(LPTHREAD_START_ROUTINE routine) {
    using namespace detail;
    std::vector<DWORD> ids;
    ThreadRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.registryLock);
    for (const auto& [id, t] : r.live)
        if (t->ceThread && t->routine == routine) ids.push_back(id);
    return ids;
}

}  // namespace host

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddr,
                    LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread) {
    using namespace host::detail;
    if (lpStartAddr == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ShouldFailObjectCreation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::shared_ptr<ThreadObject> t;
    HANDLE h = nullptr;
    try {
        t = std::make_shared<ThreadObject>(NewThreadId(), true);
        t->suspendCount = (fdwCreate & CREATE_SUSPENDED) ? 1 : 0;
        t->routine = lpStartAddr;
        h = InsertHandle(t);
        if (h == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        RegisterThread(t);
        Tallies().threads.fetch_add(1);
        // The id is stored before the thread can run, so a routine that reads it back
        // through its creator sees it.
        if (lpIDThread != nullptr) *lpIDThread = t->id;
        std::thread(RunThread, t, lpStartAddr, lpvThreadParam, host::CurrentProcess(),
                    ThreadNameFor(t_caller, lpStartAddr))
            .detach();
        SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        if (h != nullptr) {
            Tallies().threads.fetch_sub(1);
            UnregisterThread(*t);
            RemoveHandle(h);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

DWORD ResumeThread(HANDLE hThread) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> lock(t->startLock);
    DWORD previous = t->suspendCount;
    if (previous > 0 && --t->suspendCount == 0) t->startCv.notify_all();
    return previous;
}

void ExitThread(DWORD dwExitCode) {
    std::shared_ptr<host::detail::ThreadObject> self = host::detail::CurrentThreadObject();
    if (self && self->ceThread) {
        self.reset();
        throw host::detail::ExitThreadUnwind{dwExitCode};
    }
    // A thread the platform did not start has no trampoline to unwind to.
    if (self) self->exitCode.store(dwExitCode);
    self.reset();
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return FALSE;
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = t->exitCode.load();
    return TRUE;
}

HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(host::detail::kCurrentThreadPseudoHandle); }

DWORD GetCurrentThreadId(void) {
    std::shared_ptr<host::detail::ThreadObject> self = host::detail::CurrentThreadObject();
    return self ? self->id : 0;
}

// SetThreadPriority's 0..7 are the top eight levels of the 0-255 scale.
constexpr int kPriorityBase = 248;

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return FALSE;
    if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t->priority256.store(kPriorityBase + nPriority);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return THREAD_PRIORITY_ERROR_RETURN;
    int p = t->priority256.load();
    return p >= kPriorityBase ? p - kPriorityBase : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL CeSetThreadPriority(HANDLE hThread, int nPriority) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return FALSE;
    if (nPriority < 0 || nPriority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t->priority256.store(nPriority);
    return TRUE;
}

int CeGetThreadPriority(HANDLE hThread) {
    std::shared_ptr<host::detail::ThreadObject> t = host::detail::ResolveThread(hThread);
    if (!t) return THREAD_PRIORITY_ERROR_RETURN;
    return t->priority256.load();
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

DWORD GetTickCount(void) {
    static const auto start = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<DWORD>(static_cast<uint64_t>(ms));  // wraps after 49.7 days
}

}  // extern "C"

namespace host {

void NameCurrentThread(const char* name) {
    char cut[16] = {};  // the OS keeps 15 characters and refuses a longer name
    for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
    pthread_setname_np(pthread_self(), cut);
}

}  // namespace host
