// The board as the far side meets it: the hardware windows, the modem-side accessors,
// the access monitor, the notify hook and the interrupt source. The modem simulator and
// tests stand in for the modem through it. Implemented in platform/src/board/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ce/windows.h"

namespace host {

// ---------------------------------------------------------------- interrupts
// What the interrupt source does: sets the bound event unless the id is masked, in
// which case the raise is latched and delivered at InterruptDone. False if unbound;
// such a raise stays pending, and the next binding of the id delivers it at its first
// InterruptDone (a level line that was asserted before the driver bound it).
bool RaiseInterrupt(DWORD idInt);
bool InterruptBound(DWORD idInt);
// Drops the raises pending on unbound ids (a fresh board: WindowsReset does it too).
void ForgetPendingInterrupts();
// Called on the thread of each InterruptDone of `idInt` that unmasks the line (one that
// delivers a latched raise instead leaves it masked and calls nothing): the module has
// served what it was raised for, so a source that holds its line asserted until then
// may be re-armed. Set before or after the binding; an empty function removes it, and
// the removal returns only after a call in flight has ended. Keep it short: it runs
// inside InterruptDone and must not call the interrupt functions.
void SetInterruptDoneHook(DWORD idInt, std::function<void()> onDone);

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

}  // namespace host
