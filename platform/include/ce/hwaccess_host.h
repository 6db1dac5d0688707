// Host definitions of the register accessors (the out-of-line part and the windows are
// platform/src/board/hwaccess_host.cpp), inline so that a ring transfer costs
// about what a raw atomic store loop costs when nothing watches the windows.
//
// The bus address the module passes is translated to where the window really is in
// this process (the same place when the fixed mapping succeeded). The fast path is one
// range check against the fast size of its kind of access and the access itself; everything
// else (the control window, the DPRAM word the notify hook watches, an attached monitor
// that watches this kind of access, a bus address outside both windows, windows not
// yet attached) goes through HostHwAccess.
//
// Concurrency: the windows' bases, DPRAM bus address and size are written once, by the
// first host::WindowsReset (before any register access and any thread that makes one),
// and only read afterwards; g_hostHwMonitor, g_hostHwFastSize and g_hostHwHookWord are
// atomic (read relaxed here, written by the access monitor, the first WindowsReset and
// host::SetNotifyHook). The window
// memory itself is only ever touched with __atomic builtins.
#pragma once

#include "ce/types.h"

extern "C" {
extern uintptr_t g_hostHwDpramBase;  // real address of the DPRAM window
extern uintptr_t g_hostHwCtrlBase;   // real address of the control window
extern uintptr_t g_hostHwDpramBus;   // bus address of the DPRAM window
extern uintptr_t g_hostHwDpramSize;  // its size; 0 until the windows are attached
extern int g_hostHwMonitor;          // atomic: what an attached access monitor watches (flags below)
// Atomic, [0] loads and [1] stores: the DPRAM window's size while the fast path may take
// that kind of access (the windows attached, no monitor watching it), 0 otherwise. One
// load then decides both, where the size and the monitor flags took two.
extern uintptr_t g_hostHwFastSize[2];
// Atomic: the DPRAM offset whose 16-bit host stores call the notify hook, or
// HOST_HW_NO_HOOK_WORD while no hook watches one.
// The hook's owner names it (from the module's layout) so the platform depends on no module header.
extern uintptr_t g_hostHwHookWord;

// Slow path: translation, monitor record, notify hook; aborts on a bus address outside
// both windows. Returns the loaded value (0 for a store).
ULONG HostHwAccess(uintptr_t busAddress, unsigned widthBits, int store, ULONG value);
}

#define HOST_HW_NO_HOOK_WORD (~(uintptr_t)0)
#define HOST_HW_WATCH_LOADS 1
#define HOST_HW_WATCH_STORES 2

inline bool HostHwFastDpram(uintptr_t bus, unsigned bytes, uintptr_t* offset, int watch) {
    const uintptr_t size = __atomic_load_n(&g_hostHwFastSize[watch == HOST_HW_WATCH_STORES], __ATOMIC_RELAXED);
    uintptr_t off = bus - g_hostHwDpramBus;
    *offset = off;
    return off < size && bytes <= size - off;
}

inline uintptr_t HostHwHookWord() { return __atomic_load_n(&g_hostHwHookWord, __ATOMIC_RELAXED); }

extern "C" inline UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    uintptr_t off;
    if (HostHwFastDpram((uintptr_t)Register, 1, &off, HOST_HW_WATCH_LOADS))
        return __atomic_load_n((UCHAR*)(g_hostHwDpramBase + off), __ATOMIC_ACQUIRE);
    return (UCHAR)HostHwAccess((uintptr_t)Register, 8, 0, 0);
}

extern "C" inline USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    uintptr_t off;
    if (HostHwFastDpram((uintptr_t)Register, 2, &off, HOST_HW_WATCH_LOADS))
        return __atomic_load_n((USHORT*)(g_hostHwDpramBase + off), __ATOMIC_ACQUIRE);
    return (USHORT)HostHwAccess((uintptr_t)Register, 16, 0, 0);
}

extern "C" inline ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    uintptr_t off;
    if (HostHwFastDpram((uintptr_t)Register, 4, &off, HOST_HW_WATCH_LOADS))
        return __atomic_load_n((ULONG*)(g_hostHwDpramBase + off), __ATOMIC_ACQUIRE);
    return HostHwAccess((uintptr_t)Register, 32, 0, 0);
}

