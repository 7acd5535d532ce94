// Video mode selection, the mode menu and the VGA, VESA and BIOS drivers, on the fake
// video BIOS of video_bios.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tests/setup/video_bios.h"

namespace {

using fake::pc;
using quarn::setup_zero_page;

const quarn::display_info& display() { return setup_zero_page.display_info; }

void select(uint16_t vid_mode) {
    setup_zero_page.hdr.vid_mode = vid_mode;
    quarn::video_mode_select();
}

int mode_sets() {
    int n = 0;
    for (const auto& [int_no, in] : m.bios_log) n += int_no == quarn::BIOS_VIDEO && in.ah == 0x00;
    return n;
}

std::vector<uint32_t> writes(uint16_t port) {
    std::vector<uint32_t> v;
    for (const auto& a : m.port_log)
        if (a.write && a.port == port) v.push_back(a.value);
    return v;
}

TEST(SetupVideo, ModeNumbersOnVga) {
    struct { uint16_t vid_mode; uint8_t rows; uint8_t font; } cases[] = {
        {0xffff, 25, 16}, {0x0f00, 25, 16}, {0x0000, 25, 16},  // normal, its number, position 0
        {0x1950, 25, 16},                                      // its size: 25 rows of 80
        {0xfffe, 50, 8},  {0x0f01, 50, 8},                     // extended: the 8-point font
        {0x0003, 28, 14},                                      // position 3
        {0x0f07, 60, 8},
    };
    for (const auto& c : cases) {
        fake::video_reset();
        fake::text_cell_set(0, 0, 0x1f41);
        fake::text_cell_set(24, 79, 0x1f42);
        select(c.vid_mode);
        EXPECT_EQ(display().text_rows, c.rows) << std::hex << c.vid_mode;
        EXPECT_EQ(display().text_columns, 80);
        EXPECT_EQ(display().font_height, c.font);
        EXPECT_EQ(display().video_type, 1);  // VGA
        EXPECT_EQ(setup_zero_page.hdr.vid_mode, c.vid_mode);  // the number as it was asked for
        // The mode change erased the screen; the old contents came back, blank below.
        EXPECT_EQ(fake::text_cell(0, 0), 0x1f41);
        EXPECT_EQ(fake::text_cell(24, 79), 0x1f42);
        EXPECT_EQ(fake::text_cell(c.rows - 1, 79), c.rows > 25 ? 0x0720 : 0x1f42);  // every row padded in full
        EXPECT_EQ(pc.cursor_row, 5);
        EXPECT_EQ(pc.cursor_column, 7);
        EXPECT_EQ(fake::text_printed(), "");
    }
}

TEST(SetupVideo, CurrentModeKeepsEverythingAndRecordsTheRealRows) {
    fake::video_reset();
    pc.rows = 50, pc.font = 8;
    m.memory[0x484] = 49, m.memory[0x485] = 8;
    fake::text_cell_set(0, 0, 0x1f41);
    select(0x0f04);
    EXPECT_EQ(mode_sets(), 0);
    EXPECT_EQ(display().text_rows, 50);  // the first capture said 25: the adapter was not known yet
    EXPECT_EQ(fake::text_cell(0, 0), 0x1f41);
    EXPECT_TRUE(m.port_log.empty() || writes(0x3d4).empty());
}

TEST(SetupVideo, RecalcProgramsTheVerticalDisplayEnd) {
    fake::video_reset();
    select(0x8f01);  // 80x50 with an 8-line font: end = 8 x 50 - 1 = 399 = 0x18f
    EXPECT_EQ(display().text_rows, 50);
    // Register 0x11 read (as 0) and written with the protection off, the end's low byte
    // 0x8f, then the overflow register read and written with bit 8 of the end in bit 1.
    EXPECT_EQ(writes(0x3d4), (std::vector<uint32_t>{0x11, 0x0011, 0x8f12, 0x07, 0x0207}));
    EXPECT_EQ(setup_zero_page.hdr.vid_mode, 0x8f01);
}

TEST(SetupVideo, FourHundredEightyLineModesProgramTheCrtController) {
    fake::video_reset();
    select(0x0f06);
    EXPECT_EQ(writes(0x3d4), (std::vector<uint32_t>{0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416,
                                                      0x3e07, 0xdb12}));  // display end 476
    std::vector<fake::port_access> misc;
    for (const auto& a : m.port_log)
        if (a.write && a.port == 0x3c2) misc.push_back(a);
    EXPECT_EQ(misc, (std::vector<fake::port_access>{{true, 0x3c2, 0xe7}}));  // 0x67 & 0x0d | 0xe2
    EXPECT_EQ(display().text_rows, 34);
    EXPECT_EQ(display().font_height, 14);
}

TEST(SetupVideo, AdapterClassesAndUndefinedNumbers) {
    const std::string prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
    struct { uint32_t adapter; uint16_t vid_mode; uint8_t rows; std::string printed; } cases[] = {
        {quarn::ADAPTER_CLASS_EGA, 0x0f01, 43, ""},
        {quarn::ADAPTER_CLASS_EGA, 0x0f05, 25, "Undefined video mode number: f05\n" + prompt},
        {quarn::ADAPTER_CLASS_CGA, 0x0f01, 25, "Undefined video mode number: f01\n" + prompt},
        {quarn::ADAPTER_CLASS_VGA, 0x0480, 25, "Undefined video mode number: 480\n" + prompt},
    };
    for (const auto& c : cases) {
        fake::video_reset();
        pc.adapter = c.adapter;
        select(c.vid_mode);
        EXPECT_EQ(fake::text_printed(), c.printed) << std::hex << c.vid_mode;
        EXPECT_EQ(display().text_rows, c.rows) << std::hex << c.vid_mode;
        EXPECT_EQ(quarn::adapter_class, c.adapter);
        EXPECT_EQ(display().ega_info, c.adapter == quarn::ADAPTER_CLASS_CGA ? 0x0010 : 0x0003);
    }
}

TEST(SetupVideo, MenuEntries) {
    struct { std::string typed; uint32_t result; } cases[] = {
        {"\rG\r", 16},          // a letter counts as its position
        {"\r10\r", 0x10},       // read as hexadecimal: also position 16
        {"\rF00\r", 0x0f00},
        {"\rf0\b\b\b3\r", 3},   // backspace, also one too many
        {"\r12345\r", 0x1234},  // a fifth character is ignored
        {"\r-+.\r", 0x0f04},    // other keys are ignored: an empty entry keeps the mode
        {" ", 0x0f04},          // space at the prompt
        {"x\r\r", 0x0f04},      // another key beeps and waits again
    };
    for (const auto& c : cases) {
        fake::video_reset();
        pc.keys = {'z', 'z'};  // typed ahead: dropped
        pc.typed.assign(c.typed.begin(), c.typed.end());
        quarn::video_drivers_probe(0);
        EXPECT_EQ(quarn::video_menu(), c.result) << c.typed;
        std::string printed = fake::text_printed();
        EXPECT_EQ(printed.find('\a') != std::string::npos, c.typed[0] == 'x') << c.typed;
    }
    fake::video_reset();
    quarn::video_drivers_probe(0);
    EXPECT_EQ(quarn::video_menu(), 0x0f04u);  // no key: the wait ends
    EXPECT_EQ(pc.clock_reads, 31u);
}

TEST(SetupVideo, MenuListAndScan) {
    fake::video_reset();
    pc.typed.assign({'\r', 's', 'C', 'a', 'N', '\r', '\r'});
    select(0xfffd);
    const std::string list =
        "Mode: Resolution:  Type: \n"
        "0 F00   80x25      VGA   \n"
        "1 F01   80x50      VGA   \n"
        "2 F02   80x43      VGA   \n"
        "3 F03   80x28      VGA   \n"
        "4 F05   80x30      VGA   \n"
        "5 F06   80x34      VGA   \n"
        "6 F07   80x60      VGA   \n";
    const std::string ask = "Enter a video mode or \"scan\" to scan for additional modes: ";
    EXPECT_EQ(fake::text_printed(), "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n" +
                                        list + ask + "sCaN\n" + list + ask + "\n");
    EXPECT_EQ(setup_zero_page.hdr.vid_mode, 0x0f04);

    fake::video_reset();
    pc.adapter = quarn::ADAPTER_CLASS_CGA;
    pc.bios_modes[0x20] = false;
    pc.typed.assign({'\r', 's', 'c', 'a', 'n', '\r', '\r'});
    select(0xfffd);
    std::string printed = fake::text_printed();
    const std::string cga = "Mode: Resolution:  Type: \n0 F00   80x25      CGA/MDA/HGC\n";
    EXPECT_NE(printed.find(cga + ask + "scan\n" + cga + ask), std::string::npos) << printed;
    EXPECT_EQ(mode_sets(), 0);  // the BIOS scan needs EGA or VGA
}

TEST(SetupVideo, MenuColumnsAndLetters) {
    struct { int vesa_modes; int columns; } cases[] = {{12, 1}, {13, 3}, {30, 3}};
    for (const auto& c : cases) {
        fake::video_reset();
        pc.vbe_version = 0x0200;
        for (int i = 0; i < c.vesa_modes; ++i) {
            pc.vbe_list.push_back(static_cast<uint16_t>(0x100 + i));
            pc.vbe_modes[static_cast<uint16_t>(0x100 + i)] = fake::vbe_mode(0x9b, 640, 480, 16);
        }
        pc.typed.assign({'\r', '\r'});
        quarn::video_drivers_probe(0);
        quarn::video_menu();
        std::string printed = fake::text_printed();
        std::string header;
        for (int i = 0; i < c.columns; ++i) header += "Mode: Resolution:  Type: ";
        EXPECT_NE(printed.find("\n" + header + "\n0 F00   80x25      VGA   "), std::string::npos) << printed;
        int total = 7 + c.vesa_modes;
        int lines = (total + c.columns - 1) / c.columns;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1 + 1 + lines + 1) << printed;
        if (total > 36) {
            EXPECT_NE(printed.find("z 31C  640x480x16  VESA  "), std::string::npos) << printed;
            EXPECT_NE(printed.find("  31D  640x480x16  VESA  "), std::string::npos) << printed;
        }
    }
}

