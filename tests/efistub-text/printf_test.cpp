// The stub's formatter: conversions, flags, 64-bit decimal digits, UTF-16 to UTF-8, and
// that no size and no format makes it store outside its buffer.
#include "efistub/printf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct result {
    std::string text;  // up to the first NUL
    int32_t length;
};

template <typename... Args>
result format(const char* f, Args... args) {
    char buffer[512];
    std::memset(buffer, 0x7e, sizeof buffer);
    int32_t n = quarn::snprintf(buffer, sizeof buffer, f, args...);
    return {std::string(buffer), n};
}

// The text and the returned length agree for every case that fits.
#define EXPECT_FORMAT(expected, ...)                             \
    do {                                                         \
        result r_ = format(__VA_ARGS__);                         \
        EXPECT_EQ(r_.text, std::string(expected)) << #__VA_ARGS__; \
        EXPECT_EQ(r_.length, int32_t(std::strlen(expected))) << #__VA_ARGS__; \
    } while (0)

TEST(TextVsnprintf, SignedAndUnsignedDecimalWithFlags) {
    EXPECT_FORMAT("-42", "%d", -42);
    EXPECT_FORMAT("-0042", "%05d", -42);
    EXPECT_FORMAT("  +42", "%+5d", 42);
    EXPECT_FORMAT("42   |", "%-5d|", 42);
    EXPECT_FORMAT(" 42", "% d", 42);
    EXPECT_FORMAT("+42", "%+ d", 42);
    EXPECT_FORMAT("42", "%+u", 42);
    EXPECT_FORMAT("     042", "%08.3d", 42);
    EXPECT_FORMAT("42      |", "%-08d|", 42);
    EXPECT_FORMAT("", "%.0d", 0);
    EXPECT_FORMAT("0", "%d", 0);
    EXPECT_FORMAT("     ", "%5.0d", 0);
    EXPECT_FORMAT("00042", "%.5i", 42);
    EXPECT_FORMAT("-2147483648", "%d", INT32_MIN);
    EXPECT_FORMAT("4294967295", "%u", UINT32_MAX);
    EXPECT_FORMAT("4294967295", "%lu", 0xffffffffUL);
}

TEST(TextVsnprintf, LengthQualifiers) {
    EXPECT_FORMAT("-9223372036854775808", "%lld", INT64_MIN);
    EXPECT_FORMAT("9223372036854775807", "%lld", INT64_MAX);
    EXPECT_FORMAT("18446744073709551615", "%llu", UINT64_MAX);
    EXPECT_FORMAT("1777777777777777777777", "%llo", UINT64_MAX);
    EXPECT_FORMAT("ffffffffffffffff", "%llx", UINT64_MAX);
    EXPECT_FORMAT("10000000000", "%llu", 10000000000ULL);
    EXPECT_FORMAT("281474976710656", "%llu", 1ULL << 48);
    EXPECT_FORMAT("123456789012345678", "%llu", 123456789012345678ULL);
    EXPECT_FORMAT("44", "%hhu", 300);
    EXPECT_FORMAT("-1", "%hd", 65535);
    EXPECT_FORMAT("-128", "%hhd", 0x80);
    EXPECT_FORMAT("ffff", "%hx", 0x12ffff);
    EXPECT_FORMAT("", "%.0hhu", 0);
    // Each "ll" takes two slots, low word first, and the next value follows them.
    EXPECT_FORMAT("4294967296 7", "%llu %d", 1ULL << 32, 7);
}

