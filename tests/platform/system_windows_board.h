// The board the platform's window tests attach: the platform knows no board of its
// own, so these tests name one (the same places the module's board uses, which the
// fixed mapping is known to get) and a notify word for the hook to watch.
#pragma once

#include "ce/windows.h"
#include "host/board.h"

namespace testboard {

inline constexpr host::WindowLayout kBoard{0xB51F0000u, 0x10000u, 0xB4F00000u, 0x1000u};
inline constexpr uint32_t kHookWord = 0x7FFE;

inline volatile UCHAR* const kDpram = reinterpret_cast<volatile UCHAR*>(uintptr_t{kBoard.dpramBus});
inline volatile UCHAR* const kCtrl = reinterpret_cast<volatile UCHAR*>(uintptr_t{kBoard.ctrlBus});

inline volatile USHORT* Word(uint32_t off) { return reinterpret_cast<volatile USHORT*>(kDpram + off); }
inline volatile ULONG* CtrlReg(uint32_t off) { return reinterpret_cast<volatile ULONG*>(kCtrl + off); }

}  // namespace testboard
