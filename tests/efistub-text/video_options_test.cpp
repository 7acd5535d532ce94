// The "video=efifb:" grammar: each form, what is refused, and that the last accepted
// item wins while refused items leave the request alone.
#include "efistub/video_options.h"

#include <gtest/gtest.h>

// Found by argument-dependent lookup from inside GoogleTest.
namespace quarn {
// Compares all five fields, because EXPECT_EQ needs an equality operator for the record.
bool operator==(const video_request_record& a, const video_request_record& b) {
    return a.option == b.option && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.bits == b.bits;
}

std::ostream& operator<<(std::ostream& os, const video_request_record& r) {
    // bits is cast to int so that it prints as a number.
    return os << "{" << r.option << ", " << r.mode_or_width << ", " << r.height << ", "
              << r.pixel_format << ", " << int(r.bits) << "}";
}

}  // namespace quarn

namespace {

using quarn::video_request;
using quarn::video_request_record;

// Marks the record so that a refused item visibly changes nothing.
constexpr video_request_record UNTOUCHED{99, 98, 97, 96, 95};

// "mode=" accepts base prefixes, treats an empty value as 0, and cuts the value to 32 bits, so
// 4294967297 gives 1. It changes only option and mode_or_width, which is why "1024x768,mode=2"
// keeps 768, -1 and 0. The WxH form is decimal only. It sets pixel_format to -1 and bits to 0
// unless a suffix says otherwise. "auto" and "list" change only option. Items are comma-separated,
// the last accepted item wins, and refused or empty items are skipped.
TEST(TextVideoOption, EachFormAndWhatIsRefused) {
    struct row {
        const char* text;
        video_request_record expected;
    };
    const row rows[] = {
        {"mode=3", {1, 3, 97, 96, 95}},
        {"mode=0x10", {1, 16, 97, 96, 95}},
        {"mode=010", {1, 8, 97, 96, 95}},
        {"mode=", {1, 0, 97, 96, 95}},
        {"mode=4294967297", {1, 1, 97, 96, 95}},  // cut to 32 bits
        {"mode=3x", UNTOUCHED},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"1024x768-24", {2, 1024, 768, -1, 24}},
        {"1024x768-288", {2, 1024, 768, -1, 32}},
        {"1024x768-256", {2, 1024, 768, -1, 0}},
        {"0800x0600", {2, 800, 600, -1, 0}},  // base 10: no octal
        {"1024x768-rgbx", UNTOUCHED},
        {"1024x768-", UNTOUCHED},
        {"1024x768-RGB", UNTOUCHED},
        {"1024X768", UNTOUCHED},
        {"1024x", UNTOUCHED},
        {"1024", UNTOUCHED},
        {"x768", UNTOUCHED},
        {"1024x768x", UNTOUCHED},
        {"auto", {3, 98, 97, 96, 95}},
        {"list", {4, 98, 97, 96, 95}},
        {"autox", UNTOUCHED},
        {"Auto", UNTOUCHED},
        {" auto", UNTOUCHED},
        {"", UNTOUCHED},
        {",,", UNTOUCHED},
        {"list,auto", {3, 98, 97, 96, 95}},
        {"auto,list", {4, 98, 97, 96, 95}},
        {"auto,1024x768", {2, 1024, 768, -1, 0}},
        {"1024x768,mode=2", {1, 2, 768, -1, 0}},
        {"bogus,auto", {3, 98, 97, 96, 95}},
        {"auto,bogus,", {3, 98, 97, 96, 95}},
        {"mode=1,autox,640x480-rgbx", {1, 1, 97, 96, 95}},
    };
    for (const row& r : rows) {
        // Each row starts from the marker, so a refused item must leave all five fields unchanged.
        video_request = UNTOUCHED;
        quarn::parse_video_option(r.text);
        EXPECT_EQ(video_request, r.expected) << "\"" << r.text << "\"";
    }
}

// An empty prefix matches any text, and the comparison is case-sensitive.
TEST(TextVideoOption, BeginsWith) {
    EXPECT_TRUE(quarn::begins_with("mode=3", "mode="));
    EXPECT_TRUE(quarn::begins_with("abc", ""));
    EXPECT_FALSE(quarn::begins_with("mod", "mode="));
    EXPECT_FALSE(quarn::begins_with("Mode=3", "mode="));
}

}  // namespace
