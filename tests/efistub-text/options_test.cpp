// The stub's option parser and its text tools: token splitting with quotes, option
// lists, the settings each word sets, the 2047-byte copy and its release.
#include "efistub/options.h"

#include <gtest/gtest.h>

#include <string>

#include "efistub/console.h"
#include "efistub/video_options.h"
#include "fake_firmware.h"

namespace {

using quarn::fake::firmware;

// Mirrors the five globals that parse_options sets. The default member values equal the state
// after reset_settings, so settings{} means nothing changed.
struct settings {
    int32_t log_level = 5;
    uint8_t noinitrd = 0;
    int32_t mem_encrypt = 0;
    uint8_t nochunk = 0;
    uint8_t pci_dma = 0;
    bool operator==(const settings&) const = default;
};

// The flags are cast to int so that uint8_t prints as a number rather than a character.
std::ostream& operator<<(std::ostream& os, const settings& s) {
    return os << "{level " << s.log_level << ", noinitrd " << int(s.noinitrd) << ", mem_encrypt "
              << s.mem_encrypt << ", nochunk " << int(s.nochunk) << ", pci_dma " << int(s.pci_dma) << "}";
}

// Brace initialisation is positional, so this order must follow the field order of settings.
settings current() {
    return {quarn::stub_log_level, quarn::noinitrd_flag, quarn::mem_encrypt_setting,
            quarn::nochunk_flag, quarn::disable_early_pci_dma_flag};
}

// This also clears efi_option_flag and video_request, which current() does not compare, so no case
// carries state into the next one.
void reset_settings() {
    quarn::stub_log_level = quarn::DEFAULT_LOG_LEVEL;
    quarn::noinitrd_flag = 0;
    quarn::mem_encrypt_setting = 0;
    quarn::nochunk_flag = 0;
    quarn::disable_early_pci_dma_flag = 0;
    quarn::efi_option_flag = 0;
    quarn::video_request = {};
}

class TextOptions : public ::testing::Test {
protected:
    // The fake firmware is reset first, so pool counts and fail settings start empty for each
    // test.
    void SetUp() override {
        quarn::fake::reset_firmware();
        reset_settings();
    }
    void TearDown() override { reset_settings(); }
};

// "quiet" sets level 4 and "efi=debug" sets 10, and the later word wins. A bare "--" ends parsing,
// but "--=x" and "--=" are ordinary words. Inside one mem_encrypt list "on" wins whichever order
// it takes, while across words the last one wins; "maybe" and a bare "mem_encrypt" keep the
// earlier value. Each "efi=" word with a value recomputes nochunk ("efi=nochunk efi=" clears it)
// but leaves pci_dma alone. Matching is case-sensitive.
TEST_F(TextOptions, WordsSetTheStubSettingsAndLaterWordsWin) {
    struct row {
        const char* command_line;
        settings expected;
    };
    // With "\"efi=debug,nochunk\"x" the last item becomes nochunk"x and matches nothing. In
    // "quiet\xc2\xa0noinitrd" the first word is "quiet\xc2", not "quiet".
    const row rows[] = {
        {"", {}},
        {" \t\n ", {}},
        {"root=/dev/sda nokaslr novamap", {}},
        {"quiet", {.log_level = 4}},
        {"quiet=whatever noinitrd=1", {.log_level = 4, .noinitrd = 1}},
        {"-- quiet", {}},
        {"noinitrd -- quiet", {.noinitrd = 1}},
        {"--=x quiet", {.log_level = 4}},
        {"--= quiet", {.log_level = 4}},
        {"mem_encrypt=on", {.mem_encrypt = 1}},
        {"mem_encrypt=off", {.mem_encrypt = -1}},
        {"mem_encrypt=off,on", {.mem_encrypt = 1}},
        {"mem_encrypt=on,off", {.mem_encrypt = 1}},
        {"mem_encrypt=on mem_encrypt=off", {.mem_encrypt = -1}},
        {"mem_encrypt=on mem_encrypt=maybe", {.mem_encrypt = 1}},
        {"mem_encrypt=on mem_encrypt", {.mem_encrypt = 1}},
        {"mem_encrypt=onx,xoff", {}},
        {"efi=nochunk", {.nochunk = 1}},
        {"efi=nochunk efi=debug", {.log_level = 10}},
        {"efi=nochunk efi=", {}},
        {"efi=nochunk efi", {.nochunk = 1}},
        {"efi=debug quiet", {.log_level = 4}},
        {"quiet efi=novamap,debug", {.log_level = 10}},
        {"efi=disable_early_pci_dma", {.pci_dma = 1}},
        {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = 1, .pci_dma = 1}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"EFI=debug Quiet efi=Debug", {}},
        {"\"quiet\" \"noinitrd", {.log_level = 4, .noinitrd = 1}},
        {"\"efi=debug,nochunk\"", {.log_level = 10, .nochunk = 1}},
        {"\"efi=debug nochunk\"", {}},  // one item "debug nochunk"
        {"\"efi=debug,nochunk\"x", {.log_level = 10}},
        // 0xa0 is white space, also as the second byte of a UTF-8 character.
        {"quiet\xc2\xa0noinitrd", {.noinitrd = 1}},
        {"\xa0quiet", {.log_level = 4}},
    };
    for (const row& r : rows) {
        // Each row starts from the defaults, so an expected value reflects only that row's words.
        reset_settings();
        EXPECT_EQ(quarn::parse_options(r.command_line), quarn::EFI_SUCCESS) << r.command_line;
        EXPECT_EQ(current(), r.expected) << r.command_line;
    }
    reset_settings();
    // A null command line succeeds and changes nothing.
    EXPECT_EQ(quarn::parse_options(nullptr), quarn::EFI_SUCCESS);
    EXPECT_EQ(current(), settings{});
}

