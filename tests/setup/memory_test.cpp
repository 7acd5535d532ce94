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
    // above_16m: the second figure the RAM check keeps, in KiB.
    struct { bool carry; uint16_t ax, bx, cx, dx; uint32_t expected, above_16m; } cases[] = {
        {false, 0x3c00, 0x100, 0, 0, 0x7c00, 0x4000},
        {false, 0x3c01, 0x100, 0, 0, 0, 0},              // above 15 MiB: not believed
        {false, 0x2000, 0x999, 0, 0, 0x2000, 0x999 * 64},  // a hole below 16 MiB: the record leaves it out
        {false, 0x1111, 0x2222, 0x3c00, 0x10, 0x3c00 + 0x400, 0x400},  // configured sizes win
        {false, 0x3c00, 0xffff, 0, 0, 0xffff * 64 + 0x3c00, 0xffff * 64},  // computed in 32 bits
        {true, 0x3c00, 0x100, 0, 0, 0, 0},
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
                out.eflags = 0;
                out.ax = 0xfc00;
            }
        };
        quarn::memory_map_collect();
        EXPECT_EQ(setup_zero_page.alt_mem_k, c.expected) << std::hex << c.ax << " " << c.cx;
        EXPECT_EQ(quarn::e801_above_16m_kib, c.above_16m) << std::hex << c.ax << " " << c.cx;
        EXPECT_EQ(setup_zero_page.display_info.extended_memory_kib, 0xfc00);
        EXPECT_EQ(quarn::ext_memory_kib, 0xfc00);
        EXPECT_EQ(setup_zero_page.e820_entries, 0);
    }
}

// A BIOS that has none of the three queries answers each with the carry flag and
// AH=86h. The record keeps the 88h answer as it came, but the RAM check takes no figure
// from a failed call: without a map nothing is checked.
TEST(SetupMemory, EveryQueryFailing) {
    fake::reset();
    m.bios = [](uint8_t n, const bios_reg_block& in, bios_reg_block& out) {
        out = in;
        if (n != quarn::BIOS_SYSTEM) return;
        out.eflags |= quarn::EFLAGS_CF;
        out.ax = 0x8600;
    };
    quarn::memory_map_collect();
    EXPECT_EQ(setup_zero_page.e820_entries, 0);
    EXPECT_EQ(setup_zero_page.alt_mem_k, 0u);
    EXPECT_EQ(quarn::e801_above_16m_kib, 0u);
    EXPECT_EQ(setup_zero_page.display_info.extended_memory_kib, 0x8600);
    EXPECT_EQ(quarn::ext_memory_kib, 0);
    EXPECT_EQ(quarn::ram_run_end(0x1000000), ~0ull);
}

}  // namespace

