// The test kernel: checks the state the image handed over and reports it on COM1, then
// leaves QEMU through isa-debug-exit with a pass or fail code. Keys: REPORT.md.
#include <stddef.h>
#include <stdint.h>

#include "quarn/boot_params.h"
#include "tests/kernel/entry_state.h"
#include "tests/kernel/pci_report.h"
#include "tests/kernel/uefi_map_report.h"
#include "tests/kernel/report.h"

namespace quarn::test_kernel {

inline constexpr uint32_t KERNEL_LOAD_ADDRESS = 0x1000000;      // p_paddr of the first segment
inline constexpr uint32_t KERNEL_VIRTUAL_OFFSET = 0xC0000000;   // link address - load address
inline constexpr uint32_t KERNEL_ALIGNMENT = 0x200000;
inline constexpr uint32_t CR0_PG = 0x80000000;
inline constexpr uint32_t CR4_PAE = 0x20;
inline constexpr uint32_t EFLAGS_IF = 0x200;
inline constexpr uint32_t EFLAGS_DF = 0x400;
inline constexpr uint16_t COM1 = 0x3f8;
inline constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with (value << 1) | 1: 33 for pass, 35 for fail.
inline constexpr uint8_t DEBUG_EXIT_PASS = 0x10;
inline constexpr uint8_t DEBUG_EXIT_FAIL = 0x11;
inline constexpr uint32_t SEAL_MAGIC = 0x4c414553;  // "SEAL"
inline constexpr uint32_t TABLE_ENTRIES = 2048;      // as in blob.S
inline constexpr uint32_t TABLE_TEXT_STRIDE = 1531;
inline constexpr uint32_t TABLE_RODATA_STRIDE = 97;
inline constexpr uint32_t TABLE_DATA_STRIDE = 31;
inline constexpr uint32_t GDT_DESCRIPTORS_REPORTED = 4;

// Filled by seal.py after linking: CRC-32 of each checked range.
struct kernel_seal_record {
    uint32_t magic;
    uint32_t text_crc;
    uint32_t rodata_crc;
    uint32_t data_crc;
    uint32_t absolute_relocations;  // R_386_32 entries in the ELF file
    uint32_t init_text_crc;
};

// Code placed in the kernel's second executable region; it runs on every boot.
#define KERNEL_INIT_TEXT __attribute__((noinline, section(".init.text")))

}  // namespace quarn::test_kernel

using quarn::test_kernel::entry_state;
using quarn::test_kernel::kernel_seal_record;

// Symbols of the linker script and blob.S. Hidden, so every access is PC-relative.
#pragma GCC visibility push(hidden)
extern "C" {
// In the initialised data: entry.S writes it before the zero-initialised area is cleared.
__attribute__((section(".data.entry_state"))) entry_state entry_state_record __asm__("entry_state") = {};
__attribute__((section(".seal"), used)) const volatile kernel_seal_record kernel_seal = {};
uint8_t bss_probe[256 * 1024];
extern const uint8_t __kernel_start[], __kernel_end[], __bss_start[], __bss_end[];
extern const uint8_t __text_checked_start[], __text_checked_end[];
extern const uint8_t __rodata_checked_start[], __rodata_checked_end[];
extern const uint8_t __data_checked_start[], __data_checked_end[];
extern const uint8_t __init_text_checked_start[], __init_text_checked_end[];
extern const uint8_t blob_text[], blob_text_end[], blob_rodata[], blob_data[];
extern const volatile uint32_t table_text[], table_rodata[], table_data[];
extern const volatile uint8_t odd_pointer_unaligned[], odd_pointer_code[], odd_pointer_bss[],
    odd_pointer_text_end[];
extern const volatile uint32_t decoys[], decoys_end[];
void _start();
[[noreturn]] void test_kernel_main(const entry_state* state);
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
}
#pragma GCC visibility pop

extern "C" void* memset(void* d, int c, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
    return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(d);
    const volatile uint8_t* q = static_cast<const volatile uint8_t*>(s);
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
    return d;
}

