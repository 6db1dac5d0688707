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

// On the host the accessors are inline, over the real mapping of the windows. A build
// against a real SDK declares them in platform/wince/ce_only.h instead.
#include "ce/hwaccess_host.h"
