// What the BIOS says about the machine's memory, asked three ways (E820, E801, 88h);
// each answer goes into the zero_page on its own and none of them is fatal.
#include "setup/setup.h"

namespace quarn {

inline constexpr uint16_t E820_QUERY = 0xe820;
inline constexpr uint16_t E801_QUERY = 0xe801;
inline constexpr uint8_t EXT_MEMORY_QUERY = 0x88;
inline constexpr uint32_t E801_BLOCK_KIB = 64;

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
    if (low < E801_LOW_LIMIT_KIB)
        setup_zero_page.alt_mem_k = low;
    else
        setup_zero_page.alt_mem_k = static_cast<uint32_t>(high) * E801_BLOCK_KIB + low;
}

static void ext_memory_collect() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ah = EXT_MEMORY_QUERY;
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_zero_page.display_info.extended_memory_kib = out.ax;
}

uint64_t ram_run_end(uint64_t address) {
    const mem_range_entry* table = setup_zero_page.e820_table;
    uint32_t entries = setup_zero_page.e820_entries;
    mem_range_entry sizes;  // without E820: one range from 1 MiB
    if (entries == 0) {
        uint32_t kib = setup_zero_page.alt_mem_k;
        if (kib == 0) kib = setup_zero_page.display_info.extended_memory_kib;
        if (kib == 0) return ~0ull;
        sizes = {EXTENDED_MEMORY_START, static_cast<uint64_t>(kib) * 1024, AddressRangeMemory};
        table = &sizes;
        entries = 1;
    }
    // The map need not be sorted: grow the end until no range carries it further. An
    // entry whose end wraps past 2^64 never holds the end, so the end only ever grows.
    uint64_t end = address;
    for (bool grown = true; grown;) {
        grown = false;
        for (uint32_t i = 0; i < entries; ++i) {
            const mem_range_entry& e = table[i];
            if (e.type == AddressRangeMemory && e.base <= end && end < e.base + e.length) {
                end = e.base + e.length;
                grown = true;
            }
        }
    }
    return end;
}

void memory_map_collect() {
    e820_collect();
    e801_collect();
    ext_memory_collect();
}

}  // namespace quarn
