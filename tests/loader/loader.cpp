// A 32-bit boot loader for tests: it puts the image's protected-mode part at any address
// given on its command line, builds a zero_page and enters the image's 32-bit entry with
// ESI = the record, the way a 32-bit boot protocol loader does. GRUB always loads at
// 1 MiB; this one can load anywhere.
//
// Command line (QEMU -append): options, then "--", then the kernel command line.
//   load=ADDR       where the protected-mode part goes (default 0x100000)
//   align=VALUE     kernel_alignment written into the record (default: the image's)
//   init_size=VALUE init_size written into the record (default: the image's), as a
//                   loader that builds the header copy itself may
//   record=fresh    a zeroed record with the image's header, e820 map and text screen
//   record=sector   the image's whole first sector copied in, then the e820 map and
//                   the header
//   elf             the module is the test kernel's ELF file itself: place its segments at
//                   load, apply its relocation sections and enter it (a test of the
//                   kernel without the image)
//   norelocs        elf mode: skip the relocations (the kernel's check must then fail)
//   poke=ADDR       elf mode: flip the bits of the byte at ADDR after placing (the
//                   kernel's content check must then fail)
//   setup_data      a chain of two setup_data nodes (types 0x7f and 0x80) in the record
//   rsdp=ADDR       acpi_rsdp_addr as this loader found it
//   kbd=VALUE       kbd_status
//   loadflags=BITS  bits set in loadflags besides the image's (for instance 0x02)
//   ramdisk=ADDR    the ramdisk is moved there once the image is placed
//   record_at=ADDR  the finished record is copied there, and ESI points at the copy
// A second module, if given, becomes the ramdisk (left where QEMU put it, unless moved).
//
// Before jumping it reports what it did on COM1 (keys loader.*) so that tests can match
// the kernel's view against it.
#include <stddef.h>
#include <stdint.h>

#include "quarn/boot_params.h"

namespace quarn::test_loader {

inline constexpr uint32_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2BADB002;
inline constexpr uint32_t MBI_FLAG_MEMORY = 1u << 0;
inline constexpr uint32_t MBI_FLAG_CMDLINE = 1u << 2;
inline constexpr uint32_t MBI_FLAG_MODULES = 1u << 3;
inline constexpr uint32_t MBI_FLAG_MMAP = 1u << 6;
inline constexpr uint32_t DEFAULT_LOAD = 0x100000;
inline constexpr uint32_t SECTOR = 512;
inline constexpr uint32_t DEFAULT_SETUP_SECTS = 4;
inline constexpr uint32_t HEADER_JUMP_OFFSET = 0x201;    // second byte of the short jump at 0x200
inline constexpr uint32_t HEADER_LIMIT = 0x290;          // the header copy never goes past this
inline constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xff;
inline constexpr uint32_t KERNEL_LOAD_ADDRESS = 0x1000000;
inline constexpr uint32_t KERNEL_VIRTUAL_LOAD_ADDRESS = 0xC1000000;
inline constexpr uint32_t CMDLINE_MAX = 2048;
inline constexpr uint16_t COM1 = 0x3f8;
inline constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
inline constexpr uint8_t DEBUG_EXIT_LOADER_ERROR = 0x20;  // QEMU exit code 65
inline constexpr uint32_t VGA_TEXT = 0xb8000;
inline constexpr uint8_t VGA_COLUMNS = 80, VGA_ROWS = 25, VGA_MODE_TEXT = 3;

struct __attribute__((packed)) multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_addr) == 24);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct __attribute__((packed)) multiboot_module {
    uint32_t start, end, string, reserved;
};
static_assert(sizeof(multiboot_module) == 16);

struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;  // of the rest of the entry
    uint64_t base, length;
    uint32_t type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);

// ELF32 pieces the elf mode reads.
struct __attribute__((packed)) elf_header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_header) == 52);
struct __attribute__((packed)) elf_phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct __attribute__((packed)) elf_shdr {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHF_ALLOC = 2;
inline constexpr uint32_t R_386_32 = 1;

}  // namespace quarn::test_loader

using namespace quarn;
using namespace quarn::test_loader;

extern "C" {
extern uint8_t __loader_start[], __loader_end[];
[[noreturn]] void enter_image(uint32_t entry, zero_page* zp);
void loader_main(uint32_t magic, const multiboot_info* mbi);
void* memset(void* d, int c, size_t n);
void* memmove(void* d, const void* s, size_t n);
void* memcpy(void* d, const void* s, size_t n);
}

extern "C" void* memset(void* d, int c, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
    return d;
}

extern "C" void* memmove(void* d, const void* s, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(d);
    const volatile uint8_t* q = static_cast<const volatile uint8_t*>(s);
    if (p < q) {
        for (size_t i = 0; i < n; ++i) p[i] = q[i];
    } else {
        for (size_t i = n; i > 0; --i) p[i - 1] = q[i - 1];
    }
    return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }

namespace {

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void put_hex_line(const char* key, uint32_t v);

zero_page record __attribute__((aligned(4096)));
char kernel_cmdline[CMDLINE_MAX];

inline constexpr uint32_t SETUP_DATA_TEST_NODES = 2;
inline constexpr uint32_t SETUP_DATA_TEST_TYPE = 0x7f;  // no meaning to the image
inline constexpr uint32_t SETUP_DATA_TEST_LEN = 24;
struct __attribute__((packed)) test_node {
    uint64_t next;
    uint32_t type, len;
    uint8_t data[SETUP_DATA_TEST_LEN];
};
test_node setup_data_nodes[SETUP_DATA_TEST_NODES] __attribute__((aligned(16)));

void build_setup_data() {
    for (uint32_t i = 0; i < SETUP_DATA_TEST_NODES; ++i) {
        test_node& n = setup_data_nodes[i];
        n.next = i + 1 < SETUP_DATA_TEST_NODES ? addr(&setup_data_nodes[i + 1]) : 0;
        n.type = SETUP_DATA_TEST_TYPE + i;
        n.len = SETUP_DATA_TEST_LEN;
        for (uint32_t k = 0; k < SETUP_DATA_TEST_LEN; ++k) n.data[k] = static_cast<uint8_t>(i * 0x40 + k);
    }
    record.hdr.setup_data = addr(&setup_data_nodes[0]);
    put_hex_line("loader.setup_data", addr(&setup_data_nodes[0]));
}

inline void outb(uint8_t value, uint16_t port) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void put(char c) {
    for (uint32_t i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); ++i) {
    }
    outb(static_cast<uint8_t>(c), COM1);
}

void puts(const char* s) {
    while (*s) put(*s++);
}

