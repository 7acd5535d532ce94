// The three video drivers: built-in VGA text modes made from BIOS fonts and CRT
// controller timings, the modes the VESA BIOS Extension reports, and plain BIOS mode
// numbers found by trying them (only on request: it flashes the screen).
#include "setup/machine.h"
#include "setup/video.h"

namespace quarn {

// Read after the VBE controller-information call for the mode-list pointer, the version, the
// capabilities and the total memory.
vbe_info_block vbe_controller_info;
// Holds the last mode queried by vbe_mode_info_get; vbe_display_info_fill reads it, so the mode
// being set must be the last one queried.
vbe_mode_info_block vbe_mode_info;

// Added to a VBE mode number to make its list number, so VBE mode 0x118 is listed as 0x318;
// vbe_mode_set subtracts it again.
inline constexpr uint16_t VESA_MODE_BASE = 0x200;
inline constexpr uint16_t BIOS_MODE_BASE = 0x100;
inline constexpr int DRIVER_VESA = 1;
inline constexpr int DRIVER_BIOS = 2;

video_driver video_drivers[VIDEO_DRIVER_COUNT] = {
    {"VGA", vga_text_mode_set, vga_adapter_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_mode_set, vbe_modes_scan, nullptr, 0, 0, VESA_MODE_BASE, 0x200},
    {"BIOS", bios_driver_set, bios_modes_scan, nullptr, 0, 1, BIOS_MODE_BASE, 0x80},
};

// ---- VGA ----
inline constexpr uint16_t VGA_MISC_READ = 0x3cc;
inline constexpr uint16_t VGA_MISC_WRITE = 0x3c2;
inline constexpr uint16_t VGA_ATTRIBUTE = 0x3c0;
inline constexpr uint16_t VGA_GRAPHICS = 0x3ce;
inline constexpr uint8_t VGA_MISC_COLOUR = 0x01;
inline constexpr uint8_t CRTC_OVERFLOW = 0x07;
inline constexpr uint8_t CRTC_DISPLAY_END = 0x12;
inline constexpr uint8_t CRTC_CURSOR_LOW = 0x0f;
inline constexpr uint8_t OVERFLOW_480_LINES = 0x3e;
inline constexpr uint16_t EGA_INFO = 0x1200;
inline constexpr uint8_t EGA_INFO_BL = 0x10;
inline constexpr uint16_t DISPLAY_COMBINATION = 0x1a00;
inline constexpr uint8_t DISPLAY_COMBINATION_OK = 0x1a;
inline constexpr uint16_t VIDEO_ALT_SELECT = 0x1201;  // BL picks the function

// Indexed by adapter_class along with adapter_names and adapter_counts, so each count must equal
// its list's length.
static const video_mode_entry cga_text_modes[] = {{0x0f00, 80, 25, 0}};
static const video_mode_entry ega_text_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
static const video_mode_entry vga_text_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0}};
static const char* const adapter_names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
static const video_mode_entry* const adapter_lists[] = {cga_text_modes, ega_text_modes, vga_text_modes};
static const uint8_t adapter_counts[] = {1, 2, 7};

uint16_t vga_crtc_port_detect() {
    return (setup_port_io.read8(VGA_MISC_READ) & VGA_MISC_COLOUR) ? CRTC_COLOUR : CRTC_MONO;
}

// Classes the adapter by two BIOS calls, points the VGA driver's name and list at that class's
// entries and returns their count. An adapter without the EGA information call leaves BL at 0x10;
// only a VGA answers the display-combination call with AL = 0x1a.
int vga_adapter_probe() {
    const bios_reg_block& out = video_bios(EGA_INFO, EGA_INFO_BL);
    display_info& d = setup_zero_page.display_info;
    d.ega_info = out.bx;
    if (out.bl == EGA_INFO_BL) {
        adapter_class = ADAPTER_CLASS_CGA;
    } else {
        video_bios(DISPLAY_COMBINATION, EGA_INFO_BL);  // the same block as out
        if (out.al == DISPLAY_COMBINATION_OK) {
            adapter_class = ADAPTER_CLASS_VGA;
            d.video_type = 1;
        } else {
            adapter_class = ADAPTER_CLASS_EGA;
        }
    }
    video_drivers[0].name = adapter_names[adapter_class];
    video_drivers[0].modes = adapter_lists[adapter_class];
    return adapter_counts[adapter_class];
}

void vga_load_8x8_font() {
    video_bios(0x1112);
    video_bios(0x1200, 0x20);  // alternate print-screen routine
    video_bios(VIDEO_ALT_SELECT, 0x34);  // cursor emulation off
    video_bios(0x0100, 0, 0x0607);
}

void vga_load_8x14_font() {
    video_bios(0x1111);
    video_bios(VIDEO_ALT_SELECT, 0x34);
    video_bios(0x0100, 0, 0x0b0c);
}