TEST(TextVsnprintf, DecimalDigitsMatchAPlainConversion) {
    // Limb boundaries and carries: values around powers of 2 and of 10.
    std::vector<uint64_t> values;
    for (int shift = 0; shift < 64; ++shift) {
        uint64_t p = 1ULL << shift;
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    uint64_t ten = 1;
    for (int i = 0; i < 19; ++i, ten *= 10) values.insert(values.end(), {ten - 1, ten, ten + 1});
    for (uint64_t v : values) {
        EXPECT_FORMAT(std::to_string(v).c_str(), "%llu", static_cast<unsigned long long>(v));
    }
}

TEST(TextVsnprintf, OctalHexadecimalAndPointers) {
    EXPECT_FORMAT("0xff", "%#x", 255);
    EXPECT_FORMAT("0XFF", "%#X", 255);
    EXPECT_FORMAT("DEADBEEF", "%X", 0xdeadbeefU);
    EXPECT_FORMAT("0x000000ff", "%#010x", 255);
    EXPECT_FORMAT("    0xff", "%#8x", 255);
    EXPECT_FORMAT("0x0", "%#x", 0);
    EXPECT_FORMAT("", "%#.0x", 0);
    EXPECT_FORMAT("010", "%#o", 8);
    EXPECT_FORMAT("0", "%#o", 0);
    EXPECT_FORMAT("0", "%#.0o", 0);
    EXPECT_FORMAT("00010", "%#.5o", 8);
    EXPECT_FORMAT("00001234", "%p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("0x00001234", "%#p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("00000000", "%p", static_cast<void*>(nullptr));
    EXPECT_FORMAT("0x00000000001234", "%#016p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("1234", "%.2p", reinterpret_cast<void*>(0x1234));
}

TEST(TextVsnprintf, WidthAndPrecisionFromArguments) {
    EXPECT_FORMAT("42   |", "%*d|", -5, 42);
    EXPECT_FORMAT("   42", "%*d", 5, 42);
    EXPECT_FORMAT("abc", "%.*s", -1, "abc");
    EXPECT_FORMAT("ab", "%.*s", 2, "abc");
    EXPECT_FORMAT("  007", "%*.*d", 5, 3, 7);
    // A negative precision from "*" means none, so the zero flag stays.
    EXPECT_FORMAT("00042", "%0*.*d", 5, -1, 42);
    EXPECT_FORMAT("", "%.s", "abc");
}

TEST(TextVsnprintf, WidthDigitsAccumulateAsASigned32BitNumber) {
    // Past 2^31 the width wraps negative and pads nothing; it is not a "-" flag.
    EXPECT_FORMAT("42|", "%2147483648d|", 42);
    EXPECT_FORMAT("42|", "%02147483648d|", 42);
    EXPECT_FORMAT("ab|", "%3000000000s|", "ab");
    // Past 2^32 it wraps on: 2^32 + 5 is a width of 5.
    EXPECT_FORMAT("   42", "%4294967301d", 42);
}

TEST(TextVsnprintf, PrecisionDigitsAccumulateAsASigned32BitNumber) {
    // Past 2^31 the precision wraps negative, and stays a precision: it asks for fewer
    // digits than any value has (0 has none), keeps the zero flag, and is 5 or less for a
    // null string. As a byte count for a string it is 2^31 or more.
    EXPECT_FORMAT("|", "%.2147483648d|", 0);
    EXPECT_FORMAT("42", "%.2147483648d", 42);
    EXPECT_FORMAT("00042", "%05.2147483648d", 42);
    EXPECT_FORMAT("|", "%#.2147483648x|", 0);
    EXPECT_FORMAT("1234", "%.2147483648p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("|", "%.2147483648s|", static_cast<const char*>(nullptr));
    EXPECT_FORMAT("abc", "%.2147483648s", "abc");
    EXPECT_FORMAT("\xc3\xa9", "%.2147483648ls", u"\u00e9");
    // 2^32 - 1 wraps to -1, which from digits is still a precision; 2^32 + 5 is 5.
    EXPECT_FORMAT("|", "%.4294967295d|", 0);
    EXPECT_FORMAT("00007", "%.4294967301d", 7);
    // The largest precision is counted in full and stored only as far as the size.
    char buffer[8];
    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, 4, "%.2147483647d", 5), 2147483647);
    EXPECT_EQ(std::string(buffer, 5), std::string("000\0\x7e", 5));
}

TEST(TextVsnprintf, StringsAndCharacters) {
    EXPECT_FORMAT("(null)", "%s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT("", "%.5s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT("(null)", "%.6s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT("(null)", "%ls", static_cast<const char16_t*>(nullptr));
    EXPECT_FORMAT("  abc|", "%5s|", "abc");
    EXPECT_FORMAT("abc  |", "%-5s|", "abc");
    EXPECT_FORMAT("  abc", "%05s", "abc");  // zero flag dropped for strings
    EXPECT_FORMAT("    a", "%5c", 'a');
    EXPECT_FORMAT("a    |", "%-5c|", 'a');
    EXPECT_FORMAT("%", "%%");
    EXPECT_FORMAT("100%", "%d%%", 100);
    EXPECT_FORMAT("x", "%hhs", "x");  // a qualifier other than "l" changes nothing

    char buffer[8];
    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, sizeof buffer, "a%cb", 0), 3);
    EXPECT_EQ(std::memcmp(buffer, "a\0b\0", 4), 0);
}

TEST(TextVsnprintf, UnknownOrIncompleteConversionEndsTheOutput) {
    EXPECT_FORMAT("abc", "abc%zd", 7);
    EXPECT_FORMAT("abc", "abc%");
    EXPECT_FORMAT("", "%5%");
    EXPECT_FORMAT("1099511627776", "%lld%q", 1LL << 40);
    EXPECT_FORMAT("x", "x%-08.3");
    EXPECT_FORMAT("", "%llld", 1LL);
    EXPECT_FORMAT("", "%hld", 1);
}

std::string bytes(const char* s, size_t n) { return std::string(s, n); }

TEST(TextVsnprintf, Utf16ToUtf8) {
    EXPECT_FORMAT("\xc3\xa9\xe2\x82\xac", "%ls", u"\u00e9\u20ac");
    const char16_t lone_low[] = {0xdc00, 0};
    EXPECT_FORMAT("\xef\xbf\xbd", "%ls", lone_low);
    const char16_t lone_high_then_a[] = {0xd800, 'a', 0};
    EXPECT_FORMAT("\xef\xbf\xbd" "a", "%ls", lone_high_then_a);
    const char16_t pair[] = {0xd83d, 0xde00, 0};
    EXPECT_FORMAT("\xf0\x9f\x98\x80", "%ls", pair);
    EXPECT_FORMAT("\xc3\xa9", "%.4ls", u"\u00e9\u20ac");
    const char16_t pair_then_a[] = {0xd83d, 0xde00, 'a', 0};
    EXPECT_FORMAT("", "%.3ls", pair_then_a);
    EXPECT_FORMAT("\xf0\x9f\x98\x80", "%.4ls", pair_then_a);
    // A lone high surrogate needs room for four bytes although it writes three.
    EXPECT_FORMAT("", "%.3ls", lone_high_then_a);
    EXPECT_FORMAT("\xef\xbf\xbd" "a", "%.4ls", lone_high_then_a);
    EXPECT_FORMAT(" \xe2\x82\xac", "%4ls", u"\u20ac");
    EXPECT_FORMAT("\xe2\x82\xac", "%lc", 0x120ac);  // only the low 16 bits
    EXPECT_FORMAT("\xef\xbf\xbd", "%.1lc", 0xd800);  // its precision is replaced
    EXPECT_FORMAT("", "%lc", 0);
    EXPECT_FORMAT("a\xdf\xbf", "%ls", u"a\u07ff");

    // Units at an odd address are read byte by byte.
    alignas(2) unsigned char odd[8] = {0, 'h', 0, 'i', 0, 0, 0, 0};
    EXPECT_FORMAT("hi", "%ls", odd + 1);
}

TEST(TextVsnprintf, TruncationKeepsWholeCharactersAndCountsEverything) {
    char buffer[16];
    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, 10, "0123456789AB"), 12);
    EXPECT_EQ(bytes(buffer, 11), bytes("012345678\0\x7e", 11));

    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, 4, "%ls", u"a\u20ac"), 4);
    EXPECT_EQ(bytes(buffer, 5), bytes("a\0\x7e\0\x7e", 5));

    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, 5, "%ls", u"a\u20ac"), 4);
    EXPECT_EQ(bytes(buffer, 6), bytes("a\xe2\x82\xac\0\x7e", 6));

    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(nullptr, 0, "%d-%s", 12345, "abc"), 9);
    EXPECT_EQ(quarn::snprintf(buffer, 0, "%d", 1), 1);
    EXPECT_EQ(buffer[0], 0x7e);
    EXPECT_EQ(quarn::snprintf(buffer, 1, "%d", 1), 1);
    EXPECT_EQ(buffer[0], 0);
}