void put_hex_line(const char* key, uint32_t v) {
    puts(key);
    put('=');
    puts("0x");
    for (int i = 7; i >= 0; --i) put("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
    put('\n');
}

[[noreturn]] void fail(const char* message) {
    puts("loader.error=");
    puts(message);
    put('\n');
    outb(DEBUG_EXIT_LOADER_ERROR, DEBUG_EXIT_PORT);
    for (;;) __asm__ volatile("cli; hlt");
}

template <typename T = uint8_t>
T* at(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

bool overlaps(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) { return a < b + b_len && b < a + a_len; }

bool starts_with(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

// Decimal or 0x-prefixed hexadecimal, up to a blank or the end.
uint32_t parse_number(const char* s) {
    uint32_t v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; *s && *s != ' '; ++s) {
            char c = *s;
            uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0xff;
            if (d == 0xff) fail("bad number");
            v = v * 16 + d;
        }
        return v;
    }
    for (; *s && *s != ' '; ++s) {
        if (*s < '0' || *s > '9') fail("bad number");
        v = v * 10 + (*s - '0');
    }
    return v;
}

struct options {
    uint32_t load = DEFAULT_LOAD;
    bool align_given = false;
    uint32_t align = 0;
    bool init_size_given = false;
    uint32_t init_size = 0;
    bool sector_record = false;
    bool elf = false;
    bool no_relocations = false;
    uint32_t poke = 0;
    bool setup_data = false;
    uint32_t rsdp = 0;
    uint8_t kbd_status = 0;
    uint8_t loadflags = 0;
    uint32_t ramdisk_at = 0;
    uint32_t record_at = 0;
};

options parse_options(const char* cmdline) {
    options o;
    const char* p = cmdline;
    while (*p && *p != ' ') ++p;  // QEMU puts the loader's own file name first
    kernel_cmdline[0] = 0;
    for (;;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        if (p[0] == '-' && p[1] == '-' && (p[2] == ' ' || p[2] == 0)) {
            p += 2;
            if (*p == ' ') ++p;
            uint32_t n = 0;
            while (p[n] && n + 1 < CMDLINE_MAX) {
                kernel_cmdline[n] = p[n];
                ++n;
            }
            kernel_cmdline[n] = 0;
            break;
        }
        if (starts_with(p, "load=")) o.load = parse_number(p + 5);
        else if (starts_with(p, "align=")) o.align_given = true, o.align = parse_number(p + 6);
        else if (starts_with(p, "init_size=")) o.init_size_given = true, o.init_size = parse_number(p + 10);
        else if (starts_with(p, "record=sector")) o.sector_record = true;
        else if (starts_with(p, "record=fresh")) o.sector_record = false;
        else if (starts_with(p, "elf ") || (starts_with(p, "elf") && p[3] == 0)) o.elf = true;
        else if (starts_with(p, "norelocs")) o.no_relocations = true;
        else if (starts_with(p, "poke=")) o.poke = parse_number(p + 5);
        else if (starts_with(p, "setup_data")) o.setup_data = true;
        else if (starts_with(p, "rsdp=")) o.rsdp = parse_number(p + 5);
        else if (starts_with(p, "kbd=")) o.kbd_status = static_cast<uint8_t>(parse_number(p + 4));
        else if (starts_with(p, "loadflags=")) o.loadflags = static_cast<uint8_t>(parse_number(p + 10));
        else if (starts_with(p, "ramdisk=")) o.ramdisk_at = parse_number(p + 8);
        else if (starts_with(p, "record_at=")) o.record_at = parse_number(p + 10);
        else fail("unknown option");
        while (*p && *p != ' ') ++p;
    }
    return o;
}

// A known screen: blank, grey on black, cursor at the top left.
void clear_screen() {
    volatile uint16_t* cells = at<volatile uint16_t>(VGA_TEXT);
    for (uint32_t i = 0; i < uint32_t(VGA_COLUMNS) * VGA_ROWS; ++i) cells[i] = 0x0720;
}

void fill_e820(const multiboot_info* mbi) {
    if (!(mbi->flags & MBI_FLAG_MMAP)) return;
    uint32_t p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length, n = 0;
    while (p < end && n < E820_TABLE_ENTRIES) {
        const multiboot_mmap_entry* e = at<const multiboot_mmap_entry>(p);
        record.e820_table[n].base = e->base;
        record.e820_table[n].length = e->length;
        record.e820_table[n].type = e->type;
        ++n;
        p += e->size + 4;
    }
    record.e820_entries = static_cast<uint8_t>(n);
}

void build_record(const options& o, const uint8_t* image, const multiboot_info* mbi) {
    uint8_t* zp = reinterpret_cast<uint8_t*>(&record);
    memset(zp, 0, sizeof(record));
    if (o.sector_record) {
        memcpy(zp, image, SECTOR);
        fill_e820(mbi);
    } else {
        fill_e820(mbi);
        clear_screen();
        record.display_info.video_mode = VGA_MODE_TEXT;
        record.display_info.text_columns = VGA_COLUMNS;
        record.display_info.text_rows = VGA_ROWS;
        record.display_info.font_height = 16;
        record.display_info.video_type = VIDEO_TYPE_VGA;
        if (mbi->flags & MBI_FLAG_MEMORY) record.alt_mem_k = mbi->mem_upper;
    }
    uint32_t header_end = 0x202 + image[HEADER_JUMP_OFFSET];
    if (header_end > HEADER_LIMIT) header_end = HEADER_LIMIT;
    memcpy(zp + BOOT_HEADER_OFFSET, image + BOOT_HEADER_OFFSET, header_end - BOOT_HEADER_OFFSET);
    record.hdr.type_of_loader = LOADER_TYPE_UNDEFINED;
    record.hdr.code32_start = o.load;
    record.hdr.cmd_line_ptr = addr(kernel_cmdline);
    if (o.align_given) record.hdr.kernel_alignment = o.align;
    if (o.init_size_given) record.hdr.init_size = o.init_size;
    if (o.setup_data) build_setup_data();
    if (o.rsdp) record.acpi_rsdp_addr = o.rsdp;
    if (o.kbd_status) record.kbd_status = o.kbd_status;
    record.hdr.loadflags = static_cast<uint8_t>(record.hdr.loadflags | o.loadflags);
}

uint32_t place_elf(const options& o, const uint8_t* file) {
    const elf_header* eh = reinterpret_cast<const elf_header*>(file);
    if (eh->ident[0] != 0x7f || eh->ident[1] != 'E' || eh->ident[2] != 'L' || eh->ident[3] != 'F')
        fail("module is not an ELF file");
    const elf_phdr* ph = reinterpret_cast<const elf_phdr*>(file + eh->phoff);
    for (uint32_t i = 0; i < eh->phnum; ++i) {
        if (ph[i].type != PT_LOAD) continue;
        uint8_t* dest = at(o.load + ph[i].paddr - KERNEL_LOAD_ADDRESS);
        memmove(dest, file + ph[i].offset, ph[i].filesz);
    }
    const uint32_t delta = o.load - KERNEL_LOAD_ADDRESS;
    uint32_t applied = 0;
    const elf_shdr* sh = reinterpret_cast<const elf_shdr*>(file + eh->shoff);
    for (uint32_t i = 0; i < eh->shnum && delta != 0 && !o.no_relocations; ++i) {
        if (sh[i].type != SHT_REL || sh[i].info >= eh->shnum || !(sh[sh[i].info].flags & SHF_ALLOC)) continue;
        const uint32_t* rel = reinterpret_cast<const uint32_t*>(file + sh[i].offset);
        for (uint32_t k = 0; k < sh[i].size / 8; ++k) {
            if ((rel[2 * k + 1] & 0xff) != R_386_32) continue;
            uint8_t* target = at(o.load + (rel[2 * k] - KERNEL_VIRTUAL_LOAD_ADDRESS));
            uint32_t v;
            memcpy(&v, target, 4);
            v += delta;
            memcpy(target, &v, 4);
            ++applied;
        }
    }
    put_hex_line("loader.elf_relocations", applied);
    if (o.poke != 0) {
        volatile uint8_t* byte = at<volatile uint8_t>(o.poke);
        *byte = static_cast<uint8_t>(~*byte);
    }
    return o.load + eh->entry - KERNEL_LOAD_ADDRESS;
}

}  // namespace