TEST_F(TextOptions, WorksOnAPrivateCopyThatIsFreed) {
    // The quotes would be removed if the parser worked in place, so an unchanged buffer shows that
    // it worked on a copy.
    char line[] = "efi=\"debug\" quiet=\"a b\" noinitrd";
    const std::string before = line;
    ASSERT_EQ(quarn::parse_options(line), quarn::EFI_SUCCESS);
    // sizeof line - 1 leaves out the terminating NUL.
    EXPECT_EQ(std::string(line, sizeof line - 1), before);
    ASSERT_EQ(firmware().pool_sizes.size(), 1u);
    // One pool block of the text length plus its NUL, which is freed again by the end of the call.
    EXPECT_EQ(firmware().pool_sizes[0], before.size() + 1);
    EXPECT_TRUE(firmware().live_blocks.empty());
    EXPECT_EQ(firmware().freed_blocks.size(), 1u);
}

TEST_F(TextOptions, AFailedCopyChangesNothing) {
    // The first pool allocation fails, so no word is read and every setting stays at its default.
    firmware().fail_pool_at = 0;
    EXPECT_EQ(quarn::parse_options("quiet noinitrd"), quarn::EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), settings{});
}

TEST_F(TextOptions, OnlyTheFirst2047BytesAreRead) {
    // 2043 'x' bytes, a space at byte 2044, then "quiet". The 2048-byte copy keeps 2047 bytes and
    // a NUL, so the word seen is "qui".
    std::string cut = std::string(2043, 'x') + " quiet";  // "qui" is the 2045th-2047th byte
    EXPECT_EQ(quarn::parse_options(cut.c_str()), quarn::EFI_SUCCESS);
    EXPECT_EQ(quarn::stub_log_level, 5);
    EXPECT_EQ(firmware().pool_sizes.back(), 2048u);

    // 2041 + 1 + 5 = 2047 bytes, so "quiet" fits whole.
    std::string fits = std::string(2041, 'x') + " quiet";  // ends at byte 2047
    EXPECT_EQ(quarn::parse_options(fits.c_str()), quarn::EFI_SUCCESS);
    EXPECT_EQ(quarn::stub_log_level, 4);
}

TEST_F(TextOptions, VideoValuesWithThePrefixAreHandedOnInOrder) {
    // Only values that start with "efifb:", in that case, reach the video parser, so "EFIFB:list"
    // and "vesafb:list" are ignored and auto remains.
    EXPECT_EQ(quarn::parse_options("video=efifb:auto video=EFIFB:list video=vesafb:list"),
              quarn::EFI_SUCCESS);
    EXPECT_EQ(quarn::video_request.option, quarn::VIDEO_OPTION_AUTO);
    // The values are applied in order, so mode=3 replaces list. A bare "video" has no value and
    // changes nothing.
    EXPECT_EQ(quarn::parse_options("video=efifb:list video=efifb:mode=3 video"), quarn::EFI_SUCCESS);
    EXPECT_EQ(quarn::video_request.option, quarn::VIDEO_OPTION_MODE);
    EXPECT_EQ(quarn::video_request.mode_or_width, 3u);
}

