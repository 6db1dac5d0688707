// The board the simulator stands in for, as the module's layout fixes it: the host
// platform maps the hardware windows where this says, and the modem's notify hook
// watches the layout's notify word.
#pragma once

#include "dpram/rdo_layout.h"
#include "host/board.h"

namespace sim {

inline constexpr host::WindowLayout kBoardWindows{RDO_DPRAM_BUS_ADDR, RDO_DPRAM_WINDOW_SIZE, RDO_CTRL_BUS_ADDR,
                                                  RDO_CTRL_WINDOW_SIZE};

// A fresh board: both windows attached (the first time) and cleared.
inline void ResetBoard() { host::WindowsReset(kBoardWindows); }

}  // namespace sim
