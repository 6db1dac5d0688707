// What ce/hwaccess_host.h declares. The two hardware windows on the host: the DPRAM window and the control window,
// mapped at the bus addresses the board's description gives (where the OS lets us; elsewhere otherwise), with the slow
// path of the register accessors, the modem-side accessors, the access monitor and the notify hook.
//
// The platform knows no board: whoever stands in for it (the simulator's board, from the
// module's layout) names the windows at the first WindowsReset, and the hook's DPRAM word
// at SetNotifyHook, so no address or offset of the module is repeated here.
//
// Concurrency:
//  - the window table and g_hostHwDpramBase / g_hostHwCtrlBase / g_hostHwDpramBus /
//    g_hostHwDpramSize are written once, by the first WindowsReset under attachLock,
//    before any register access, and only read afterwards (`attached` is atomic).
//  - g_hostHwHookWord is atomic; SetNotifyHook writes it, the accessors read it.
//  - g_hostHwMonitor is atomic; while an AccessMonitor lives it holds what it watches
//    (HOST_HW_WATCH_* and kWatchModem), 0 otherwise. g_hostHwFastSize (atomic) follows
//    it: written under monitorLock by the monitor and by the first WindowsReset.
//  - monitorLock guards the record vector and the sequence counter. Every watched access
//    is done under monitorLock, so the recorded order is the order in which the
//    accesses reached memory; the others go straight to memory.
//  - A notify store takes no lock: it reads the live hook (atomic) and counts itself in
//    that hook's running calls (atomic) before it looks again and calls it. hookLock
//    guards the hook records and serialises SetNotifyHook and its wait; the hook itself
//    runs outside every lock of this file. SetNotifyHook waits until no call of the hook
//    it replaces is still running (except a call on the caller's own thread), so an
//    owner may destroy what its hook points at as soon as it has removed it.
//  Lock order: attachLock before monitorLock; monitorLock and hookLock never nest.
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/board.h"
#include "host/trace.h"
#include "kernel/striped_lock.h"

extern "C" {
uintptr_t g_hostHwDpramBase = 0;
uintptr_t g_hostHwCtrlBase = 0;
uintptr_t g_hostHwDpramBus = 0;
uintptr_t g_hostHwDpramSize = 0;
int g_hostHwMonitor = 0;
uintptr_t g_hostHwFastSize[2] = {0, 0};
uintptr_t g_hostHwHookWord = HOST_HW_NO_HOOK_WORD;
}

