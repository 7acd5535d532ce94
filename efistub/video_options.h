// The graphics mode asked for with "video=efifb:...": read here, acted on by the
// graphics set-up.
#pragma once

#include <stdint.h>

namespace quarn {

enum video_option_kind : uint32_t {
    VIDEO_OPTION_NONE = 0,
    VIDEO_OPTION_MODE = 1,
    VIDEO_OPTION_RESOLUTION = 2,
    VIDEO_OPTION_AUTO = 3,
    VIDEO_OPTION_LIST = 4,
};

inline constexpr int32_t VIDEO_FORMAT_ANY = -1;
inline constexpr int32_t VIDEO_FORMAT_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
inline constexpr int32_t VIDEO_FORMAT_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

struct video_request_record {
    uint32_t option;         // video_option_kind
    uint32_t mode_or_width;  // mode number, or width in pixels
    uint32_t height;
    int32_t pixel_format;    // VIDEO_FORMAT_*
    uint8_t bits;            // bits per pixel, 0 for any
};

// Zero-initialised: no request.
extern video_request_record video_request;

// The text after "efifb:": items separated by ",", the last accepted one wins;
// malformed items are skipped silently.
void parse_video_option(const char* text);
bool begins_with(const char* string, const char* prefix);

}  // namespace quarn
