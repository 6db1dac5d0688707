// Register accessors for the two hardware windows, with the access width in the name.
// On the target these are volatile accesses at the window's fixed virtual address.
// On the host the windows may be mapped elsewhere: the accessors translate the bus
// address, access the memory atomically (stores release, loads acquire, which is the
// order the modem relies on: bytes, then index, then notification) and feed the
// access monitor and the notify hook when a test or the simulator attached one.
#pragma once

#include "ce/types.h"

// The windows' addresses are the board's, fixed by the module that drives it; this
// surface knows none.

// On the host the accessors are inline, over the real mapping of the windows. A build
// against a real SDK declares them in platform/wince/ce_only.h instead.
#include "ce/hwaccess_host.h"
