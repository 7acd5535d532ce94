// Tells the kernel where the firmware's frame buffer is and how its pixels are laid out:
// picks a Graphics Output instance, applies the "video=efifb:" request, and fills
// display_info from the mode then current.
#include "efistub/graphics.h"

#include "efistub/console.h"
#include "efistub/steps.h"
#include "efistub/stub.h"
#include "efistub/video_options.h"

namespace quarn {

namespace {

// PixelRedGreenBlue, PixelBlueGreenRed and PixelBitMask come first in the UEFI enumeration, so
// this bound accepts exactly the formats with a linear frame buffer and rejects PixelBltOnly and
// anything after it.
constexpr uint32_t LAST_USABLE_FORMAT = PixelBitMask;
constexpr uint8_t DIRECT_COLOUR_BITS = 32;
constexpr uint8_t DIRECT_COLOUR_BYTES = 4;
constexpr uint8_t CHANNEL_BITS = 8;
constexpr uint16_t FB_SINGLE_PAGE = 1;

bool usable_format(uint32_t format) { return format <= LAST_USABLE_FORMAT; }

// __builtin_ctz and __builtin_clz are undefined for zero. Both callers test for a zero mask first.
uint8_t lowest_set_bit(uint32_t value) { return uint8_t(__builtin_ctz(value)); }
uint8_t highest_set_bit(uint32_t value) { return uint8_t(31 - __builtin_clz(value)); }

// A bitmask format gets an empty name, so print_mode_line shows its bit count in that place
// instead.
const char *format_name(uint32_t format) {
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
    }
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *gop_of(EFI_HANDLE handle) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(
        handle, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), reinterpret_cast<void **>(&gop));
    return status == EFI_SUCCESS ? gop : nullptr;
}

bool is_console_out(EFI_HANDLE handle) {
    // Passed only because HandleProtocol needs somewhere to write.
    void *tag = nullptr;  // only its presence counts
    return boot_services()->HandleProtocol(handle, efi_guid_arg(CONSOLE_OUT_DEVICE_TAG_GUID),
                                           &tag) == EFI_SUCCESS;
}

// A usable GOP on a console output device, else the first usable one in handle order.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_gop(EFI_HANDLE *handles, UINTN count) {
    // Remembers the first usable GOP, in case no console output device has one.
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = gop_of(handles[i]);
        if (gop == nullptr || !usable_format(gop->Mode->Info->PixelFormat)) continue;
        if (is_console_out(handles[i])) return gop;
        if (first == nullptr) first = gop;
    }
    return first;
}

