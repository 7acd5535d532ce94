// Integer list items, whole lists with ranges (storing and counting modes), and sizes
// with binary suffixes.
#include "efistub/intlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each row starts a fresh cursor with the value preset to 12345. The rows show the results: 2 when
// a comma follows the number, 3 when a '-' follows it, 1 at any other end, and 0 when no number is
// read. A comma is consumed but a '-' is not, so "4-9" leaves the cursor at 1, on the '-'. Base
// prefixes work ("0x1f" is 31, "010" is 8), and "4294967295" is stored as -1. The "-" row returns
// 0 yet moves the cursor past the sign.
TEST(TextNextIntItem, ResultsValuesAndCursor) {
    struct row {
        const char* text;
        int32_t result;
        int32_t value;
        size_t cursor;  // offset after the call
    };
    const row rows[] = {
        {"12,x", 2, 12, 3},  {"-7", 1, -7, 2},  {"4-9", 3, 4, 1},  {"abc", 0, 0, 0},
        {"-", 0, 0, 1},      {"0x1f;", 1, 31, 4}, {"010", 1, 8, 3}, {"", 0, 12345, 0},
        {"-0x10,", 2, -16, 6}, {"4294967295", 1, -1, 10},
    };
    for (const row& r : rows) {
        const char* p = r.text;
        // "abc" writes 0 here but "" leaves 12345, so the preset shows whether the call stored
        // anything.
        int32_t value = 12345;
        EXPECT_EQ(quarn::next_int_item(&p, &value), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(size_t(p - r.text), r.cursor) << r.text;
    }
    const char* p = "5";
    // A null value pointer still gets the result code back.
    EXPECT_EQ(quarn::next_int_item(&p, nullptr), 1);
    const char* none = nullptr;
    EXPECT_EQ(quarn::next_int_item(&none, nullptr), 0);
}

// Slot 0 receives the count and values go from slot 1. With n slots at most n - 1 values fit, so
// "1,2,3,4" with n = 3 keeps only 1 and 2. The returned end pointer is turned into an offset for
// stop.
std::vector<int32_t> parse(const char* text, int32_t n, size_t* stop = nullptr) {
    // Every slot starts at -99, so a slot that was never written shows as -99. Slots n and n + 1
    // must stay untouched; for n of 0 or less there are three slots.
    std::vector<int32_t> ints(n > 0 ? n + 2 : 3, -99);  // two guard slots after n
    const char* end = quarn::parse_int_list(text, n, ints.data());
    if (stop) *stop = end - text;
    return ints;
}

TEST(TextParseIntList, StoresValuesAndRanges) {
    size_t stop;
    // The count is 5: one for 1, three for 3-5, one for 8. Stop is 7, the end of the text.
    EXPECT_EQ(parse("1,3-5,8", 10, &stop),
              (std::vector<int32_t>{5, 1, 3, 4, 5, 8, -99, -99, -99, -99, -99, -99}));
    EXPECT_EQ(stop, 7u);
    // Even with no room for values, slot 0 still receives the count.
    EXPECT_EQ(parse("1,3-5,8", 0), (std::vector<int32_t>{5, -99, -99}));
    EXPECT_EQ(parse("1-10", 4), (std::vector<int32_t>{9, 1, 2, 3, -99, -99}));
    EXPECT_EQ(parse("5-3", 4), (std::vector<int32_t>{0, 5, -99, -99, -99, -99}));
    EXPECT_EQ(parse("3-3", 4), (std::vector<int32_t>{1, 3, -99, -99, -99, -99}));
    // The bounds may both be negative: "-3--1" stores -3, -2, -1 with a count of 3.
    EXPECT_EQ(parse("-3--1", 5), (std::vector<int32_t>{3, -3, -2, -1, -99, -99, -99}));
    // A full array stops at the first item not stored.
    EXPECT_EQ(parse("1,2,3,4", 3, &stop), (std::vector<int32_t>{2, 1, 2, -99, -99}));
    // Offset 4 is the '3' after "1,2,", the first item that found no slot.
    EXPECT_EQ(stop, 4u);
    EXPECT_EQ(parse("7;8", 4, &stop), (std::vector<int32_t>{1, 7, -99, -99, -99, -99}));
    // ';' is not a separator, so the list ends at offset 1.
    EXPECT_EQ(stop, 1u);
}

TEST(TextParseIntList, HugeRangesNeverWriteOutsideTheArray) {
    // The count grows by the range's full length; it must not wrap into an index.
    EXPECT_EQ(parse("0-2147483647,5", 4), (std::vector<int32_t>{INT32_MAX, 0, 1, 2, -99, -99}));
    // This span holds 2^32 values, yet the count stays INT32_MAX and only two values fill the
    // three slots.
    EXPECT_EQ(parse("-2147483648-2147483647,1", 3),
              (std::vector<int32_t>{INT32_MAX, INT32_MIN, INT32_MIN + 1, -99, -99}));
    EXPECT_EQ(parse("0-2147483647,0-2147483647,1", 0)[0], INT32_MAX);
}

// K, M, G, T, P and E multiply by 2^10 up to 2^60, so "3t" is 3 << 40. An unknown letter such as
// 'X' is not consumed, so end is 1. "16E" would need 2^64 and the row expects 0. A lone "K" still
// consumes the suffix.
TEST(TextParseSizeSuffix, BinarySuffixesInEitherCase) {
    struct row {
        const char* text;
        uint64_t value;
        size_t end;
    };
    const row rows[] = {
        {"4K", 4096, 2},           {"4k", 4096, 2},           {"1g", 1ull << 30, 2},
        {"0x10M", 16ull << 20, 5}, {"7X", 7, 1},              {"1E", 1ull << 60, 2},
        {"16E", 0, 3},             {"3t", 3ull << 40, 2},     {"2P", 2ull << 50, 2},
        {"12", 12, 2},             {"", 0, 0},                {"K", 0, 1},
    };
    for (const row& r : rows) {
        // The end pointer starts null, so the call has to store it.
        const char* end = nullptr;
        EXPECT_EQ(quarn::parse_size_suffix(r.text, &end), r.value) << r.text;
        EXPECT_EQ(size_t(end - r.text), r.end) << r.text;
    }
    // A null end pointer is accepted.
    EXPECT_EQ(quarn::parse_size_suffix("2m", nullptr), 2ull << 20);
}

}  // namespace
