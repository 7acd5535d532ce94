// Small UTF-16 and UTF-8 pieces shared by the formatter, the console and the command
// line. Firmware text may sit at any byte address (load options after a device path of
// odd length), so units are read byte by byte, little-endian.
#pragma once

#include <stdint.h>

namespace quarn {

inline constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;
inline constexpr uint32_t MAX_CODE_POINT = 0x10ffff;

inline uint32_t utf16_unit_at(const uint8_t* text, uint32_t index) {
    return static_cast<uint32_t>(text[2 * index]) | static_cast<uint32_t>(text[2 * index + 1]) << 8;
}

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

inline uint32_t surrogate_pair_code_point(uint32_t high, uint32_t low) {
    return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
}

// UTF-8 bytes of a unit that is not part of a surrogate pair (a lone surrogate stands
// for U+FFFD, three bytes, like any unit from 0x800 up).
inline uint32_t utf8_length_of_unit(uint32_t unit) {
    if (unit < 0x80) return 1;
    if (unit < 0x800) return 2;
    return 3;
}

// Standard UTF-8 of a code point up to U+10FFFF; returns the number of bytes.
inline uint32_t encode_utf8(uint32_t cp, uint8_t* out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xc0 | cp >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xe0 | cp >> 12);
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xf0 | cp >> 18);
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3f));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    return 4;
}

}  // namespace quarn
