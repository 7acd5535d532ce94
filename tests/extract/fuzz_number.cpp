// Fuzzes the number parsers: no crash, and the strict parser agrees with a wide
// (128-bit) reading of the same digits about the value and about overflow.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "extract/number.h"

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

// Input: one byte choosing the base, then the text (cut at its first NUL).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t bases[] = {0, 10, 16, 8, 2, 0, 10, 16, 3, 7, 36, 1, 17};
    const uint32_t base = bases[data[0] % (sizeof bases / sizeof bases[0])];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* s = text.c_str();

    const char* end = nullptr;
    const uint64_t loose = quarn::parse_u64(s, &end, base);
    if (end < s || end > s + text.size()) abort();
    const char* long_end = nullptr;
    const int32_t as_long = quarn::parse_long(s, &long_end, base);
    if (long_end < s || long_end > s + text.size()) abort();
    if (s[0] != '-' && (as_long != static_cast<int32_t>(static_cast<uint32_t>(loose)) || long_end != end)) abort();

    uint64_t strict = 0x5a5a5a5a5a5a5a5a;
    const int status = quarn::parse_u64_strict(s, base, &strict);
    uint32_t strict32 = 0x5a5a5a5a;
    const int status32 = quarn::parse_u32_strict(s, base, &strict32);
    if (status != 0 && strict != 0x5a5a5a5a5a5a5a5a) abort();
    if (status32 != 0 && strict32 != 0x5a5a5a5a) abort();
    if (status != 0 && status != quarn::PARSE_INVALID && status != quarn::PARSE_RANGE) abort();
    if (status32 == 0 && (status != 0 || strict != strict32)) abort();
    if (base == 1 || base > 16) return 0;

    // The digits the strict parser reads are those parse_u64 reads after a '+'.
    const char* p = s[0] == '+' ? s + 1 : s;
    const char* digits_end = nullptr;
    const uint64_t wrapped = quarn::parse_u64(p, &digits_end, base);
    uint32_t effective = base;
    const char* digits = p;
    if (base == 0) {
        effective = p[0] != '0' ? 10 : 8;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
            effective = 16;
            digits = p + 2;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        digits = p + 2;
    }
    unsigned __int128 wide = 0;
    bool overflow = false;
    for (const char* q = digits; q < digits_end; ++q) {
        if (digit_value(*q) >= static_cast<int>(effective)) abort();
        wide = wide * effective + digit_value(*q);
        if (wide > UINT64_MAX) {
            overflow = true;
            wide &= UINT64_MAX;
        }
    }
    if (static_cast<uint64_t>(wide) != wrapped) abort();
    const bool has_digits = digits_end > digits;
    const bool clean_end = digits_end[0] == 0 || (digits_end[0] == '\n' && digits_end[1] == 0);
    const int expected = overflow ? quarn::PARSE_RANGE : !has_digits || !clean_end ? quarn::PARSE_INVALID : 0;
    if (status != expected) abort();
    if (status == 0 && strict != wrapped) abort();
    if (status == 0 && (status32 == 0) != (strict <= UINT32_MAX)) abort();
    return 0;
}