namespace quarn::test_kernel {
namespace {

inline void outb(uint8_t value, uint16_t port) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void serial_init() {
    outb(0x00, COM1 + 1);  // no interrupts
    outb(0x80, COM1 + 3);  // divisor latch
    outb(0x01, COM1 + 0);  // 115200 baud
    outb(0x00, COM1 + 1);
    outb(0x03, COM1 + 3);  // 8N1
    outb(0xc7, COM1 + 2);  // FIFO on, cleared
    outb(0x03, COM1 + 4);
}

void serial_put(void*, char c) {
    // Bounded wait for the transmitter: a missing UART must not hang the report.
    for (uint32_t i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); ++i) {
    }
    outb(static_cast<uint8_t>(c), COM1);
}

uint32_t addr(const volatile void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t read_u32(const volatile uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool overlaps(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) {
    return a < b + b_len && b < a + a_len;
}

struct reloc_result {
    uint32_t checked;
    uint32_t bad;
    uint32_t first_bad_site;
    uint32_t first_bad_value;
};

// A relocated word holds its target's link address moved by delta, which with paging off
// is the target's run-time physical address plus the link offset.
void check_pointer(reloc_result& res, const volatile uint8_t* site, uint32_t target) {
    uint32_t value = read_u32(site);
    ++res.checked;
    if (value != target + KERNEL_VIRTUAL_OFFSET) {
        if (res.bad++ == 0) {
            res.first_bad_site = addr(site);
            res.first_bad_value = value;
        }
    }
}

KERNEL_INIT_TEXT void check_table(reloc_result& res, const volatile uint32_t* table, const uint8_t* base, uint32_t stride) {
    for (uint32_t k = 0; k < TABLE_ENTRIES; ++k)
        check_pointer(res, reinterpret_cast<const volatile uint8_t*>(&table[k]), addr(base) + k * stride);
}

bool decoys_intact() {
    static constexpr uint32_t EXPECTED[] = {0xC1000000, 0xC1001000, 0x01000000, 0xC0FFFFFC, 0, 0xFFFFFFFF};
    if (decoys_end - decoys != sizeof(EXPECTED) / sizeof(EXPECTED[0])) return false;
    for (uint32_t i = 0; i < sizeof(EXPECTED) / sizeof(EXPECTED[0]); ++i)
        if (decoys[i] != EXPECTED[i]) return false;
    return true;
}

KERNEL_INIT_TEXT uint32_t crc_range(const uint8_t* start, const uint8_t* end) {
    return crc32_update(0, start, static_cast<uint32_t>(end - start));
}

void report_entry(report& r, const entry_state& s) {
    report_hex(r, "entry.eax", s.eax, 8);
    report_hex(r, "entry.ebx", s.ebx, 8);
    report_hex(r, "entry.ecx", s.ecx, 8);
    report_hex(r, "entry.edx", s.edx, 8);
    report_hex(r, "entry.esi", s.esi, 8);
    report_hex(r, "entry.edi", s.edi, 8);
    report_hex(r, "entry.ebp", s.ebp, 8);
    report_hex(r, "entry.esp", s.esp, 8);
    report_hex(r, "entry.eflags", s.eflags, 8);
    report_dec(r, "entry.if", (s.eflags & EFLAGS_IF) != 0);
    report_dec(r, "entry.df", (s.eflags & EFLAGS_DF) != 0);
    report_hex(r, "entry.cs", s.cs, 4);
    report_hex(r, "entry.ds", s.ds, 4);
    report_hex(r, "entry.es", s.es, 4);
    report_hex(r, "entry.fs", s.fs, 4);
    report_hex(r, "entry.gs", s.gs, 4);
    report_hex(r, "entry.ss", s.ss, 4);
    report_hex(r, "entry.cr0", s.cr0, 8);
    report_dec(r, "entry.paging", (s.cr0 & CR0_PG) != 0);
    report_hex(r, "entry.cr4", s.cr4, 8);
    report_hex(r, "entry.gdtr_base", s.gdtr_base, 8);
    report_hex(r, "entry.gdtr_limit", s.gdtr_limit, 4);
    report_hex(r, "entry.tsc", static_cast<uint64_t>(s.tsc_high) << 32 | s.tsc_low, 16);
}

// The GDT the loader left loaded, as it stood at entry (later clearing of the
// zero-initialised area may overwrite it when it lies there).
struct gdt_copy {
    uint32_t count;
    uint64_t descriptor[GDT_DESCRIPTORS_REPORTED];
};

}  // namespace
}  // namespace quarn::test_kernel

extern "C" [[noreturn]] void test_kernel_main(const entry_state* state) {
    using namespace quarn;
    using namespace quarn::test_kernel;
    const entry_state& s = *state;
    const uint32_t load = s.start - (addr(reinterpret_cast<const void*>(&_start)) - addr(__kernel_start));
    const uint32_t delta = load - KERNEL_LOAD_ADDRESS;
    const uint32_t footprint = addr(__kernel_end) - addr(__kernel_start);
    const zero_page* zp = reinterpret_cast<const zero_page*>(static_cast<uintptr_t>(s.esi));

    gdt_copy gdt = {};
    if (!(s.cr0 & CR0_PG)) {
        gdt.count = (s.gdtr_limit + 1u) / 8;
        if (gdt.count > GDT_DESCRIPTORS_REPORTED) gdt.count = GDT_DESCRIPTORS_REPORTED;
        for (uint32_t i = 0; i < gdt.count; ++i) {
            const volatile uint8_t* d = reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(s.gdtr_base + 8 * i));
            gdt.descriptor[i] = read_u32(d) | (static_cast<uint64_t>(read_u32(d + 4)) << 32);
        }
    }

