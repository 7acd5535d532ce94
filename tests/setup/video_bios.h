// A PC video BIOS, keyboard and clock for the video tests: the adapter class, the text
// mode and its BIOS data area values, the VBE modes, the BIOS modes that come up as
// text, the keys in the keyboard buffer and the clock's seconds, read by read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "setup/video.h"
#include "tests/setup/fake_machine.h"

namespace fake {

struct video_pc {
    uint32_t adapter = quarn::ADAPTER_CLASS_VGA;
    uint8_t mode = 3;
    uint8_t rows = 25, font = 16;
    uint16_t columns = 80;
    uint8_t cursor_row = 5, cursor_column = 7;

    // VBE: absent unless vbe_version is set.
    uint16_t vbe_version = 0;
    uint32_t vbe_capabilities = 0;
    uint16_t vbe_total_memory = 0x100;  // 16 MiB
    std::vector<uint16_t> vbe_list;      // as the BIOS lists them, 0xffff appended
    std::map<uint16_t, quarn::vbe_mode_info_block> vbe_modes;
    uint16_t vbe_set = 0;  // BX of the last successful 4F02h
    bool dac_switch_ok = true;

    // BIOS modes 0x14-0x7f that come up, and which of them are graphics.
    std::map<uint8_t, bool> bios_modes;
    uint8_t mode_report_bits = 0;  // or-ed into AL of AH=0Fh

    std::deque<int> keys;   // character codes in the BIOS buffer
    std::deque<int> typed;  // keys that arrive at the first clock read (after any discard)
    std::vector<uint8_t> clock;  // the seconds each read gives, the last one repeating; none: a new value each read
    size_t clock_reads = 0;
};

extern video_pc pc;

// A fresh machine with this video BIOS and, when heap_bytes is non-zero, a setup heap of
// that size (real host memory).
void video_reset(size_t heap_bytes = 0x8000);
// The teletype output, with the carriage returns dropped.
std::string text_printed();
// The 16-bit cell at (row, column) of the colour text buffer.
uint16_t text_cell(int row, int column);
void text_cell_set(int row, int column, uint16_t cell);
quarn::vbe_mode_info_block vbe_mode(uint16_t attributes, uint16_t x, uint16_t y, uint8_t bpp,
                                    uint8_t model = 6, uint8_t planes = 1);

}  // namespace fake
