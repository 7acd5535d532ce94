/*
 * Checks the extract's own string and memory routines, which these calls resolve to inside quarn,
 * while ::memcmp and ::memcpy give the C library's reference results. memcmp and bcmp answer only
 * 0 or 1, strcmp returns the unsigned byte difference, and strncmp returns -1, 0 or 1. The copy
 * tests compare every overlap against a copy through a separate buffer. The last test also checks
 * that memcpy prints a console warning only for a forward overlapping copy.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "extract/string.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

TEST(StringCompare, MemcmpAndBcmpAnswerOnlyEqualOrNot) {
    EXPECT_EQ(memcmp("ab", "ab", 2), 0);
    // Unequal inputs give 1 in both orders: there is no sign to show which is greater.
    EXPECT_EQ(memcmp("ab", "ac", 2), 1);
    EXPECT_EQ(memcmp("ac", "ab", 2), 1);
    EXPECT_EQ(memcmp("x", "y", 0), 0);
    EXPECT_EQ(memcmp("ab\xff", "ab\x01", 3), 1);
    EXPECT_EQ(bcmp("ac", "ab", 2), 1);
    EXPECT_EQ(bcmp("ab", "abc", 2), 0);
}

TEST(StringCompare, StrcmpGivesTheByteDifference) {
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"a", "b", -1}, {"b", "a", 1}, {"ab", "a", 98}, {"a", "ab", -98},
        {"\xff", "a", 158}, {"", "", 0}, {"abc", "abc", 0}, {"\x80", "\x7f", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(strcmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(StringCompare, StrncmpGivesMinusOneZeroOrOne) {
    struct {
        const char* a;
        const char* b;
        size_t n;
        int expected;
    } cases[] = {
        {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
        {"a", "ab", 5, -1},   {"ab", "ab", 100, 0},  {"\xff", "a", 1, 1},
        {"RSD PTR x", "RSD PTR ", 8, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strncmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " n=" << c.n;
    }
    // n = 0 must not read either string.
    EXPECT_EQ(strncmp(nullptr, nullptr, 0), 0);
}

TEST(StringLength, StrlenAndStrnlen) {
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abc", 2), 2u);
    EXPECT_EQ(strnlen("abc", 10), 3u);
    EXPECT_EQ(strnlen(nullptr, 0), 0u);  // reads no byte
}

TEST(StringSearch, Strstr) {
    const char* empty = "";
    const char* aab = "aab";
    // An empty needle matches at the start of any haystack, even an empty one.
    EXPECT_EQ(strstr(aab, ""), aab);
    EXPECT_EQ(strstr(empty, ""), empty);
    EXPECT_EQ(strstr(empty, "a"), nullptr);
    EXPECT_EQ(strstr(aab, "ab"), aab + 1);
    EXPECT_EQ(strstr(aab, "aab"), aab);
    EXPECT_EQ(strstr(aab, "aabb"), nullptr);
    EXPECT_EQ(strstr(aab, "ba"), nullptr);
    const char* abcabd = "abcabd";
    EXPECT_EQ(strstr(abcabd, "abd"), abcabd + 3);  // a partial match at 0 does not stop it
}

TEST(StringSearch, Strchr) {
    const char* s = "abc";
    EXPECT_EQ(strchr(s, 0), s + 3);
    EXPECT_EQ(strchr(s, 'd'), nullptr);
    EXPECT_EQ(strchr(s, 'b'), s + 1);
    const char* high = "a\xff";
    // The int 0xff matches the stored char '\xff', so the search compares the low byte.
    EXPECT_EQ(strchr(high, 0xff), high + 1);  // compared as a byte
}

TEST(Memory, MemsetFillsWithTheLowByte) {
    uint8_t buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Only the low byte of 0x1ab is written, and the destination pointer comes back.
    EXPECT_EQ(memset(buffer + 1, 0x1ab, 5), buffer + 1);
    const uint8_t expected[8] = {1, 0xab, 0xab, 0xab, 0xab, 0xab, 1, 1};
    EXPECT_EQ(::memcmp(buffer, expected, 8), 0);
    memset(buffer, 0, 0);
    EXPECT_EQ(buffer[0], 1);
}

// Each overlap in both directions, with lengths that exercise the word loop and the
// byte tail: the result must equal a copy through a separate buffer.
TEST(Memory, MemmoveAndMemcpyCopyCorrectlyForEveryOverlap) {
    using copy_fn = void* (*)(void*, const void*, size_t);
    // The same table applies to both functions, so this memcpy must give the same result as
    // memmove.
    for (copy_fn copy : {copy_fn(memmove), copy_fn(memcpy)}) {
        for (int shift : {-9, -4, -1, 0, 1, 3, 4, 9}) {
            for (size_t n : {0u, 1u, 3u, 4u, 8u, 13u}) {
                uint8_t area[40];
                for (size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<uint8_t>(i + 1);
                uint8_t expected[40];
                ::memcpy(expected, area, sizeof area);
                uint8_t* src = area + 12;
                // With src at offset 12, the largest shift 9 and length 13 end at offset 34,
                // inside the 40-byte area.
                uint8_t* dst = src + shift;
                uint8_t temp[40];
                ::memcpy(temp, src, n);
                ::memcpy(expected + 12 + shift, temp, n);
                EXPECT_EQ(copy(dst, src, n), dst);
                EXPECT_EQ(::memcmp(area, expected, sizeof area), 0)
                    << (copy == copy_fn(memmove) ? "memmove" : "memcpy") << " shift " << shift
                    << " n " << n;
            }
        }
    }
}

TEST(Memory, MemcpyWarnsOnlyWhenAForwardCopyWouldDestroyTheSource) {
    fake::reset();
    zero_page zp{};
    fake::console_on(&zp, 80, 25);
    uint8_t area[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The copy fills area[8..15] with 1..8, so area[8] now holds 1, which the next copy moves into
    // area[7].
    memcpy(area + 8, area, 8);  // touching but not overlapping: no warning
    memcpy(area, area + 1, 8);  // destination below the source: forward, no warning
    EXPECT_EQ(zp.display_info.cursor_row, 0);
    const uint8_t down[16] = {2, 3, 4, 5, 6, 7, 8, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(::memcmp(area, down, 16), 0);
    EXPECT_TRUE(fake::port_calls().empty());

    // The destination is above the source within the length, so a plain forward copy would
    // overwrite bytes before reading them; the warning appears and the result still matches a
    // correct copy.
    memcpy(area + 1, area, 8);
    const std::string warning = "Avoiding potentially unsafe overlapping memcpy()!";
    EXPECT_EQ(fake::screen_row(0xb8000, 80, 2), warning + std::string(80 - warning.size(), '\0'));
    const uint8_t shifted[9] = {2, 2, 3, 4, 5, 6, 7, 8, 1};
    EXPECT_EQ(::memcmp(area, shifted, 9), 0);
    // After the warning, printed on row 2, the cursor stands at row 4, column 0.
    EXPECT_EQ(zp.display_info.cursor_row, 4);
    EXPECT_EQ(zp.display_info.cursor_column, 0);
    fake::console_off();
}

}  // namespace
}  // namespace quarn
