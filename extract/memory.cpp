// The core's memory routines (the setup program has its own, simpler ones).
#include <stdint.h>

#include "extract/core.h"
#include "extract/string.h"

namespace quarn {

namespace {

// The destination overlaps the source's tail: a forward copy would overwrite source
// bytes before reading them.
bool needs_backward_copy(const uint8_t* dst, const uint8_t* src, size_t n) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

void copy_backward(uint8_t* dst, const uint8_t* src, size_t n) {
    while (n != 0) {
        --n;
        dst[n] = src[n];
    }
}

// Whole words first (the kernel's segments are moved through here), then the tail.
void copy_forward(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t words = n / 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w;
        __builtin_memcpy(&w, src, 4);
        __builtin_memcpy(dst, &w, 4);
        dst += 4;
        src += 4;
    }
    for (size_t i = 0; i < n % 4; ++i) dst[i] = src[i];
}

}  // namespace

void* memset(void* dst, int value, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(dst);
    const uint8_t byte = static_cast<uint8_t>(value);
    for (size_t i = 0; i < n; ++i) p[i] = byte;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (needs_backward_copy(d, s, n)) {
        copy_backward(d, s, n);
    } else {
        copy_forward(d, s, n);
    }
    return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (needs_backward_copy(d, s, n)) {
        print_warning("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward(d, s, n);
    } else {
        copy_forward(d, s, n);
    }
    return dst;
}

}  // namespace quarn
