// Shared pieces of the fuzz targets: bringing the emulated device up once per process,
// caller buffers that are exactly as long as the length passed with them (so any read
// or write past the end is caught), and a check that ends the run on a broken promise.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "default_registry.h"
#include "host/debug.h"
#include "host/devices.h"
#include "host/registry.h"
#include "sim/board.h"

namespace fz {

// A broken promise of the driver: print it and stop, so libFuzzer keeps the input.
#define FZ_CHECK(cond, ...)                                                                        \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Registry and devices as the shipped configuration has them; with serialPort false
// only "RDO1:". The module's debug output goes to the capture buffer, which each input
// clears (a file sink would flush every line of a dump).
inline void Boot(bool serialPort) {
    host::DebugCaptureStart();
    sim::ResetBoard();
    host::RegistryReset();
    std::string error;
    if (!host::LoadRegText(dmr_config::kDefaultRegistry, &error)) {
        std::fprintf(stderr, "default registry: %s\n", error.c_str());
        std::abort();
    }
    if (!serialPort) {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_ALL_ACCESS, &key);
        RegDeleteKeyW(key, u"DMR");
        RegCloseKey(key);
    }
    const int want = serialPort ? 2 : 1;
    if (host::DeviceManagerBoot(&error) != want) {
        std::fprintf(stderr, "boot: %s\n", error.c_str());
        std::abort();
    }
}

// Caller buffers. Short lengths get a heap block of exactly that size; lengths beyond
// what the heap should hand out get the tail of a large reserved mapping that ends at
// an inaccessible page, so a length near 2^32 is honest (the memory is there) and a
// run past it faults. Pages the driver touched are given back after each use.
class Buffers {
public:
    static constexpr size_t kHeapMax = 1 << 16;
    static constexpr uint64_t kBig = (1ull << 32) + 4096;

    Buffers() {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p =
            mmap(nullptr, kBig + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) std::abort();
        big_ = static_cast<uint8_t*>(p);
        mprotect(big_ + kBig, page, PROT_NONE);
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    // A buffer of `len` bytes filled from the input (the rest zero), or null.
    uint8_t* Get(uint32_t len, bool null, FuzzedDataProvider& in) {
        if (null) return nullptr;
        uint8_t* p;
        if (len <= kHeapMax) {
            heap_.push_back(std::make_unique<uint8_t[]>(len ? len : 1));
            p = heap_.back().get();
            if (len == 0) return p;
        } else {
            p = big_ + (kBig - len);
            used_.push_back({p, len});
        }
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(std::min<uint32_t>(len, 64));
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        std::memset(p + bytes.size(), 0, std::min<size_t>(len, 4096) - std::min<size_t>(bytes.size(), 4096));
        return p;
    }
    // Frees the heap blocks and gives back the pages a big buffer's first and last 64 KiB used.
    void Release() {
        heap_.clear();
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        for (auto [p, len] : used_) {
            auto* head = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
            madvise(head, std::min<size_t>(1 << 17, static_cast<size_t>(big_ + kBig - head)), MADV_DONTNEED);
        }
        if (!used_.empty()) madvise(big_ + kBig - (1 << 17), 1 << 17, MADV_DONTNEED);
        used_.clear();
    }

private:
    uint8_t* big_ = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> heap_;
    std::vector<std::pair<uint8_t*, uint32_t>> used_;
};

// A length as a fuzzer likes to pick them: small, just around a record's size, or huge.
inline uint32_t PickLength(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<uint32_t>(0, 80);
        case 1:
            return in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        case 2:
            return 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 64);
        default:
            return in.ConsumeIntegral<uint32_t>();
    }
}

}  // namespace fz
