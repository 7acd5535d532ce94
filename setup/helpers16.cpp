// Helpers that exist only in the setup program, and its byte reader for the
// command-line scanners.
#include "extract/cmdline.h"
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

int isxdigit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A plain forward copy: four-byte words, then the remaining bytes. The areas must not
// overlap.
void* setup16_memcpy(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        uint32_t w;
        __builtin_memcpy(&w, s, 4);
        __builtin_memcpy(d, &w, 4);
    }
    while (n--) *d++ = *s++;
    return dst;
}

void* setup16_memset(void* dst, int value, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    uint32_t w = 0x01010101u * static_cast<uint8_t>(value);
    for (; n >= 4; n -= 4, d += 4) __builtin_memcpy(d, &w, 4);
    while (n--) *d++ = static_cast<uint8_t>(value);
    return dst;
}

// The scanners never read past (start rounded down to 16) + 0x10000, so with the
// segment of the start every byte they ask for is FS:offset with offset below 0x10000.
// The segment is taken from each address itself, capped at 0xffff for the last 64 KiB
// of the window, which reaches exactly the same bytes.
uint8_t QUARN_HELPER(cmdline_read_byte)(uint32_t linear_address) {
    uint32_t segment = linear_address >> 4;
    if (segment > 0xffff) segment = 0xffff;
    return far_read8(static_cast<uint16_t>(segment),
                     static_cast<uint16_t>(linear_address - segment * 16));
}

}  // namespace quarn

#ifndef QUARN_HOST
// The compiler may emit calls to these for structure copies and clears.
extern "C" void* memcpy(void* dst, const void* src, size_t n) { return quarn::setup16_memcpy(dst, src, n); }
extern "C" void* memset(void* dst, int value, size_t n) { return quarn::setup16_memset(dst, value, n); }
#endif
