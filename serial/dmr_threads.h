// The threads the serial port starts, by their entry points, so a host tool can find
// and name them among the running threads. Nothing here reaches the port's records.
#pragma once

#include "ce/windows.h"

// The port's dispatch thread (one per port, from DispatchStart to DispatchStop).
DWORD WINAPI DispatchMain(LPVOID pPort);
