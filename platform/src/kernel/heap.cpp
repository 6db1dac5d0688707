// The local heap. Each block carries a small header with a cookie, so a pointer that
// LocalAlloc never returned is refused by LocalFree instead of corrupting the heap.
#include <cstdint>
#include <cstdlib>

#include "ce/kernel.h"
#include "kernel/faults.h"
#include "kernel/kernel_objects.h"

namespace {

constexpr uint64_t kLiveCookie = 0x4C4F43414C424C4Bull;  // "LOCALBLK"

// 16 bytes, so the caller's block keeps malloc's alignment.
struct alignas(16) BlockHeader {
    uint64_t cookie;
    uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

}  // namespace

extern "C" {

HLOCAL LocalAlloc(UINT uFlags, UINT uBytes) {
    using host::detail::Tallies;
    if ((uFlags & ~(UINT)LMEM_ZEROINIT) != LMEM_FIXED) {  // only fixed blocks exist here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (host::detail::ShouldFailAllocation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const size_t bytes = uBytes ? uBytes : 1;
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
        // Only on a 32-bit build: with its header the block would not fit the address
        // space, and the wrapped total would hand out a few bytes as a huge block.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const size_t total = sizeof(BlockHeader) + bytes;
    void* raw = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->cookie = kLiveCookie;
    header->size = uBytes;
    Tallies().heapBlocks.fetch_add(1);
    Tallies().allocations.fetch_add(1);
    return header + 1;
}

HLOCAL LocalFree(HLOCAL hMem) {
    if (hMem == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(hMem) - 1;
    if ((reinterpret_cast<uintptr_t>(hMem) % alignof(BlockHeader)) != 0 || header->cookie != kLiveCookie) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;  // failure: the block is handed back
    }
    header->cookie = 0;
    std::free(header);
    host::detail::Tallies().heapBlocks.fetch_sub(1);
    return nullptr;
}

}  // extern "C"
