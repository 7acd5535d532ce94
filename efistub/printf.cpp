// The stub's formatter. Every byte goes through one storing rule (store only below the
// size, always advance), so nothing is written outside the buffer whatever the format.
#include "efistub/printf.h"

#include <stddef.h>

#include "efistub/utf16.h"
#include "extract/string.h"

namespace quarn {

namespace {

// Outside the 32-bit range a precision is read in, so that every value read (a negative
// one from digits too) stays a precision.
constexpr int64_t NO_PRECISION = INT64_MIN;
constexpr uint32_t UNBOUNDED = 0x7fffffff;
// The longest digit string is a 64-bit value in octal (22 digits).
constexpr uint32_t DIGIT_AREA_SIZE = 24;
constexpr uint32_t DECIMAL_DIGITS = 20;
constexpr uint32_t NULL_TEXT_LENGTH = 6;

enum : uint32_t {
    FLAG_LEFT = 1,
    FLAG_PLUS = 2,
    FLAG_SPACE = 4,
    FLAG_ALTERNATE = 8,
    FLAG_ZERO = 16,
};

enum class qualifier { none, h, hh, l, ll };

struct output {
    char* buffer;
    uint32_t size;
    uint32_t position;

    // Saturating, so that a huge width cannot wrap the position back into the buffer.
    void advance(uint32_t n) {
        uint32_t next = position + n;
        position = next < position ? UINT32_MAX : next;
    }
    void put(char c) {
        if (position < size) buffer[position] = c;
        advance(1);
    }
    void put_repeated(char c, uint64_t n) {
        uint32_t room = position < size ? size - position : 0;
        uint32_t fill = n < room ? static_cast<uint32_t>(n) : room;
        for (uint32_t i = 0; i < fill; ++i) buffer[position + i] = c;
        advance(n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n));
    }
    void put_bytes(const char* s, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) put(s[i]);
    }
    // A character of several bytes is stored only with room for all of them and a
    // terminator after them; otherwise it leaves a NUL, so a cut text never holds part
    // of a sequence.
    void put_sequence(const uint8_t* bytes, uint32_t n) {
        bool fits = size >= 2 && position <= size - 2 && n - 1 <= size - 2 - position;
        if (fits) {
            for (uint32_t i = 0; i < n; ++i) buffer[position + i] = static_cast<char>(bytes[i]);
        } else if (position < size) {
            buffer[position] = 0;
        }
        advance(n);
    }
    void put_utf16(const uint8_t* text, uint32_t length);
};

void output::put_utf16(const uint8_t* text, uint32_t length) {
    uint32_t written = 0;
    uint32_t index = 0;
    while (written < length) {
        uint32_t unit = utf16_unit_at(text, index);
        if (unit < 0x80) {
            put(static_cast<char>(unit));
            written += 1;
            index += 1;
            continue;
        }
        uint32_t code_point = unit;
        uint32_t units = 1;
        if (is_high_surrogate(unit)) {
            uint32_t next = utf16_unit_at(text, index + 1);
            if (is_low_surrogate(next)) {
                code_point = surrogate_pair_code_point(unit, next);
                units = 2;
            } else {
                code_point = REPLACEMENT_CHARACTER;
            }
        } else if (is_low_surrogate(unit)) {
            code_point = REPLACEMENT_CHARACTER;
        }
        uint8_t bytes[4];
        uint32_t n = encode_utf8(code_point, bytes);
        put_sequence(bytes, n);
        written += n;
        index += units;
    }
}

// Bytes of the UTF-8 form of text under a byte budget, whole characters only. It
// never reads a unit once the budget is used up, so a text of exactly the counted
// length need not be terminated.
uint32_t utf16_budget_length(const uint8_t* text, uint32_t budget) {
    uint32_t count = 0;
    uint32_t index = 0;
    while (count < budget) {
        uint32_t unit = utf16_unit_at(text, index);
        if (unit == 0) break;
        uint32_t need;
        uint32_t units = 1;
        if (is_high_surrogate(unit)) {
            // Taken only with room for a full four-byte character.
            if (count + 3 >= budget) break;
            if (is_low_surrogate(utf16_unit_at(text, index + 1))) {
                need = 4;
                units = 2;
            } else {
                need = 3;
            }
        } else {
            need = utf8_length_of_unit(unit);
        }
        if (count + need > budget) break;
        count += need;
        index += units;
    }
    return count;
}

