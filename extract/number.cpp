// Shared with the 16-bit setup program, which links no runtime library: nothing here
// may divide a 64-bit number.
#include "extract/number.h"

namespace quarn {

namespace {

constexpr uint32_t NOT_A_DIGIT = 0xff;
constexpr uint32_t LARGEST_BASE = 16;
// From 2^60 on, value x base + digit may overflow for a base up to 16.
constexpr uint32_t OVERFLOW_CHECK_HIGH_WORD = (1u << 28) - 1;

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

// (2^64 - 1 - digit) / base by long division in 16-bit steps: every partial dividend
// stays below 2^20, so only 32-bit divisions are needed.
uint64_t overflow_limit(uint32_t digit, uint32_t base) {
    const uint64_t dividend = ~uint64_t{0} - digit;
    uint64_t quotient = 0;
    uint32_t remainder = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        const uint32_t part = (remainder << 16) | static_cast<uint32_t>((dividend >> shift) & 0xffff);
        quotient = (quotient << 16) | (part / base);
        remainder = part % base;
    }
    return quotient;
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
    // The overflow test below holds only up to base 16, the end of the digit set.
    if (base == 1 || base > LARGEST_BASE) return PARSE_INVALID;
    if (*s == '+') ++s;
    const char* p = select_base(s, &base);
    uint64_t value = 0;
    uint32_t digits = 0;
    bool overflow = false;
    for (uint32_t d; (d = digit_value(static_cast<uint8_t>(*p))) < base; ++p, ++digits) {
        if (static_cast<uint32_t>(value >> 32) > OVERFLOW_CHECK_HIGH_WORD &&
            value > overflow_limit(d, base)) {
            overflow = true;
        }
        value = value * base + d;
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