// In mode-number requests mode_or_width holds a mode index. An index out of range, a failed query
// or an unusable format keeps the current mode; for example, with MaxMode 5 a request for 7 keeps
// the current mode.
uint32_t requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
    uint32_t wanted = video_request.mode_or_width;
    if (wanted == current) return current;
    if (wanted >= gop->Mode->MaxMode) {
        stub_printf("\x01" "3ERROR: Requested mode is invalid\n");
        return current;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    UINTN info_size = 0;
    uint32_t selected = current;
    if (gop->QueryMode(gop, wanted, &info_size, &info) != EFI_SUCCESS)
        stub_printf("\x01" "3ERROR: Couldn't get mode information\n");
    else if (!usable_format(info->PixelFormat))
        stub_printf("\x01" "3ERROR: Invalid PixelFormat\n");
    else
        selected = wanted;
    free_pool_ptr(&info);
    return selected;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
    stub_printf("Available graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for_each_gop_mode(gop, print_mode_line, current);
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    // Waits for a key or the timeout. If reading fails, it stalls for the same time instead, so
    // the list still stays on screen.
    EFI_STATUS status = wait_for_keystroke(MODE_LIST_PAUSE_MICROSECONDS, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_printf("\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(MODE_LIST_PAUSE_MICROSECONDS);
    }
}

// Every branch returns a mode number; the caller calls SetMode only when that number differs from
// the current mode.
uint32_t select_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    uint32_t current = gop->Mode->Mode;
    switch (video_request.option) {
    case VIDEO_OPTION_MODE:
        return requested_mode_number(gop, current);
    case VIDEO_OPTION_RESOLUTION:
        // The current mode is checked first from Mode->Info, which saves a scan. Otherwise the
        // scan returns the first matching index, or current, which is passed as context, when
        // nothing matches.
        if (mode_matches_request(gop->Mode->Info, current, 0)) return current;
        return uint32_t(for_each_gop_mode(gop, mode_matches_request, current));
    case VIDEO_OPTION_AUTO: {
        // best starts at zero, so if no mode is usable, mode 0 is returned. Because the comparison
        // is strict, the earliest of equal modes wins.
        largest_mode_record best = {};
        for_each_gop_mode(gop, pick_largest_mode, reinterpret_cast<UINTN>(&best));
        return best.mode;
    }
    case VIDEO_OPTION_LIST:
        list_modes(gop, current);
        return current;
    default:
        return current;
    }
}

void set_channel(uint8_t *size, uint8_t *position, uint8_t size_value, uint8_t position_value) {
    *size = size_value;
    *position = position_value;
}

void fill_display_info(display_info *di, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    di->video_type = VIDEO_TYPE_EFI;
    di->fb_width = uint16_t(info->HorizontalResolution);
    di->fb_height = uint16_t(info->VerticalResolution);
    // The 64-bit base is split into halves, and the high-base capability is set only if the upper
    // half is nonzero.
    di->fb_base = uint32_t(mode->FrameBufferBase);
    di->fb_base_high = uint32_t(mode->FrameBufferBase >> 32);
    di->fb_capabilities |= FB_CAPABILITY_BASE;
    if (di->fb_base_high != 0) di->fb_capabilities |= FB_CAPABILITY_BASE_HIGH;
    di->fb_pages = FB_SINGLE_PAGE;

    // A red mask of 0x00ff0000 gives position 16 and size 8. Bits per pixel is the sum of the four
    // sizes, so four 8-bit masks give 32. At 1920 pixels per scan line that makes 7680 bytes per
    // line.
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        mask_size_and_shift(m.RedMask, &di->red_position, &di->red_size);
        mask_size_and_shift(m.GreenMask, &di->green_position, &di->green_size);
        mask_size_and_shift(m.BlueMask, &di->blue_position, &di->blue_size);
        mask_size_and_shift(m.ReservedMask, &di->reserved_position, &di->reserved_size);
        di->fb_bits_per_pixel =
            uint16_t(di->red_size + di->green_size + di->blue_size + di->reserved_size);
        di->fb_line_bytes = uint16_t((di->fb_bits_per_pixel * info->PixelsPerScanLine) / 8);
    } else {
        // Both 8-bit formats are fixed 32-bit layouts; only the places of red and blue differ.
        di->fb_bits_per_pixel = DIRECT_COLOUR_BITS;
        di->fb_line_bytes = uint16_t(info->PixelsPerScanLine * DIRECT_COLOUR_BYTES);
        set_channel(&di->green_size, &di->green_position, CHANNEL_BITS, 8);
        set_channel(&di->reserved_size, &di->reserved_position, CHANNEL_BITS, 24);
        if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
            set_channel(&di->red_size, &di->red_position, CHANNEL_BITS, 0);
            set_channel(&di->blue_size, &di->blue_position, CHANNEL_BITS, 16);
        } else {
            // Blue-green-red, and the layout assumed for any other format.
            set_channel(&di->red_size, &di->red_position, CHANNEL_BITS, 16);
            set_channel(&di->blue_size, &di->blue_position, CHANNEL_BITS, 0);
        }
    }
    // PixelsPerScanLine may be wider than fb_width, so the size includes the padding at the end of
    // each line.
    di->fb_size = uint32_t(di->fb_line_bytes) * di->fb_height;
}

}  // namespace