// Decimal digits of a 64-bit value from 16-bit limbs, with 32-bit arithmetic only:
// 2^16, 2^32 and 2^48 written in base 10000 give the weights below.
void emit_decimal(char* end, uint64_t value) {
    uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(value) >> 16;
    uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(value >> 48);
    uint32_t q = emit_low_four_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    q = emit_low_four_digits(end - 4, q + 6 * d1 + 9496 * d2 + 7671 * d3);
    q = emit_low_four_digits(end - 8, q + 42 * d2 + 4749 * d3);
    q = emit_low_four_digits(end - 12, q + 281 * d3);
    emit_four_digits(end - 16, q);
}

// Lays out one field: padding, sign, prefix, leading zeros; the caller writes the body
// between the two halves.
struct field {
    int64_t pad;
    bool left;
};

field begin_field(output& out, uint32_t flags, int64_t width, int64_t count) {
    field f{width - count, (flags & FLAG_LEFT) != 0};
    if (!f.left && f.pad > 0) out.put_repeated(' ', static_cast<uint64_t>(f.pad));
    return f;
}

void end_field(output& out, const field& f) {
    if (f.left && f.pad > 0) out.put_repeated(' ', static_cast<uint64_t>(f.pad));
}

uint64_t fetch_signed(va_list* args, qualifier q) {
    if (q == qualifier::ll) return static_cast<uint64_t>(va_arg(*args, long long));
    int32_t v = va_arg(*args, int);
    if (q == qualifier::h) v = static_cast<int16_t>(v);
    if (q == qualifier::hh) v = static_cast<int8_t>(v);
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

uint64_t fetch_unsigned(va_list* args, qualifier q) {
    if (q == qualifier::ll) return va_arg(*args, unsigned long long);
    uint32_t v = va_arg(*args, unsigned int);
    if (q == qualifier::h) v &= 0xffff;
    if (q == qualifier::hh) v &= 0xff;
    return v;
}

void format_integer(output& out, char conversion, uint32_t flags, int64_t width,
                    int64_t precision, qualifier q, va_list* args) {
    uint64_t magnitude;
    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
        uint64_t v = fetch_signed(args, q);
        if (static_cast<int64_t>(v) < 0) {
            magnitude = 0 - v;
            sign = '-';
        } else {
            magnitude = v;
            if (flags & FLAG_PLUS) {
                sign = '+';
            } else if (flags & FLAG_SPACE) {
                sign = ' ';
            }
        }
        flags &= ~FLAG_ALTERNATE;
    } else if (conversion == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
        if (precision == NO_PRECISION) precision = 8;
    } else {
        magnitude = fetch_unsigned(args, q);
        if (conversion == 'u') flags &= ~FLAG_ALTERNATE;
    }
    if (sign) width -= 1;

    char digits[DIGIT_AREA_SIZE];
    char* const end = digits + DIGIT_AREA_SIZE;
    char* start = end;
    if (magnitude != 0) {
        if (conversion == 'o') {
            for (; magnitude != 0; magnitude >>= 3) *--start = static_cast<char>('0' + (magnitude & 7));
        } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
            static constexpr char hex_digits[] = "0123456789ABCDEF";
            char lower = conversion == 'X' ? 0 : 0x20;
            for (; magnitude != 0; magnitude >>= 4) *--start = hex_digits[magnitude & 15] | lower;
        } else {
            emit_decimal(end, magnitude);
            start = end - DECIMAL_DIGITS;
            while (*start == '0') ++start;
        }
    }
    int64_t len = end - start;

    int64_t count = precision == NO_PRECISION ? 1 : precision;
    if (len > count) count = len;
    char prefix_letter = 0;
    if (flags & FLAG_ALTERNATE) {
        if (conversion == 'o') {
            if (count == len) count += 1;
        } else if (count > 0) {
            prefix_letter = conversion == 'X' ? 'X' : 'x';
            width -= 2;
        }
    }
    if ((flags & FLAG_ZERO) && count < width) count = width;

    field f = begin_field(out, flags, width, count);
    if (sign) out.put(sign);
    if (prefix_letter) {
        out.put('0');
        out.put(prefix_letter);
    }
    out.put_repeated('0', static_cast<uint64_t>(count - len));
    out.put_bytes(start, static_cast<uint32_t>(len));
    end_field(out, f);
}