void vga_program_480_lines() {
    // Register, value: the vertical timings of 480 scan lines (0x11 first, which also
    // lifts the write protection of registers 0-7).
    static const uint8_t timings[] = {0x11, 0x0c, 0x06, 0x0b, 0x07, 0x3e, 0x10, 0xea,
                                      0x12, 0xdf, 0x15, 0xe7, 0x16, 0x04};
    uint16_t crtc = vga_crtc_port_detect();
    for (unsigned i = 0; i < sizeof timings; i += 2) indexed_reg_write(timings[i + 1], crtc, timings[i]);
    // Sets the sync polarity bits 6-7 of the miscellaneous output, which select 480 lines on a
    // VGA, keeping its colour and clock-select bits (mask 0x0d).
    setup_port_io.write8((setup_port_io.read8(VGA_MISC_READ) & 0x0d) | 0xe2, VGA_MISC_WRITE);
}

// The display end is 9 bits, its bit 8 in the overflow register, so both are written: 480 lines
// give 479 = 0x1df, written as 0xdf, and 476 give 475 = 0x1db, written as 0xdb.
void vga_display_end(uint16_t lines) {
    uint16_t crtc = vga_crtc_port_detect();
    indexed_reg_write(OVERFLOW_480_LINES, crtc, CRTC_OVERFLOW);
    indexed_reg_write(static_cast<uint8_t>(lines - 1), crtc, CRTC_DISPLAY_END);
}

// What each built-in mode 0x0f00-0x0f07 needs after the basic text mode, in this order.
inline constexpr uint8_t STEP_480_LINES = 0x01, STEP_350_LINES = 0x02, STEP_FONT_8X8 = 0x04,
                         STEP_FONT_8X14 = 0x08, STEP_END_476 = 0x10;
static const uint8_t vga_text_mode_steps[] = {
    0,                                                 // 80x25
    STEP_FONT_8X8,                                     // 80x50 (VGA), 80x43 (EGA)
    STEP_350_LINES | STEP_FONT_8X8,                    // 80x43
    STEP_FONT_8X14,                                    // 80x28
    0,                                                 // (the current mode: never set)
    STEP_480_LINES,                                    // 80x30
    STEP_480_LINES | STEP_FONT_8X14 | STEP_END_476,    // 80x34
    STEP_480_LINES | STEP_FONT_8X8,                    // 80x60
};

// Sets text mode 7 on a monochrome adapter or 3 otherwise, then applies the mode's steps in a
// fixed order, the display end last because the font loads change it. For 0x0f06, n = 6: 480
// lines, the 8x14 font and an end of 476 give 476 / 14 = 34 rows.
int vga_text_mode_set(const video_mode_entry* entry) {
    const bios_reg_block& out = video_bios(0x0f00);
    video_bios(out.al == 7 ? 7 : 3);
    screen_restore_needed = 1;
    forced_columns = entry->width;
    forced_rows = entry->height;
    uint16_t n = static_cast<uint16_t>(entry->mode - VGA_MODE_80X25);
    // A mode below VGA_MODE_80X25 wraps to a large n and gets no steps.
    uint8_t steps = n < sizeof vga_text_mode_steps ? vga_text_mode_steps[n] : 0;
    if (steps & STEP_480_LINES) vga_program_480_lines();
    if (steps & STEP_350_LINES) {
        // AL = 1 selects 350 scan lines for the next mode set; with the 8x8 font that gives 350 /
        // 8 = 43 rows.
        video_bios(VIDEO_ALT_SELECT, 0x30);
        video_bios(0x0003);  // mode 3 again, now with 350 lines
    }
    if (steps & STEP_FONT_8X8) vga_load_8x8_font();
    if (steps & STEP_FONT_8X14) vga_load_8x14_font();
    if (steps & STEP_480_LINES) vga_display_end(steps & STEP_END_476 ? 476 : 480);
    return 0;
}

// ---- VESA ----
inline constexpr uint16_t VBE_SET_MODE = 0x4f02;
inline constexpr uint16_t VBE_DAC_FORMAT = 0x4f08;
inline constexpr uint16_t VBE_PM_INTERFACE = 0x4f0a;
inline constexpr uint16_t VBE_LINEAR_FRAME_BUFFER = 0x4000;
inline constexpr uint16_t VBE_LIST_END = 0xffff;
inline constexpr uint16_t VBE_HIGHEST_LISTED = 0x1ff;
inline constexpr uint16_t VBE_OLDEST_REFUSED = 0x0101;
inline constexpr uint16_t MODE_TEXT_MASK = 0x15, MODE_TEXT = 0x05;  // supported, BIOS output, not graphics
inline constexpr uint16_t MODE_GRAPHICS = 0x99;  // supported, colour, graphics, linear frame buffer
inline constexpr uint8_t MEMORY_PACKED_PIXEL = 4, MEMORY_DIRECT_COLOUR = 6;
inline constexpr uint8_t DAC_DEFAULT_BITS = 6;
inline constexpr uint32_t VBE_CAN_SWITCH_DAC = 0x01;
inline constexpr uint8_t VIDEO_TYPE_VESA = 0x23;

