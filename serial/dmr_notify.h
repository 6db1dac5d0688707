// What a backend may call back into the serial core: raising comm events (EV_* bits)
// on the port it was initialised with. Takes csOpenList, then each open context's
// csEvent; callable from any thread that holds no serial core lock.
#pragma once

#include "ce/windows.h"

struct _DMR_PORT;

// Stores the events in every open context whose mask asks for one of them and wakes
// its comm-event wait. Nothing happens while the port is not open.
void NotifyCommEvents(struct _DMR_PORT* pPort, DWORD dwEvents);
