// What the BIOS says about the machine's memory, asked three ways (E820, E801, 88h);
// each answer goes into the zero_page on its own and none of them is fatal.
#include "setup/setup.h"

namespace quarn {

inline constexpr uint16_t E820_QUERY = 0xe820;
inline constexpr uint16_t E801_QUERY = 0xe801;
inline constexpr uint8_t EXT_MEMORY_QUERY = 0x88;
inline constexpr uint32_t E801_BLOCK_KIB = 64;
inline constexpr uint32_t EXTENDED_MEMORY_START_KIB = EXTENDED_MEMORY_START / 1024;
inline constexpr uint32_t E801_HIGH_START_KIB = 0x4000;  // where E801's second figure counts from (16 MiB)
// 88h sizes from here up (63 MiB) may be the BIOS's cap rather than the RAM's end.
inline constexpr uint32_t EXT_MEMORY_CAP_KIB = 0xfc00;

// The BIOS fills this one record per call; it is never cleared between calls.
static mem_range_entry e820_buffer;

static void e820_collect() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ax = E820_QUERY;
    in.cx = sizeof(mem_range_entry);
    in.edx = E820_SIGNATURE;
    in.edi = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&e820_buffer));  // ES:DI

    uint32_t count = 0;
    for (;;) {
        bios_call(BIOS_SYSTEM, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & EFLAGS_CF) break;
        if (out.eax != E820_SIGNATURE) {
            // A BIOS that loses the signature mid-list cannot be trusted with any of it.
            count = 0;
            break;
        }
        __builtin_memcpy(&setup_zero_page.e820_table[count], &e820_buffer, sizeof(mem_range_entry));
        ++count;
        if (in.ebx == 0 || count == E820_TABLE_ENTRIES) break;
    }
    setup_zero_page.e820_entries = static_cast<uint8_t>(count);
}

uint32_t e801_above_16m_kib;

static void e801_collect() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ax = E801_QUERY;
    bios_call(BIOS_SYSTEM, &in, &out);
    if (out.eflags & EFLAGS_CF) return;

    uint16_t low = out.ax, high = out.bx;
    if (out.cx != 0 || out.dx != 0) {  // the configured sizes, when reported, are preferred
        low = out.cx;
        high = out.dx;
    }
    if (low > E801_LOW_LIMIT_KIB) return;
    // The RAM check counts the second figure even below a hole under 16 MiB, where the
    // record's alt_mem_k leaves it out.
    e801_above_16m_kib = static_cast<uint32_t>(high) * E801_BLOCK_KIB;
    if (low < E801_LOW_LIMIT_KIB)
        setup_zero_page.alt_mem_k = low;
    else
        setup_zero_page.alt_mem_k = e801_above_16m_kib + low;
}

uint16_t ext_memory_kib;

static void ext_memory_collect() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ah = EXT_MEMORY_QUERY;
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_zero_page.display_info.extended_memory_kib = out.ax;
    // A failed call leaves its error code in AX (0x8600: not supported), no size.
    if (!(out.eflags & EFLAGS_CF)) ext_memory_kib = out.ax;
}

// Without E820, for an address at or above 16 MiB: E801's second figure gives the RAM
// from 16 MiB (its first ends below it, or joins it), else the 88h size the RAM from
// 1 MiB. Both count in KiB, so the sums stay in 32 bits.
static uint64_t sizes_run_end(uint32_t address) {
    uint32_t start = E801_HIGH_START_KIB, size = e801_above_16m_kib;
    if (setup_zero_page.alt_mem_k == 0 && size == 0) {
        start = EXTENDED_MEMORY_START_KIB;
        size = ext_memory_kib;
        // A BIOS may cap the 88h size at 15 MiB or near its 16-bit limit: such a figure
        // says nothing of the RAM above it.
        if (size == 0 || size == E801_LOW_LIMIT_KIB || size >= EXT_MEMORY_CAP_KIB) return ~0ull;
    }
    if ((address >> 10) - start < size) return static_cast<uint64_t>(start + size) << 10;
    return address;
}

uint64_t ram_run_end(uint32_t address) {
    const mem_range_entry* table = setup_zero_page.e820_table;
    const uint32_t entries = setup_zero_page.e820_entries;
    if (entries == 0) return sizes_run_end(address);
    // The map need not be sorted: grow the end until no RAM range carries it further. An
    // entry whose end wraps past 2^64 never holds the end, so the end only ever grows.
    // Firmware maps overlap, and memory listed as RAM and as anything else (reserved,
    // ACPI, unusable) is not RAM: the lowest such memory from the address on limits the run.
    uint64_t end = address, limit = ~0ull;
    for (bool grown = true; grown;) {
        grown = false;
        for (uint32_t i = 0; i < entries; ++i) {
            const mem_range_entry& e = table[i];
            const uint64_t e_end = e.base + e.length;
            if (e.type == AddressRangeMemory) {
                if (e.base <= end && end < e_end) {
                    end = e_end;
                    grown = true;
                }
            } else {
                const uint64_t from = e.base > address ? e.base : address;
                if (from < e_end && from < limit) limit = from;
            }
        }
    }
    return end < limit ? end : limit;
}

void memory_map_collect() {
    e820_collect();
    e801_collect();
    ext_memory_collect();
}

}  // namespace quarn
