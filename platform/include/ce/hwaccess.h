// Register accessors for the two hardware windows, with the access width in the name.
// On the target these are volatile accesses at the window's fixed virtual address.
// On the host the windows may be mapped elsewhere: the accessors translate the bus
// address, access the memory atomically (stores release, loads acquire, which is the
// order the modem relies on: bytes, then index, then notification) and feed the
// access monitor and the notify hook when a test or the simulator attached one.
#pragma once

#include "ce/types.h"

// Fixed virtual addresses of the windows on the target.
#define DPRAM_BUS_ADDR 0xB51F0000u
#define DPRAM_WINDOW_SIZE 0x10000u
#define CTRL_BUS_ADDR 0xB4F00000u
#define CTRL_WINDOW_SIZE 0x1000u

#ifdef UNDER_CE
extern "C" {
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
// Count accesses of the element's width at successive addresses from Register, in
// order, each as the single accessor would make it.
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count);
}
#else
// On the host the accessors are inline, over the real mapping of the windows.
#include "ce/hwaccess_host.h"
#endif
