// Small helpers shared by the client and backend tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/debug.h"
#include "sharecode/link.h"
#include "sharecode/radio.h"

namespace sc {

// The two lines the client writes when "RDO1:" cannot be opened, as one stretch of text.
inline constexpr std::string_view kOpenFailed = "ERROR: sharecode/radio line 228: Fail to Create File\r\n";
inline constexpr std::string_view kCloseTrace = "+RadioClose\r\n";
inline constexpr std::string_view kUnboundStatus = "ERROR: dpram/csmi line 700\r\n";

inline size_t Occurrences(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

inline size_t DebugCount(std::string_view needle) { return Occurrences(host::DebugCaptured(), needle); }

inline std::array<HANDLE, RADIO_CHANNEL_MAX + 1> TableSnapshot() {
    std::array<HANDLE, RADIO_CHANNEL_MAX + 1> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = g_hRadioChannel[i];
    return t;
}

inline bool IsOpenHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Little-endian byte images.
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The radio backend's table as an array, slot by slot.
inline const void* SlotAt(const LINK_FUNCS* f, size_t slot) {
    const void* slots[LINK_FUNCS_SLOTS];
    static_assert(sizeof(slots) == sizeof(LINK_FUNCS));
    std::memcpy(slots, f, sizeof(slots));
    return slots[slot];
}

}  // namespace sc