void format_string(output& out, uint32_t flags, int64_t width, int64_t precision,
                   qualifier q, va_list* args) {
    const char* s = va_arg(*args, const char*);
    // The precision is a byte count, unsigned as strnlen takes it: a negative one is 2^31
    // or more.
    uint32_t budget = precision == NO_PRECISION ? UNBOUNDED : static_cast<uint32_t>(precision);
    if (s == nullptr) {
        // Never cut: the whole word or nothing.
        bool show = precision == NO_PRECISION || precision > 5;
        uint32_t len = show ? NULL_TEXT_LENGTH : 0;
        field f = begin_field(out, flags, width, len);
        out.put_bytes("(null)", len);
        end_field(out, f);
        return;
    }
    if (q == qualifier::l) {
        const uint8_t* text = reinterpret_cast<const uint8_t*>(s);
        uint32_t len = utf16_budget_length(text, budget);
        field f = begin_field(out, flags, width, len);
        out.put_utf16(text, len);
        end_field(out, f);
        return;
    }
    uint32_t len = static_cast<uint32_t>(strnlen(s, budget));
    field f = begin_field(out, flags, width, len);
    out.put_bytes(s, len);
    end_field(out, f);
}

void format_character(output& out, uint32_t flags, int64_t width, qualifier q,
                      va_list* args) {
    uint32_t v = va_arg(*args, unsigned int);
    if (q == qualifier::l) {
        // The unit and a NUL unit after it, as a little-endian UTF-16 text.
        const uint8_t text[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0};
        uint32_t len = utf16_budget_length(text, UNBOUNDED);
        field f = begin_field(out, flags, width, len);
        out.put_utf16(text, len);
        end_field(out, f);
        return;
    }
    field f = begin_field(out, flags, width, 1);
    out.put(static_cast<char>(v));
    end_field(out, f);
}

}  // namespace

void emit_four_digits(char* end, uint32_t value) {
    for (int i = 1; i <= 4; ++i) {
        end[-i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

uint32_t emit_low_four_digits(char* end, uint32_t value) {
    uint32_t quotient = value / 10000;
    emit_four_digits(end, value - quotient * 10000);
    return quotient;
}

int32_t read_field_number(const char** format, va_list* args) {
    const char* f = *format;
    if (*f == '*') {
        *format = f + 1;
        return va_arg(*args, int);
    }
    uint32_t value = 0;  // wraps like the signed accumulation would, without its UB
    for (; *f >= '0' && *f <= '9'; ++f) value = value * 10 + static_cast<uint32_t>(*f - '0');
    *format = f;
    return static_cast<int32_t>(value);
}

int32_t vsnprintf(char* buffer, uint32_t size, const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    output out{buffer, size, 0};
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            out.put('%');
            ++f;
            continue;
        }

        uint32_t flags = 0;
        for (;; ++f) {
            if (*f == '-') {
                flags |= FLAG_LEFT;
            } else if (*f == '+') {
                flags |= FLAG_PLUS;
            } else if (*f == ' ') {
                flags |= FLAG_SPACE;
            } else if (*f == '#') {
                flags |= FLAG_ALTERNATE;
            } else if (*f == '0') {
                flags |= FLAG_ZERO;
            } else {
                break;
            }
        }

        // Only a width taken from the arguments turns negative into left-justified; digits
        // that run past 2^31 wrap to a negative width, which pads nothing.
        const bool width_from_argument = *f == '*';
        int64_t width = read_field_number(&f, &ap);
        if (width < 0 && width_from_argument) {
            flags |= FLAG_LEFT;
            width = -width;
        }
        if (flags & FLAG_LEFT) flags &= ~FLAG_ZERO;

        // The precision is read as the width is: only a negative one taken by "*" means
        // none. Digits that run past 2^31 wrap to a negative precision, which is below
        // every digit count and 5 (no "(null)"), and leaves the zero flag alone.
        int64_t precision = NO_PRECISION;
        if (*f == '.') {
            ++f;
            const bool precision_from_argument = *f == '*';
            precision = read_field_number(&f, &ap);
            if (precision < 0 && precision_from_argument) precision = NO_PRECISION;
        }
        if (precision >= 0) flags &= ~FLAG_ZERO;

        qualifier q = qualifier::none;
        if (*f == 'h') {
            ++f;
            q = qualifier::h;
            if (*f == 'h') {
                ++f;
                q = qualifier::hh;
            }
        } else if (*f == 'l') {
            ++f;
            q = qualifier::l;
            if (*f == 'l') {
                ++f;
                q = qualifier::ll;
            }
        }

        char conversion = *f;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            format_integer(out, conversion, flags, width, precision, q, &ap);
            break;
        case 's':
            format_string(out, flags & FLAG_LEFT, width, precision, q, &ap);
            break;
        case 'c':
            format_character(out, flags & FLAG_LEFT, width, q, &ap);
            break;
        default:
            // Unknown or incomplete: the output ends here, and no further value is read.
            goto done;
        }
        ++f;
    }
done:
    va_end(ap);
    if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    return static_cast<int32_t>(out.position);
}

int32_t snprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace quarn
