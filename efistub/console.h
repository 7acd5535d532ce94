// The stub's messages: level filtering with a two-byte prefix, formatting into a small
// stack buffer, and the UTF-8 to UTF-16 conversion for the firmware console.
#pragma once

#include <stdint.h>

namespace quarn {

// A format may start with the byte 0x01 and a level digit. The literal is split after
// \x01 so that the digit is not read as part of the hexadecimal escape.
#define QUARN_LOG_ERROR "\x01" "3"
#define QUARN_LOG_WARNING "\x01" "4"
#define QUARN_LOG_INFO "\x01" "6"
#define QUARN_LOG_CONTINUATION "\x01" "c"

inline constexpr int32_t DEFAULT_LOG_LEVEL = 5;
inline constexpr int32_t QUIET_LOG_LEVEL = 4;
inline constexpr int32_t DEBUG_LOG_LEVEL = 10;

// A message is printed when its level is below this; written only by parse_options.
extern int32_t stub_log_level;

// 0 when the level suppressed the message, -1 when the text passed 255 bytes (it is
// shown cut, with a notice), otherwise the formatted length.
int32_t stub_printf(const char* format, ...);

// UTF-8 (malformed bytes shown as Latin-1) to the firmware console, LF as CR LF, in
// chunks of at most 127 units.
void console_write_utf8(const char* text);

// Formats into a static buffer and halts through fatal_halt.
[[noreturn]] void fatal_printf(const char* format, ...);

}  // namespace quarn