TEST(SetupVideo, VesaListAndGraphicsMode) {
    fake::video_reset();
    pc.vbe_version = 0x0300;
    pc.vbe_list = {0x101, 0x111, 0x112, 0x113, 0x108, 0x201, 0x130};
    pc.vbe_modes[0x101] = fake::vbe_mode(0x9b, 640, 480, 8, 4);
    pc.vbe_modes[0x111] = fake::vbe_mode(0x9b, 800, 600, 16);
    pc.vbe_modes[0x112] = fake::vbe_mode(0x1b, 800, 600, 32);      // no linear frame buffer
    pc.vbe_modes[0x113] = fake::vbe_mode(0x9b, 800, 600, 8, 4, 4);  // four planes
    pc.vbe_modes[0x108] = fake::vbe_mode(0x0f, 132, 43, 0);         // text
    pc.vbe_modes[0x201] = fake::vbe_mode(0x9b, 1024, 768, 16);      // above 0x1ff
    pc.vbe_modes[0x120] = fake::vbe_mode(0x9b, 320, 200, 32);       // not listed at all
    quarn::video_drivers_probe(0);
    const quarn::video_driver& vesa = quarn::video_drivers[1];
    ASSERT_EQ(vesa.mode_count, 3);
    std::vector<std::array<uint16_t, 4>> listed;
    for (int i = 0; i < vesa.mode_count; ++i)
        listed.push_back({vesa.modes[i].mode, vesa.modes[i].width, vesa.modes[i].height, vesa.modes[i].depth});
    EXPECT_EQ(listed, (std::vector<std::array<uint16_t, 4>>{
                          {0x301, 640, 480, 8}, {0x311, 800, 600, 16}, {0x308, 132, 43, 0}}));

    EXPECT_EQ(quarn::video_mode_apply(0x311), 0);
    EXPECT_EQ(pc.vbe_set, 0x4111);
    const quarn::display_info& d = display();
    EXPECT_EQ(d.video_type, 0x23);
    EXPECT_EQ(d.fb_width, 800);
    EXPECT_EQ(d.fb_height, 600);
    EXPECT_EQ(d.fb_bits_per_pixel, 16);
    EXPECT_EQ(d.fb_line_bytes, 1600);
    EXPECT_EQ(d.fb_base, 0xfd000000u);
    EXPECT_EQ(d.fb_size, 0x100u);
    EXPECT_EQ(d.fb_pages, 3);
    EXPECT_EQ(d.vbe_mode_attributes, 0x9b);
    const uint8_t colours[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&d.red_size, colours, 8), 0);
    EXPECT_EQ(d.vbe_pm_segment, 0xc000);
    EXPECT_EQ(d.vbe_pm_offset, 0x1234);
    EXPECT_EQ(quarn::graphics_mode_set, 1u);

    // Pass-through: a mode the BIOS did not list, and one without a linear frame buffer.
    EXPECT_EQ(quarn::video_mode_apply(0x320), 0);
    EXPECT_EQ(pc.vbe_set, 0x4120);
    EXPECT_EQ(quarn::video_mode_apply(0x312), -1);
    EXPECT_EQ(quarn::video_mode_apply(0x3ff), -1);
}

