// Host definitions of the register accessors, inline so that a ring transfer costs
// about what a raw atomic store loop costs when nothing watches the windows.
//
// The bus address the module passes is translated to where the window really is in
// this process (the same place when the fixed mapping succeeded). The fast path is one
// range check, one relaxed load of the monitor flags and the access itself; everything
// else (the control window, the notify word at DPRAM 0x7FFE, an attached monitor that
// watches this kind of access, a bus address outside both windows) goes through
// HostHwAccess.
//
// Concurrency: the two bases are written once before main and only read afterwards;
// g_hostHwMonitor is read relaxed here and written by the access monitor (atomic). The
// window memory itself is only ever touched with __atomic builtins.
#pragma once

#include "ce/types.h"

extern "C" {
extern uintptr_t g_hostHwDpramBase;  // real address of the DPRAM window; set before main
extern uintptr_t g_hostHwCtrlBase;   // real address of the control window; set before main
extern int g_hostHwMonitor;          // atomic: what an attached access monitor watches (flags below)

// Slow path: translation, monitor record, notify hook; aborts on a bus address outside
// both windows. Returns the loaded value (0 for a store).
ULONG HostHwAccess(uintptr_t busAddress, unsigned widthBits, int store, ULONG value);
}

#define HOST_HW_DPRAM_NOTIFY_OFFSET 0x7FFEu
#define HOST_HW_WATCH_LOADS 1
#define HOST_HW_WATCH_STORES 2

inline bool HostHwFastDpram(uintptr_t bus, unsigned bytes, uintptr_t* offset, int watch) {
    uintptr_t off = bus - (uintptr_t)DPRAM_BUS_ADDR;
    *offset = off;
    return off <= (uintptr_t)(DPRAM_WINDOW_SIZE - bytes) &&
           (__atomic_load_n(&g_hostHwMonitor, __ATOMIC_RELAXED) & watch) == 0;
}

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
    // The channel-6 notify word wakes the modem through the hook: never the fast path.
    if (HostHwFastDpram((uintptr_t)Register, 2, &off, HOST_HW_WATCH_STORES) && off != HOST_HW_DPRAM_NOTIFY_OFFSET) {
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
// otherwise (a monitor, the notify word, the control window) every element goes
// through the single accessor, so a monitor records exactly what single calls would.
inline bool HostHwFastDpramRange(uintptr_t bus, uintptr_t bytes, uintptr_t* offset, int watch) {
    uintptr_t off = bus - (uintptr_t)DPRAM_BUS_ADDR;
    *offset = off;
    return bytes <= DPRAM_WINDOW_SIZE && off <= (uintptr_t)DPRAM_WINDOW_SIZE - bytes &&
           (__atomic_load_n(&g_hostHwMonitor, __ATOMIC_RELAXED) & watch) == 0;
}

extern "C" inline void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    uintptr_t off;
    if (HostHwFastDpramRange((uintptr_t)Register, Count, &off, HOST_HW_WATCH_LOADS)) {
        const UCHAR* p = (const UCHAR*)(g_hostHwDpramBase + off);
#pragma GCC unroll 4
        for (ULONG i = 0; i < Count; ++i) Buffer[i] = __atomic_load_n(p + i, __ATOMIC_ACQUIRE);
        return;
    }
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = READ_REGISTER_UCHAR(Register + i);
}

extern "C" inline void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    uintptr_t off;
    const uintptr_t bytes = (uintptr_t)Count * 2;
    if (HostHwFastDpramRange((uintptr_t)Register, bytes, &off, HOST_HW_WATCH_STORES) &&
        (off > HOST_HW_DPRAM_NOTIFY_OFFSET || off + bytes <= HOST_HW_DPRAM_NOTIFY_OFFSET)) {
        USHORT* p = (USHORT*)(g_hostHwDpramBase + off);
#pragma GCC unroll 4
        for (ULONG i = 0; i < Count; ++i) {
            USHORT v;
            __builtin_memcpy(&v, Buffer + i, sizeof v);  // the words may be a byte buffer seen as words
            __atomic_store_n(p + i, v, __ATOMIC_RELEASE);
        }
        return;
    }
    for (ULONG i = 0; i < Count; ++i) {
        USHORT v;
        __builtin_memcpy(&v, Buffer + i, sizeof v);
        WRITE_REGISTER_USHORT(Register + i, v);
    }
}
