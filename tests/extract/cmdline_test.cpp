/*
 * Checks the extract stage's command-line scanning over fake physical memory. Word search returns
 * the 1-based position of the first whole-word match, 0 when there is none and -1 for a null line.
 * Value search takes the last option=value occurrence, copies it truncated to the buffer and
 * returns its full length. Both read an unterminated line only within a 64 KiB window. The
 * wrappers take the line address from hdr.cmd_line_ptr of saved_zero_page.
 */
#include <gtest/gtest.h>

#include <string>

#include "extract/cmdline.h"
#include "extract/core.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

constexpr uint32_t LINE = 0x100000;

class Cmdline : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    uint32_t line(const std::string& text, uint32_t address = LINE) {
        fake::phys_write_string(address, text);
        return address;
    }
    // The buffer is pre-filled with '#', so bytes the call did not write stay visible.
    std::string value(const std::string& text, const char* option, int32_t size, int32_t* result) {
        std::string buffer(64, '#');
        *result = cmdline_find_value_at(line(text), option, buffer.data(), size);
        return buffer;
    }
};

// Tabs, newlines, carriage returns and 0x01 all separate words, while bytes at 0x80 and above and
// quotes belong to them; a match needs a boundary on both sides, so "deb", "debugx" and "\xff"
// inside "\x80\xff" fail, and an empty option never matches.
TEST_F(Cmdline, WordSearchFindsTheFirstWholeWord) {
    const struct {
        const char* text;
        const char* option;
        int32_t position;
    } cases[] = {
        {"quiet debug", "debug", 7},
        {"quiet debug", "quiet", 1},
        {"quiet debug", "deb", 0},
        {"quiet debug", "debugx", 0},
        {"mem_encrypt=o mem_encrypt=on", "mem_encrypt=on", 15},
        {"mem_encrypt=onx xmem_encrypt=on", "mem_encrypt=on", 0},
        {"a\tb\nc\rd\x01" "e", "e", 9},
        {"\x80\xff x", "\x80\xff", 1},
        {"\x80\xff x", "\xff", 0},
        {"  debug  debug", "debug", 3},
        {"ab=1", "a", 0},
        {"\"debug\" debug", "debug", 9},
        {"", "debug", 0},
        {"debug", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmdline_find_word_at(line(c.text), c.option), c.position)
            << '"' << c.text << "\" / " << c.option;
    }
    // Address 0 means no line and gives -1, distinct from 0 for not found.
    EXPECT_EQ(cmdline_find_word_at(0, "debug"), -1);
}

// The full value length is returned even when the buffer truncates: "12345" with size 4 stores
// "123" and a NUL and returns 5.
TEST_F(Cmdline, ValueSearchTakesTheLastOccurrence) {
    int32_t result;
    std::string buffer = value("console=ttyS0 console=uart,io,0x3f8", "console", 64, &result);
    EXPECT_EQ(result, 13);
    EXPECT_STREQ(buffer.c_str(), "uart,io,0x3f8");

    buffer = value("a=12345", "a", 4, &result);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(buffer.substr(0, 5), std::string("123\0#", 5));

    buffer = value("a= b", "a", 64, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(buffer[0], '\0');
    buffer = value("a= b", "b", 64, &result);
    // A key without '=' is no occurrence, yet an empty string is still stored.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(buffer[0], '\0');  // no occurrence: an empty string

    buffer = value("ab=1", "a", 64, &result);
    EXPECT_EQ(result, -1);

    buffer = value("x=long_value x=s", "x", 64, &result);  // restarts at the later one
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer.c_str(), "s");

    // The option "a=b" matches the key part of "a=b=c", whose value is "c"; the later bare "a=b"
    // has no '=' after it and does not count.
    buffer = value("a=b=c a=b", "a=b", 64, &result);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer.c_str(), "c");

    buffer = value("=v", "", 64, &result);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer.c_str(), "v");

    // A tab ends the value, while a further '=' inside it is kept.
    buffer = value("k=v=w\tnext", "k", 64, &result);
    EXPECT_EQ(result, 3);
    EXPECT_STREQ(buffer.c_str(), "v=w");

    buffer = value("k=value", "k", 0, &result);  // size 0 stores nothing, not even the NUL
    EXPECT_EQ(result, 5);
    EXPECT_EQ(buffer[0], '#');

    std::string untouched(8, '#');
    // With no line the buffer is left untouched, unlike a line with no occurrence.
    EXPECT_EQ(cmdline_find_value_at(0, "k", untouched.data(), 8), -1);
    EXPECT_EQ(untouched, std::string(8, '#'));
}

