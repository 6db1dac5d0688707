// A host side for the simulator's own tests, written from the ring convention alone
// and not from the channel device, so a fault of one cannot hide one of the other.
// It goes through the host's register accessors (recorded as Side::Host).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "dpram/rdo_layout.h"
#include "dpram/ring.h"

namespace refhost {

inline volatile USHORT* Word(uint32_t off) {
    return reinterpret_cast<volatile USHORT*>(static_cast<uintptr_t>(RDO_DPRAM_BUS_ADDR + off));
}
inline volatile UCHAR* Byte(uint32_t off) {
    return reinterpret_cast<volatile UCHAR*>(static_cast<uintptr_t>(RDO_DPRAM_BUS_ADDR + off));
}
inline volatile ULONG* Ctrl(uint32_t off) {
    return reinterpret_cast<volatile ULONG*>(static_cast<uintptr_t>(RDO_CTRL_BUS_ADDR + off));
}
inline uint16_t Reg(uint32_t off) { return READ_REGISTER_USHORT(Word(off)); }
inline void SetReg(uint32_t off, uint16_t v) { WRITE_REGISTER_USHORT(Word(off), v); }
inline void SetHostReady(bool up) { SetReg(DPRAM_HOST_READY, up ? 1 : 0); }

class Host {
public:
    // Stores what fits into the channel's TX ring, publishes the head, notifies.
    size_t Write(int ch, std::span<const uint8_t> bytes, bool notify = true) {
        const auto& row = g_RdoChannels[ch - 1];
        uint32_t& head = txHead_[ch - 1];
        const uint32_t tail = Reg(row.dwTxTail);
        const size_t n = std::min<size_t>(bytes.size(), RingFree(head, tail, row.dwTxLen));
        for (size_t i = 0; i < n; ++i) {
            head = RingAdvance(head, 1, row.dwTxLen);
            const uint32_t off = row.dwTxRing + (head & ~1u);
            uint16_t w = READ_REGISTER_USHORT(Word(off));
            w = (head & 1u) ? static_cast<uint16_t>((w & 0x00FF) | (bytes[i] << 8))
                            : static_cast<uint16_t>((w & 0xFF00) | bytes[i]);
            WRITE_REGISTER_USHORT(Word(off), w);
        }
        SetReg(row.dwTxHead, static_cast<uint16_t>(head));
        if (notify) Notify(ch);
        return n;
    }
    size_t Write(int ch, std::string_view s, bool notify = true) {
        return Write(ch, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), notify);
    }
    // Takes what is waiting in the channel's RX ring, publishes the tail, notifies.
    std::vector<uint8_t> Read(int ch, size_t max = SIZE_MAX, bool notify = true) {
        const auto& row = g_RdoChannels[ch - 1];
        uint32_t& tail = rxTail_[ch - 1];
        const uint32_t head = Reg(row.dwRxHead);
        std::vector<uint8_t> out;
        if (head >= row.dwRxLen) return out;
        const size_t n = std::min<size_t>(max, RingWaiting(head, tail, row.dwRxLen));
        for (size_t i = 0; i < n; ++i) {
            tail = RingAdvance(tail, 1, row.dwRxLen);
            out.push_back(READ_REGISTER_UCHAR(Byte(row.dwRxRing + tail)));
        }
        if (n != 0) {
            SetReg(row.dwRxTail, static_cast<uint16_t>(tail));
            if (notify) Notify(ch);
        }
        return out;
    }
    void Notify(int ch) {
        if (ch == 1 || ch == 2) WRITE_REGISTER_ULONG(Ctrl(MODEM_NOTIFY_A), 1);
        if (ch == 3) WRITE_REGISTER_ULONG(Ctrl(MODEM_NOTIFY_B), 1);
        if (ch == 6) WRITE_REGISTER_USHORT(Word(DPRAM_NOTIFY), DPRAM_NOTIFY_VALUE);
    }
    void SetTxHead(int ch, uint32_t v) { txHead_[ch - 1] = v; }
    void SetRxTail(int ch, uint32_t v) { rxTail_[ch - 1] = v; }

private:
    uint32_t txHead_[RDO_CHANNELS] = {};
    uint32_t rxTail_[RDO_CHANNELS] = {};
};

}  // namespace refhost
