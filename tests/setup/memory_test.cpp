// The three BIOS memory queries and what each leaves in the zero_page.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/setup/fake_machine.h"

namespace {

using quarn::bios_reg_block;
using quarn::setup_zero_page;

struct e820_bios {
    int ranges = 0;               // how many the BIOS has
    int carry_on_call = -1;       // 1-based call that sets the carry flag
    int lose_signature_on_call = -1;
    int calls = 0;
};

quarn::mem_range_entry range(int i) { return {0x100000ull * i, 0x1000ull + i, static_cast<uint32_t>(1 + i % 5)}; }

void install(e820_bios& b) {
    m.bios = [&b](uint8_t n, const bios_reg_block& in, bios_reg_block& out) {
        out = in;
        if (n != quarn::BIOS_SYSTEM || in.ax != 0xe820) return;
        ++b.calls;
        EXPECT_EQ(in.edx, quarn::E820_SIGNATURE);
        EXPECT_EQ(in.ecx, 20u);
        EXPECT_EQ(in.ebx, static_cast<uint32_t>(b.calls - 1)) << "continuation not handed back";
        // The block starts from the reset state: segments of the program, carry set.
        EXPECT_EQ(in.es, m.ds);
        EXPECT_EQ(in.ds, m.ds);
        EXPECT_EQ(in.fs, 0x2345);
        EXPECT_EQ(in.gs, 0x3456);
        EXPECT_EQ(in.eflags, quarn::EFLAGS_CF);
        if (b.calls == b.carry_on_call) {
            out.eflags |= quarn::EFLAGS_CF;
            return;
        }
        out.eflags &= ~quarn::EFLAGS_CF;
        out.eax = b.calls == b.lose_signature_on_call ? 0x1234 : quarn::E820_SIGNATURE;
        quarn::mem_range_entry r = range(b.calls - 1);
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(in.edi)), &r, sizeof(r));
        out.ebx = b.calls < b.ranges ? static_cast<uint32_t>(b.calls) : 0;
        out.ecx = 20;
    };
}

TEST(SetupMemory, E820List) {
    struct { int ranges, carry, lose; int expected_entries, expected_calls; } cases[] = {
        {6, -1, -1, 6, 6},      // the last record comes with continuation 0 and counts
        {1, -1, -1, 1, 1},
        {6, 4, -1, 3, 4},       // carry on a later call: what came before stays
        {6, 1, -1, 0, 1},       // no E820 at all
        {6, -1, 5, 0, 5},       // signature lost mid-list: the whole list is dropped
        {200, -1, -1, 128, 128},  // the table holds 128; no further call is made
    };
    for (const auto& c : cases) {
        fake::reset();
        m.ds = 0x9000, m.fs = 0x2345, m.gs = 0x3456;
        e820_bios b{c.ranges, c.carry, c.lose};
        install(b);
        quarn::memory_map_collect();
        EXPECT_EQ(setup_zero_page.e820_entries, c.expected_entries) << c.ranges << "/" << c.carry << "/" << c.lose;
        EXPECT_EQ(b.calls, c.expected_calls);
        for (int i = 0; i < c.expected_entries; ++i) {
            quarn::mem_range_entry r = range(i);
            EXPECT_EQ(std::memcmp(&setup_zero_page.e820_table[i], &r, sizeof(r)), 0) << i;
        }
    }
}

TEST(SetupMemory, E801AndExtendedMemory) {
    struct { bool carry; uint16_t ax, bx, cx, dx; uint32_t expected; } cases[] = {
        {false, 0x3c00, 0x100, 0, 0, 0x7c00},
        {false, 0x3c01, 0x100, 0, 0, 0},       // above 15 MiB: not believed
        {false, 0x2000, 0x999, 0, 0, 0x2000},
        {false, 0x1111, 0x2222, 0x3c00, 0x10, 0x3c00 + 0x400},  // configured sizes win
        {false, 0x3c00, 0xffff, 0, 0, 0xffff * 64 + 0x3c00},     // computed in 32 bits
        {true, 0x3c00, 0x100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        fake::reset();
        m.bios = [&c](uint8_t n, const bios_reg_block& in, bios_reg_block& out) {
            out = in;
            if (n != quarn::BIOS_SYSTEM) return;
            if (in.ax == 0xe820) return;  // carry stays set: no E820
            if (in.ax == 0xe801) {
                out.eflags = c.carry ? 1 : 0;
                out.ax = c.ax, out.bx = c.bx, out.cx = c.cx, out.dx = c.dx;
            } else if (in.ah == 0x88) {
                out.ax = 0xfc00;  // stored whatever the carry says
            }
        };
        quarn::memory_map_collect();
        EXPECT_EQ(setup_zero_page.alt_mem_k, c.expected) << std::hex << c.ax << " " << c.cx;
        EXPECT_EQ(setup_zero_page.display_info.extended_memory_kib, 0xfc00);
        EXPECT_EQ(setup_zero_page.e820_entries, 0);
    }
}

}  // namespace
