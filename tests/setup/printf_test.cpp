// The setup formatter: flags, width, precision, qualifiers and the odd conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "setup/setup.h"

namespace {

// The buffer is filled with 0x55 so that a missing terminator makes `strlen` run past the output.
// The returned count must then equal the bytes written, terminator not counted. Output must stay
// under 256 bytes.
template <typename... A>
std::string fmt(const char* format, A... args) {
    char buffer[256];
    std::memset(buffer, 0x55, sizeof(buffer));
    int n = quarn::setup16_sprintf(buffer, format, args...);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer)) << format;
    return buffer;
}

TEST(SetupFormat, IntegerConversions) {
    // Every value is passed as `uint32_t`. With `%hd`, 0x1234ffff is cut to 0xffff and prints -1.
    // With `%05d` the sign comes before the zeros. `-` overrides the `0` flag, and `+` overrides
    // space.
    struct { const char* format; uint32_t value; const char* expected; } cases[] = {
        {"%03X", 0xf00, "F00"},        {"%03X", 0x14, "014"},        {"%03X", 0x1950, "1950"},
        {"%x", 255, "ff"},             {"%#x", 255, "0xff"},         {"%#X", 255, "0XFF"},
        {"%#o", 8, "010"},             {"%#x", 0, "0x0"},            {"%#o", 0, "00"},
        {"%.0d", 0, "0"},              {"%05d", uint32_t(-42), "-0042"}, {"%-05d", 42, "42   "},
        {"%+ d", 5, "+5"},             {"% d", 5, " 5"},             {"%+u", 5, "5"},
        {"%hd", 0x1234ffff, "-1"},     {"%hu", 0xffffffff, "65535"}, {"%d", 0x80000000, "-2147483648"},
        {"%u", 0xffffffff, "4294967295"}, {"%o", 0xffffffff, "37777777777"},
        {"%p", 0xabc, "00000ABC"},     {"%4p", 0xabc, " ABC"},       {"%8.4x", 0x1f, "    001f"},
        {"%-#8x|", 0x1f, "0x1f    |"}, {"%#08x", 0x1f, "0x00001f"},  {"%i", 7, "7"},
        {"%ld", 12, "12"},             {"%5%", 0, "%"},              {"%5q", 0, "%q"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
}

TEST(SetupFormat, CharactersStringsAndStars) {
    EXPECT_EQ(fmt("%3c|%-3c|%c", 'A', 'B', 'C'), "  A|B  |C");
    EXPECT_EQ(fmt("[%.3s][%-7s][%7s]", "abcdef", "ab", "ab"), "[abc][ab     ][     ab]");
    // A negative star width left-justifies, so -4 gives "7   ".
    EXPECT_EQ(fmt("[%*d][%*d][%.*d]", 4, 7, -4, 7, 3, 7), "[   7][7   ][007]");
    EXPECT_EQ(fmt("i%d86 %s CPU", 6, "an"), "i686 an CPU");
    EXPECT_EQ(fmt("a lone %"), "a lone %");
}

// Both stores expect 3, the bytes output before them. `h` must read 3 as a whole 32-bit word
// afterwards.
TEST(SetupFormat, CountStoresBytesSoFar) {
    uint32_t n = 0xdeadbeef, h = 0xdeadbeef;
    EXPECT_EQ(fmt("abc%n%hnde", &n, &h), "abcde");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(h, 3u);
}

TEST(SetupFormat, FormatIntegerReturnsEndWithoutTerminating) {
    char buffer[16];
    std::memset(buffer, 'z', sizeof(buffer));
    // The arguments are base 10, width 4, no precision (-1) and zero padding. The result must be
    // "0042", with the end pointer returned just past it and no terminator written.
    char* end = quarn::format_integer(buffer, 42, 10, 4, -1, quarn::FMT_ZERO_PAD);
    EXPECT_EQ(end - buffer, 4);
    EXPECT_EQ(std::string(buffer, 5), "0042z");
}

}  // namespace