// An unterminated line is read up to, never at, (address rounded down to 16) + 64 KiB.
TEST_F(Cmdline, ScanStaysInsideTheWindow) {
    // The window starts at the address rounded down to 16, which is LINE, so it ends at LINE +
    // 0x10000 rather than 64 KiB past the address.
    const uint32_t address = LINE + 0xf;
    const uint32_t window_end = LINE + 0x10000;
    std::string filler(window_end - address, 'x');
    fake::phys_fill(address, filler.data(), static_cast<uint32_t>(filler.size()));
    fake::phys_memory()[window_end] = 0;  // a NUL just outside must not be seen

    EXPECT_EQ(cmdline_find_word_at(address, "debug"), 0);
    EXPECT_EQ(fake::phys_highest_address(), window_end - 1);

    // A word that ends exactly at the window's end has no following byte inside it.
    const std::string tail = " debug";
    // " debug" fills the window's last 6 bytes; this final "debug" has no following byte inside
    // the window, so it does not match.
    fake::phys_fill(window_end - static_cast<uint32_t>(tail.size()), tail.data(),
                    static_cast<uint32_t>(tail.size()));
    EXPECT_EQ(cmdline_find_word_at(address, "debug"), 0);
    // One byte earlier it is followed by a separator inside the window.
    fake::phys_memory()[window_end - 1] = ' ';
    fake::phys_memory()[window_end - 7] = ' ';
    fake::phys_fill(window_end - 6, "debug", 5);
    // "debug" now starts at window_end - 6, offset 0x10000 - 6 - 0xf = 0xffeb from the address,
    // which is position 0xffec.
    EXPECT_EQ(cmdline_find_word_at(address, "debug"),
              static_cast<int32_t>(window_end - 6 - address + 1));

    // A value being collected ends at the window's end.
    fake::phys_fill(window_end - 5, " k=vv", 5);
    char buffer[16];
    // "vv" fills the last two bytes, and the value ends at the window's end with length 2.
    EXPECT_EQ(cmdline_find_value_at(address, "k", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "vv");
    EXPECT_EQ(fake::phys_highest_address(), window_end - 1);
}

// The wrappers read saved_zero_page at each call, so switching it switches the line;
// ext_cmd_line_ptr plays no part, and a zero cmd_line_ptr gives -1.
TEST_F(Cmdline, WrappersReadTheCurrentZeroPage) {
    zero_page first{}, second{};
    first.hdr.cmd_line_ptr = line("debug", LINE);
    second.hdr.cmd_line_ptr = line("x debug", LINE + 0x100);
    second.ext_cmd_line_ptr = 1;  // never read
    saved_zero_page = &first;
    EXPECT_EQ(cmdline_address(), LINE);
    EXPECT_EQ(cmdline_find_word("debug"), 1);
    saved_zero_page = &second;
    EXPECT_EQ(cmdline_find_word("debug"), 3);
    char buffer[8];
    line("k=1", LINE + 0x200);
    second.hdr.cmd_line_ptr = LINE + 0x200;
    EXPECT_EQ(cmdline_find_value("k", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "1");
    second.hdr.cmd_line_ptr = 0;
    EXPECT_EQ(cmdline_find_word("debug"), -1);
    EXPECT_EQ(cmdline_find_value("k", buffer, sizeof buffer), -1);
    saved_zero_page = nullptr;
}

}  // namespace
}  // namespace quarn
