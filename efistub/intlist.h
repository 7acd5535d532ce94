// Integer lists ("1,3-5,8") and sizes with a binary suffix ("16M"), for the stub's
// command-line toolkit. Numbers are read in base 0 (0x hexadecimal, leading 0 octal).
#pragma once

#include <stdint.h>

namespace quarn {

// Results of next_int_item.
inline constexpr int32_t INT_ITEM_NONE = 0;    // no number
inline constexpr int32_t INT_ITEM_LAST = 1;    // a number, nothing list-like after it
inline constexpr int32_t INT_ITEM_COMMA = 2;   // a number and a "," (stepped over)
inline constexpr int32_t INT_ITEM_RANGE = 3;   // a number, the cursor on a "-"

int32_t next_int_item(const char** text, int32_t* value);
// ints[0] receives the count, values go to ints[1] .. ints[n - 1]; with n = 0 only the
// count is stored. Returns where the parse stopped.
const char* parse_int_list(const char* text, int32_t n, int32_t* ints);
uint64_t parse_size_suffix(const char* text, const char** end);

}  // namespace quarn