// A leading quote, before the name or after '=', is stripped, and an unclosed quote runs to the
// end. A quote in the middle stays in the text ("b c\"x"). White space after '=' gives an empty
// value, and the rest skips the white space that follows.
TEST(TextSplitNextParam, QuotesAndSeparators) {
    struct row {
        const char* text;
        const char* name;
        const char* value;  // nullptr: no value
        const char* rest;
    };
    const row rows[] = {
        {"a=b c", "a", "b", "c"},
        {"a", "a", nullptr, ""},
        {"a=", "a", "", ""},
        {"a= b", "a", "", "b"},
        {"=a=b", "=a", "b", ""},
        {"a=b=c", "a", "b=c", ""},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"a=\"b c\" d", "a", "b c", "d"},
        {"a=\"b c\"x d", "a", "b c\"x", "d"},
        {"a=\"b c d", "a", "b c d", ""},
        {"\"a b", "a b", nullptr, ""},
        {"\"\" x", "", nullptr, "x"},
        {"\" x", " x", nullptr, ""},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"a=b\"c d\" e", "a", "b\"c d\"", "e"},
        {"a=\" x", "a", " x", ""},
        {"a=\"", "a", "", ""},
        {"a \t\n  b", "a", nullptr, "b"},
    };
    for (const row& r : rows) {
        std::string text = r.text;
        char* name = nullptr;
        // A non-null marker, so a missing value can be seen only if the call writes nullptr.
        char* value = reinterpret_cast<char*>(1);
        char* rest = quarn::split_next_param(text.data(), &name, &value);
        EXPECT_STREQ(name, r.name) << r.text;
        if (r.value == nullptr) {
            EXPECT_EQ(value, nullptr) << r.text;
        } else {
            ASSERT_NE(value, nullptr) << r.text;
            EXPECT_STREQ(value, r.value) << r.text;
        }
        EXPECT_STREQ(rest, r.rest) << r.text;
        // The rest always points inside the buffer, at most at its NUL.
        EXPECT_GE(rest, text.data());
        EXPECT_LE(rest, text.data() + text.size());
    }
}

// Items are split on commas, empty items are skipped, and only a whole item that matches exactly
// with its case counts.
TEST(TextOptionListHas, WholeItemsOnly) {
    EXPECT_TRUE(quarn::option_list_has("debug", "debug"));
    EXPECT_TRUE(quarn::option_list_has("a,,debug", "debug"));
    EXPECT_TRUE(quarn::option_list_has("nochunk,debug,x", "debug"));
    EXPECT_FALSE(quarn::option_list_has("debugx,xdebug", "debug"));
    EXPECT_FALSE(quarn::option_list_has("deb", "debug"));
    EXPECT_FALSE(quarn::option_list_has("Debug", "debug"));
    EXPECT_FALSE(quarn::option_list_has("", "debug"));
    EXPECT_FALSE(quarn::option_list_has("no_disable_early_pci_dma", "disable_early_pci_dma"));
}

TEST(TextCharacterClassTable, LatinOneClasses) {
    for (uint32_t c = 0; c < 256; ++c) {
        // The space bit is expected exactly for 0x09-0x0d, 0x20 and the Latin-1 no-break space
        // 0xa0.
        bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        EXPECT_EQ((quarn::character_class_table[c] & quarn::CHARACTER_CLASS_SPACE) != 0, space) << c;
    }
    // These pin the whole class byte for chosen characters; 0x80-0x9f carry no bits.
    const std::pair<uint32_t, uint8_t> samples[] = {
        {0x00, 0x08}, {0x0a, 0x28}, {0x1f, 0x08}, {0x20, 0xa0}, {0x2f, 0x10}, {0x30, 0x04},
        {0x40, 0x10}, {0x41, 0x41}, {0x46, 0x41}, {0x47, 0x01}, {0x5b, 0x10}, {0x61, 0x42},
        {0x67, 0x02}, {0x7e, 0x10}, {0x7f, 0x08}, {0x80, 0x00}, {0x9f, 0x00}, {0xa0, 0xa0},
        {0xbf, 0x10}, {0xc0, 0x01}, {0xd7, 0x10}, {0xde, 0x01}, {0xdf, 0x02}, {0xf7, 0x10},
        {0xff, 0x02},
    };
    for (auto [c, bits] : samples) EXPECT_EQ(quarn::character_class_table[c], bits) << c;
}

}  // namespace
