// The serial port's own thread, by its routine: what host tools need to find the
// dispatch thread among the process's threads (to sample its CPU time, to name it
// in a timeline) without seeing the port's records.
#pragma once

#include "ce/windows.h"

// The dispatch thread's routine; its parameter is the port's device context.
DWORD WINAPI DispatchMain(LPVOID pPort);
