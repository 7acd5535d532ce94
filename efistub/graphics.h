// The graphics set-up and the key-stroke wait it pauses with: choosing a Graphics
// Output instance, applying the "video=efifb:" request and describing the frame buffer
// in display_info. The small routines are exposed for tests.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "quarn/boot_params.h"

namespace quarn {

// ---- key-stroke wait (keywait.cpp) ----
// Waits until a key is pressed (EFI_SUCCESS, key filled) or the time runs out
// (EFI_TIMEOUT, key untouched); EFI_UNSUPPORTED without console input.
EFI_STATUS wait_for_keystroke(uint32_t limit_microseconds, EFI_INPUT_KEY *key);

// The firmware timer counts in units of 100 ns.
inline constexpr uint64_t TIMER_UNITS_PER_MICROSECOND = 10;

// ---- graphics output (graphics.cpp) ----
inline constexpr uint32_t MODE_LIST_PAUSE_MICROSECONDS = 10000000;
inline constexpr uint32_t FB_CAPABILITY_BASE = 0x1;       // always set
inline constexpr uint32_t FB_CAPABILITY_BASE_HIGH = 0x2;  // fb_base_high is in use

// Answers true to stop the walk at mode i.
using gop_mode_predicate = bool (*)(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i,
                                    UINTN context);

// The best mode so far in the "auto" walk.
struct largest_mode_record {
    uint32_t mode;
    uint32_t pixels;  // HorizontalResolution x VerticalResolution, 32-bit product
    uint8_t bits;
};

// The first mode for which the predicate answered true, else the context itself. Modes
// whose QueryMode fails are skipped.
UINTN for_each_gop_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_predicate predicate,
                        UINTN context);
bool mode_matches_request(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i, UINTN context);
// context: the address of a largest_mode_record.
bool pick_largest_mode(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i, UINTN context);
// context: the current mode number.
bool print_mode_line(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i, UINTN context);

uint8_t pixel_format_bits(uint32_t format, const EFI_PIXEL_BITMASK &masks);
void mask_size_and_shift(uint32_t mask, uint8_t *position, uint8_t *size);

}  // namespace quarn
