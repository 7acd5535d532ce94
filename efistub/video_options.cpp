// The "video=efifb:" grammar: mode=N, WxH[-rgb|-bgr|-BITS], auto, list.
#include "efistub/video_options.h"

#include "extract/number.h"
#include "extract/string.h"

namespace quarn {

// Each accepted item overwrites only the fields it sets: a resolution item writes all five, a mode
// item writes the option and mode_or_width, and a word item writes the option alone. So
// "1024x768-bgr,auto" leaves height 768 and BGR behind with option AUTO.
video_request_record video_request;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An item ends at the text's end or at a ",", which is stepped over.
bool item_ends(const char*& cursor) {
    if (*cursor == 0) return true;
    if (*cursor == ',') {
        ++cursor;
        return true;
    }
    return false;
}

// Nothing is written and the cursor does not move unless the whole item is accepted, so the next
// reader can retry a rejected item from the same place.
bool read_mode_item(const char*& cursor) {
    if (!begins_with(cursor, "mode=")) return false;
    const char* end;
    // The number is cut to 32 bits.
    uint32_t mode = static_cast<uint32_t>(parse_u64(cursor + 5, &end, 0));
    if (!item_ends(end)) return false;
    video_request.option = VIDEO_OPTION_MODE;
    video_request.mode_or_width = mode;
    cursor = end;
    return true;
}

bool read_resolution_item(const char*& cursor) {
    if (!is_digit(*cursor)) return false;
    const char* p;
    uint32_t width = static_cast<uint32_t>(parse_u64(cursor, &p, 10));
    // Both dimensions must be present: "800" or "800x" alone is rejected.
    if (p[0] != 'x' || !is_digit(p[1])) return false;
    uint32_t height = static_cast<uint32_t>(parse_u64(p + 1, &p, 10));
    int32_t format = VIDEO_FORMAT_ANY;
    uint8_t bits = 0;
    if (*p == '-') {
        ++p;
        if (begins_with(p, "rgb")) {
            p += 3;
            format = VIDEO_FORMAT_RGB;
        } else if (begins_with(p, "bgr")) {
            p += 3;
            format = VIDEO_FORMAT_BGR;
        } else if (is_digit(*p)) {
            // A depth such as "-32" is kept in 8 bits.
            bits = static_cast<uint8_t>(parse_u64(p, &p, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(p)) return false;
    video_request.option = VIDEO_OPTION_RESOLUTION;
    video_request.mode_or_width = width;
    video_request.height = height;
    video_request.pixel_format = format;
    video_request.bits = bits;
    cursor = p;
    return true;
}

bool read_word_item(const char*& cursor, const char* word, uint32_t option) {
    if (!begins_with(cursor, word)) return false;
    const char* p = cursor + strlen(word);
    if (!item_ends(p)) return false;
    video_request.option = option;
    cursor = p;
    return true;
}

}  // namespace

bool begins_with(const char* string, const char* prefix) {
    return strncmp(string, prefix, strlen(prefix)) == 0;
}

void parse_video_option(const char* text) {
    const char* cursor = text;
    while (*cursor != 0) {
        // The readers are tried in this order, and each one that accepts has already stepped past
        // its comma.
        if (read_mode_item(cursor) || read_resolution_item(cursor) ||
            read_word_item(cursor, "auto", VIDEO_OPTION_AUTO) ||
            read_word_item(cursor, "list", VIDEO_OPTION_LIST)) {
            continue;
        }
        while (*cursor != 0 && *cursor != ',') ++cursor;
        if (*cursor == ',') ++cursor;
    }
}

}  // namespace quarn
