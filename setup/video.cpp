// Video mode selection: records the text-screen state that the kernel and the
// extraction core's console continue from, lets the drivers list their modes, picks a
// mode from vid_mode or from the menu, and puts the old screen back after a change.
#include "setup/video.h"

#include "setup/machine.h"

namespace quarn {

// Segment of the text buffer that video_state_capture picks: 0xb000 when the BIOS mode is 7, else
// 0xb800. The snapshot copy and screen_restore load FS with it before touching screen memory.
uint16_t text_segment;
uint32_t graphics_mode_set;
uint32_t forced_columns;
uint32_t forced_rows;
uint32_t adapter_class;
// When nonzero, video_mode_select ends by redrawing the saved screen through screen_restore.
uint32_t screen_restore_needed;
// Indexed by a driver's scan_only value (0 or 1), so each group of drivers is probed at most once.
uint8_t drivers_probed[2];
screen_snapshot_record screen_snapshot;

inline constexpr uint8_t VIDEO_SET_CURSOR = 0x02;
inline constexpr uint8_t VIDEO_GET_CURSOR = 0x03;
inline constexpr uint8_t VIDEO_GET_MODE = 0x0f;
inline constexpr uint8_t CURSOR_HIDDEN_BIT = 0x20;  // in the start line (CH)
inline constexpr uint8_t CURSOR_LINE_MASK = 0x1f;
inline constexpr uint8_t DISPLAY_CURSOR_HIDDEN = 0x01;
inline constexpr uint8_t MODE_NO_CLEAR_BIT = 0x80;
inline constexpr uint8_t BIOS_MODE_MONOCHROME = 7;
inline constexpr uint8_t CGA_TEXT_ROWS = 25;
inline constexpr int32_t SNAPSHOT_SPARE_BYTES = 512;
inline constexpr uint16_t BLANK_CELL = 0x0720;
inline constexpr int MENU_WIDE_ABOVE = 19;  // more entries than this: three columns
inline constexpr int MENU_ENTRY_LENGTH = 4;
inline constexpr uint8_t CRTC_OVERFLOW = 0x07;
inline constexpr uint8_t CRTC_RETRACE_END = 0x11;
inline constexpr uint8_t CRTC_DISPLAY_END = 0x12;

// BIOS data area (segment 0).
inline constexpr uint16_t BDA_TEXT_COLUMNS = 0x44a;
inline constexpr uint16_t BDA_TEXT_ROWS_MINUS_ONE = 0x484;
inline constexpr uint16_t BDA_CHARACTER_HEIGHT = 0x485;

// The one block video_bios returns by reference; each call overwrites it, so a caller must read
// what it needs before the next call.
static bios_reg_block video_regs;

// DI always points at a VBE buffer: the one function 4F00h fills, else the one of
// 4F01h. No other call looks at DI.
const bios_reg_block& video_bios(uint32_t ax, uint32_t bx, uint32_t cx) {
    bios_reg_block in;
    bios_regs_reset(&in);
    in.ax = static_cast<uint16_t>(ax);
    in.bx = static_cast<uint16_t>(bx);
    in.cx = static_cast<uint16_t>(cx);
    // 4F00h fills the controller block; every other function gets the mode block, whether or not
    // it uses DI.
    void* buffer = ax == VBE_CONTROLLER_INFO ? static_cast<void*>(&vbe_controller_info) : &vbe_mode_info;
    in.edi = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));  // ES:DI
    bios_call(BIOS_VIDEO, &in, &video_regs);
    return video_regs;
}

uint8_t bda_read8(uint16_t offset) { return far_read8(0, offset); }
uint16_t bda_read16(uint16_t offset) { return far_read16(0, offset); }

// Writes the register index to the port, then reads the value from the data port at port + 1.
uint8_t indexed_reg_read(uint16_t port, uint8_t index) {
    setup_port_io.write8(index, port);
    return setup_port_io.read8(static_cast<uint16_t>(port + 1));
}

void indexed_reg_write(uint8_t value, uint16_t port, uint8_t index) {
    // One 16-bit write puts the index on the port and the value on port + 1; e.g. value 0x5f,
    // index 0x12 is written as 0x5f12.
    setup_port_io.write16(static_cast<uint16_t>(value << 8 | index), port);
}

int32_t setup_heap_free() {
    // Rounds the next pointer up to even (0x1235 becomes 0x1236) and keeps that. The result goes
    // negative if the pointer has passed setup_heap_end.
    setup_heap_next = (setup_heap_next + 1) & ~1u;
    return static_cast<int32_t>(setup_heap_end - setup_heap_next);
}

