// Message levels, the 255-byte limit with its notice, the UTF-8 to UTF-16 console
// conversion and its chunking, and fatal_printf's hand-over to fatal_halt.
#include "efistub/console.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "extract/core.h"
#include "fake_firmware.h"
#include "tests/extract/fake_platform.h"

namespace {

using quarn::fake::console_text;
using quarn::fake::console_units;
using quarn::fake::firmware;

// Each test starts from fresh fake firmware and the default log level, because stub_log_level is a
// global that tests change. TearDown puts the level back so a changed level does not carry into
// later tests.
class TextConsole : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::fake::reset_firmware();
        quarn::stub_log_level = quarn::DEFAULT_LOG_LEVEL;
    }
    void TearDown() override { quarn::stub_log_level = quarn::DEFAULT_LOG_LEVEL; }
};

// A "\x01" prefix followed by a digit is shown only when the digit is below stub_log_level: "6" is
// hidden at 5 and shown at 10, and "7" at 7 is hidden. Shown messages get "EFI stub: " and CR LF,
// but the result counts only the formatted body, so "info 1\n" gives 7. Hidden messages return 0.
// "c" continues a line without the prefix. "8" and "9" are not levels, so their two prefix bytes
// are printed and counted: "\x01" "8eight 1" gives 9.
TEST_F(TextConsole, LevelPrefixDecidesWhetherAndHowAMessageIsShown) {
    struct row {
        const char* format;
        int32_t log_level;
        const char* shown;  // what reaches the console (CR LF for line feeds)
        int32_t result;
    };
    const row rows[] = {
        {"\x01" "6info %d\n", 5, "", 0},
        {"\x01" "6info %d\n", 10, "EFI stub: info 1\r\n", 7},
        {"\x01" "4warn %d\n", 5, "EFI stub: warn 1\r\n", 7},
        {"\x01" "4warn %d\n", 4, "", 0},
        {"\x01" "3err %d\n", 4, "EFI stub: err 1\r\n", 6},
        {"\x01" "0zero %d", 1, "EFI stub: zero 1", 6},
        {"\x01" "7seven %d", 7, "", 0},
        {"\x01" "ccont %d", 4, "cont 1", 6},
        {"\x01" "8eight %d", 4, "\x01" "8eight 1", 9},
        {"\x01" "9nine %d", 4, "\x01" "9nine 1", 8},
        {"plain %d", 4, "plain 1", 7},
        {"plain %d", 10, "plain 1", 7},
    };
    // Resetting the firmware for each row means console_text holds only that row's output.
    for (const row& r : rows) {
        quarn::fake::reset_firmware();
        quarn::stub_log_level = r.log_level;
        EXPECT_EQ(quarn::stub_printf(r.format, 1), r.result) << r.format << " @" << r.log_level;
        EXPECT_EQ(console_text(), r.shown) << r.format << " @" << r.log_level;
    }
}

// 255 bytes is the largest body that prints whole and returns its length. One byte more returns
// -1, prints the first 255 bytes and adds the notice. The "\x01" "4" prefix here shows that the
// limit applies to the body and not to the added "EFI stub: ".
TEST_F(TextConsole, LongMessagesAreCutWithANotice) {
    std::string exact(255, 'x');
    EXPECT_EQ(quarn::stub_printf("%s", exact.c_str()), 255);
    EXPECT_EQ(console_text(), exact);

    quarn::fake::reset_firmware();
    std::string longer(256, 'y');
    EXPECT_EQ(quarn::stub_printf("\x01" "4%s", longer.c_str()), -1);
    EXPECT_EQ(console_text(), "EFI stub: " + std::string(255, 'y') + "[Message truncated]\r\n");
}

// Well-formed UTF-8 is decoded, and code points above U+FFFF become surrogate pairs. Any byte that
// does not start a complete, shortest, in-range sequence is shown as the Latin-1 unit of the same
// value, and decoding resumes at the next byte. In "\xc3\xc3\xa9", the first lead byte is refused,
// then "\xc3\xa9" decodes as U+00E9. Each LF gains a CR, even one that already follows a CR.
TEST_F(TextConsole, Utf8BecomesUtf16WithLatin1ForStrayBytes) {
    struct row {
        const char* utf8;
        std::u16string units;
    };
    const row rows[] = {
        {"a\nb", u"a\r\nb"},
        {"\r\n", u"\r\r\n"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", std::u16string{char16_t(0xd83d), char16_t(0xde00)}},
        {"\xf4\x8f\xbf\xbf", std::u16string{char16_t(0xdbff), char16_t(0xdfff)}},
        {"\xc0\xaf", u"\u00c0\u00af"},                       // over-long
        {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},             // over-long, three bytes
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},             // encoded surrogate
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},   // above U+10FFFF
        {"\x80", u"\u0080"},
        {"\xff", u"\u00ff"},
        {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},  // five-byte form
        {"\xe2\x82", u"\u00e2\u0082"},                       // cut by the end
        {"\xe2\x82x", u"\u00e2\u0082x"},
        {"\xc3\xc3\xa9", u"\u00c3\u00e9"},                   // refused lead, then a valid one
    };
    for (const row& r : rows) {
        quarn::fake::reset_firmware();
        quarn::console_write_utf8(r.utf8);
        EXPECT_EQ(console_units(), r.units) << r.utf8;
        // Each of these short texts goes out in a single OutputString call, and an empty text
        // makes no call at all.
        EXPECT_EQ(firmware().output_calls.size(), 1u) << r.utf8;
    }
    quarn::fake::reset_firmware();
    quarn::console_write_utf8("");
    EXPECT_TRUE(firmware().output_calls.empty());
}

