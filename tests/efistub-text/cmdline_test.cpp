// The command line from the load options: UTF-16 to UTF-8, where the text ends, the
// 2047-byte limit and its cut at unquoted white space, surrogates, odd sizes, the
// EFI_LOAD_OPTION workaround and the measurement of the raw options.
#include "efistub/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/console.h"
#include "fake_firmware.h"

namespace {

using quarn::fake::console_text;
using quarn::fake::firmware;

std::vector<uint8_t> utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t u : text) {
        bytes.push_back(static_cast<uint8_t>(u));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

class TextCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::fake::reset_firmware();
        firmware().have_tcg2 = true;
        quarn::stub_log_level = quarn::DEFAULT_LOG_LEVEL;
        quarn::load_option_warned = 0;
        quarn::optional_data_warned = 0;
    }

    // Converts options held in a block of exactly their size (so a read past them is
    // a read past the block) and returns the text up to its NUL.
    std::string convert(const std::vector<uint8_t>& bytes, int64_t size = -1) {
        options_ = bytes;
        image_ = quarn::EFI_LOADED_IMAGE_PROTOCOL{};
        image_.LoadOptions = options_.empty() ? nullptr : options_.data();
        image_.LoadOptionsSize = size < 0 ? options_.size() : static_cast<uint32_t>(size);
        line_ = quarn::build_command_line(&image_);
        if (line_ == nullptr) return "<null>";
        block_size_ = firmware().pool_sizes.back();
        return std::string(line_);
    }
    std::string convert(const std::u16string& text) { return convert(utf16(text)); }

    std::vector<uint8_t> options_;
    quarn::EFI_LOADED_IMAGE_PROTOCOL image_{};
    char* line_ = nullptr;
    uint32_t block_size_ = 0;
};

TEST_F(TextCommandLine, NoOptionsGiveAnEmptyLineAndNoMeasurement) {
    EXPECT_EQ(convert(std::vector<uint8_t>{}), "");
    EXPECT_EQ(block_size_, 1u);
    EXPECT_TRUE(firmware().tcg2_calls.empty());

    uint8_t unit[2] = {'a', 0};
    image_ = {};
    image_.LoadOptions = unit;
    image_.LoadOptionsSize = 0;
    ASSERT_NE(line_ = quarn::build_command_line(&image_), nullptr);
    EXPECT_STREQ(line_, "");
    EXPECT_TRUE(firmware().tcg2_calls.empty());
}

TEST_F(TextCommandLine, TextEndsAtANulOrLineFeedUnit) {
    std::u16string text = u"a b";
    text += char16_t(0);
    text += u"more";
    EXPECT_EQ(convert(text), "a b");
    EXPECT_EQ(block_size_, 4u);
    // The raw options are measured whole, with the load-options event.
    ASSERT_EQ(firmware().tcg2_calls.size(), 1u);
    const auto& m = firmware().tcg2_calls[0];
    EXPECT_EQ(m.data, reinterpret_cast<uintptr_t>(options_.data()));
    EXPECT_EQ(m.length, options_.size());
    EXPECT_EQ(std::string(m.record.begin() + 26, m.record.end()),
              std::string("LOADED_IMAGE::LoadOptions", 26));

    EXPECT_EQ(convert(u"root=/dev/sda\nquiet"), "root=/dev/sda");
    EXPECT_EQ(convert(u"\u00e9t\u00e9 \u20ac"), "\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
}

TEST_F(TextCommandLine, OddSizeDropsTheLastByteFromTheText) {
    EXPECT_EQ(convert(utf16(u"abc"), 5), "ab");
    EXPECT_EQ(firmware().tcg2_calls.back().length, 5u);
}

TEST_F(TextCommandLine, SurrogatesCountAsTheFormatterWritesThem) {
    struct row {
        std::u16string units;
        std::string line;
        uint32_t block;
    };
    const row rows[] = {
        {{'a', 0xd83d, 0xde00}, "a\xf0\x9f\x98\x80", 6},
        {{0xdc00, 'x'}, "\xef\xbf\xbd" "x", 5},
        {{0xd800, 'x'}, "\xef\xbf\xbd" "x", 5},
        {{'a', 0xd800}, "a", 2},  // a half character at the very end is dropped
        // A lone high surrogate as the last counted character needs room for four
        // bytes in the formatter, so the text ends three bytes short of its block.
        {{'a', 0xd800, '\n', 'b'}, "a", 5},
    };
    for (const row& r : rows) {
        EXPECT_EQ(convert(r.units), r.line);
        EXPECT_EQ(block_size_, r.block);
    }
}

TEST_F(TextCommandLine, LongLinesAreCutAtTheLastUnquotedWhiteSpace) {
    std::u16string exact(2047, u'x');
    exact[100] = u' ';
    EXPECT_EQ(convert(exact).size(), 2047u);
    EXPECT_EQ(console_text(), "");

    std::u16string over(2048, u'y');
    over[2040] = u' ';  // its 2041st byte
    over[10] = u'\t';
    EXPECT_EQ(convert(over), std::string(10, 'y') + '\t' + std::string(2029, 'y'));
    EXPECT_EQ(block_size_, 2041u);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Command line is too long: truncated to 2040 bytes\r\n");

    quarn::fake::reset_firmware();
    EXPECT_EQ(convert(std::u16string(3000, u'z')), "");
    EXPECT_EQ(block_size_, 1u);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");

    // White space inside double quotes is never a cut point; an odd quote shelters the
    // rest of the text.
    std::u16string quoted = u"a=\"b c\" d=\"e " + std::u16string(2100, u'f');
    EXPECT_EQ(convert(quoted), "a=\"b c\"");

    // Multi-byte characters count their UTF-8 size against the limit.
    std::u16string wide = u"ab " + std::u16string(1022, u'\u00e9');  // 3 + 2044 bytes
    EXPECT_EQ(convert(wide).size(), 2047u);
    wide += u'\u00e9';
    EXPECT_EQ(convert(wide), "ab");
}

// Attributes, FilePathListLength, a one-word Description, one 8-byte node and the end
// node, then the OptionalData.
std::vector<uint8_t> load_option(uint32_t attributes, uint16_t list_length, uint16_t node_length,
                                 const std::u16string& optional) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
    b.push_back(static_cast<uint8_t>(list_length));
    b.push_back(static_cast<uint8_t>(list_length >> 8));
    for (uint8_t x : utf16(u"boot")) b.push_back(x);
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), {0x04, 0x04, static_cast<uint8_t>(node_length), 0, 1, 2, 3, 4});
    b.insert(b.end(), {0x7f, 0xff, 0x04, 0x00});
    for (uint8_t x : utf16(optional)) b.push_back(x);
    return b;
}