namespace host {
namespace {

struct WindowInfo {
    uint32_t bus;
    size_t size;
};
// A shared file the windows are mapped from instead of anonymous memory (a board that
// another process sees too): its descriptor and each window's file offset.
struct SharedFile {
    int fd = -1;
    uint32_t offset[2] = {};
};
struct Board {
    std::mutex attachLock;
    std::atomic<bool> attached{false};
    WindowInfo windows[2] = {};  // DPRAM, control; written once under attachLock
    SharedFile shared;           // written once under attachLock, before the mapping
};
Board& TheBoard() {
    static Board* b = new Board;  // never destroyed: threads may outlive main
    return *b;
}

[[noreturn]] void NoBoard(const char* what) {
    std::fprintf(stderr, "hardware windows: %s before any host::WindowsReset named the board's windows\n", what);
    std::abort();
}

const WindowInfo& Info(Window w) {
    Board& b = TheBoard();
    if (!b.attached.load(std::memory_order_acquire)) NoBoard("a window was used");
    return b.windows[w == Window::Dpram ? 0 : 1];
}

uintptr_t MapOne(const WindowInfo& w, int fd, uint32_t fileOffset) {
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(w.bus));
    const int flags = fd >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
    const off_t at = fd >= 0 ? static_cast<off_t>(fileOffset) : 0;
#ifdef MAP_FIXED_NOREPLACE
    void* p = mmap(want, w.size, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, fd, at);
    if (p != MAP_FAILED) return reinterpret_cast<uintptr_t>(p);  // maybe not where asked
#endif
    // The fixed address is taken (a sanitizer's shadow gap, for instance): anywhere will do,
    // the accessors translate.
    void* q = mmap(nullptr, w.size, PROT_READ | PROT_WRITE, flags, fd, at);
    if (q == MAP_FAILED) {
        std::fprintf(stderr, "hardware windows: cannot map %zu bytes for bus address 0x%08X\n", w.size, w.bus);
        std::abort();
    }
    return reinterpret_cast<uintptr_t>(q);
}

bool Overlap(const WindowInfo& a, const WindowInfo& b) {
    return uint64_t{a.bus} < uint64_t{b.bus} + b.size && uint64_t{b.bus} < uint64_t{a.bus} + a.size;
}

struct MonitorState {
    std::mutex monitorLock;
    std::vector<Access> records;  // guarded by monitorLock
    uint64_t nextSeq = 0;         // guarded by monitorLock
};
MonitorState& Mon() {
    static MonitorState* m = new MonitorState;  // never destroyed: threads may outlive main
    return *m;
}
void OpenFastPath();

// The first call maps the windows; a process has one board, so a later call must name
// the same windows.
void AttachWindows(const WindowLayout& layout, const SharedFile& shared = {}) {
    const WindowInfo want[2] = {{layout.dpramBus, layout.dpramSize}, {layout.ctrlBus, layout.ctrlSize}};
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.attachLock);
    if (b.attached.load(std::memory_order_relaxed)) {
        if (shared.fd >= 0) {
            std::fprintf(stderr, "hardware windows: already attached; a shared board must be the first one\n");
            std::abort();
        }
        for (int i = 0; i < 2; ++i) {
            if (want[i].bus != b.windows[i].bus || want[i].size != b.windows[i].size) {
                std::fprintf(stderr,
                             "hardware windows: already attached at 0x%08X and 0x%08X; a process "
                             "has one board\n",
                             b.windows[0].bus, b.windows[1].bus);
                std::abort();
            }
        }
        return;
    }
    for (const WindowInfo& w : want) {
        if (w.size == 0 || w.size % 4 != 0 || uint64_t{w.bus} + w.size > (uint64_t{1} << 32)) {
            std::fprintf(stderr, "hardware windows: a window of 0x%zX bytes at 0x%08X is not a board window\n", w.size,
                         w.bus);
            std::abort();
        }
    }
    if (Overlap(want[0], want[1])) {
        std::fprintf(stderr,
                     "hardware windows: the DPRAM window at 0x%08X and the control window at "
                     "0x%08X overlap\n",
                     want[0].bus, want[1].bus);
        std::abort();
    }
    b.windows[0] = want[0];
    b.windows[1] = want[1];
    b.shared = shared;
    g_hostHwDpramBase = MapOne(want[0], shared.fd, shared.offset[0]);
    g_hostHwCtrlBase = MapOne(want[1], shared.fd, shared.offset[1]);
    g_hostHwDpramBus = want[0].bus;
    __atomic_store_n(&g_hostHwDpramSize, want[0].size, __ATOMIC_RELAXED);
    {
        std::lock_guard<std::mutex> watch(Mon().monitorLock);
        OpenFastPath();  // last: the fast path stays closed until here
    }
    b.attached.store(true, std::memory_order_release);
}

uintptr_t BaseOf(Window w) { return w == Window::Dpram ? g_hostHwDpramBase : g_hostHwCtrlBase; }

// ---------------------------------------------------------------- monitor

