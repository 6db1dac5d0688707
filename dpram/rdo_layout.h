// The channel device's dual-port RAM as the board fixes it: the windows' addresses and
// sizes, the channel table, the index-register and notify offsets. The channel device
// and the modem simulator both see it; nothing here is state.
#pragma once

#include "ce/windows.h"

// ---- the board's fixed window addresses (virtual addresses on the target) ----
#define RDO_DPRAM_BUS_ADDR 0xB51F0000u
#define RDO_DPRAM_WINDOW_SIZE 0x10000u
#define RDO_CTRL_BUS_ADDR 0xB4F00000u
#define RDO_CTRL_WINDOW_SIZE 0x1000u

// ---- DPRAM layout (byte offsets from the window base) ----
#define DPRAM_HOST_READY 0x3FC4u
#define DPRAM_INDEX_REGS 0x3FC8u
#define DPRAM_INDEX_REGS_END 0x3FF8u
#define DPRAM_NOTIFY 0x7FFEu
#define DPRAM_NOTIFY_VALUE 0x4345u
#define RADIO_FATAL_ERROR_BUF 0xF300u
#define RADIO_FATAL_ERROR_END 0x10000u
#define AT_RX_BUF 0x0000u
#define AT_TX_BUF 0x0200u

// ---- control-register window (byte offsets) ----
#define MODEM_NOTIFY_A 0x40Cu
#define MODEM_NOTIFY_B 0x410u

#define RDO_CHANNELS 6u

enum RDO_NOTIFY_KIND { RDO_NOTIFY_NONE = 0, RDO_NOTIFY_A = 1, RDO_NOTIFY_B = 2, RDO_NOTIFY_DPRAM = 3 };

typedef struct _RDO_CHANNEL_INFO {
    DWORD dwRxRing;  // offset of the modem-to-host ring
    DWORD dwRxLen;
    DWORD dwTxRing;  // offset of the host-to-modem ring
    DWORD dwTxLen;
    DWORD dwRxHead;  // index registers (modem, host, host, modem)
    DWORD dwRxTail;
    DWORD dwTxHead;
    DWORD dwTxTail;
    DWORD dwNotify;  // RDO_NOTIFY_KIND raised after each transfer
} RDO_CHANNEL_INFO;

// Indexed by channel - 1.
inline constexpr RDO_CHANNEL_INFO g_RdoChannels[RDO_CHANNELS] = {
    {0x0000, 0x200, 0x0200, 0x200, 0x3FC8, 0x3FCA, 0x3FCC, 0x3FCE, RDO_NOTIFY_A},
    {0x0400, 0x500, 0x0900, 0x100, 0x3FD0, 0x3FD2, 0x3FD4, 0x3FD6, RDO_NOTIFY_A},
    {0x0A00, 0xD82, 0x1782, 0x282, 0x3FD8, 0x3FDA, 0x3FDC, 0x3FDE, RDO_NOTIFY_B},
    {0x1A04, 0xD82, 0x2786, 0x282, 0x3FE0, 0x3FE2, 0x3FE4, 0x3FE6, RDO_NOTIFY_NONE},
    {0x2A08, 0xD82, 0x378A, 0x282, 0x3FE8, 0x3FEA, 0x3FEC, 0x3FEE, RDO_NOTIFY_NONE},
    {0x3A0C, 0x100, 0x3B0C, 0x100, 0x3FF0, 0x3FF2, 0x3FF4, 0x3FF6, RDO_NOTIFY_DPRAM},
};

namespace rdo_layout {
constexpr bool RingsBackToBack() {
    DWORD next = 0;
    for (const auto& c : g_RdoChannels) {
        if (c.dwRxRing != next) return false;
        next = c.dwRxRing + c.dwRxLen;
        if (c.dwTxRing != next) return false;
        next = c.dwTxRing + c.dwTxLen;
    }
    return next == 0x3C0C;
}
constexpr bool EvenRings() {
    for (const auto& c : g_RdoChannels)
        if ((c.dwRxRing | c.dwRxLen | c.dwTxRing | c.dwTxLen) & 1u) return false;
    return true;
}
constexpr bool RegisterGroups() {
    for (DWORD n = 0; n < RDO_CHANNELS; ++n) {
        const auto& c = g_RdoChannels[n];
        DWORD g = DPRAM_INDEX_REGS + 8 * n;
        if (c.dwRxHead != g || c.dwRxTail != g + 2 || c.dwTxHead != g + 4 || c.dwTxTail != g + 6) return false;
    }
    return true;
}
}  // namespace rdo_layout
static_assert(rdo_layout::RingsBackToBack(), "rings lie back to back from 0 to 0x3C0B");
static_assert(rdo_layout::EvenRings(), "every ring starts at an even offset with an even length");
static_assert(rdo_layout::RegisterGroups(), "four 16-bit index registers per channel from 0x3FC8");
static_assert(g_RdoChannels[5].dwTxRing + g_RdoChannels[5].dwTxLen <= DPRAM_HOST_READY,
              "rings end before the host-ready word");
static_assert(DPRAM_HOST_READY + 2 <= DPRAM_INDEX_REGS && DPRAM_INDEX_REGS + 8 * RDO_CHANNELS == DPRAM_INDEX_REGS_END,
              "the host-ready word, then the index registers of the six channels");
static_assert(g_RdoChannels[0].dwRxRing == AT_RX_BUF && g_RdoChannels[0].dwTxRing == AT_TX_BUF &&
                  AT_RX_BUF + g_RdoChannels[0].dwRxLen == AT_TX_BUF,
              "the AT port's rings are channel 1's");
static_assert(DPRAM_INDEX_REGS_END <= DPRAM_NOTIFY && DPRAM_NOTIFY % 2 == 0 &&
                  DPRAM_NOTIFY + 2 <= RADIO_FATAL_ERROR_BUF,
              "the notify word is an aligned word between the registers and the error area");
static_assert(RADIO_FATAL_ERROR_BUF < RADIO_FATAL_ERROR_END && RADIO_FATAL_ERROR_END == RDO_DPRAM_WINDOW_SIZE,
              "the fatal-error area ends the DPRAM window");
static_assert(MODEM_NOTIFY_A % 4 == 0 && MODEM_NOTIFY_B % 4 == 0 && MODEM_NOTIFY_B + 4 <= RDO_CTRL_WINDOW_SIZE,
              "the notify registers are aligned 32-bit registers inside the control window");
