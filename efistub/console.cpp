// Message levels and the UTF-8 console writer. Only stack buffers: messages must still
// get out on the paths that report a failed allocation.
#include "efistub/console.h"

#include <stdarg.h>

#include "efistub/printf.h"
#include "efistub/text_firmware.h"
#include "efistub/utf16.h"

namespace quarn {

int32_t stub_log_level = DEFAULT_LOG_LEVEL;

namespace {

constexpr char LEVEL_MARK = 0x01;
constexpr int32_t NO_LEVEL = -1;
constexpr uint32_t MESSAGE_BUFFER_SIZE = 256;
constexpr uint32_t CHUNK_UNITS = 128;
// One step appends at most two units, so flushing above this keeps a chunk and its NUL
// within CHUNK_UNITS.
constexpr uint32_t CHUNK_FLUSH_ABOVE = 125;

uint32_t leading_ones(uint32_t byte) {
    uint32_t n = 0;
    while (n < 8 && (byte & (0x80u >> n))) ++n;
    return n;
}

// A valid sequence of n bytes at p (n from 2 to 4) gives its code point; 0 otherwise,
// which no valid sequence of two or more bytes yields.
uint32_t decode_sequence(const uint8_t* p, uint32_t n) {
    uint32_t value = p[0] & (0xffu >> n);
    for (uint32_t i = 1; i < n; ++i) {
        // A NUL is no continuation byte, so nothing past the text's end is read.
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
        value = value << 6 | (p[i] & 0x3f);
    }
    if (value > MAX_CODE_POINT || (value >= 0xd800 && value <= 0xdfff)) return 0;
    uint32_t shortest = 1 + (value > 0x7f) + (value > 0x7ff) + (value > 0xffff);
    return shortest == n ? value : 0;
}

}  // namespace

void console_write_utf8(const char* text) {
    CHAR16 units[CHUNK_UNITS];
    uint32_t pending = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        uint32_t b = *p;
        if (b == '\n') units[pending++] = u'\r';
        uint32_t n = leading_ones(b);
        uint32_t value = n >= 2 && n <= 4 ? decode_sequence(p, n) : 0;
        if (value != 0) {
            if (value <= 0xffff) {
                units[pending++] = static_cast<CHAR16>(value);
            } else {
                units[pending++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
                units[pending++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
            }
            p += n;
        } else {
            // A stray byte shows as the Latin-1 character of the same number.
            units[pending++] = static_cast<CHAR16>(b);
            p += 1;
        }
        if (*p == 0 || pending > CHUNK_FLUSH_ABOVE) {
            units[pending] = 0;
            console_write_utf16(units);
            pending = 0;
        }
    }
}

int32_t stub_printf(const char* format, ...) {
    const char* text = format;
    int32_t level = NO_LEVEL;
    if (format[0] == LEVEL_MARK) {
        if (format[1] >= '0' && format[1] <= '7') {
            level = format[1] - '0';
            text += 2;
        } else if (format[1] == 'c') {
            text += 2;
        }
    }
    if (level >= stub_log_level) return 0;
    if (level != NO_LEVEL) console_write_utf8("EFI stub: ");

    char buffer[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int32_t n = vsnprintf(buffer, MESSAGE_BUFFER_SIZE, text, args);
    va_end(args);
    console_write_utf8(buffer);
    if (n > static_cast<int32_t>(MESSAGE_BUFFER_SIZE - 1) || n < 0) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}

}  // namespace quarn
