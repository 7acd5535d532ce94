/*
 * Drives the console routines over the fake platform's memory and port log. Each test switches the
 * console on over a fixture zero_page, places the cursor and calls a write or print routine. It
 * then reads back text cells, attributes, cursor fields and CRT controller writes. SetUp resets
 * the fake and paints every cell of an 80 x 25 screen with '.' and an attribute of row + 1, so
 * untouched cells and kept attributes show. TearDown switches the console off so the globals it
 * sets do not reach the next test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/console.h"
#include "extract/core.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

constexpr uint32_t COLOUR = 0xb8000;

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        zp = {};
        // A screen whose cells carry distinct attributes, to see that they survive.
        for (uint32_t cell = 0; cell < 80 * 25; ++cell) {
            fake::phys_memory()[COLOUR + 2 * cell] = '.';
            // Row 0 gets attribute 1 and row 24 gets 25; the scroll test below relies on these
            // values.
            fake::phys_memory()[COLOUR + 2 * cell + 1] = static_cast<uint8_t>(cell / 80 + 1);
        }
    }
    void TearDown() override { fake::console_off(); }

    void on(uint32_t columns = 80, uint32_t rows = 25) { fake::console_on(&zp, columns, rows); }
    void at(uint8_t column, uint8_t row) {
        zp.display_info.cursor_column = column;
        zp.display_info.cursor_row = row;
    }
    std::string row(uint32_t y, uint32_t columns = 80) { return fake::screen_row(COLOUR, columns, y); }
    // Always uses the 80-column stride of the colour buffer, whatever size the console was
    // switched on with.
    uint8_t attribute(uint32_t x, uint32_t y) { return fake::phys_memory()[COLOUR + 2 * (y * 80 + x) + 1]; }
    // The four CRT controller writes that place the hardware cursor at cell p.
    static std::vector<fake::port_call> cursor_at(uint32_t p, uint16_t port = 0x3d4) {
        // Register 0x0e takes the high byte and 0x0f the low byte of the cell index y * 80 + x,
        // each sent as index on port and then data on port + 1.
        return {{'b', port, 0x0e}, {'b', static_cast<uint16_t>(port + 1), static_cast<uint16_t>(p >> 8)},
                {'b', port, 0x0f}, {'b', static_cast<uint16_t>(port + 1), static_cast<uint16_t>(p & 0xff)}};
    }

    zero_page zp;
};

TEST_F(Console, WritesCharactersAtTheCursorAndMovesIt) {
    on();
    at(5, 3);
    // The tab and carriage return are stored as plain characters, so five cells are written from
    // column 5 and the cursor ends at column 10.
    console_write("ab\tc\r");
    EXPECT_EQ(row(3).substr(0, 12), ".....ab\tc\r..");
    EXPECT_EQ(zp.display_info.cursor_column, 10);
    EXPECT_EQ(zp.display_info.cursor_row, 3);
    // 3 * 80 + 10 = 250 is the cell handed to the hardware cursor once the whole string is
    // written.
    EXPECT_EQ(fake::port_calls(), cursor_at(3 * 80 + 10));
    EXPECT_EQ(attribute(5, 3), 4);  // only character bytes are written
}

TEST_F(Console, NewlineMovesDownWithoutScrollingAboveTheLastRow) {
    on();
    at(7, 10);
    console_write("\n");
    EXPECT_EQ(zp.display_info.cursor_column, 0);
    EXPECT_EQ(zp.display_info.cursor_row, 11);
    EXPECT_EQ(row(0), std::string(80, '.'));
}

TEST_F(Console, NewlineOnTheLastRowScrollsKeepingAttributes) {
    on();
    fake::phys_memory()[COLOUR + 2 * (1 * 80)] = 'X';
    at(3, 24);
    console_write("\n");
    EXPECT_EQ(zp.display_info.cursor_row, 24);
    EXPECT_EQ(zp.display_info.cursor_column, 0);
    EXPECT_EQ(row(0)[0], 'X');            // row 1 moved to row 0
    EXPECT_EQ(attribute(0, 0), 2);        // with its attribute
    // The freed last row is filled with spaces in its character bytes only; its attribute bytes
    // stay at 25.
    EXPECT_EQ(row(24), std::string(80, ' '));
    EXPECT_EQ(attribute(0, 24), 25);      // the last row keeps the old last row's attributes
    EXPECT_EQ(attribute(0, 23), 25);      // and the moved last row brought its own
}

TEST_F(Console, AFullRowWrapsAtOnce) {
    on();
    at(0, 2);
    // Writing the 80th character moves the cursor to the next row straight away rather than on the
    // following character.
    console_write(std::string(80, 'w').c_str());
    EXPECT_EQ(row(2), std::string(80, 'w'));
    EXPECT_EQ(zp.display_info.cursor_column, 0);
    EXPECT_EQ(zp.display_info.cursor_row, 3);

    at(0, 24);
    // On the last row the same wrap scrolls: the z row moves up to row 23 and row 24 is blanked.
    console_write(std::string(80, 'z').c_str());
    EXPECT_EQ(zp.display_info.cursor_row, 24);
    EXPECT_EQ(row(23), std::string(80, 'z'));
    EXPECT_EQ(row(24), std::string(80, ' '));
}

TEST_F(Console, EmptyStringReprogramsTheSameCursor) {
    on();
    at(79, 24);
    console_write("");
    EXPECT_EQ(zp.display_info.cursor_column, 79);
    EXPECT_EQ(zp.display_info.cursor_row, 24);
    // Cell 24 * 80 + 79 = 1999 = 0x7cf, so the high byte written is 0x07 and the low byte 0xcf.
    EXPECT_EQ(fake::port_calls(), cursor_at(0x7cf));
    EXPECT_EQ(fake::port_calls()[1].value, 0x07);
    EXPECT_EQ(fake::port_calls()[3].value, 0xcf);
}

TEST_F(Console, OneRowScreenBlanksItsOnlyRow) {
    on(80, 1);
    at(78, 0);
    // Two characters from column 78 fill the row and the wrap scrolls; with one row there is
    // nothing to move up, so the row is only blanked.
    console_write("ab");
    EXPECT_EQ(row(0), std::string(80, ' '));
    EXPECT_EQ(zp.display_info.cursor_column, 0);
    EXPECT_EQ(zp.display_info.cursor_row, 0);
}

TEST_F(Console, CursorOffTheScreenStaysInside) {
    on(40, 10);
    at(200, 200);
    // On the 40 x 10 screen the q lands at column 0 of the last row, cell 9 * 40 = 360, inside the
    // 400 cells the loop below skips.
    console_write("q");
    EXPECT_EQ(fake::screen_row(COLOUR, 40, 9)[0], 'q');
    EXPECT_EQ(zp.display_info.cursor_column, 1);
    EXPECT_EQ(zp.display_info.cursor_row, 9);
    // nothing beyond the 40 x 10 cells was touched
    for (uint32_t cell = 400; cell < 80 * 25; ++cell) {
        ASSERT_EQ(fake::phys_memory()[COLOUR + 2 * cell], '.') << cell;
    }
}

TEST_F(Console, MonochromeBufferAndPorts) {
    fake::console_on(&zp, 80, 25, 0xb0000, 0x3b4);
    at(0, 0);
    console_write("m");
    // 0xb0000 is cell 0 of the monochrome buffer; the colour buffer's first cell keeps its dot.
    EXPECT_EQ(fake::phys_memory()[0xb0000], 'm');
    EXPECT_EQ(row(0)[0], '.');
    EXPECT_EQ(fake::port_calls(), cursor_at(1, 0x3b4));
}

TEST_F(Console, OffWritesNothingAnywhere) {
    // Either size 0 is enough; the port table may be empty.
    for (auto [columns, rows] : {std::pair{0u, 25u}, std::pair{80u, 0u}}) {
        fake::console_off();
        saved_zero_page = &zp;
        console_columns = columns;
        console_rows = rows;
        vga_text_base = COLOUR;
        at(1, 1);
        console_write("text");
        console_print_hex(0x1f);
        print_warning("warning");
        // fatal_halt still reaches halt_forever with the console off; only its output is
        // suppressed.
        EXPECT_TRUE(fake::run_until_halt([] { fatal_halt("halt"); }));
        EXPECT_EQ(row(1), std::string(80, '.'));
        EXPECT_EQ(row(3), std::string(80, '.'));
        EXPECT_EQ(zp.display_info.cursor_column, 1);
        EXPECT_EQ(zp.display_info.cursor_row, 1);
        EXPECT_TRUE(fake::port_calls().empty());
    }
}

TEST_F(Console, PrintNumber) {
    struct {
        uint32_t value, base, minimum;
        const char* text;
    } cases[] = {
        {0x1f, 16, 8, "0000001f"}, {0, 10, 1, "0"}, {0xffffffff, 10, 1, "4294967295"},
        {0xffffffff, 2, 0, "11111111111111111111111111111111"}, {255, 16, 1, "ff"},
        {35, 36, 1, "z"}, {7, 10, 3, "007"}, {0, 10, 0, ""},
    };
    on();
    for (const auto& c : cases) {
        // reset zeroes the fake memory, so the fixture's dots are gone and the byte after the
        // digits must read as NUL, showing nothing extra was written.
        fake::reset();
        at(0, 0);
        console_print_number(c.value, c.base, c.minimum);
        std::string expected = c.text;
        EXPECT_EQ(row(0).substr(0, expected.size() + 1), expected + std::string(1, '\0'))
            << c.value << " base " << c.base;
        EXPECT_EQ(zp.display_info.cursor_column, expected.size());
        // Four calls every time, even for the case that prints nothing, because the cursor is
        // reprogrammed after each write.
        EXPECT_EQ(fake::port_calls().size(), 4u);  // the empty string programs the cursor too
    }
    fake::reset();
    at(0, 0);
    console_print_hex(0x1f);
    console_print_dec(0);
    console_print_number(1, 10, 200);  // more digits than the buffer holds: capped
    // 8 hex digits, then 1 for the zero, then 47 for the capped print (46 padding zeros and the
    // digit): 9 + 47 cells in all.
    EXPECT_EQ(row(0).substr(0, 9 + 47), "0000001f0" + std::string(46, '0') + "1");
}

TEST_F(Console, FatalHaltShowsTheMessageAndHalts) {
    on();
    at(10, 5);
    EXPECT_TRUE(fake::run_until_halt([] { fatal_halt("Destination address too large"); }));
    EXPECT_EQ(fake::halt_count(), 1u);
    // The message starts two rows below the cursor's row; rows 5, 6 and 8 keep their dots.
    EXPECT_EQ(row(5).substr(0, 12), std::string(10, '.') + "..");  // passed over, not cleared
    EXPECT_EQ(row(6), std::string(80, '.'));
    // The 29-character message stops before column 29, whose original dot completes this
    // 30-character check.
    EXPECT_EQ(row(7).substr(0, 30), "Destination address too large.");
    EXPECT_EQ(row(8), std::string(80, '.'));
    EXPECT_EQ(row(9).substr(0, 18), " -- System halted.");
    EXPECT_EQ(zp.display_info.cursor_row, 9);
    // Column 17 is the length of " -- System halted"; the dot at column 17 in the check above is
    // the original fill.
    EXPECT_EQ(zp.display_info.cursor_column, 17);
}

TEST_F(Console, PortTableSlotsCallTheirRoutines) {
    fake::set_port_input(0x3cc, 0x67);
    port_io_table t{port_in8, port_out8, port_out16};
    EXPECT_EQ(t.read8(0x3cc), 0x67);
    t.write8(0x12, 0x80);
    // The routines take the value before the port, so write8(0x12, 0x80) is logged as port 0x80
    // with value 0x12.
    t.write16(0x1234, 0x3d4);
    EXPECT_EQ(fake::port_calls(), (std::vector<fake::port_call>{
                                      {'r', 0x3cc, 0x67}, {'b', 0x80, 0x12}, {'w', 0x3d4, 0x1234}}));
}

}  // namespace
}  // namespace quarn