// 300 ASCII bytes leave in full chunks of 126 units plus a remainder of 48 (126 + 126 + 48 = 300).
// That stays within the 127 units the buffer holds before its NUL.
TEST_F(TextConsole, OutputGoesOutInChunksThatNeverSplitACharacter) {
    quarn::console_write_utf8(std::string(300, 'a').c_str());
    ASSERT_EQ(firmware().output_calls.size(), 3u);
    EXPECT_EQ(firmware().output_calls[0].size(), 126u);
    EXPECT_EQ(firmware().output_calls[1].size(), 126u);
    EXPECT_EQ(firmware().output_calls[2].size(), 48u);

    // Random mixes of line feeds, four-byte characters and ASCII: every chunk fits the
    // 128-unit buffer, and no CR/LF or surrogate pair is split between two calls.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        quarn::fake::reset_firmware();
        std::string text;
        std::u16string expected;
        // Each item adds one or two units, so a text of up to 600 items needs many chunks and
        // often meets a chunk boundary in the middle of a pair.
        int length = 1 + rng() % 600;
        for (int i = 0; i < length; ++i) {
            switch (rng() % 3) {
            case 0: text += '\n'; expected += u"\r\n"; break;
            case 1: text += "\xf0\x9f\x98\x80"; expected += {char16_t(0xd83d), char16_t(0xde00)}; break;
            default: text += 'z'; expected += u'z'; break;
            }
        }
        quarn::console_write_utf8(text.c_str());
        EXPECT_EQ(console_units(), expected);
        for (const auto& call : firmware().output_calls) {
            ASSERT_FALSE(call.empty());
            EXPECT_LE(call.size(), 127u);
            // A chunk that ends in CR or in the high surrogate would mean that the pair was split
            // across two calls.
            EXPECT_NE(call.back(), u'\r');
            EXPECT_FALSE(call.back() == 0xd83d);
        }
    }
}

// fatal_printf hands fatal_halt its text without a final line feed; the core's console
// frames it as "\n\n", text, "\n\n", " -- System halted".
TEST_F(TextConsole, FatalPrintfDropsTheFinalLineFeedAndCutsAt1023Bytes) {
    // The text lands on row 2 and the halt line on row 4 only because the final line feed was
    // dropped. A kept line feed, followed by the framing "\n\n", would push the halt line down to
    // row 5.
    quarn::fake::reset();
    quarn::zero_page zp{};
    quarn::fake::console_on(&zp, 80, 25);
    EXPECT_TRUE(quarn::fake::run_until_halt([] { quarn::fatal_printf("boom %d\n", 7); }));
    EXPECT_EQ(quarn::fake::screen_row(0xb8000, 80, 2).substr(0, 6), "boom 7");
    EXPECT_EQ(quarn::fake::screen_row(0xb8000, 80, 4).substr(0, 17), " -- System halted");

    quarn::fake::reset();
    zp = quarn::zero_page{};
    quarn::fake::console_on(&zp, 100, 25);
    std::string long_text(2000, 'q');
    EXPECT_TRUE(quarn::fake::run_until_halt([&] { quarn::fatal_printf("%s\n", long_text.c_str()); }));
    // 1023 bytes from row 2 on, 100 a row: ten full rows, then 23 bytes.
    EXPECT_EQ(quarn::fake::screen_row(0xb8000, 100, 11), std::string(100, 'q'));
    // Row 12 must hold exactly 23 bytes of text, and the check that position 23 is not 'q' shows
    // the cut at 1023.
    std::string last = quarn::fake::screen_row(0xb8000, 100, 12);
    EXPECT_EQ(last.substr(0, 23), std::string(23, 'q'));
    EXPECT_NE(last[23], 'q');
    quarn::fake::console_off();
}

}  // namespace
