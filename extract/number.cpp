// Shared with the 16-bit setup program, which links no runtime library: nothing here
// may divide a 64-bit number.
#include "extract/number.h"

namespace quarn {

namespace {

constexpr uint32_t NOT_A_DIGIT = 0xff;
constexpr uint32_t LARGEST_BASE = 16;

bool is_digit_byte(uint8_t c) {
#ifdef QUARN_SETUP16
    return isxdigit(c) != 0;
#else
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
#endif
}

uint32_t digit_value(uint8_t c) {
    if (!is_digit_byte(c)) return NOT_A_DIGIT;
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Chooses the base and skips a "0x" prefix; returns the first byte to read digits from.
const char* select_base(const char* s, uint32_t* base) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (*base == 0) {
        if (p[0] != '0') {
            *base = 10;
        } else if (hex_prefix && is_digit_byte(p[2])) {
            *base = 16;
            return s + 2;
        } else {
            *base = 8;
        }
    } else if (*base == 16 && hex_prefix) {
        return s + 2;
    }
    return s;
}

// value x base + digit, and whether it passes 2^64 - 1: worked in 32-bit halves, so
// that each step is one 32 x 32 -> 64-bit product and the carry out of the high half
// is the overflow (no 64-bit division, which the setup program has no routine for).
uint64_t multiply_add(uint64_t value, uint32_t base, uint32_t digit, bool* overflow) {
    const uint64_t low = static_cast<uint64_t>(static_cast<uint32_t>(value)) * base + digit;
    const uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>(value >> 32)) * base +
                          static_cast<uint32_t>(low >> 32);
    if ((high >> 32) != 0) *overflow = true;
    return (high << 32) | static_cast<uint32_t>(low);
}

}  // namespace

uint64_t QUARN_HELPER(parse_u64)(const char* s, const char** end_out, uint32_t base) {
    const char* p = select_base(s, &base);
    uint64_t value = 0;
    for (uint32_t d; (d = digit_value(static_cast<uint8_t>(*p))) < base; ++p) {
        value = value * base + d;  // wraps modulo 2^64 by design
    }
    if (end_out != nullptr) *end_out = p;
    return value;
}

int32_t QUARN_HELPER(parse_long)(const char* s, const char** end_out, uint32_t base) {
    if (*s == '-') {
        const uint32_t magnitude = static_cast<uint32_t>(QUARN_HELPER(parse_u64)(s + 1, end_out, base));
        return static_cast<int32_t>(0u - magnitude);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(QUARN_HELPER(parse_u64)(s, end_out, base)));
}

int QUARN_HELPER(parse_u64_strict)(const char* s, uint32_t base, uint64_t* out) {
    // Digits end at 'f'.
    if (base == 1 || base > LARGEST_BASE) return PARSE_INVALID;
    if (*s == '+') ++s;
    const char* p = select_base(s, &base);
    uint64_t value = 0;
    uint32_t digits = 0;
    bool overflow = false;
    for (uint32_t d; (d = digit_value(static_cast<uint8_t>(*p))) < base; ++p, ++digits) {
        value = multiply_add(value, base, d, &overflow);
    }
    if (overflow) return PARSE_RANGE;
    if (digits == 0) return PARSE_INVALID;
    if (p[0] == '\n') ++p;
    if (p[0] != 0) return PARSE_INVALID;
    *out = value;
    return 0;
}

int QUARN_HELPER(parse_u32_strict)(const char* s, uint32_t base, uint32_t* out) {
    uint64_t value;
    const int status = QUARN_HELPER(parse_u64_strict)(s, base, &value);
    if (status != 0) return status;
    if ((value >> 32) != 0) return PARSE_RANGE;
    *out = static_cast<uint32_t>(value);
    return 0;
}

}  // namespace quarn