// What the accessors' fast path may take now: the DPRAM window's size for each kind of
// access no monitor watches (0 before the windows are attached). Called under
// monitorLock wherever the size or the monitor's flags change, so the two writers
// cannot leave the fast path open to an access a monitor watches.
void OpenFastPath() {
    const int watched = __atomic_load_n(&g_hostHwMonitor, __ATOMIC_RELAXED);
    const uintptr_t size = __atomic_load_n(&g_hostHwDpramSize, __ATOMIC_RELAXED);
    __atomic_store_n(&g_hostHwFastSize[0], (watched & HOST_HW_WATCH_LOADS) ? 0 : size, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hostHwFastSize[1], (watched & HOST_HW_WATCH_STORES) ? 0 : size, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------- hook
// A notify store finds the hook without a lock: it counts itself in (running), then
// checks the hook is still the live one, so a replacement either sees its count or it
// sees the replacement and leaves. A record is never freed, only reused once idle: a
// late store may still count itself in and out of one it read just before it retired.
//
// The count is striped by thread: every notify store of every channel counts itself in
// and out, and one shared counter would move its cache line between the cores of all
// writers and readers twice per notify, inside the channel device's locked sections.
// A replacement sums the stripes; a thread keeps its stripe for life.
constexpr unsigned kHookStripes = 16;
struct alignas(64) HookStripe {
    std::atomic<int> n{0};
};
struct InstalledHook {
    NotifyHook fn;                     // written only while the record is not live and idle
    HookStripe running[kHookStripes];  // stores counted in (a few only look and leave)
    int Running() const {
        int sum = 0;
        for (const HookStripe& st : running) sum += st.n.load(std::memory_order_seq_cst);
        return sum;
    }
};
struct HookState {
    std::mutex hookLock;
    std::condition_variable idle;  // a call of some hook ended while a replacement waits
    std::atomic<InstalledHook*> live{nullptr};
    std::atomic<int> waiting{0};                          // SetNotifyHook calls waiting for an old hook's calls
    std::vector<std::unique_ptr<InstalledHook>> records;  // guarded by hookLock; never shrinks
};
HookState& Hooks() {
    static HookState* h = new HookState;
    return *h;
}
thread_local InstalledHook* t_inHook = nullptr;

void CallHook(Window w, uint32_t off, uint32_t value) {
    HookState& hs = Hooks();
    InstalledHook* h = hs.live.load(std::memory_order_acquire);
    if (h == nullptr) return;
    // Both seq_cst, as the exchange and the count read of SetNotifyHook are.
    std::atomic<int>& running = h->running[host::detail::ThreadStripe(kHookStripes)].n;
    running.fetch_add(1, std::memory_order_seq_cst);
    if (hs.live.load(std::memory_order_seq_cst) == h) {
        InstalledHook* outer = t_inHook;
        t_inHook = h;
        try {
            h->fn(w, off, value);
        } catch (...) {
            // A hook is test or simulator code; an exception must not cross the driver's store.
        }
        t_inHook = outer;
    }
    running.fetch_sub(1, std::memory_order_seq_cst);
    if (hs.waiting.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard<std::mutex> lock(hs.hookLock);
        hs.idle.notify_all();
    }
}

// ---------------------------------------------------------------- shared access
template <typename T>
T* At(Window w, uint32_t off) {
    return reinterpret_cast<T*>(BaseOf(w) + off);
}

uint32_t RawAccess(Window w, uint32_t off, unsigned width, bool store, uint32_t value) {
    switch (width) {
        case 8:
            if (store) {
                __atomic_store_n(At<uint8_t>(w, off), static_cast<uint8_t>(value), __ATOMIC_RELEASE);
                return 0;
            }
            return __atomic_load_n(At<uint8_t>(w, off), __ATOMIC_ACQUIRE);
        case 16:
            if (store) {
                __atomic_store_n(At<uint16_t>(w, off), static_cast<uint16_t>(value), __ATOMIC_RELEASE);
                return 0;
            }
            return __atomic_load_n(At<uint16_t>(w, off), __ATOMIC_ACQUIRE);
        default:
            if (store) {
                __atomic_store_n(At<uint32_t>(w, off), value, __ATOMIC_RELEASE);
                return 0;
            }
            return __atomic_load_n(At<uint32_t>(w, off), __ATOMIC_ACQUIRE);
    }
}

// Beside the accessor flags: the monitor records the modem side's accesses too.
constexpr int kWatchModem = 4;

int WatchFlags(AccessMonitor::Watch what) {
    return what == AccessMonitor::Watch::HostStores ? HOST_HW_WATCH_STORES
                                                    : HOST_HW_WATCH_LOADS | HOST_HW_WATCH_STORES | kWatchModem;
}

bool Watched(int flags, Side side, bool store) {
    return (flags & (store ? HOST_HW_WATCH_STORES : HOST_HW_WATCH_LOADS)) != 0 &&
           (side == Side::Host || (flags & kWatchModem) != 0);
}

// One access of either side, recorded when an attached monitor watches it.
uint32_t Access1(Side side, Window w, uint32_t off, unsigned width, bool store, uint32_t value) {
    if (!Watched(__atomic_load_n(&g_hostHwMonitor, __ATOMIC_ACQUIRE), side, store)) {
        return RawAccess(w, off, width, store, value);
    }
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    uint32_t loaded = RawAccess(w, off, width, store, value);
    if (Watched(__atomic_load_n(&g_hostHwMonitor, __ATOMIC_RELAXED), side, store)) {
        try {
            m.records.push_back(
                Access{m.nextSeq++, side, w, store, static_cast<uint8_t>(width), off, store ? value : loaded});
        } catch (...) {
            // Out of memory while recording: the access itself has happened.
        }
    }
    return loaded;
}

void CheckModemAccess(Window w, uint32_t off, unsigned width) {
    size_t size = Info(w).size;
    if (static_cast<size_t>(off) + width / 8 > size) {
        std::fprintf(stderr, "modem access of %u bits at offset 0x%X is outside the %s window\n", width, off,
                     w == Window::Dpram ? "DPRAM" : "control");
        std::abort();
    }
}

}  // namespace

// ---------------------------------------------------------------- windows
uint8_t* WindowBase(Window w) {
    (void)Info(w);
    return reinterpret_cast<uint8_t*>(BaseOf(w));
}
uint32_t WindowBusAddress(Window w) { return Info(w).bus; }
size_t WindowSize(Window w) { return Info(w).size; }

void WindowsReset(const WindowLayout& layout) {
    AttachWindows(layout);
    // Word by word with atomics: a simulator thread may still be looking.
    for (Window w : {Window::Dpram, Window::Ctrl}) {
        uint32_t* p = reinterpret_cast<uint32_t*>(BaseOf(w));
        for (size_t i = 0; i < WindowSize(w) / 4; ++i) __atomic_store_n(p + i, 0u, __ATOMIC_RELAXED);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ForgetPendingInterrupts();  // a fresh device's lines are not asserted
}

void WindowsShare(const WindowLayout& layout, int fd, uint32_t dpramOffset, uint32_t ctrlOffset) {
    SharedFile shared;
    shared.fd = fd;
    shared.offset[0] = dpramOffset;
    shared.offset[1] = ctrlOffset;
    AttachWindows(layout, shared);
}

uint8_t ModemRead8(Window w, uint32_t off) {
    CheckModemAccess(w, off, 8);
    return static_cast<uint8_t>(Access1(Side::Modem, w, off, 8, false, 0));
}
uint16_t ModemRead16(Window w, uint32_t off) {
    CheckModemAccess(w, off, 16);
    return static_cast<uint16_t>(Access1(Side::Modem, w, off, 16, false, 0));
}
uint32_t ModemRead32(Window w, uint32_t off) {
    CheckModemAccess(w, off, 32);
    return Access1(Side::Modem, w, off, 32, false, 0);
}
void ModemWrite8(Window w, uint32_t off, uint8_t v) {
    CheckModemAccess(w, off, 8);
    Access1(Side::Modem, w, off, 8, true, v);
}
void ModemWrite16(Window w, uint32_t off, uint16_t v) {
    CheckModemAccess(w, off, 16);
    Access1(Side::Modem, w, off, 16, true, v);
}
void ModemWrite32(Window w, uint32_t off, uint32_t v) {
    CheckModemAccess(w, off, 32);
    Access1(Side::Modem, w, off, 32, true, v);
}

void ModemWriteBytes(Window w, uint32_t off, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    CheckModemAccess(w, off, 8);
    CheckModemAccess(w, static_cast<uint32_t>(off + n - 1), 8);
    if (n > WindowSize(w) - off) CheckModemAccess(w, static_cast<uint32_t>(WindowSize(w)), 8);
    if (!Watched(__atomic_load_n(&g_hostHwMonitor, __ATOMIC_ACQUIRE), Side::Modem, true)) {
        uint8_t* d = At<uint8_t>(w, off);
        for (size_t i = 0; i < n; ++i) __atomic_store_n(d + i, bytes[i], __ATOMIC_RELEASE);
        return;
    }
    for (size_t i = 0; i < n; ++i) Access1(Side::Modem, w, static_cast<uint32_t>(off + i), 8, true, bytes[i]);
}

void ModemReadWords(Window w, uint32_t off, uint16_t* words, size_t n) {
    if (n == 0) return;
    CheckModemAccess(w, off, 16);
    CheckModemAccess(w, static_cast<uint32_t>(off + 2 * (n - 1)), 16);
    if (2 * n > WindowSize(w) - off) CheckModemAccess(w, static_cast<uint32_t>(WindowSize(w)), 16);
    if (!Watched(__atomic_load_n(&g_hostHwMonitor, __ATOMIC_ACQUIRE), Side::Modem, false)) {
        const uint16_t* s = At<uint16_t>(w, off);
        for (size_t i = 0; i < n; ++i) words[i] = __atomic_load_n(s + i, __ATOMIC_ACQUIRE);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        words[i] = static_cast<uint16_t>(Access1(Side::Modem, w, static_cast<uint32_t>(off + 2 * i), 16, false, 0));
}

// ---------------------------------------------------------------- monitor
AccessMonitor::AccessMonitor(Watch what) {
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    if (__atomic_load_n(&g_hostHwMonitor, __ATOMIC_RELAXED) != 0) {
        std::fprintf(stderr, "AccessMonitor: only one monitor may be attached at a time\n");
        std::abort();
    }
    m.records.clear();
    __atomic_store_n(&g_hostHwMonitor, WatchFlags(what), __ATOMIC_RELEASE);
    OpenFastPath();
}

AccessMonitor::~AccessMonitor() {
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    __atomic_store_n(&g_hostHwMonitor, 0, __ATOMIC_RELEASE);
    OpenFastPath();
    m.records.clear();
    m.records.shrink_to_fit();
}

std::vector<Access> AccessMonitor::Take() {
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    std::vector<Access> out;
    out.swap(m.records);
    return out;
}

std::vector<Access> AccessMonitor::HostAccesses() {
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    std::vector<Access> out;
    for (const Access& a : m.records) {
        if (a.side == Side::Host) out.push_back(a);
    }
    return out;
}

void AccessMonitor::Clear() {
    MonitorState& m = Mon();
    std::lock_guard<std::mutex> lock(m.monitorLock);
    m.records.clear();
}

// ---------------------------------------------------------------- hook
void CallNotifyHook(Window w, uint32_t offset, uint32_t value) { CallHook(w, offset, value); }

void SetNotifyHook(NotifyHook hook, uint32_t dpramWord) {
    HookState& hs = Hooks();
    std::unique_lock<std::mutex> lock(hs.hookLock);
    InstalledHook* next = nullptr;
    if (hook) {
        // An idle record that is not live: a late store that counts itself in there now
        // finds it is not the live hook and leaves without touching fn.
        InstalledHook* old = hs.live.load(std::memory_order_relaxed);
        for (auto& r : hs.records) {
            if (r.get() != old && r->Running() == 0) {
                next = r.get();
                break;
            }
        }
        if (next == nullptr) {
            hs.records.push_back(std::make_unique<InstalledHook>());
            next = hs.records.back().get();
        }
        next->fn = std::move(hook);
    }
    // A store that reads the word before the hook changes finds the old hook or none.
    __atomic_store_n(&g_hostHwHookWord, next ? uintptr_t{dpramWord} : HOST_HW_NO_HOOK_WORD, __ATOMIC_RELAXED);
    InstalledHook* old = hs.live.exchange(next, std::memory_order_seq_cst);
    if (old == nullptr) return;
    // A hook that replaces itself from inside its own call waits only for the others,
    // and its function lives on until the record is reused.
    const int own = (t_inHook == old) ? 1 : 0;
    hs.waiting.fetch_add(1, std::memory_order_seq_cst);
    hs.idle.wait(lock, [&] { return old->Running() <= own; });
    hs.waiting.fetch_sub(1, std::memory_order_seq_cst);
    if (own == 0) {
        NotifyHook gone = std::move(old->fn);
        old->fn = nullptr;
        lock.unlock();  // what the function owned goes outside the lock
    }
}

}  // namespace host

// The accessors' slow path.
extern "C" ULONG HostHwAccess(uintptr_t bus, unsigned widthBits, int store, ULONG value) {
    using namespace host;
    if (!TheBoard().attached.load(std::memory_order_acquire)) NoBoard("a register was accessed");
    const unsigned bytes = widthBits / 8;
    const WindowInfo& dpram = Info(Window::Dpram);
    const WindowInfo& ctrl = Info(Window::Ctrl);
    Window w;
    uintptr_t off;
    if (bus - dpram.bus <= dpram.size - bytes) {
        w = Window::Dpram;
        off = bus - dpram.bus;
    } else if (bus - ctrl.bus <= ctrl.size - bytes) {
        w = Window::Ctrl;
        off = bus - ctrl.bus;
    } else {
        std::fprintf(stderr,
                     "register %s of %u bits at bus address 0x%llX: outside the DPRAM window "
                     "(0x%08X) and the control window (0x%08X)\n",
                     store ? "store" : "load", widthBits, static_cast<unsigned long long>(bus), dpram.bus, ctrl.bus);
        std::abort();
    }
    uint32_t loaded = Access1(Side::Host, w, static_cast<uint32_t>(off), widthBits, store != 0, value);
    if (store && (w == Window::Ctrl || (widthBits == 16 && off == HostHwHookWord()))) {
        host::trace::Instant("notify", off);
        CallHook(w, static_cast<uint32_t>(off), value);
    }
    return loaded;
}

extern "C" void HostHwReadBufferUchar(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = READ_REGISTER_UCHAR(Register + i);
}

extern "C" void HostHwWriteBufferUshort(volatile USHORT* Register, const USHORT* Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        USHORT v;
        __builtin_memcpy(&v, Buffer + i, sizeof v);  // the words may be a byte buffer seen as words
        WRITE_REGISTER_USHORT(Register + i, v);
    }
}