video_mode_entry* setup_heap_list() {
    // Only aligns the pointer and does not advance it, so the caller must reserve whatever it
    // writes there.
    setup_heap_free();
    return reinterpret_cast<video_mode_entry*>(static_cast<uintptr_t>(setup_heap_next));
}

void cursor_capture() {
    const bios_reg_block& out = video_bios(VIDEO_GET_CURSOR << 8);

    display_info& d = setup_zero_page.display_info;
    uint16_t position = out.dx;  // column in DL, row in DH: stored as one word
    // Copies DL into cursor_column and DH into the byte after it in one two-byte store.
    __builtin_memcpy(&d.cursor_column, &position, 2);
    // Counts as hidden when bit 5 of the start line is set or the end line lies above the start
    // line; e.g. CH = 6, CL = 7 is visible, while CH = 0x20 is hidden.
    if ((out.ch & CURSOR_HIDDEN_BIT) || (out.cl & CURSOR_LINE_MASK) < (out.ch & CURSOR_LINE_MASK))
        d.display_flags |= DISPLAY_CURSOR_HIDDEN;
}

void video_state_capture() {
    cursor_capture();

    const bios_reg_block& out = video_bios(VIDEO_GET_MODE << 8);

    display_info& d = setup_zero_page.display_info;
    // Bit 7 of the mode byte is the no-clear flag of a mode set, not part of the mode number.
    d.video_mode = out.al & ~MODE_NO_CLEAR_BIT;
    d.video_page = out.bh;
    text_segment = d.video_mode == BIOS_MODE_MONOCHROME ? TEXT_SEGMENT_MONO : TEXT_SEGMENT_COLOUR;

    d.font_height = bda_read16(BDA_CHARACTER_HEIGHT);
    uint32_t columns = forced_columns ? forced_columns : bda_read16(BDA_TEXT_COLUMNS);
    // The BIOS data area holds the rows minus one (24 gives 25). CGA class adapters are given 25
    // rows instead of that byte. Forced sizes override both.
    uint32_t rows = forced_rows ? forced_rows
                    : adapter_class == ADAPTER_CLASS_CGA
                        ? CGA_TEXT_ROWS
                        : static_cast<uint32_t>(bda_read8(BDA_TEXT_ROWS_MINUS_ONE)) + 1;
    d.text_columns = static_cast<uint8_t>(columns);
    d.text_rows = static_cast<uint8_t>(rows);
}

void video_drivers_probe(int scan_only) {
    if (drivers_probed[scan_only]) return;
    drivers_probed[scan_only] = 1;
    // A driver's mode_count is replaced by what its probe returns.
    for (video_driver& v : video_drivers)
        if (v.scan_only == static_cast<uint32_t>(scan_only)) v.mode_count = v.probe();
}

int video_mode_listed(uint16_t mode) {
    // Matches by mode number only, not by menu position or text size.
    for (const video_driver& v : video_drivers)
        for (int32_t i = 0; i < v.mode_count; ++i)
            if (v.modes[i].mode == mode) return 1;
    return 0;
}

static uint16_t text_size(const video_mode_entry& e) {
    // Height in the high byte and width in the low byte; 80x25 gives 0x1950.
    return static_cast<uint16_t>(e.height * 256 + e.width);
}

// The menu's list: every entry with a size, lettered 0-9 then a-z, the rest unlettered.
static void mode_list_show() {
    int total = 0;
    // Counts every entry, including unsized ones that are not shown, to choose between one and
    // three columns.
    for (const video_driver& v : video_drivers) total += v.mode_count;
    int columns = total > MENU_WIDE_ABOVE ? 3 : 1;
    for (int i = 0; i < columns; ++i) setup16_console_write("Mode: Resolution:  Type: ");
    setup16_console_putc('\n');

    char letter = '0';
    int column = 0;
    for (const video_driver& v : video_drivers) {
        for (int32_t i = 0; i < v.mode_count; ++i) {
            const video_mode_entry& e = v.modes[i];
            if (!e.width || !e.height) continue;
            char res[16];
            // res gets "height x depth" for graphics and just the height for text, printed after
            // the width: 1024, 768, 16 becomes "1024x768x16" and 80x25 becomes "80x25".
            setup16_sprintf(res, e.depth ? "%dx%d" : "%d", e.height, e.depth);
            // Entries with mode number 0 show their text size instead.
            setup16_printf("%c %03X %4dx%-7s %-6s", letter, e.mode ? e.mode : text_size(e), e.width, res,
                           v.name);
            if (++column == columns) {
                setup16_console_putc('\n');
                column = 0;
            }
            // After '9' comes 'a'. After 'z' the letter becomes a space and stays one, so entries
            // beyond the 36th are unlettered.
            letter = letter == '9' ? 'a' : (letter == 'z' || letter == ' ') ? ' ' : letter + 1;
        }
    }
    if (column) setup16_console_putc('\n');
}

