// Host-only services of the platform: what tests, the simulator and dmrhost use to
// stand in for the device, the kernel and the modem. The module never includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/windows.h"

namespace host {

// ---------------------------------------------------------------- debug output
// NKDbgPrintfW writes to exactly one sink: stderr (default), a file, or a capture
// buffer. Text is converted from UTF-16 to UTF-8, "\r\n" kept as written.
void DebugToStderr();
bool DebugToFile(const std::string& path);  // false (and sink unchanged) if it cannot open
void DebugCaptureStart();                   // clears and starts capturing
std::string DebugCaptured();                // everything captured since the start
void DebugCaptureClear();
// Formats like NKDbgPrintfW into a string (for tests of the formatter itself).
std::string DebugFormat(const char16_t* fmt, ...);

// ---------------------------------------------------------------- census, faults
struct Census {
    long heapBlocks = 0;        // LocalAlloc blocks alive
    long handles = 0;           // kernel handles open (events, threads, files, keys)
    long events = 0;            // event objects alive
    long criticalSections = 0;  // initialised, not yet deleted
    long threads = 0;           // threads created and not yet ended
    bool operator==(const Census&) const = default;
};
Census GetCensus();
std::string CensusText(const Census& c);

// Counters for measurements: allocations since start, waits that blocked.
struct Counters {
    uint64_t allocations = 0;
    uint64_t blockingWaits = 0;  // WaitForSingleObject calls that had to wait (spun or slept)
};
Counters GetCounters();
// Blocking waits done by one thread (by its CE handle or thread id). A wait counts the
// moment it has to wait, so a thread blocked right now already shows it.
uint64_t BlockingWaitsOfThread(DWORD threadId);
// Of those, the waits that went to sleep: a wait first spins for a few microseconds
// (DMR_WAIT_SPIN_US) and sleeps only when nothing released it meanwhile. Counted while
// the thread lives (0 once it ended and its handle is closed).
uint64_t SleepsOfThread(DWORD threadId);
// CPUs this process may run on (affinity mask, cut by a cgroup CPU quota); read once.
unsigned UsableCpus();
// How long the modem simulator may watch its rings after a pass before it sleeps: the
// platform's one spin policy decides (none on one usable CPU; DMR_WAIT_SPIN_US
// overrides).
std::chrono::nanoseconds ModemPollSpin();
// For such a watch, as the policy wants it: whether a spin may start now (not for a
// while after a yield came back late on two usable CPUs); one turn of it (a pause, or a
// yield on two usable CPUs); a yield of the CPU. The last two return false when the
// spinner should stop and sleep: a yield came back late, the CPUs are wanted elsewhere.
bool SpinAllowedNow();
bool SpinTurn();
bool SpinYield();
// Shortens spins that keep missing. After a few spins in a row that ended in a sleep
// anyway (the thread waited for was not running: a machine busier than its CPUs, where
// a long spin only takes a CPU from the threads that would release it), the next spins
// are a fifth as long, every 16th one still full, so quick hand-overs are noticed again.
// On two usable CPUs, four misses in a row over all governors also turn every spin of
// the process off for a while.
// One per object spun on; a hint any thread may update (relaxed atomics).
class SpinGovernor {
public:
    // How long the next spin may last, `full` being the policy's limit.
    std::chrono::nanoseconds Next(std::chrono::nanoseconds full);
    // Whether that spin ended with what it waited for (false: it went to sleep).
    void Record(bool caught);

private:
    std::atomic<uint32_t> misses_{0};  // spins in a row that ended in a sleep
    std::atomic<uint32_t> spins_{0};   // spins so far, for the full-length probe
};
// Ids of the live threads that CreateThread started with this routine, in id order
// (so a measurement can find a driver's own thread, e.g. a port's dispatch thread).
std::vector<DWORD> ThreadsRunning(LPTHREAD_START_ROUTINE routine);

// Fault injection: the Nth call from now (1 = the next) of LocalAlloc, or of an
// object creation (CreateEventW, CreateThread, InterruptInitialize, CreateFileW,
// RegOpenKeyExW), fails as the real call would when out of resources.
void FailNthAllocation(int n);
void FailNthObjectCreation(int n);
void ClearFaults();
// How many allocations / object creations were attempted since the last ClearFaults.
int AllocationsAttempted();
int ObjectCreationsAttempted();

// ---------------------------------------------------------------- waits
// Threads asleep right now in a wait on this event or thread handle; -1 when the handle
// is neither. Lets a test act once a waiter is surely queued instead of sleeping on hope.
int WaitersOn(HANDLE h);

// ---------------------------------------------------------------- interrupts
// What the interrupt source does: sets the bound event unless the id is masked, in
// which case the raise is latched and delivered at InterruptDone. False if unbound;
// such a raise stays pending, and the next binding of the id delivers it at its first
// InterruptDone (a level line that was asserted before the driver bound it).
bool RaiseInterrupt(DWORD idInt);
bool InterruptBound(DWORD idInt);
// Drops the raises pending on unbound ids (a fresh board: WindowsReset does it too).
void ForgetPendingInterrupts();

// ---------------------------------------------------------------- hardware windows
enum class Window : uint8_t { Dpram, Ctrl };
enum class Side : uint8_t { Host, Modem };

// The board's two windows, as whoever stands in for the board names them (sim/board.h
// from the module's layout; a platform test its own): bus addresses and sizes.
struct WindowLayout {
    uint32_t dpramBus;
    uint32_t dpramSize;
    uint32_t ctrlBus;
    uint32_t ctrlSize;
};
// The first call maps the windows of this layout (before any register access and any
// thread that makes one); every call clears both to zero (a fresh device). A process
// has one board: a later call that names other windows aborts, as does any window use
// or register access before the first call.
void WindowsReset(const WindowLayout& layout);
// Where the window really is in this process, and its bus address.
uint8_t* WindowBase(Window w);
uint32_t WindowBusAddress(Window w);
size_t WindowSize(Window w);

// Modem-side accesses: same atomics as the driver's accessors, recorded as Side::Modem
// by the monitor, never raising the notify hook.
uint8_t ModemRead8(Window w, uint32_t off);
uint16_t ModemRead16(Window w, uint32_t off);
uint32_t ModemRead32(Window w, uint32_t off);
void ModemWrite8(Window w, uint32_t off, uint8_t v);
void ModemWrite16(Window w, uint32_t off, uint16_t v);
void ModemWrite32(Window w, uint32_t off, uint32_t v);
// Runs at successive offsets: exactly what n single calls of the same width would do,
// in order (one record each under a monitor), without a call per element otherwise.
void ModemWriteBytes(Window w, uint32_t off, const uint8_t* bytes, size_t n);
void ModemReadWords(Window w, uint32_t off, uint16_t* words, size_t n);

struct Access {
    uint64_t seq;  // global order of the access
    Side side;
    Window window;
    bool store;
    uint8_t width;    // 8, 16 or 32
    uint32_t offset;  // from the window's base
    uint32_t value;
};

// Records every access while it lives (at most one monitor at a time), or only the
// driver's stores, which leaves every load and the modem side at full speed.
class AccessMonitor {
public:
    enum class Watch { Everything, HostStores };
    explicit AccessMonitor(Watch what = Watch::Everything);
    ~AccessMonitor();
    AccessMonitor(const AccessMonitor&) = delete;
    AccessMonitor& operator=(const AccessMonitor&) = delete;
    std::vector<Access> Take();          // the records so far, in order; clears them
    std::vector<Access> HostAccesses();  // driver-side records so far (not cleared)
    void Clear();
};

// Called after every host-side store into the control window, and after every
// host-side 16-bit store at the DPRAM offset dpramWord (the far side's notify word,
// which the hook's owner knows from the layout).
using NotifyHook = std::function<void(Window w, uint32_t offset, uint32_t value)>;
void SetNotifyHook(NotifyHook hook, uint32_t dpramWord);  // an empty function removes it
inline void RemoveNotifyHook() { SetNotifyHook({}, 0); }

// ---------------------------------------------------------------- registry
// Loads the CE .reg text format ([HKEY_LOCAL_MACHINE\...], "name"="text",
// "name"=dword:hex, "name"=hex:aa,bb,..., "name"=multi_sz:"a","b", [-KEY] deletes,
// ; comments). Keys and values are merged into the registry. On error nothing is
// changed and *error names the line and the problem.
bool LoadRegText(const std::string& text, std::string* error);
bool LoadRegFile(const std::string& path, std::string* error);
void RegistryReset();  // an empty registry

// ---------------------------------------------------------------- device manager
// Loads every key under HKLM\Drivers\BuiltIn in ascending "Order" (then key name):
// each with "Prefix", "Dll" and "Index" becomes device "PFXn:". Returns the number
// loaded; *error collects the ones that failed.
int DeviceManagerBoot(std::string* error = nullptr);
// Deactivates every device in reverse load order.
void DeviceManagerShutdown();
// Power notifications to every loaded device, in load order (down: reverse order).
void PowerDownAll();
void PowerUpAll();
std::vector<std::u16string> ActiveDevices();  // "RDO1:", "DMR1:", ...

// The stream entry points of one device prefix in a module. Init is required; a missing
// other one makes the call that needs it fail with ERROR_NOT_SUPPORTED (a missing Close
// or power entry point is simply not called).
struct DeviceEntryPoints {
    DWORD_PTR (*Init)(LPCTSTR pContext, LPCVOID lpvBusContext) = nullptr;
    BOOL (*Deinit)(DWORD_PTR hDeviceContext) = nullptr;
    DWORD_PTR (*Open)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode) = nullptr;
    BOOL (*Close)(DWORD_PTR hOpenContext) = nullptr;
    DWORD (*Read)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) = nullptr;
    DWORD (*Write)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) = nullptr;
    DWORD (*Seek)(DWORD_PTR hOpenContext, LONG Amount, DWORD Type) = nullptr;
    // Kept as written: the formatter splits a long pointer-to-function member unstably.
    // clang-format off
    BOOL (*IOControl)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                      DWORD dwLenOut, PDWORD pdwActualOut) = nullptr;
    // clang-format on
    void (*PowerUp)(DWORD_PTR hDeviceContext) = nullptr;  // results, if any, are ignored
    void (*PowerDown)(DWORD_PTR hDeviceContext) = nullptr;
};
// The one module the host knows by itself is "tarnel_DMR.dll", whose entry points are
// found by name ("<Prefix>_Init", ...) in this executable. Tests may add in-process
// modules: a "Dll" value equal to dllName (case-insensitive) with "Prefix" equal to
// prefix then loads these entry points. Registering the same pair again replaces it.
void RegisterModule(const std::u16string& dllName, const std::u16string& prefix, const DeviceEntryPoints& entryPoints);

// Emulated application processes. A thread belongs to process 0 unless it says
// otherwise; handles opened by a thread belong to its process.
void SetCurrentProcess(DWORD processId);
DWORD CurrentProcess();
// What the device manager does when a process ends: IOCTL_PSL_NOTIFY with a
// DEVICE_PSL_NOTIFY record (16, DLL_PROCESS_EXITING) on each of its handles, then
// CloseHandle on each. Returns the number of handles closed.
int EndProcess(DWORD processId);

// ---------------------------------------------------------------- strings
std::u16string Wide(const std::string& utf8);
std::string Narrow(const std::u16string& utf16);
void AppendNarrow(std::string& out, std::u16string_view utf16);  // appends, reusing out's room

}  // namespace host