    // What the loader handed over must lie outside the kernel's own memory, or the kernel
    // would destroy it by clearing its zero-initialised data.
    bool footprint_ok = s.esi != 0 && !overlaps(s.esi, ZERO_PAGE_SIZE, load, footprint);
    if (footprint_ok && zp->hdr.cmd_line_ptr != 0)
        footprint_ok = !overlaps(zp->hdr.cmd_line_ptr, 1, load, footprint);
    if (footprint_ok && zp->hdr.ramdisk_image != 0 && zp->hdr.ramdisk_size != 0)
        footprint_ok = !overlaps(zp->hdr.ramdisk_image, zp->hdr.ramdisk_size, load, footprint);

    // The word just past what the image may use from the load address: no one writes it
    // on the way here, so it shows what memory held before the boot (stale or zero).
    uint32_t past_init_size = 0;
    if (s.esi != 0 && zp->hdr.init_size != 0)
        past_init_size = read_u32(reinterpret_cast<const volatile uint8_t*>(
            static_cast<uintptr_t>(load + zp->hdr.init_size)));

    uint32_t bss_dirty_words = 0;
    bool bss_ok = false;
    if (footprint_ok) {
        volatile uint32_t* bss = reinterpret_cast<volatile uint32_t*>(const_cast<uint8_t*>(__bss_start));
        uint32_t words = (addr(__bss_end) - addr(__bss_start)) / 4;
        for (uint32_t i = 0; i < words; ++i) {
            if (bss[i] != 0) ++bss_dirty_words;
            bss[i] = 0;
        }
        bss_ok = true;
        for (uint32_t i = 0; i < words; ++i)
            if (bss[i] != 0) bss_ok = false;
        // The area is memory that holds what is written, not a hole.
        volatile uint8_t* probe = bss_probe;
        probe[sizeof(bss_probe) - 1] = 0xa5;
        bss_ok = bss_ok && probe[sizeof(bss_probe) - 1] == 0xa5;
        probe[sizeof(bss_probe) - 1] = 0;
    }

    serial_init();
    report r = {serial_put, nullptr, false};
    report_line(r, "quarn-test-kernel: begin");
    report_dec(r, "report.version", 1);
    report_entry(r, s);
    key_buffer key;
    for (uint32_t i = 0; i < gdt.count; ++i)
        report_hex(r, indexed_key(key, "entry.gdt.", i, ""), gdt.descriptor[i], 16);