// Up to four letters or digits, read as a hexadecimal number in which g-z count on
// from 16, so that a single menu letter gives its own position.
static uint32_t menu_entry_read() {
    // Holds at most four characters; further letters and digits are ignored, as is any key that is
    // neither a letter, a digit, backspace nor Enter.
    char entry[MENU_ENTRY_LENGTH];
    int len = 0;
    for (;;) {
        int key = getchar();
        if (key == '\r') break;
        if (key == '\b') {
            if (len > 0) {
                setup16_console_write("\b \b");
                --len;
            }
        } else if ((key >= '0' && key <= '9') || ((key | 0x20) >= 'a' && (key | 0x20) <= 'z')) {
            if (len < MENU_ENTRY_LENGTH) {
                entry[len++] = static_cast<char>(key);
                setup16_console_putc(key);
            }
        }
    }
    setup16_console_putc('\n');
    // Enter on an empty entry keeps the current mode.
    if (len == 0) return VID_MODE_CURRENT;
    uint32_t v = 0;
    for (int i = 0; i < len; ++i) {
        int d = entry[i] | 0x20;
        // Letters count on from 10 ('z' is 35), so "scan" gives 28*4096 + 12*256 + 10*16 + 23 =
        // 0x1ccb7, which is VID_MODE_SCAN. A lone 'b' gives 11, the position that letter marks in
        // the list.
        v = v * 16 + (d > '9' ? d - 'a' + 10 : d - '0');
    }
    return v;
}

