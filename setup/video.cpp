// The text-screen state that the kernel and the extraction core's console continue
// from. Mode selection is not built yet: the video step only records the current state.
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

uint16_t text_segment;
uint32_t graphics_mode_set;
uint32_t forced_columns;
uint32_t forced_rows;
uint32_t adapter_class;

inline constexpr uint8_t VIDEO_GET_CURSOR = 0x03;
inline constexpr uint8_t VIDEO_GET_MODE = 0x0f;
inline constexpr uint8_t CURSOR_HIDDEN_BIT = 0x20;  // in the start line (CH)
inline constexpr uint8_t CURSOR_LINE_MASK = 0x1f;
inline constexpr uint8_t DISPLAY_CURSOR_HIDDEN = 0x01;
inline constexpr uint8_t MODE_NO_CLEAR_BIT = 0x80;
inline constexpr uint8_t BIOS_MODE_MONOCHROME = 7;
inline constexpr uint8_t CGA_TEXT_ROWS = 25;

// BIOS data area (segment 0).
inline constexpr uint16_t BDA_TEXT_COLUMNS = 0x44a;
inline constexpr uint16_t BDA_TEXT_ROWS_MINUS_ONE = 0x484;
inline constexpr uint16_t BDA_CHARACTER_HEIGHT = 0x485;

void cursor_capture() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ah = VIDEO_GET_CURSOR;
    in.bh = 0;
    bios_call(BIOS_VIDEO, &in, &out);

    display_info& d = setup_zero_page.display_info;
    uint16_t position = out.dx;  // column in DL, row in DH: stored as one word
    __builtin_memcpy(&d.cursor_column, &position, 2);
    if ((out.ch & CURSOR_HIDDEN_BIT) || (out.cl & CURSOR_LINE_MASK) < (out.ch & CURSOR_LINE_MASK))
        d.display_flags |= DISPLAY_CURSOR_HIDDEN;
}

void video_state_capture() {
    cursor_capture();

    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ah = VIDEO_GET_MODE;
    bios_call(BIOS_VIDEO, &in, &out);

    display_info& d = setup_zero_page.display_info;
    d.video_mode = out.al & ~MODE_NO_CLEAR_BIT;
    d.video_page = out.bh;
    text_segment = d.video_mode == BIOS_MODE_MONOCHROME ? TEXT_SEGMENT_MONO : TEXT_SEGMENT_COLOUR;

    d.font_height = far_read16(0, BDA_CHARACTER_HEIGHT);
    uint32_t columns = forced_columns ? forced_columns : far_read16(0, BDA_TEXT_COLUMNS);
    uint32_t rows = forced_rows ? forced_rows
                    : adapter_class == ADAPTER_CLASS_CGA
                        ? CGA_TEXT_ROWS
                        : static_cast<uint32_t>(far_read8(0, BDA_TEXT_ROWS_MINUS_ONE)) + 1;
    d.text_columns = static_cast<uint8_t>(columns);
    d.text_rows = static_cast<uint8_t>(rows);
}

void video_mode_select() {
    setup_heap_next = setup_bss_end_offset();  // the video step owns the whole heap
    if (graphics_mode_set == 0) video_state_capture();
}

}  // namespace quarn
