/*
 * Pins the behaviour of the extract's number parsers with fixed tables. parse_u64 and parse_long
 * are the loose parsers: they return a value and where reading stopped, wrap on overflow and
 * accept no leading space. The strict parsers return a status, accept at most one trailing
 * newline, report range before invalid text and leave the output untouched on any failure. The
 * boundary test derives 2^64 - 1 and 2^64 in every base from 2 to 16 to check that overflow is
 * caught exactly there.
 */
#include <gtest/gtest.h>

#include <string>

#include "extract/number.h"

namespace quarn {
namespace {

struct loose_case {
    const char* text;
    uint32_t base;
    uint64_t value;
    size_t consumed;
};

TEST(ParseU64, ValueAndEndPosition) {
    // Base 0 takes '0x' only when a hex digit follows ('0x' and '0xg' stop after the '0'), and
    // '09' reads as octal '0'. Base 10 takes no prefix, signs and spaces stop the read at once,
    // and 2^64 wraps to 0.
    const loose_case cases[] = {
        {"0x1f", 0, 31, 4},   {"010", 0, 8, 3},      {"0", 0, 0, 1},
        {"0x", 0, 0, 1},      {"0X1A", 0, 26, 4},    {"0xg", 0, 0, 1},
        {"09", 0, 0, 1},      {"123", 0, 123, 3},    {"", 0, 0, 0},
        {"0xg", 16, 0, 2},    {"ff", 16, 255, 2},    {"0XfF", 16, 255, 4},
        {"12abc", 10, 12, 2}, {"ff", 10, 0, 0},      {"0x10", 10, 0, 1},
        {"18446744073709551616", 10, 0, 20},  // 2^64 wraps to 0
        {"18446744073709551615", 10, ~0ull, 20},
        {"1012", 2, 5, 3},    {" 5", 10, 0, 0},      {"-5", 10, 0, 0},
        {"+5", 10, 0, 0},     {"Ff", 16, 255, 2},    {"fg", 16, 15, 1},
        {"1x", 0, 1, 1},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_u64(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << '"' << c.text << "\" base " << c.base;
    }
    // A null end pointer is accepted; only the value is returned.
    EXPECT_EQ(parse_u64("77", nullptr, 8), 63u);  // end_out may be null
}

TEST(ParseLong, MinusSign) {
    const struct {
        const char* text;
        int32_t value;
        size_t consumed;
    } cases[] = {
        {"-0x10", -16, 5}, {"-5", -5, 2},         {"--5", 0, 1},     {"+5", 0, 0},
        {"42", 42, 2},     {"4294967295", -1, 10}, {"-2147483648", INT32_MIN, 11},
        {"-4294967297", -1, 11},  // low 32 bits of the magnitude, negated
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        // Base 0, so '-0x10' reads as hex and gives -16.
        EXPECT_EQ(parse_long(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(ParseStrict, U64) {
    const struct {
        const char* text;
        uint32_t base;
        int status;
        uint64_t value;
    } cases[] = {
        {"42", 10, 0, 42},
        {"42\n", 10, 0, 42},
        {"42\n\n", 10, PARSE_INVALID, 0},
        {"42 ", 10, PARSE_INVALID, 0},
        {"42a", 10, PARSE_INVALID, 0},
        {"42\nx", 10, PARSE_INVALID, 0},
        {"", 10, PARSE_INVALID, 0},
        {"+", 10, PARSE_INVALID, 0},
        {"-1", 10, PARSE_INVALID, 0},
        {"++7", 10, PARSE_INVALID, 0},
        {"+7", 10, 0, 7},
        {"\n", 10, PARSE_INVALID, 0},
        {"18446744073709551615", 10, 0, ~0ull},
        {"18446744073709551616", 10, PARSE_RANGE, 0},
        {"99999999999999999999", 10, PARSE_RANGE, 0},
        {"18446744073709551616x", 10, PARSE_RANGE, 0},  // range wins over trailing text
        {"0x", 0, PARSE_INVALID, 0},
        {"0x", 16, PARSE_INVALID, 0},
        {"0xffffffffffffffff", 0, 0, ~0ull},
        {"0x10000000000000000", 0, PARSE_RANGE, 0},
        {"0x1000000000000000", 0, 0, 1ull << 60},
        {"0xfffffffffffffff0", 16, 0, ~0ull - 15},
        {"01777777777777777777777", 0, 0, ~0ull},
        {"02000000000000000000000", 0, PARSE_RANGE, 0},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, ~0ull},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, PARSE_RANGE, 0},
        {"7", 17, PARSE_INVALID, 0},  // beyond the digit set's bases
        {"0", 1, PARSE_INVALID, 0},
    };
    for (const auto& c : cases) {
        // A marker value that every failing case must leave unchanged.
        uint64_t out = 0x5a5a5a5a5a5a5a5aull;
        EXPECT_EQ(parse_u64_strict(c.text, c.base, &out), c.status) << '"' << c.text << '"';
        // Untouched on failure.
        EXPECT_EQ(out, c.status == 0 ? c.value : 0x5a5a5a5a5a5a5a5aull) << '"' << c.text << '"';
    }
}

// Every value just around 2^64 for each base used with prefixes or not: the overflow
// test must flip exactly between 2^64 - 1 and 2^64.
TEST(ParseStrict, OverflowBoundaryForEveryBase) {
    static const char symbols[] = "0123456789abcdef";
    for (uint32_t base = 2; base <= 16; ++base) {
        std::string max;
        // Builds 2^64 - 1 by repeated division, most significant digit first; in base 2 that is 64
        // ones.
        for (uint64_t v = ~uint64_t{0}; v != 0; v /= base) max.insert(max.begin(), symbols[v % base]);
        // max + 1, by incrementing the digit string in this base.
        std::string above = max;
        size_t i = above.size();
        while (i > 0 && above[i - 1] == symbols[base - 1]) above[--i] = '0';
        if (i == 0) {
            above.insert(above.begin(), '1');
        } else {
            above[i - 1] = symbols[std::string(symbols).find(above[i - 1]) + 1];
        }
        uint64_t out = 0;
        EXPECT_EQ(parse_u64_strict(max.c_str(), base, &out), 0) << base;
        EXPECT_EQ(out, ~uint64_t{0}) << base;
        EXPECT_EQ(parse_u64_strict(above.c_str(), base, &out), PARSE_RANGE) << base << " " << above;
        // An appended 0 multiplies by the base, far past 2^64, so this too must be out of range.
        EXPECT_EQ(parse_u64_strict((max + "0").c_str(), base, &out), PARSE_RANGE) << base;
    }
}

TEST(ParseStrict, U32) {
    uint32_t out = 7;
    EXPECT_EQ(parse_u32_strict("4294967295", 10, &out), 0);
    EXPECT_EQ(out, 0xffffffffu);
    out = 7;
    EXPECT_EQ(parse_u32_strict("4294967296", 10, &out), PARSE_RANGE);
    EXPECT_EQ(parse_u32_strict("x", 10, &out), PARSE_INVALID);
    EXPECT_EQ(parse_u32_strict("99999999999999999999", 10, &out), PARSE_RANGE);
    // Still 7: none of the three failures above wrote to out.
    EXPECT_EQ(out, 7u);
    // Base 0 with a trailing newline: '0x10' reads as 16.
    EXPECT_EQ(parse_u32_strict("0x10\n", 0, &out), 0);
    EXPECT_EQ(out, 16u);
}

}  // namespace
}  // namespace quarn
