// Pieces of the decompressor main routine that tests look at (the routine itself is
// declared in core.h).
#pragma once

#include <stdint.h>

namespace quarn {

struct zero_page_region {
    uint32_t offset;
    uint32_t length;
};
inline constexpr uint32_t ZERO_PAGE_KEEP_ROWS = 20;
// The regions of a zero_page that survive sanitising, applied in this order.
extern const zero_page_region zero_page_keep_table[ZERO_PAGE_KEEP_ROWS];

inline constexpr uint32_t OUTPUT_ALIGNMENT_MASK = 0x1fff;  // 2^min_alignment - 1
inline constexpr uint32_t HEAP_AREA_HIGHEST = 0x37ffffff;
inline constexpr uint32_t UNPACK_REFUSED = 0xffffffff;

#ifdef QUARN_HOST
// The heap area's address as the size check sees it; tests set it (0: the real one).
extern uint32_t host_heap_area_address;
#endif

}  // namespace quarn