// Zeroes the shared block first, so no field of an earlier mode lingers; returns nonzero unless
// the BIOS answers VBE_OK.
static int vbe_mode_info_get(uint16_t n) {
    setup16_memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    return video_bios(VBE_MODE_INFO, 0, n).ax != VBE_OK;
}

// Publishes the heap list before any check, so a refused or failed probe leaves it empty and
// returns 0.
int vbe_modes_scan() {
    video_mode_entry* list = setup_heap_list();
    video_drivers[DRIVER_VESA].modes = list;
    if (video_bios(VBE_CONTROLLER_INFO).ax != VBE_OK || vbe_controller_info.signature_word != VBE_SIGNATURE ||
        vbe_controller_info.VbeVersion <= VBE_OLDEST_REFUSED)
        return 0;

    // VideoModePtr is a real-mode far pointer, segment in the high half and offset in the low; the
    // list is 16-bit words up to 0xffff, cut short when the heap has no room for another entry.
    uint16_t segment = static_cast<uint16_t>(vbe_controller_info.VideoModePtr >> 16);
    uint16_t offset = static_cast<uint16_t>(vbe_controller_info.VideoModePtr);
    int count = 0;
    for (;; offset += 2) {
        if (setup_heap_free() < static_cast<int32_t>(sizeof(video_mode_entry))) break;
        uint16_t n = far_read16(segment, offset);
        if (n == VBE_LIST_END) break;
        if (n > VBE_HIGHEST_LISTED || vbe_mode_info_get(n)) continue;
        const vbe_mode_info_block& mi = vbe_mode_info;
        uint16_t depth = 0;
        // Text modes (supported, BIOS output, not graphics) are kept at depth 0; any other mode
        // must be a one-plane linear colour graphics mode with packed pixels or direct colour.
        if ((mi.ModeAttributes & MODE_TEXT_MASK) != MODE_TEXT) {
            if ((mi.ModeAttributes & MODE_GRAPHICS) != MODE_GRAPHICS || mi.NumberOfPlanes != 1 ||
                (mi.MemoryModel != MEMORY_PACKED_PIXEL && mi.MemoryModel != MEMORY_DIRECT_COLOUR))
                continue;
            depth = mi.BitsPerPixel;
        }
        list[count++] = {static_cast<uint16_t>(VESA_MODE_BASE + n), mi.XResolution, mi.YResolution, depth};
        // Advancing the heap with each entry keeps the list contiguous and setup_heap_free
        // current.
        setup_heap_next += sizeof(video_mode_entry);
    }
    return count;
}

static void vbe_display_info_fill() {
    const vbe_mode_info_block& mi = vbe_mode_info;
    display_info& d = setup_zero_page.display_info;
    d.video_type = VIDEO_TYPE_VESA;
    d.vbe_mode_attributes = mi.ModeAttributes;
    d.fb_line_bytes = mi.BytesPerScanLine;
    // Four bytes: XResolution and the YResolution after it, so display_info must hold the height
    // right after fb_width.
    __builtin_memcpy(&d.fb_width, &mi.XResolution, 4);
    d.fb_bits_per_pixel = mi.BitsPerPixel;
    d.fb_pages = mi.NumberOfImagePages;
    d.fb_base = mi.PhysBasePtr;
    // Eight bytes: size then position of red, green, blue and reserved, in the VBE block's order,
    // which display_info must share.
    __builtin_memcpy(&d.red_size, &mi.RedMaskSize, 8);
    d.fb_size = vbe_controller_info.TotalMemory;

    if (mi.BitsPerPixel <= 8) {  // a palette: the colour sizes are the DAC's width
        uint8_t dac = DAC_DEFAULT_BITS;
        if (vbe_controller_info.Capabilities & VBE_CAN_SWITCH_DAC) {
            // BX = 0x0800 asks for an 8-bit DAC; BH returns the width taken, and the width stays 6
            // if the call fails.
            const bios_reg_block& out = video_bios(VBE_DAC_FORMAT, 0x0800);
            if (out.ax == VBE_OK) dac = out.bh;
        }
        d.red_size = d.green_size = d.blue_size = d.reserved_size = dac;
        d.red_position = d.green_position = d.blue_position = d.reserved_position = 0;
    }
    const bios_reg_block& out = video_bios(VBE_PM_INTERFACE);
    if (out.ax == VBE_OK) {
        d.vbe_pm_segment = out.es;
        d.vbe_pm_offset = out.di;
    }
}

