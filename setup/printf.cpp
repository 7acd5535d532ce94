// The setup program's own small formatter. Every argument takes one 32-bit slot and
// integers are formatted with 32-bit arithmetic.
#include "extract/string.h"
#include "setup/setup.h"

namespace quarn {

// Implements a small printf into a caller's buffer. setup16_vsprintf walks the format, parses
// flags, width, precision and an optional qualifier for each conversion, and sends integer
// conversions to format_integer. format_integer writes the digits in reverse into a small array,
// then emits padding, sign, prefix, leading zeros and the digits. setup16_printf formats into one
// static buffer and writes it to the console.
inline constexpr int PRINTF_BUFFER = 1024;
// The largest 32-bit value, 37777777777, has 11 octal digits.
inline constexpr int MAX_DIGITS = 11;  // a 32-bit value in octal

static const char digit_table[] = "0123456789ABCDEF";

char* format_integer(char* out, uint32_t value, int base, int32_t width, int32_t precision,
                     uint32_t flags) {
    // The flag bit's own value is kept and later ORed into each digit and into the prefix's 'X'.
    char lower = static_cast<char>(flags & FMT_LOWER);
    // Left alignment cancels zero padding.
    if (flags & FMT_LEFT) flags &= ~FMT_ZERO_PAD;
    char pad = (flags & FMT_ZERO_PAD) ? '0' : ' ';

    char sign = 0;
    if (flags & FMT_SIGNED) {
        if (static_cast<int32_t>(value) < 0) {
            sign = '-';
            // Negated in unsigned arithmetic, so 0x80000000 stays as it is and prints as
            // 2147483648.
            value = 0u - value;
            --width;
        } else if (flags & FMT_PLUS) {
            sign = '+';
            --width;
        } else if (flags & FMT_SPACE) {
            sign = ' ';
            --width;
        }
    }
    if (flags & FMT_PREFIX) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width -= 1;
    }

    char digits[MAX_DIGITS + 1];
    int32_t n = 0;
    if (value == 0) {
        digits[n++] = '0';
    } else {
        while (value != 0) {
            digits[n++] = digit_table[value % static_cast<uint32_t>(base)] | lower;
            value /= static_cast<uint32_t>(base);
        }
    }
    // precision becomes the minimum number of digits, and width becomes what is left over for
    // padding. For example, %5.3d of 7 gives n = 1, precision 3, width 2, and the output "  007".
    if (precision < n) precision = n;
    width -= precision;

    if (!(flags & (FMT_ZERO_PAD | FMT_LEFT)))
        for (; width > 0; --width) *out++ = ' ';
    if (sign) *out++ = sign;
    if (flags & FMT_PREFIX) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | lower);
        }
    }
    // Zero padding falls between the prefix and the digits. For example, %#06x of 0x1f gives width
    // 6 − 2 − 2 = 2 and the output "0x001f".
    if (!(flags & FMT_LEFT))
        for (; width > 0; --width) *out++ = pad;
    for (int32_t i = n; i < precision; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    // Only left alignment leaves width above zero here, so these are the trailing spaces.
    for (; width > 0; --width) *out++ = ' ';
    return out;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int32_t read_decimal(const char** format) {
    int32_t v = 0;
    while (is_digit(**format)) v = v * 10 + (*(*format)++ - '0');
    return v;
}

int setup16_vsprintf(char* buffer, const char* format, va_list args) {
    char* out = buffer;
    for (; *format; ++format) {
        if (*format != '%') {
            *out++ = *format;
            continue;
        }

        uint32_t flags = 0;
        for (;;) {
            // The pre-increment leaves format on the first character that is not a flag.
            char f = *++format;
            if (f == '-') flags |= FMT_LEFT;
            else if (f == '+') flags |= FMT_PLUS;
            else if (f == ' ') flags |= FMT_SPACE;
            else if (f == '#') flags |= FMT_PREFIX;
            else if (f == '0') flags |= FMT_ZERO_PAD;
            else break;
        }

        int32_t width = -1;
        if (is_digit(*format)) {
            width = read_decimal(&format);
        } else if (*format == '*') {
            ++format;
            // A negative width taken from an argument means left alignment, as in standard printf.
            width = static_cast<int32_t>(va_arg(args, uint32_t));
            if (width < 0) {
                width = -width;
                flags |= FMT_LEFT;
            }
        }

        int32_t precision = -1;
        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                precision = read_decimal(&format);
            } else if (*format == '*') {
                ++format;
                precision = static_cast<int32_t>(va_arg(args, uint32_t));
            } else {
                // A '.' with no digits means precision 0, and a negative precision from '*' is
                // clamped to 0 below.
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }

        char qualifier = 0;
        // 'l' and 'L' change nothing because every argument is 32 bits; only 'h' narrows the
        // value.
        if (*format == 'h' || *format == 'l' || *format == 'L') qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c': {
            // --width > 0 pads width − 1 spaces around the one character; the default width of −1
            // pads none.
            if (!(flags & FMT_LEFT))
                while (--width > 0) *out++ = ' ';
            *out++ = static_cast<char>(va_arg(args, uint32_t));
            while (--width > 0) *out++ = ' ';
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            // A negative precision passes SIZE_MAX, so only the terminator ends the string.
            int32_t len = static_cast<int32_t>(
                QUARN_HELPER(strnlen)(s, precision < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(precision)));
            if (!(flags & FMT_LEFT))
                while (len < width--) *out++ = ' ';
            for (int32_t i = 0; i < len; ++i) *out++ = s[i];
            while (len < width--) *out++ = ' ';
            continue;
        }
        case 'p':
            // With no width given, a pointer prints as 8 uppercase hex digits, for example 0x1234
            // prints as "00001234".
            if (width == -1) {
                width = 8;
                flags |= FMT_ZERO_PAD;
            }
            out = format_integer(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))),
                                 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, uint32_t*) = static_cast<uint32_t>(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGNED;
            break;
        case 'u':
            break;
        // An unknown conversion is copied out as it stands. At the end of the format, stepping
        // back cancels the loop's increment so that the loop then sees the terminator.
        default:
            *out++ = '%';
            if (*format)
                *out++ = *format;
            else
                --format;  // the format ends here
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        if (qualifier == 'h') {
            // With 'h', a signed conversion sign-extends the low 16 bits and an unsigned one masks
            // them. For example, 0xffff prints as -1 with %hd and as 65535 with %hu.
            value = (flags & FMT_SIGNED) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)))
                                         : (value & 0xffff);
        }
        out = format_integer(out, value, base, width, precision, flags);
    }
    *out = 0;
    // The count leaves out the terminating zero.
    return static_cast<int>(out - buffer);
}

int setup16_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup16_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

// Not on the stack: when the program chooses its own stack that has only 1 KiB, and
// below it lie the zero-initialised data or the heap. Nothing prints while printing.
static char printf_buffer[PRINTF_BUFFER];

int setup16_printf(const char* format, ...) {
    char* buffer = printf_buffer;
    va_list args;
    va_start(args, format);
    int n = setup16_vsprintf(buffer, format, args);
    va_end(args);
    // Returns the formatted length; the console write's outcome is not reported.
    setup16_console_write(buffer);
    return n;
}

}  // namespace quarn