// Where the RAM holding an address ends, by the map the queries left.
TEST(SetupMemory, RamRunEnd) {
    using quarn::mem_range_entry;
    constexpr uint64_t MiB = 0x100000;
    constexpr uint64_t GiB = 1024 * MiB;
    constexpr uint64_t NO_END = ~0ull;
    const mem_range_entry qemu_19m[] = {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2},
                                        {MiB, 0x11e0000, 1}, {0x12e0000, 0x20000, 2},
                                        {0xfffc0000, 0x40000, 2}};
    const mem_range_entry split[] = {{18 * MiB, 46 * MiB, 1}, {MiB, 17 * MiB, 1}};  // adjacent, unsorted
    const mem_range_entry hole[] = {{MiB, 16 * MiB, 1}, {18 * MiB, 46 * MiB, 1}, {17 * MiB, MiB, 2}};
    const mem_range_entry isa_hole[] = {{MiB, 14 * MiB, 1}, {15 * MiB, MiB, 2}, {16 * MiB, 48 * MiB, 1}};
    // Above 4 GiB: a range whose low 32 bits would look like 16 MiB counts for nothing
    // below it, and one that starts below 4 GiB runs on past it.
    const mem_range_entry high[] = {{MiB, 15 * MiB, 1}, {4 * GiB + 16 * MiB, GiB, 1}};
    const mem_range_entry across[] = {{MiB, 4 * GiB, 1}, {4 * GiB + MiB, 4 * GiB, 1}};
    // An entry whose end wraps past 2^64 holds nothing.
    const mem_range_entry wraps[] = {{MiB, 15 * MiB, 1}, {16 * MiB, ~0ull - 8 * MiB, 1}};
    // RAM that the map also lists as another type is not RAM, wherever that entry stands.
    const mem_range_entry reserved_inside[] = {{MiB, 63 * MiB, 1}, {17 * MiB, MiB, 2}};
    const mem_range_entry reserved_first[] = {{40 * MiB, MiB, 4}, {MiB, 63 * MiB, 1}, {20 * MiB, 4096, 5}};
    const mem_range_entry reserved_at[] = {{MiB, 63 * MiB, 1}, {15 * MiB, 2 * MiB, 3}};
    const mem_range_entry reserved_across[] = {{MiB, 15 * MiB, 1}, {16 * MiB, 48 * MiB, 1},
                                               {15 * MiB + 4096, MiB, 2}};
    const mem_range_entry persistent[] = {{MiB, 63 * MiB, 1}, {32 * MiB, 32 * MiB, 7}};
    // Another type that only touches the run, has no bytes or wraps past 2^64 cuts nothing.
    const mem_range_entry touching[] = {{15 * MiB, MiB, 2}, {MiB, 63 * MiB, 1}, {64 * MiB, MiB, 2}};
    const mem_range_entry empty_reserved[] = {{MiB, 63 * MiB, 1}, {17 * MiB, 0, 2}};
    const mem_range_entry wrapping_reserved[] = {{MiB, 63 * MiB, 1}, {17 * MiB, ~0ull - 8 * MiB, 2}};
    struct {
        const char* name;
        const mem_range_entry* map;
        uint8_t entries;
        uint32_t alt_mem_k, above_16m_kib;
        uint16_t extended_kib;
        uint32_t address;
        uint64_t end;
    } cases[] = {
        {"QEMU at 19M, from 16 MiB", qemu_19m, 6, 0, 0, 0, 16 * MiB, 0x12e0000},
        {"QEMU at 19M, from 1 MiB", qemu_19m, 6, 0, 0, 0, MiB, 0x12e0000},
        {"QEMU at 19M, at its end", qemu_19m, 6, 0, 0, 0, 0x12e0000, 0x12e0000},
        {"QEMU at 19M, below 1 MiB", qemu_19m, 6, 0, 0, 0, 0x9fbff, 0x9fc00},
        {"adjacent entries are one range", split, 2, 0, 0, 0, 16 * MiB, 64 * MiB},
        {"a reserved hole ends the range", hole, 3, 0, 0, 0, 16 * MiB, 17 * MiB},
        {"no RAM at the address", hole, 3, 0, 0, 0, 17 * MiB, 17 * MiB},
        {"RAM after a hole below it", isa_hole, 3, 0, 0, 0, 16 * MiB, 64 * MiB},
        {"above 4 GiB", high, 2, 0, 0, 0, 16 * MiB, 16 * MiB},
        {"across 4 GiB", across, 2, 0, 0, 0, 16 * MiB, 8 * GiB + MiB},
        {"an end past 2^64", wraps, 2, 0, 0, 0, 16 * MiB, 16 * MiB},
        {"reserved inside RAM", reserved_inside, 2, 0, 0, 0, 16 * MiB, 17 * MiB},
        {"the lowest of several, listed first", reserved_first, 3, 0, 0, 0, 16 * MiB, 20 * MiB},
        {"ACPI over the address", reserved_at, 2, 0, 0, 0, 16 * MiB, 16 * MiB},
        {"reserved from below into the run", reserved_across, 3, 0, 0, 0, 16 * MiB, 16 * MiB},
        {"reserved from below, beyond its end", reserved_across, 3, 0, 0, 0, 16 * MiB + 4096, 64 * MiB},
        {"persistent memory", persistent, 2, 0, 0, 0, 16 * MiB, 32 * MiB},
        {"other types only touching the run", touching, 3, 0, 0, 0, 16 * MiB, 64 * MiB},
        {"an empty reserved entry", empty_reserved, 2, 0, 0, 0, 16 * MiB, 64 * MiB},
        {"a reserved entry past 2^64", wrapping_reserved, 2, 0, 0, 0, 16 * MiB, 64 * MiB},
        // Without E820: E801's RAM from 16 MiB, also below a hole at 15-16 MiB.
        {"E801", nullptr, 0, 0x4b80, 0xf80, 0, 16 * MiB, MiB + 0x4b80 * 1024ull},
        {"E801 with a hole below 16 MiB", nullptr, 0, 0x3800, 48 * 1024, 0, 16 * MiB, 64 * MiB},
        {"E801 without RAM above 16 MiB", nullptr, 0, 0x3c00, 0, 0, 16 * MiB, 16 * MiB},
        {"E801 beyond its end", nullptr, 0, 0x3800, 48 * 1024, 0, 64 * MiB, 64 * MiB},
        // Else the 88h size from 1 MiB, unless it stands at a BIOS's cap.
        {"88h", nullptr, 0, 0, 0, 0x4000, 16 * MiB, 17 * MiB},
        {"88h, beyond", nullptr, 0, 0, 0, 0x4000, 17 * MiB, 17 * MiB},
        {"88h below its cap", nullptr, 0, 0, 0, 0xfbff, 16 * MiB, MiB + 0xfbff * 1024ull},
        {"88h at 15 MiB", nullptr, 0, 0, 0, 0x3c00, 16 * MiB, NO_END},
        {"88h at 63 MiB", nullptr, 0, 0, 0, 0xfc00, 16 * MiB, NO_END},
        {"88h at its 16-bit limit", nullptr, 0, 0, 0, 0xffff, 16 * MiB, NO_END},
        {"no map at all", nullptr, 0, 0, 0, 0, 16 * MiB, NO_END},
    };
    for (const auto& c : cases) {
        fake::reset();
        for (int i = 0; i < c.entries; ++i) setup_zero_page.e820_table[i] = c.map[i];
        setup_zero_page.e820_entries = c.entries;
        setup_zero_page.alt_mem_k = c.alt_mem_k;
        quarn::e801_above_16m_kib = c.above_16m_kib;
        quarn::ext_memory_kib = c.extended_kib;
        EXPECT_EQ(quarn::ram_run_end(c.address), c.end) << c.name;
    }
}