TEST(SetupVideo, VesaPaletteModesTakeTheDacWidth) {
    struct { uint32_t capabilities; bool switch_ok; uint8_t dac; } cases[] = {
        {1, true, 8}, {1, false, 6}, {0, true, 6}};
    for (const auto& c : cases) {
        fake::video_reset();
        pc.vbe_version = 0x0200;
        pc.vbe_capabilities = c.capabilities;
        pc.dac_switch_ok = c.switch_ok;
        pc.vbe_list = {0x101};
        pc.vbe_modes[0x101] = fake::vbe_mode(0x9b, 640, 480, 8, 4);
        fake::text_cell_set(0, 0, 0x1f41);
        select(0x301);
        const quarn::display_info& d = display();
        const uint8_t colours[8] = {c.dac, 0, c.dac, 0, c.dac, 0, c.dac, 0};
        EXPECT_EQ(std::memcmp(&d.red_size, colours, 8), 0) << c.capabilities << c.switch_ok;
        EXPECT_EQ(d.fb_bits_per_pixel, 8);
        EXPECT_EQ(fake::text_cell(0, 0), 0x1f41);  // never restored over graphics (nor erased here)
        EXPECT_EQ(d.video_mode, 3);  // no second capture
    }
}

TEST(SetupVideo, VesaAbsentOrTooOld) {
    for (uint16_t version : {0, 0x0101}) {
        fake::video_reset();
        pc.vbe_version = version;
        pc.vbe_list = {0x111};
        pc.vbe_modes[0x111] = fake::vbe_mode(0x9b, 800, 600, 16);
        quarn::video_drivers_probe(0);
        EXPECT_EQ(quarn::video_drivers[1].mode_count, 0);
        // The pass-through still reaches the BIOS, which sets a VBE 1.1 mode.
        EXPECT_EQ(quarn::video_mode_apply(0x311), version ? 0 : -1);
    }
}