TEST_F(TextCommandLine, AWholeLoadOptionYieldsItsOptionalDataWithOneWarningEach) {
    const std::string warnings =
        "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
        "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    std::vector<uint8_t> wrapped = load_option(0x1, 12, 8, u"root=x quiet");
    EXPECT_EQ(convert(wrapped), "root=x quiet");
    EXPECT_EQ(console_text(), warnings);
    EXPECT_EQ(firmware().tcg2_calls.back().length, wrapped.size());  // measured wrapped

    // A later unwrap of the same options (the file loader's) prints nothing more.
    const void* options = wrapped.data();
    uint32_t size = wrapped.size();
    quarn::unwrap_load_options(&options, &size);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(options, wrapped.data() + wrapped.size() - 24);
    EXPECT_EQ(console_text(), warnings);

    EXPECT_EQ(convert(load_option(0x1f09, 12, 8, u"hidden")), "hidden");
    EXPECT_EQ(convert(load_option(0x1, 12, 8, u"")), "");
    const void* empty = options_.data();
    uint32_t empty_size = options_.size();
    quarn::unwrap_load_options(&empty, &empty_size);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(empty_size, 0u);
}

// The file path list ends at the first end-of-entire-path node, whatever the top bit of its
// type; an end-of-instance node (subtype 1) is passed over like any other.
TEST_F(TextCommandLine, TheFilePathListEndsAtTheEndOfTheEntirePath) {
    using node = std::vector<uint8_t>;
    const node file = {0x04, 0x04, 8, 0, 1, 2, 3, 4};
    const node end = {0x7f, 0xff, 4, 0};
    struct row {
        const char* name;
        std::vector<node> nodes;
    };
    const row rows[] = {
        {"end node type 0xff", {file, {0xff, 0xff, 4, 0}}},
        {"end of an instance, then a second instance", {file, {0x7f, 0x01, 4, 0}, file, end}},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> list;
        for (const node& n : r.nodes) list.insert(list.end(), n.begin(), n.end());
        std::vector<uint8_t> b = {1, 0, 0, 0, static_cast<uint8_t>(list.size()), 0};
        for (uint8_t x : utf16(u"d")) b.push_back(x);
        b.insert(b.end(), {0, 0});
        b.insert(b.end(), list.begin(), list.end());
        for (uint8_t x : utf16(u"root=x")) b.push_back(x);
        EXPECT_EQ(convert(b), "root=x") << r.name;
    }
}

TEST_F(TextCommandLine, AnythingElseIsConvertedUnchangedAndSilently) {
    // The high half of Attributes is a 0 unit, so the text is one character: the low half.
    struct row {
        uint32_t attributes;
        uint16_t list_length;
        uint16_t node_length;
    };
    const row rows[] = {
        {0x2, 12, 8},     // FORCE_RECONNECT
        {0x4, 12, 8},     // a bit outside the accepted set
        {0x1, 11, 8},     // FilePathListLength does not match
        {0x1, 12, 3},     // node shorter than its header
        {0x1, 12, 200},   // node longer than what is left
    };
    for (const row& r : rows) {
        std::string expected(1, static_cast<char>(r.attributes & 0xff));
        EXPECT_EQ(convert(load_option(r.attributes, r.list_length, r.node_length, u"text")), expected)
            << r.attributes << " " << r.list_length << " " << r.node_length;
    }
    EXPECT_EQ(console_text(), "");

    // Too short for the header, or a Description without its 0 unit.
    std::vector<uint8_t> short_option = {1, 0, 0, 0, 12};
    const void* p = short_option.data();
    uint32_t size = short_option.size();
    quarn::unwrap_load_options(&p, &size);
    EXPECT_EQ(p, short_option.data());
    std::vector<uint8_t> no_end = {1, 0, 0, 0, 12, 0, 'a', 0, 'b'};
    p = no_end.data();
    size = no_end.size();
    quarn::unwrap_load_options(&p, &size);
    EXPECT_EQ(p, no_end.data());
    EXPECT_EQ(size, no_end.size());
}

TEST_F(TextCommandLine, AFailedAllocationGivesNull) {
    firmware().fail_pool_at = 1;  // the measurement's record is the first block
    EXPECT_EQ(convert(u"quiet"), "<null>");
    quarn::fake::reset_firmware();
    firmware().fail_pool_at = 0;
    EXPECT_EQ(convert(u"quiet"), "<null>");
}

}  // namespace
