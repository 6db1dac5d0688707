// Where this process's interrupt raises go when the modem runs in a process of its own:
// the board link routes them to the host over the interrupt doorbell, and the local
// interrupt table is left alone. Null: raises go to the local table, as in-process.
#pragma once

#include <atomic>

#include "ce/windows.h"

namespace host::detail {

using InterruptRoute = bool (*)(DWORD idInt);
std::atomic<InterruptRoute>& RoutedInterrupts();

}  // namespace host::detail