TEST(SetupVideo, BiosScanKeepsTextModesThatComeUp) {
    fake::video_reset();
    pc.bios_modes = {{0x20, false}, {0x21, true}};  // 0x21 is a graphics mode
    pc.mode_report_bits = 0x80;  // reported with bit 7: still the mode asked for
    quarn::video_state_capture();
    quarn::video_drivers_probe(0);
    quarn::video_drivers_probe(1);
    quarn::video_drivers_probe(1);  // once only
    const quarn::video_driver& bios = quarn::video_drivers[2];
    ASSERT_EQ(bios.mode_count, 1);
    EXPECT_EQ(bios.modes[0].mode, 0x120);
    EXPECT_EQ(bios.modes[0].width, 132);
    EXPECT_EQ(bios.modes[0].height, 25);
    EXPECT_EQ(pc.mode, 3);  // back in the mode found at the start
    EXPECT_EQ(mode_sets(), 0x7f - 0x14 + 1 + 2);  // every number, one undo (after 0x21), the start mode
    EXPECT_EQ(quarn::screen_restore_needed, 1u);
    EXPECT_EQ(quarn::video_mode_apply(0x120), 0);
    EXPECT_EQ(pc.mode, 0x20);
    EXPECT_EQ(quarn::video_mode_apply(0x150), -1);  // in the range, but it does not come up:
    EXPECT_EQ(pc.mode, 3);                          // back to the mode found at the start
}

TEST(SetupVideo, ScreenRestoreFitsTheOldScreenToTheNew) {
    fake::video_reset();
    // A 132-column screen with the cursor beyond column 79.
    pc.columns = 132;
    m.memory[0x44a] = 132;
    pc.cursor_column = 100;
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 132; ++col) {
            size_t a = 0xb8000 + (row * 132 + col) * 2;
            m.memory[a] = static_cast<uint8_t>(col), m.memory[a + 1] = static_cast<uint8_t>(row);
        }
    select(0x0f01);
    EXPECT_EQ(fake::text_cell(1, 0), 0x0100);
    EXPECT_EQ(fake::text_cell(24, 79), 0x184f);
    EXPECT_EQ(fake::text_cell(25, 0), 0x0720);
    EXPECT_EQ(pc.cursor_column, 79);
    EXPECT_EQ(display().cursor_column, 79);
    EXPECT_EQ(pc.cursor_row, 5);

    // Without room for the snapshot the new mode starts blank.
    fake::video_reset(2 * 80 * 25 + 511);
    fake::text_cell_set(0, 0, 0x1f41);
    select(0x0f01);
    EXPECT_EQ(fake::text_cell(0, 0), 0);
    EXPECT_EQ(pc.cursor_row, 0);
}

}  // namespace