extern "C" void loader_main(uint32_t magic, const multiboot_info* mbi) {
    puts("quarn-test-loader: begin\n");
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC) fail("not started by a multiboot loader");
    if (!(mbi->flags & MBI_FLAG_MODULES) || mbi->mods_count == 0) fail("no module");
    const multiboot_module* mods = at<const multiboot_module>(mbi->mods_addr);
    const uint8_t* image = at<const uint8_t>(mods[0].start);
    const uint32_t image_size = mods[0].end - mods[0].start;
    options o = parse_options((mbi->flags & MBI_FLAG_CMDLINE) ? at<const char>(mbi->cmdline) : "");

    const uint32_t loader_start = addr(__loader_start), loader_size = addr(__loader_end) - loader_start;
    put_hex_line("loader.image", mods[0].start);
    put_hex_line("loader.image_size", image_size);
    put_hex_line("loader.load", o.load);

    uint32_t entry;
    uint32_t placed_size = 0;
    if (o.elf) {
        options fresh = o;
        fresh.sector_record = false;
        build_record(fresh, image, mbi);
        // No image header in an ELF file: give the record the values a loader would find.
        memset(&record.hdr, 0, sizeof(record.hdr));
        record.hdr.header = BOOT_HEADER_MAGIC;
        record.hdr.type_of_loader = LOADER_TYPE_UNDEFINED;
        record.hdr.code32_start = o.load;
        record.hdr.cmd_line_ptr = addr(kernel_cmdline);
        if (o.load < loader_start + loader_size) fail("load address below the loader");
        entry = place_elf(o, image);
    } else {
        if (image_size < 2 * SECTOR || image[0x202] != 'H' || image[0x203] != 'd' || image[0x204] != 'r' ||
            image[0x205] != 'S')
            fail("module is not a boot image");
        uint32_t setup_sects = image[BOOT_HEADER_OFFSET];
        if (setup_sects == 0) setup_sects = DEFAULT_SETUP_SECTS;
        const uint32_t pm_offset = (setup_sects + 1) * SECTOR;
        if (pm_offset >= image_size) fail("image has no protected-mode part");
        const uint32_t pm_size = image_size - pm_offset;
        if (overlaps(o.load, pm_size, loader_start, loader_size)) fail("load address overlaps the loader");
        build_record(o, image, mbi);
        memmove(at(o.load), image + pm_offset, pm_size);
        put_hex_line("loader.pm_size", pm_size);
        placed_size = pm_size;
        entry = o.load;
    }
    if (mbi->mods_count > 1) {
        record.hdr.ramdisk_image = mods[1].start;
        record.hdr.ramdisk_size = mods[1].end - mods[1].start;
        if (o.ramdisk_at != 0) {
            if (overlaps(o.ramdisk_at, record.hdr.ramdisk_size, loader_start, loader_size) ||
                overlaps(o.ramdisk_at, record.hdr.ramdisk_size, o.load, placed_size))
                fail("ramdisk address overlaps the loader or the image");
            memmove(at(o.ramdisk_at), at(mods[1].start), record.hdr.ramdisk_size);
            record.hdr.ramdisk_image = o.ramdisk_at;
        }
        put_hex_line("loader.ramdisk_image", record.hdr.ramdisk_image);
        put_hex_line("loader.ramdisk_size", record.hdr.ramdisk_size);
    }
    zero_page* zp = &record;
    if (o.record_at != 0) {
        if (overlaps(o.record_at, sizeof(record), loader_start, loader_size) ||
            overlaps(o.record_at, sizeof(record), o.load, placed_size) ||
            (mbi->mods_count > 1 && overlaps(o.record_at, sizeof(record), record.hdr.ramdisk_image,
                                             record.hdr.ramdisk_size)))
            fail("record address overlaps the loader, the image or the ramdisk");
        zp = at<zero_page>(o.record_at);
        memmove(zp, &record, sizeof(record));
    }
    put_hex_line("loader.zero_page", addr(zp));
    put_hex_line("loader.cmd_line_ptr", addr(kernel_cmdline));
    put_hex_line("loader.e820_entries", zp->e820_entries);
    put_hex_line("loader.entry", entry);
    puts("quarn-test-loader: jump\n");
    enter_image(entry, zp);
}
