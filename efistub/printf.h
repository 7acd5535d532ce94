// The UEFI stub's text formatter: a fixed set of conversions into a caller's buffer,
// never past its end, always answering the full length the text would have had.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace quarn {

// Bytes of the complete output (terminator not counted), whether or not it fitted.
// With size 0 nothing is stored and buffer may be null.
int32_t vsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
// No format attribute: "%ls" takes UTF-16 text, which the compiler's checker would
// refuse.
int32_t snprintf(char* buffer, uint32_t size, const char* format, ...);

// A width or precision at *format: digits, or "*" (the next argument), or 0 when
// neither stands there (cursor unchanged).
int32_t read_field_number(const char** format, va_list* args);

// Four decimal digits of value (below 10000), leading zeros included, into the four
// bytes before end.
void emit_four_digits(char* end, uint32_t value);
// value modulo 10000 as four digits before end; returns value / 10000.
uint32_t emit_low_four_digits(char* end, uint32_t value);

}  // namespace quarn
