// The decompressor's bump heap: blocks are handed out one after another and only counted
// on free; when the last live block goes, the whole area is free again.
#include "extract/core.h"

namespace quarn {

alignas(8) uint8_t heap_area[HEAP_SIZE];
uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
uint32_t heap_live_count;

namespace {
constexpr uintptr_t HEAP_ALIGNMENT = 8;
}

void* malloc(int32_t size) {
    if (size < 0) {
        return nullptr;
    }
    uintptr_t base = heap_next != 0 ? heap_next : heap_start;
    uintptr_t block = (base + HEAP_ALIGNMENT - 1) & ~(HEAP_ALIGNMENT - 1);
    // The bump pointer moves even when the request fails, so a failed request leaves the
    // heap exhausted until its live blocks are gone.
    heap_next = block + static_cast<uint32_t>(size);
    if (heap_next >= heap_end) {
        return nullptr;
    }
    heap_live_count += 1;
    return reinterpret_cast<void*>(block);
}

void free(void*) {
    heap_live_count -= 1;
    if (heap_live_count == 0) {
        heap_next = heap_start;
    }
}

}  // namespace quarn
