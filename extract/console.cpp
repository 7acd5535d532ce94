// The core's only output device: the VGA text buffer, written directly, with the
// hardware cursor moved through the CRT controller. The cursor itself lives in the
// zero_page's display_info, so output continues where the setup program stopped.
#include "extract/console.h"

#include "extract/core.h"
#include "extract/platform.h"
#include "extract/string.h"

namespace quarn {

// Zero until decompressor_main fills them: no relocation needed at run time.
port_io_table core_port_io;
uint32_t console_columns;
uint32_t console_rows;
uint32_t vga_text_base;
uint32_t vga_crtc_port;

namespace {

bool console_on() { return console_rows != 0 && console_columns != 0; }

volatile uint8_t* text_cell(uint32_t index) { return phys_ptr(vga_text_base + 2 * index); }

void move_hardware_cursor(uint32_t position) {
    const uint16_t index_port = static_cast<uint16_t>(vga_crtc_port);
    const uint16_t data_port = static_cast<uint16_t>(vga_crtc_port + 1);
    core_port_io.write8(VGA_CRTC_CURSOR_HIGH, index_port);
    core_port_io.write8(static_cast<uint8_t>(position >> 8), data_port);
    core_port_io.write8(VGA_CRTC_CURSOR_LOW, index_port);
    core_port_io.write8(static_cast<uint8_t>(position), data_port);
}

}  // namespace

void vga_scroll_up() {
    const uint32_t row_bytes = 2 * console_columns;
    uint8_t* base = const_cast<uint8_t*>(phys_ptr(vga_text_base));
    memmove(base, base + row_bytes, row_bytes * (console_rows - 1));
    const uint32_t last_row = (console_rows - 1) * console_columns;
    for (uint32_t x = 0; x < console_columns; ++x) *text_cell(last_row + x) = ' ';
}

void vga_write_string(const char* s) {
    display_info& display = saved_zero_page->display_info;
    uint32_t x = display.cursor_column;
    uint32_t y = display.cursor_row;
    // A position off the screen (never handed over by the setup program) is pulled
    // back onto it so that no write lands outside the text buffer.
    if (x >= console_columns) x = 0;
    if (y >= console_rows) y = console_rows - 1;

    for (; *s != 0; ++s) {
        const char c = *s;
        if (c != '\n') {
            *text_cell(y * console_columns + x) = static_cast<uint8_t>(c);
            ++x;
            if (x < console_columns) continue;
        }
        x = 0;
        if (y + 1 < console_rows) {
            ++y;
        } else {
            vga_scroll_up();
        }
    }

    display.cursor_column = static_cast<uint8_t>(x);
    display.cursor_row = static_cast<uint8_t>(y);
    move_hardware_cursor(y * console_columns + x);
}

void console_write(const char* s) {
    if (console_on()) vga_write_string(s);
}

void console_print_number(uint32_t value, uint32_t base, uint32_t minimum_digits) {
    char digits[NUMBER_BUFFER_SIZE];
    uint32_t at = NUMBER_BUFFER_SIZE - 1;
    digits[at] = 0;
    // Clamp the counts so that the buffer can never be overrun, whatever the caller
    // passes; bases outside 2..36 are not used.
    if (minimum_digits > NUMBER_BUFFER_SIZE - 1) minimum_digits = NUMBER_BUFFER_SIZE - 1;
    if (base < 2) base = 2;
    uint32_t produced = 0;
    while ((produced < minimum_digits || value != 0) && at > 0) {
        const uint32_t d = value % base;
        value /= base;
        digits[--at] = static_cast<char>(d <= 9 ? '0' + d : 'a' + d - 10);
        ++produced;
    }
    if (console_on()) vga_write_string(&digits[at]);
}

void console_print_hex(uint32_t value) { console_print_number(value, 16, 8); }

void console_print_dec(uint32_t value) { console_print_number(value, 10, 1); }

void print_warning(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void fatal_halt(const char* message) {
    print_warning(message);
    console_write(" -- System halted");
    halt_forever();
}

}  // namespace quarn