extern "C" inline void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    uintptr_t off;
    if (HostHwFastDpram((uintptr_t)Register, 1, &off, HOST_HW_WATCH_STORES)) {
        __atomic_store_n((UCHAR*)(g_hostHwDpramBase + off), Value, __ATOMIC_RELEASE);
        return;
    }
    HostHwAccess((uintptr_t)Register, 8, 1, Value);
}

extern "C" inline void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    uintptr_t off;
    // The word the notify hook watches wakes the far side through the hook: never the fast path.
    if (HostHwFastDpram((uintptr_t)Register, 2, &off, HOST_HW_WATCH_STORES) && off != HostHwHookWord()) {
        __atomic_store_n((USHORT*)(g_hostHwDpramBase + off), Value, __ATOMIC_RELEASE);
        return;
    }
    HostHwAccess((uintptr_t)Register, 16, 1, Value);
}

extern "C" inline void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    uintptr_t off;
    if (HostHwFastDpram((uintptr_t)Register, 4, &off, HOST_HW_WATCH_STORES)) {
        __atomic_store_n((ULONG*)(g_hostHwDpramBase + off), Value, __ATOMIC_RELEASE);
        return;
    }
    HostHwAccess((uintptr_t)Register, 32, 1, Value);
}

// Buffer accessors: Count accesses at successive addresses. Over plain DPRAM with no
// monitor attached the range is checked once and the loop is the bare atomic accesses;
// otherwise (a monitor, the hooked word, the control window) every element goes
// through the single accessor, so a monitor records exactly what single calls would.
inline bool HostHwFastDpramRange(uintptr_t bus, uintptr_t bytes, uintptr_t* offset, int watch) {
    const uintptr_t size = __atomic_load_n(&g_hostHwFastSize[watch == HOST_HW_WATCH_STORES], __ATOMIC_RELAXED);
    uintptr_t off = bus - g_hostHwDpramBus;
    *offset = off;
    return bytes <= size && off <= size - bytes;
}

// Element by element through the single accessors (board/hwaccess_host.cpp): kept out
// of line so the inline part of a buffer accessor stays the check and the bare loop.
extern "C" void HostHwReadBufferUchar(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
extern "C" void HostHwWriteBufferUshort(volatile USHORT* Register, const USHORT* Buffer, ULONG Count);

extern "C" inline void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    uintptr_t off;
    if (HostHwFastDpramRange((uintptr_t)Register, Count, &off, HOST_HW_WATCH_LOADS)) {
        const UCHAR* p = (const UCHAR*)(g_hostHwDpramBase + off);
        // Walked by two pointers, as a plain copy loop is, so it runs as fast at every size.
#pragma GCC unroll 4
        for (PUCHAR const end = Buffer + Count; Buffer != end; ++Buffer, ++p)
            *Buffer = __atomic_load_n(p, __ATOMIC_ACQUIRE);
        return;
    }
    HostHwReadBufferUchar(Register, Buffer, Count);
}

// Always inline: a ring write calls it once per run, and the compiler kept an out-of-line
// copy for the odd-source batch whose call cost as much as the checks.
extern "C" inline __attribute__((always_inline)) void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register,
                                                                                   PUSHORT Buffer, ULONG Count) {
    uintptr_t off;
    const uintptr_t bytes = (uintptr_t)Count * 2;
    const uintptr_t hookWord = HostHwHookWord();
    if (HostHwFastDpramRange((uintptr_t)Register, bytes, &off, HOST_HW_WATCH_STORES) &&
        (off > hookWord || off + bytes <= hookWord)) {
        USHORT* p = (USHORT*)(g_hostHwDpramBase + off);
#pragma GCC unroll 4
        for (ULONG i = 0; i < Count; ++i) {
            USHORT v;
            __builtin_memcpy(&v, Buffer + i, sizeof v);  // the words may be a byte buffer seen as words
            __atomic_store_n(p + i, v, __ATOMIC_RELEASE);
        }
        return;
    }
    HostHwWriteBufferUshort(Register, Buffer, Count);
}
