// Integer list and size helpers.
#include "efistub/intlist.h"

#include "extract/number.h"

namespace quarn {

// Reads an optional '-' and then one number in base 0. The negation is done on the 32-bit unsigned
// value, so "-5" stores -5 once it is cast back. The value is stored even when the return is
// INT_ITEM_NONE.
int32_t next_int_item(const char** text, int32_t* value) {
    const char* p = *text;
    if (p == nullptr || *p == 0) return INT_ITEM_NONE;
    bool negative = *p == '-';
    if (negative) ++p;
    const char* end;
    uint32_t v = static_cast<uint32_t>(parse_u64(p, &end, 0));
    if (negative) v = 0 - v;
    *text = end;
    if (value != nullptr) *value = static_cast<int32_t>(v);
    if (end == p) return INT_ITEM_NONE;
    if (*end == ',') {
        *text = end + 1;
        return INT_ITEM_COMMA;
    }
    return *end == '-' ? INT_ITEM_RANGE : INT_ITEM_LAST;
}

// The index i is the next free slot. For "1,3-5,8" with n = 10: ints[1] = 1; the range fills
// ints[2] = 3 and ints[3] = 4; 5 and 8 are then read as ordinary items. That gives i = 6, a count
// of 5 and the values 1,3,4,5,8.
const char* parse_int_list(const char* text, int32_t n, int32_t* ints) {
    // 64-bit position: a long range must not wrap it into a negative index.
    int64_t i = 1;
    for (;;) {
        int32_t* slot;
        if (i < n) {
            slot = &ints[i];
        } else if (n != 0) {
            break;
        } else {
            slot = &ints[0];  // scratch; the count overwrites it
        }
        int32_t result = next_int_item(&text, slot);
        if (result == INT_ITEM_NONE) break;
        if (result == INT_ITEM_RANGE) {
            int64_t first = *slot;
            ++text;  // over the "-"; b is read again below as the next item
            int64_t last = parse_long(text, nullptr, 0);
            int64_t span = last - first;
            // With n = 0 there is no room, so a range only advances the count and never writes
            // past the scratch slot.
            int64_t room = n != 0 ? n - i : 0;
            for (int64_t k = 0; k < span && k < room; ++k) slot[k] = static_cast<int32_t>(first + k);
            // A descending range such as "5-3" stops the list. "5-5" writes nothing and lets the
            // end value be read as the next item.
            if (span < 0) break;
            i += span;
            continue;
        }
        i += 1;
        if (result == INT_ITEM_LAST) break;
    }
    int64_t count = i - 1;
    ints[0] = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    return text;
}

uint64_t parse_size_suffix(const char* text, const char** end) {
    const char* p;
    uint64_t value = parse_u64(text, &p, 0);
    uint32_t shift = 0;
    // OR-ing with 0x20 folds upper case, so "16M" and "16m" both give 16 << 20 = 16777216. Any
    // other character gets no shift and is left under the cursor.
    switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++p;
    }
    if (end != nullptr) *end = p;
    return value;
}

}  // namespace quarn