// Every size from 0 up for a format mixing all conversions: nothing beyond the size is
// touched, the length never changes, and the stored text is a prefix of the whole one
// that never ends in part of a UTF-8 sequence.
TEST(TextVsnprintf, NoSizeWritesOutsideTheBuffer) {
    const char16_t wide[] = {'w', 0xe9, 0x20ac, 0xd83d, 0xde00, 0xdc00, 'z', 0};
    const char* f = "[%-6s|%+08d|%#llx|%ls|%5c|%#o|%p|%.3s|%*u]";
    auto run = [&](char* buf, uint32_t size) {
        return quarn::snprintf(buf, size, f, "str", -77, 0x123456789abcULL, wide, 'q', 8,
                               reinterpret_cast<void*>(0xbeef), "truncated", 7, 99u);
    };
    char full[256];
    int32_t n = run(full, sizeof full);
    ASSERT_GT(n, 40);
    ASSERT_EQ(int32_t(std::strlen(full)), n);
    for (uint32_t size = 0; size <= uint32_t(n) + 2; ++size) {
        std::vector<char> buf(size + 16, '\x7e');
        EXPECT_EQ(run(buf.data() + 8, size), n) << size;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(buf[i], '\x7e') << size;
            EXPECT_EQ(buf[size + 8 + i], '\x7e') << size;
        }
        if (size == 0) continue;
        std::string stored(buf.data() + 8);
        EXPECT_LE(stored.size(), size - 1);
        EXPECT_EQ(std::string(full).substr(0, stored.size()), stored) << size;
        if (!stored.empty() && (stored.back() & 0x80)) {
            // The last character must be complete: find its lead byte.
            size_t lead = stored.size() - 1;
            while ((uint8_t(stored[lead]) & 0xc0) == 0x80) --lead;
            uint8_t b = uint8_t(stored[lead]);
            size_t want = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
            EXPECT_EQ(stored.size() - lead, want) << size;
        }
    }
}

TEST(TextVsnprintf, HugeWidthsAreCountedWithoutWriting) {
    char buffer[8];
    std::memset(buffer, 0x7e, sizeof buffer);
    EXPECT_EQ(quarn::snprintf(buffer, 4, "%1000000000d", 5), 1000000000);
    EXPECT_EQ(bytes(buffer, 5), bytes("   \0\x7e", 5));
    // Lengths that pass 2^32 saturate instead of wrapping back into the buffer.
    std::memset(buffer, 0x7e, sizeof buffer);
    quarn::snprintf(buffer, 4, "%2147483647d%2147483647d%2147483647dab", 1, 2, 3);
    EXPECT_EQ(bytes(buffer, 5), bytes("   \0\x7e", 5));
}

TEST(TextVsnprintf, HelperRoutines) {
    char area[8] = "xxxxxxx";
    quarn::emit_four_digits(area + 4, 42);
    EXPECT_EQ(std::string(area, 4), "0042");
    EXPECT_EQ(quarn::emit_low_four_digits(area + 4, 1234567), 123u);
    EXPECT_EQ(std::string(area, 4), "4567");
}

}  // namespace