uint32_t video_menu() {
    setup16_console_write("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    keyboard_discard();
    for (;;) {
        int key = keyboard_wait_key();
        // A 0 from keyboard_wait_key, or a space, keeps the current mode. Enter opens the menu,
        // and any other key beeps.
        if (key == 0 || key == ' ') return VID_MODE_CURRENT;
        if (key == '\r') break;
        setup16_console_putc(BEL);
    }
    for (;;) {
        mode_list_show();
        setup16_console_write("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t v = menu_entry_read();
        // Cut to 16 bits because four characters can exceed 0xffff; scan is recognised before the
        // cut.
        if (v != VID_MODE_SCAN) return v & 0xffff;
        video_drivers_probe(1);
    }
}

// Programs the vertical display end for the rows and font now in force.
static void display_end_recalc() {
    uint32_t rows = forced_rows ? forced_rows : bda_read8(BDA_TEXT_ROWS_MINUS_ONE) + 1u;
    // Scan lines minus one: a 16-line font with 25 rows gives 399 (0x18f).
    uint32_t end = bda_read8(BDA_CHARACTER_HEIGHT) * rows - 1;
    uint16_t crtc = vga_crtc_port_detect();
    // Clearing bit 7 lifts the write protection of registers 0-7.
    indexed_reg_write(indexed_reg_read(crtc, CRTC_RETRACE_END) & 0x7f, crtc, CRTC_RETRACE_END);
    indexed_reg_write(static_cast<uint8_t>(end), crtc, CRTC_DISPLAY_END);
    // Bit 8 of the end moves to bit 1 of the overflow register and bit 9 to bit 6; the mask 0xbd
    // clears those two bits first. For 399, bit 1 is set, bit 6 is clear and 0x8f goes to register
    // 12h.
    uint8_t overflow = (indexed_reg_read(crtc, CRTC_OVERFLOW) & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40);
    indexed_reg_write(overflow, crtc, CRTC_OVERFLOW);
}

int video_mode_apply(uint16_t mode) {
    if (mode == VID_MODE_CURRENT) return 0;
    uint16_t m = mode == VID_MODE_NORMAL ? VGA_MODE_80X25 : mode == VID_MODE_EXTENDED ? VGA_MODE_8POINT : mode;
    // The recalc bit is left out when matching but kept in m for the step after the set.
    uint16_t key = m & ~VID_MODE_RECALC;

    int result = -1;
    uint16_t position = 0;
    for (const video_driver& v : video_drivers) {
        for (int32_t i = 0; i < v.mode_count; ++i) {
            const video_mode_entry& e = v.modes[i];
            bool visible = e.width && e.height;
            // A match is a visible entry's menu position, a mode number or a text size. Positions
            // count only entries that have a size, just as the menu letters do. The first match in
            // driver order wins.
            if ((key == position && visible) || key == e.mode || key == text_size(e)) {
                result = v.set_mode(&e);
                goto chosen;
            }
            if (visible) ++position;
        }
    }
    for (const video_driver& v : video_drivers) {
        // A number no entry matches, but which falls in a driver's passthrough range, is set
        // through a temporary entry with no size.
        if (key >= v.passthrough_first && key < v.passthrough_first + v.passthrough_count) {
            video_mode_entry temporary{key, 0, 0, 0};
            result = v.set_mode(&temporary);
            break;
        }
    }
chosen:
    if (result == 0 && (m & VID_MODE_RECALC)) display_end_recalc();
    return result;
}

static void screen_restore() {
    if (graphics_mode_set || !screen_snapshot.data) return;
    display_info& d = setup_zero_page.display_info;
    // Uses the new screen's size, which video_mode_select captured again after the mode set.
    int32_t xs = d.text_columns, ys = d.text_rows, saved_columns = screen_snapshot.columns;
    const uint16_t* src = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(screen_snapshot.data));
    uint32_t dst = 0;
    static const uint16_t blank = BLANK_CELL;
    write_fs(text_segment);
    // Each row copies the smaller of the two widths and pads a wider screen with blank cells. Rows
    // past the saved ones are all blank, so 80x25 redrawn on 80x50 fills rows 25-49 with blanks.
    // src steps by the saved width, so a narrower screen loses each row's tail.
    for (int32_t y = 0; y < ys; ++y) {
        int32_t pad = xs;
        if (y < screen_snapshot.rows) {
            int32_t n = xs < saved_columns ? xs : saved_columns;
            fs_copy_out(dst, src, n * 2);
            dst += n * 2;
            src += saved_columns;
            pad = xs > saved_columns ? xs - saved_columns : 0;
        }
        for (; pad > 0; --pad, dst += 2) fs_copy_out(dst, &blank, 2);
    }
    // Keeps the saved cursor inside the new screen.
    if (screen_snapshot.cursor_column >= xs) screen_snapshot.cursor_column = xs - 1;
    if (screen_snapshot.cursor_row >= ys) screen_snapshot.cursor_row = ys - 1;
    bios_reg_block in;
    bios_regs_reset(&in);
    in.ah = VIDEO_SET_CURSOR;
    in.dh = static_cast<uint8_t>(screen_snapshot.cursor_row);
    in.dl = static_cast<uint8_t>(screen_snapshot.cursor_column);
    bios_call(BIOS_VIDEO, &in, nullptr);
    // Re-reads the cursor so display_info matches where it was placed.
    cursor_capture();
}

void video_mode_select() {
    uint16_t mode = setup_zero_page.hdr.vid_mode;
    // Resets the heap to its start, discarding anything allocated on it before.
    setup_heap_next = setup_bss_end_offset();  // the video step owns the whole heap
    // Capturing before the snapshot gives it the current screen size and cursor.
    if (graphics_mode_set == 0) video_state_capture();

    const display_info& d = setup_zero_page.display_info;
    screen_snapshot.columns = d.text_columns;
    screen_snapshot.rows = d.text_rows;
    screen_snapshot.cursor_column = d.cursor_column;
    screen_snapshot.cursor_row = d.cursor_row;
    int32_t bytes = 2 * d.text_columns * d.text_rows;
    // Copies the screen only when the heap has room for it plus 512 spare bytes.
    if (setup_heap_free() >= bytes + SNAPSHOT_SPARE_BYTES) {
        screen_snapshot.data = setup_heap_next;
        setup_heap_next += bytes;
        write_fs(text_segment);
        // FS:0 is the start of the text buffer.
        fs_copy_in(reinterpret_cast<void*>(static_cast<uintptr_t>(screen_snapshot.data)), 0, bytes);
    }

    video_drivers_probe(0);
    // An unknown number prints a message and falls back to the menu until a mode is applied.
    for (;;) {
        if (mode == VID_MODE_ASK) mode = static_cast<uint16_t>(video_menu());
        if (video_mode_apply(mode) == 0) break;
        setup16_printf("Undefined video mode number: %x\n", mode);
        mode = VID_MODE_ASK;
    }
    // The kernel gets the number as it was asked for (the loader's, or the menu's).
    setup_zero_page.hdr.vid_mode = mode;

    vbe_after_mode_set();
    // After the mode set, display_info is refreshed for the new text mode, unless a graphics mode
    // was set.
    if (graphics_mode_set == 0) video_state_capture();
    if (screen_restore_needed) screen_restore();
}

}  // namespace quarn