// The size is the span from the lowest to the highest set bit, gaps included. 0x0000ff00 gives
// position 8 and size 8, and 0x0000f0f0 gives position 4 and size 12.
void mask_size_and_shift(uint32_t mask, uint8_t *position, uint8_t *size) {
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    *position = lowest_set_bit(mask);
    *size = uint8_t(highest_set_bit(mask) - *position + 1);
}

// Gives the span of all four masks together. Red 0xff0000, green 0xff00, blue 0xff and no reserved
// mask give 24. The two direct formats count as 32.
uint8_t pixel_format_bits(uint32_t format, const EFI_PIXEL_BITMASK &masks) {
    if (format != PixelBitMask) return DIRECT_COLOUR_BITS;
    uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
    if (all == 0) return 0;
    return uint8_t(highest_set_bit(all) - lowest_set_bit(all) + 1);
}

// Returns the first index whose predicate returns true, else context unchanged. Callers pass the
// current mode as context so that it is the default, or a record pointer when they ignore the
// result.
UINTN for_each_gop_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_predicate predicate,
                        UINTN context) {
    for (uint32_t i = 0; i < gop->Mode->MaxMode; i++) {
        // Cleared each time so that a failed query never frees the previous buffer again.
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
        UINTN info_size = 0;
        if (gop->QueryMode(gop, i, &info_size, &info) != EFI_SUCCESS) {
            free_pool_ptr(&info);
            continue;
        }
        bool stop = predicate(info, i, context);
        free_pool_ptr(&info);
        if (stop) return i;
    }
    return context;
}

// A negative pixel_format or a zero bits value in the request matches any mode.
bool mode_matches_request(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t, UINTN) {
    const video_request_record &r = video_request;
    return usable_format(info->PixelFormat) && info->HorizontalResolution == r.mode_or_width &&
           info->VerticalResolution == r.height &&
           (r.pixel_format < 0 || uint32_t(r.pixel_format) == info->PixelFormat) &&
           (r.bits == 0 || r.bits == pixel_format_bits(info->PixelFormat, info->PixelInformation));
}

// Always returns false so that every mode is seen; the result builds up in the record that context
// points to.
bool pick_largest_mode(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i, UINTN context) {
    if (!usable_format(info->PixelFormat)) return false;
    largest_mode_record *best = reinterpret_cast<largest_mode_record *>(context);
    uint32_t pixels = info->HorizontalResolution * info->VerticalResolution;
    uint8_t bits = pixel_format_bits(info->PixelFormat, info->PixelInformation);
    if (pixels > best->pixels || (pixels == best->pixels && bits > best->bits)) {
        best->mode = i;
        best->pixels = pixels;
        best->bits = bits;
    }
    return false;
}

bool print_mode_line(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t i, UINTN context) {
    uint32_t format = info->PixelFormat;
    uint8_t bits = format == PixelBitMask ? pixel_format_bits(format, info->PixelInformation) : 0;
    // With precision zero, a standard printf writes no digits for a zero value, so only bitmask
    // modes show a bit count.
    stub_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == context ? '*' : ' ',
                usable_format(format) ? ' ' : '-', info->HorizontalResolution,
                info->VerticalResolution, format_name(format), bits);
    return false;
}

EFI_STATUS configure_graphics_output(display_info *info) {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = boot_services()->LocateHandleBuffer(
        ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr, &count, &handles);
    // Without any GOP handle the zero_page display info is left as the caller cleared it.
    if (status != EFI_SUCCESS) return status;

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_gop(handles, count);
    if (gop == nullptr) {
        free_pool_ptr(&handles);
        return EFI_NOT_FOUND;
    }

    uint32_t selected = select_mode(gop);
    // A failed SetMode is only reported; display_info then describes whichever mode is still
    // current.
    if (selected != gop->Mode->Mode && gop->SetMode(gop, selected) != EFI_SUCCESS)
        stub_printf("\x01" "3ERROR: Failed to set requested mode\n");

    fill_display_info(info, gop->Mode);
    free_pool_ptr(&handles);
    return EFI_SUCCESS;
}

}  // namespace quarn
