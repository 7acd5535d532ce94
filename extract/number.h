// Number parsing for option values. parse_u64 and parse_long never fail (the end
// position tells the caller what was consumed); the strict parsers accept only a whole
// number and report -22 (invalid) or -34 (out of range).
#pragma once

#include <stdint.h>

#include "quarn/helper_name.h"

namespace quarn {

inline constexpr int PARSE_INVALID = -22;
inline constexpr int PARSE_RANGE = -34;

#ifdef QUARN_SETUP16
// The setup program's digit test (its own routine): 1 for 0-9, a-f and A-F, else 0.
int isxdigit(int c);
#endif

// base 0 chooses 8, 10 or 16 from the text; otherwise 2..16.
uint64_t QUARN_HELPER(parse_u64)(const char* s, const char** end_out, uint32_t base);
int32_t QUARN_HELPER(parse_long)(const char* s, const char** end_out, uint32_t base);
int QUARN_HELPER(parse_u64_strict)(const char* s, uint32_t base, uint64_t* out);
int QUARN_HELPER(parse_u32_strict)(const char* s, uint32_t base, uint32_t* out);

}  // namespace quarn