// Queries the mode again so vbe_display_info_fill reads the right block, and for graphics asks for
// the linear frame buffer, so list entry 0x318 is set as 0x4118. Returns -1, setting none of the
// flags, when the query, the attribute check or the set fails.
int vbe_mode_set(const video_mode_entry* entry) {
    uint16_t v = static_cast<uint16_t>(entry->mode - VESA_MODE_BASE);
    if (vbe_mode_info_get(v)) return -1;
    uint16_t attributes = vbe_mode_info.ModeAttributes;
    bool graphics = (attributes & MODE_TEXT_MASK) != MODE_TEXT;
    if (graphics) {
        if ((attributes & MODE_GRAPHICS) != MODE_GRAPHICS) return -1;
        v |= VBE_LINEAR_FRAME_BUFFER;
    }
    const bios_reg_block& out = video_bios(VBE_SET_MODE, v);
    if (out.ax != VBE_OK) return -1;
    graphics_mode_set = graphics;
    if (graphics) {
        vbe_display_info_fill();
    } else {
        forced_columns = entry->width;
        forced_rows = entry->height;
        screen_restore_needed = 1;
    }
    return 0;
}

void vbe_after_mode_set() {}

// ---- BIOS ----
inline constexpr uint8_t BIOS_SCAN_FIRST = 0x14;
inline constexpr uint8_t BIOS_SCAN_END = 0x80;
inline constexpr uint16_t BDA_TEXT_COLUMNS = 0x44a;
inline constexpr uint16_t BDA_TEXT_ROWS_MINUS_ONE = 0x484;

// Bit 7 of the reported mode is the BIOS's no-clear flag and is masked before comparing. On a
// mismatch the starting mode from the zero page is set again unless it is already in effect, and
// -1 is returned.
int bios_video_mode_set(uint8_t mode) {
    video_bios(mode);
    const bios_reg_block& out = video_bios(0x0f00);
    screen_restore_needed = 1;  // the screen is lost whatever came up
    uint8_t now = out.al & 0x7f;
    if (now == mode) return 0;
    uint8_t start = setup_zero_page.display_info.video_mode;
    if (now != start) video_bios(start);
    return -1;
}

int bios_driver_set(const video_mode_entry* entry) {
    return bios_video_mode_set(static_cast<uint8_t>(entry->mode));
}

// Sets each BIOS mode byte from 0x14 to 0x7f in turn and keeps the text modes that come up and
// that no other list holds, numbered 0x100 + byte; the starting mode is set again at the end.
int bios_modes_scan() {
    if (adapter_class == ADAPTER_CLASS_CGA) return 0;
    uint8_t saved = setup_zero_page.display_info.video_mode;
    uint16_t crtc = vga_crtc_port_detect();
    video_mode_entry* list = setup_heap_list();
    video_drivers[DRIVER_BIOS].modes = list;
    int count = 0;
    for (uint8_t b = BIOS_SCAN_FIRST; b < BIOS_SCAN_END; ++b) {
        if (setup_heap_free() < static_cast<int32_t>(sizeof(video_mode_entry))) break;
        uint16_t mode = BIOS_MODE_BASE + b;
        if (video_mode_listed(mode) || bios_video_mode_set(b)) continue;
        // Text modes only: no graphics in the attribute or graphics controller, and
        // the cursor where a fresh mode puts it.
        if ((indexed_reg_read(VGA_ATTRIBUTE, 0x10) & 1) || (indexed_reg_read(VGA_GRAPHICS, 0x06) & 1) ||
            indexed_reg_read(crtc, CRTC_CURSOR_LOW))
            continue;
        // Columns are the BIOS data area word at 0x44a; 0x484 holds rows minus one, so 24 gives 25
        // rows.
        list[count++] = {mode, bda_read16(BDA_TEXT_COLUMNS),
                         static_cast<uint16_t>(bda_read8(BDA_TEXT_ROWS_MINUS_ONE) + 1), 0};
        setup_heap_next += sizeof(video_mode_entry);
    }
    bios_video_mode_set(saved);
    return count;
}

#ifdef QUARN_HOST
// Restores the driver table, including the names and lists the probes replaced, and clears the
// screen state.
void video_state_reset() {
    static const video_driver initial[VIDEO_DRIVER_COUNT] = {
        video_drivers[0], video_drivers[1], video_drivers[2]};  // copied before any test ran
    for (int i = 0; i < VIDEO_DRIVER_COUNT; ++i) video_drivers[i] = initial[i];
    screen_restore_needed = 0;
    drivers_probed[0] = drivers_probed[1] = 0;
    screen_snapshot = {};
}
#endif

}  // namespace quarn