    report_hex(r, "load_address", load, 8);
    report_hex(r, "load_delta", delta, 8);
    report_hex(r, "kernel_size", footprint, 8);
    report_hex(r, "bss_start", addr(__bss_start) - addr(__kernel_start), 8);
    report_hex(r, "bss_size", addr(__bss_end) - addr(__bss_start), 8);
    report_check(r, "paging_check", !(s.cr0 & CR0_PG));
    // A kernel that starts its own two-level paging needs PAE off as well.
    report_check(r, "pae_check", !(s.cr4 & CR4_PAE));
    // The alignment the loader asked for in the record; a record without one (the UEFI
    // path leaves it 0) gets the image's own 2 MiB.
    uint32_t alignment = zp->hdr.kernel_alignment;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = KERNEL_ALIGNMENT;
    report_hex(r, "load_alignment", alignment, 8);
    report_check(r, "load_check", load >= KERNEL_LOAD_ADDRESS && load % alignment == 0);
    report_check(r, "footprint_check", footprint_ok);
    if (!footprint_ok) {
        // Reading the record would be meaningless or unsafe.
        report_line(r, "result=fail");
        outb(DEBUG_EXIT_FAIL, DEBUG_EXIT_PORT);
        for (;;) __asm__ volatile("cli; hlt");
    }

    reloc_result rel = {};
    check_table(rel, table_text, blob_text, TABLE_TEXT_STRIDE);
    check_table(rel, table_rodata, blob_rodata, TABLE_RODATA_STRIDE);
    check_table(rel, table_data, blob_data, TABLE_DATA_STRIDE);
    check_pointer(rel, odd_pointer_unaligned, addr(blob_data) + 3);
    check_pointer(rel, odd_pointer_code, addr(reinterpret_cast<const void*>(&_start)));
    check_pointer(rel, odd_pointer_bss, addr(bss_probe));
    check_pointer(rel, odd_pointer_text_end, addr(blob_text_end));
    report_dec(r, "reloc.checked", rel.checked);
    report_dec(r, "reloc.bad", rel.bad);
    report_dec(r, "reloc.in_elf", kernel_seal.absolute_relocations);
    if (rel.bad != 0) {
        report_hex(r, "reloc.first_bad_site", rel.first_bad_site, 8);
        report_hex(r, "reloc.first_bad_value", rel.first_bad_value, 8);
    }
    report_check(r, "reloc_check", rel.bad == 0);
    report_check(r, "unrelocated_check", decoys_intact());

    bool sealed = kernel_seal.magic == SEAL_MAGIC;
    uint32_t text_crc = crc_range(__text_checked_start, __text_checked_end);
    uint32_t rodata_crc = crc_range(__rodata_checked_start, __rodata_checked_end);
    uint32_t data_crc = crc_range(__data_checked_start, __data_checked_end);
    uint32_t init_text_crc = crc_range(__init_text_checked_start, __init_text_checked_end);
    report_hex(r, "content.text_crc", text_crc, 8);
    report_hex(r, "content.rodata_crc", rodata_crc, 8);
    report_hex(r, "content.data_crc", data_crc, 8);
    report_hex(r, "content.init_text_crc", init_text_crc, 8);
    report_check(r, "content_check", sealed && text_crc == kernel_seal.text_crc &&
                                         rodata_crc == kernel_seal.rodata_crc && data_crc == kernel_seal.data_crc &&
                                         init_text_crc == kernel_seal.init_text_crc && init_text_crc != 0);
    report_dec(r, "bss.dirty_words_at_entry", bss_dirty_words);
    report_hex(r, "memory.past_init_size", past_init_size, 8);
    report_check(r, "bss_check", bss_ok);

    report_boot_params(r, zp);
    report_pci_bridges(r);
    report_uefi_memory_map(r, zp);
    report_line(r, r.failed ? "result=fail" : "result=pass");
    outb(r.failed ? DEBUG_EXIT_FAIL : DEBUG_EXIT_PASS, DEBUG_EXIT_PORT);
    for (;;) __asm__ volatile("cli; hlt");
}
