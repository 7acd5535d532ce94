// The string helpers shared with the 16-bit setup program: nothing here may need the
// console or anything else the setup program lacks.
#include "extract/string.h"

#include <stdint.h>

namespace quarn {

// Stops at the first mismatch and gives 1 whichever side is larger, so callers can test only for
// zero; n of 0 gives 0.
int QUARN_HELPER(memcmp)(const void* a, const void* b, size_t n) {
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return 1;
    }
    return 0;
}

int QUARN_HELPER(bcmp)(const void* a, const void* b, size_t n) {
    return QUARN_HELPER(memcmp)(a, b, n);
}

int QUARN_HELPER(strcmp)(const char* a, const char* b) {
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
    for (size_t i = 0;; ++i) {
        // Bytes compare as unsigned, so 0x61 against 0xe9 gives -136. The mismatch test comes
        // first, so 0 means both strings end at the same index.
        if (pa[i] != pb[i]) return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
        if (pa[i] == 0) return 0;
    }
}

int QUARN_HELPER(strncmp)(const char* a, const char* b, size_t n) {
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
        if (pa[i] == 0) return 0;
    }
    return 0;
}

// Reads no byte at or past max, so a buffer without a terminator gives max.
size_t QUARN_HELPER(strnlen)(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

size_t QUARN_HELPER(strlen)(const char* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

char* QUARN_HELPER(strstr)(const char* haystack, const char* needle) {
    if (needle[0] == 0) return const_cast<char*>(haystack);
    size_t needle_length = QUARN_HELPER(strlen)(needle);
    size_t haystack_length = haystack[0] == 0 ? 0 : QUARN_HELPER(strlen)(haystack);
    if (haystack_length < needle_length) return nullptr;
    // Never start where fewer than needle_length bytes remain.
    for (size_t p = 0; haystack_length - p >= needle_length; ++p) {
        if (QUARN_HELPER(memcmp)(haystack + p, needle, needle_length) == 0) {
            return const_cast<char*>(haystack + p);
        }
    }
    return nullptr;
}

char* QUARN_HELPER(strchr)(const char* s, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        // The match test comes before the terminator test, so c of 0 finds the terminator. c is
        // cut to a char, so 0x141 looks for 0x41.
        if (*s == wanted) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

}  // namespace quarn
