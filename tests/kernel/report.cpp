// Report writer and record dump of the test kernel.
//
// The kernel runs with paging off at an address other than its link address, so nothing
// here may hold an absolute pointer in its data: the field tables carry names as arrays
// and offsets as numbers.
#include "tests/kernel/report.h"

#include <stddef.h>

namespace quarn::test_kernel {
namespace {

void put_string(report& r, const char* s) {
    while (*s) r.put(r.context, *s++);
}

// Takes a nibble 0..15 and maps it to lowercase hex, so 11 gives 'b'.
char hex_digit(uint32_t v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

// Always prints exactly digits nibbles, most significant first, padding with zeros and dropping
// higher nibbles: 0x1a with 4 digits prints 0x001a, and 0x12345 with 4 prints 0x2345.
void put_hex(report& r, uint64_t value, uint32_t digits) {
    r.put(r.context, '0');
    r.put(r.context, 'x');
    for (uint32_t i = digits; i > 0; --i) r.put(r.context, hex_digit(static_cast<uint32_t>(value >> (4 * (i - 1))) & 0xf));
}

// Digits are collected least significant first and then emitted in reverse. The do-while makes 0
// print as "0", and 12 bytes hold the 10 digits of any uint32_t.
void put_dec(report& r, uint32_t value) {
    char digits[12];
    uint32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) r.put(r.context, digits[--n]);
}

void put_key(report& r, const char* key) {
    put_string(r, key);
    r.put(r.context, '=');
}

// Builds the value from the highest byte down using single-byte reads, so it works at any
// alignment. Bytes {0x34, 0x12} with width 2 give 0x1234. The width must not exceed sizeof(T).
template <typename T>
T read_le(const volatile uint8_t* p, uint32_t width) {
    T value = 0;
    for (uint32_t i = width; i > 0; --i) value = static_cast<T>((value << 8) | p[i - 1]);
    return value;
}

// Callers that may hold an address above 4 GiB reject it before calling, since the cast keeps only
// what uintptr_t can hold.
const volatile uint8_t* phys(uint64_t address) {
    return reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(address));
}

// Each name must fit in 23 characters plus the terminator; the longest, hardware_subarch_data,
// needs 22 bytes. The width is 1..8 bytes, read through read_le<uint64_t>.
struct field {
    char name[24];
    uint16_t offset;  // in the zero_page
    uint8_t width;
};

// The offset is the header's place in the zero_page plus the member's place in boot_header, and
// the width is the member's own size.
#define QUARN_HDR_FIELD(f) {#f, static_cast<uint16_t>(BOOT_HEADER_OFFSET + offsetof(boot_header, f)), \
                            static_cast<uint8_t>(sizeof(boot_header::f))}
constexpr field HEADER_FIELDS[] = {
    QUARN_HDR_FIELD(setup_sects), QUARN_HDR_FIELD(root_flags), QUARN_HDR_FIELD(syssize),
    QUARN_HDR_FIELD(ram_size), QUARN_HDR_FIELD(vid_mode), QUARN_HDR_FIELD(root_dev),
    QUARN_HDR_FIELD(boot_flag), QUARN_HDR_FIELD(jump), QUARN_HDR_FIELD(header),
    QUARN_HDR_FIELD(version), QUARN_HDR_FIELD(realmode_swtch), QUARN_HDR_FIELD(start_sys_seg),
    QUARN_HDR_FIELD(kernel_version), QUARN_HDR_FIELD(type_of_loader), QUARN_HDR_FIELD(loadflags),
    QUARN_HDR_FIELD(setup_move_size), QUARN_HDR_FIELD(code32_start), QUARN_HDR_FIELD(ramdisk_image),
    QUARN_HDR_FIELD(ramdisk_size), QUARN_HDR_FIELD(bootsect_kludge), QUARN_HDR_FIELD(heap_end_ptr),
    QUARN_HDR_FIELD(ext_loader_ver), QUARN_HDR_FIELD(ext_loader_type), QUARN_HDR_FIELD(cmd_line_ptr),
    QUARN_HDR_FIELD(initrd_addr_max), QUARN_HDR_FIELD(kernel_alignment),
    QUARN_HDR_FIELD(relocatable_kernel), QUARN_HDR_FIELD(min_alignment), QUARN_HDR_FIELD(xloadflags),
    QUARN_HDR_FIELD(cmdline_size), QUARN_HDR_FIELD(hardware_subarch),
    QUARN_HDR_FIELD(hardware_subarch_data), QUARN_HDR_FIELD(payload_offset),
    QUARN_HDR_FIELD(payload_length), QUARN_HDR_FIELD(setup_data), QUARN_HDR_FIELD(pref_address),
    QUARN_HDR_FIELD(init_size), QUARN_HDR_FIELD(handover_offset), QUARN_HDR_FIELD(kernel_info_offset),
};
#undef QUARN_HDR_FIELD

// These offsets are relative to display_info, yet report_fields adds them to the zero_page base,
// so they address display_info at the very start of the record.
#define QUARN_DISPLAY_FIELD(f) {#f, static_cast<uint16_t>(offsetof(display_info, f)), \
                                static_cast<uint8_t>(sizeof(display_info::f))}
constexpr field DISPLAY_FIELDS[] = {
    QUARN_DISPLAY_FIELD(cursor_column), QUARN_DISPLAY_FIELD(cursor_row),
    QUARN_DISPLAY_FIELD(extended_memory_kib), QUARN_DISPLAY_FIELD(video_page),
    QUARN_DISPLAY_FIELD(video_mode), QUARN_DISPLAY_FIELD(text_columns),
    QUARN_DISPLAY_FIELD(display_flags), QUARN_DISPLAY_FIELD(ega_info),
    QUARN_DISPLAY_FIELD(text_rows), QUARN_DISPLAY_FIELD(video_type),
    QUARN_DISPLAY_FIELD(font_height), QUARN_DISPLAY_FIELD(fb_width),
    QUARN_DISPLAY_FIELD(fb_height), QUARN_DISPLAY_FIELD(fb_bits_per_pixel),
    QUARN_DISPLAY_FIELD(fb_base), QUARN_DISPLAY_FIELD(fb_size),
    QUARN_DISPLAY_FIELD(fb_line_bytes), QUARN_DISPLAY_FIELD(red_size),
    QUARN_DISPLAY_FIELD(red_position), QUARN_DISPLAY_FIELD(green_size),
    QUARN_DISPLAY_FIELD(green_position), QUARN_DISPLAY_FIELD(blue_size),
    QUARN_DISPLAY_FIELD(blue_position), QUARN_DISPLAY_FIELD(reserved_size),
    QUARN_DISPLAY_FIELD(reserved_position), QUARN_DISPLAY_FIELD(vbe_pm_segment),
    QUARN_DISPLAY_FIELD(vbe_pm_offset), QUARN_DISPLAY_FIELD(fb_pages),
    QUARN_DISPLAY_FIELD(vbe_mode_attributes), QUARN_DISPLAY_FIELD(fb_capabilities),
    QUARN_DISPLAY_FIELD(fb_base_high),
};
#undef QUARN_DISPLAY_FIELD

// The width is fixed at 4, so every firmware_info field is printed as 32 bits.
#define QUARN_FW_FIELD(f) {#f, static_cast<uint16_t>(offsetof(zero_page, firmware_info) + \
                            offsetof(firmware_info, f)), 4}
constexpr field FIRMWARE_FIELDS[] = {
    QUARN_FW_FIELD(system_table), QUARN_FW_FIELD(descriptor_size),
    QUARN_FW_FIELD(descriptor_version), QUARN_FW_FIELD(memory_map),
    QUARN_FW_FIELD(memory_map_size), QUARN_FW_FIELD(system_table_high),
    QUARN_FW_FIELD(memory_map_high),
};
#undef QUARN_FW_FIELD

// Prints one line per field as prefix, name, '=' and two hex digits per byte of width. A 2-byte
// field holding 0x020f prints as hdr.version=0x020f.
void report_fields(report& r, const char* prefix, const volatile uint8_t* base,
                   const field* fields, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        put_string(r, prefix);
        put_key(r, fields[i].name);
        put_hex(r, read_le<uint64_t>(base + fields[i].offset, fields[i].width), 2u * fields[i].width);
        r.put(r.context, '\n');
    }
}

// Prints the 8-4-4-4-12 text form. ORDER reverses the first four bytes and each of the next two
// pairs, so stored bytes 00 11 22 33 begin the text as 33221100. Dashes go before output bytes 4,
// 6, 8 and 10.
void report_guid(report& r, const char* key, const volatile uint8_t* g) {
    put_key(r, key);
    for (uint32_t i = 0; i < 16; ++i) {
        // Data1, Data2 and Data3 are little-endian; Data4 is a byte string.
        static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        if (i == 4 || i == 6 || i == 8 || i == 10) r.put(r.context, '-');
        r.put(r.context, hex_digit(g[ORDER[i]] >> 4));
        r.put(r.context, hex_digit(g[ORDER[i]] & 0xf));
    }
    r.put(r.context, '\n');
}

bool rsdp_valid(uint64_t address) {
    // A zero address or one above 4 GiB is reported invalid without being dereferenced.
    if (address == 0 || (address >> 32) != 0) return false;
    const volatile uint8_t* p = phys(address);
    static constexpr char SIGNATURE[9] = "RSD PTR ";
    uint8_t sum = 0;
    for (uint32_t i = 0; i < 8; ++i)
        if (p[i] != static_cast<uint8_t>(SIGNATURE[i])) return false;
    // The first 20 bytes, the ACPI 1.0 part of the RSDP, must sum to zero modulo 256.
    for (uint32_t i = 0; i < 20; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    return sum == 0;
}

// cmdline.present is printed even when there is no command line. The length scan stops at a NUL or
// at CMDLINE_READ_LIMIT, so an unterminated line shows length 4096 and its first 4096 bytes.
void report_cmdline(report& r, const zero_page* zp) {
    uint32_t address = zp->hdr.cmd_line_ptr;
    report_dec(r, "cmdline.present", address != 0);
    if (address == 0) return;
    const volatile uint8_t* text = phys(address);
    uint32_t length = 0;
    while (length < CMDLINE_READ_LIMIT && text[length] != 0) ++length;
    report_dec(r, "cmdline.length", length);
    report_text(r, "cmdline", text, length);
}

void report_e820(report& r, const zero_page* zp) {
    report_dec(r, "e820_entries", zp->e820_entries);
    // The raw count is printed as given, but the walk is clamped to the table's capacity so a
    // bogus count cannot read past e820_table.
    uint32_t count = zp->e820_entries < E820_TABLE_ENTRIES ? zp->e820_entries : E820_TABLE_ENTRIES;
    key_buffer key;
    for (uint32_t i = 0; i < count; ++i) {
        const volatile uint8_t* e = reinterpret_cast<const volatile uint8_t*>(&zp->e820_table[i]);
        // Each entry is a 64-bit base, a 64-bit length and a 32-bit type at byte 16.
        report_hex(r, indexed_key(key, "e820.", i, ".base"), read_le<uint64_t>(e, 8), 16);
        report_hex(r, indexed_key(key, "e820.", i, ".length"), read_le<uint64_t>(e + 8, 8), 16);
        report_dec(r, indexed_key(key, "e820.", i, ".type"), read_le<uint32_t>(e + 16, 4));
    }
}

void report_setup_data(report& r, const zero_page* zp) {
    uint64_t address = zp->hdr.setup_data;
    uint32_t count = 0;
    key_buffer key;
    // Only the low 32 bits of each link can be followed with paging off.
    while (address != 0 && (address >> 32) == 0 && count < SETUP_DATA_NODE_LIMIT) {
        const volatile uint8_t* node = phys(address);
        // Eight digits suffice here because the loop condition guarantees the high half is zero.
        report_hex(r, indexed_key(key, "setup_data.", count, ".addr"), address, 8);
        report_dec(r, indexed_key(key, "setup_data.", count, ".type"), read_le<uint32_t>(node + 8, 4));
        report_dec(r, indexed_key(key, "setup_data.", count, ".len"), read_le<uint32_t>(node + 12, 4));
        address = read_le<uint64_t>(node, 8);
        report_hex(r, indexed_key(key, "setup_data.", count, ".next"), address, 16);
        ++count;
    }
    report_dec(r, "setup_data.count", count);
    if (address != 0) report_dec(r, "setup_data.truncated", 1);
}

void report_firmware(report& r, const zero_page* zp) {
    const volatile uint8_t* base = reinterpret_cast<const volatile uint8_t*>(zp);
    report_text(r, "fw.loader_signature", base + offsetof(zero_page, firmware_info), 4);
    report_fields(r, "fw.", base, FIRMWARE_FIELDS, sizeof(FIRMWARE_FIELDS) / sizeof(FIRMWARE_FIELDS[0]));

    const firmware_info& fw = zp->firmware_info;
    // The system table is followed only when the loader signature matches and every pointer fits
    // in 32 bits; otherwise only the raw fields above are printed.
    if (fw.loader_signature != LOADER_SIGNATURE_EL32 || fw.system_table == 0 ||
        fw.system_table_high != 0 || fw.memory_map_high != 0)
        return;
    // 32-bit EFI_SYSTEM_TABLE: header signature and revision, then the table count at
    // 0x40 and the EFI_CONFIGURATION_TABLE array (16-byte GUID, 32-bit pointer) at 0x44.
    const volatile uint8_t* st = phys(fw.system_table);
    report_hex(r, "efi.signature", read_le<uint64_t>(st, 8), 16);
    report_hex(r, "efi.revision", read_le<uint32_t>(st + 8, 4), 8);
    uint32_t count = read_le<uint32_t>(st + 0x40, 4);
    uint32_t table = read_le<uint32_t>(st + 0x44, 4);
    report_dec(r, "efi.config_count", count);
    report_hex(r, "efi.config_table", table, 8);
    if (table == 0) return;
    // A count above the limit is reported as truncated and then clamped, so at most 64 entries are
    // printed.
    if (count > EFI_CONFIG_ENTRY_LIMIT) {
        report_dec(r, "efi.config_truncated", 1);
        count = EFI_CONFIG_ENTRY_LIMIT;
    }
    key_buffer key;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are 20 bytes apart, so entry 3 starts at table + 60. The 64-bit multiply keeps a
        // large table address from wrapping before phys.
        const volatile uint8_t* entry = phys(table + 20ull * i);
        report_guid(r, indexed_key(key, "efi.config.", i, ".guid"), entry);
        report_hex(r, indexed_key(key, "efi.config.", i, ".table"), read_le<uint32_t>(entry + 16, 4), 8);
    }
}

}  // namespace

void report_line(report& r, const char* text) {
    put_string(r, text);
    r.put(r.context, '\n');
}

void report_hex(report& r, const char* key, uint64_t value, uint32_t digits) {
    put_key(r, key);
    put_hex(r, value, digits);
    r.put(r.context, '\n');
}

void report_dec(report& r, const char* key, uint32_t value) {
    put_key(r, key);
    put_dec(r, value);
    r.put(r.context, '\n');
}

// The backslash is escaped along with control and non-ASCII bytes so every \x sequence in the
// output is unambiguous; a newline byte prints as \x0a.
void report_text(report& r, const char* key, const volatile uint8_t* text, uint32_t length) {
    put_key(r, key);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            r.put(r.context, '\\');
            r.put(r.context, 'x');
            r.put(r.context, hex_digit(c >> 4));
            r.put(r.context, hex_digit(c & 0xf));
        } else {
            r.put(r.context, static_cast<char>(c));
        }
    }
    r.put(r.context, '\n');
}

void report_check(report& r, const char* key, bool ok) {
    put_key(r, key);
    put_string(r, ok ? "pass" : "fail");
    r.put(r.context, '\n');
    // failed is only ever set here and never cleared, so one failing check marks the whole report.
    if (!ok) r.failed = true;
}

// Builds prefix, decimal index and suffix, so ("e820.", 3, ".base") gives e820.3.base. It keeps
// one byte for the terminator and silently cuts longer keys at 63 characters. The returned pointer
// is buffer.text, which the next call with the same buffer overwrites.
const char* indexed_key(key_buffer& buffer, const char* prefix, uint32_t index, const char* suffix) {
    size_t n = 0;
    auto append = [&](char c) {
        if (n + 1 < sizeof(buffer.text)) buffer.text[n++] = c;
    };
    while (*prefix) append(*prefix++);
    char digits[12];
    uint32_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    while (d > 0) append(digits[--d]);
    while (*suffix) append(*suffix++);
    buffer.text[n] = 0;
    return buffer.text;
}

// Uses the reflected CRC-32 polynomial with inversion on entry and exit. crc32_update(0, ...)
// yields the standard CRC-32 ("123456789" gives 0xcbf43926), and passing a previous result back in
// continues the same checksum over further data.
uint32_t crc32_update(uint32_t crc, const volatile uint8_t* data, uint32_t length) {
    // Table built on first use: the kernel clears its zero-initialised data before that.
    static uint32_t table[256];
    static bool table_ready;
    if (!table_ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        table_ready = true;
    }
    crc = ~crc;
    for (uint32_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Output order is header fields, command line, e820, display fields, single record fields, ramdisk
// checksum, the setup_data chain and finally the firmware and UEFI tables.
void report_boot_params(report& r, const zero_page* zp) {
    const volatile uint8_t* base = reinterpret_cast<const volatile uint8_t*>(zp);
    report_fields(r, "hdr.", base, HEADER_FIELDS, sizeof(HEADER_FIELDS) / sizeof(HEADER_FIELDS[0]));
    report_cmdline(r, zp);
    report_e820(r, zp);
    report_fields(r, "display.", base, DISPLAY_FIELDS, sizeof(DISPLAY_FIELDS) / sizeof(DISPLAY_FIELDS[0]));

    report_hex(r, "ist.eax", zp->ist_record.result_eax, 8);
    report_hex(r, "ist.ebx", zp->ist_record.result_ebx, 8);
    report_hex(r, "ist.ecx", zp->ist_record.result_ecx, 8);
    report_hex(r, "ist.edx", zp->ist_record.result_edx, 8);
    report_hex(r, "acpi_rsdp_addr", zp->acpi_rsdp_addr, 16);
    report_dec(r, "acpi_rsdp_valid", rsdp_valid(zp->acpi_rsdp_addr));
    report_hex(r, "ext_ramdisk_image", zp->ext_ramdisk_image, 8);
    report_hex(r, "ext_ramdisk_size", zp->ext_ramdisk_size, 8);
    report_hex(r, "ext_cmd_line_ptr", zp->ext_cmd_line_ptr, 8);
    report_hex(r, "alt_mem_k", zp->alt_mem_k, 8);
    report_hex(r, "scratch", zp->scratch, 8);
    report_hex(r, "kbd_status", zp->kbd_status, 2);
    report_hex(r, "secure_boot", zp->secure_boot, 2);
    report_hex(r, "sentinel", zp->sentinel, 2);

    uint32_t ramdisk = zp->hdr.ramdisk_image, ramdisk_size = zp->hdr.ramdisk_size;
    // The checksum is computed only when both the image address and size are non-zero and the size
    // is at most 256 MiB.
    if (ramdisk != 0 && ramdisk_size != 0 && ramdisk_size <= RAMDISK_CRC_LIMIT)
        report_hex(r, "ramdisk.crc32", crc32_update(0, phys(ramdisk), ramdisk_size), 8);

    report_setup_data(r, zp);
    report_firmware(r, zp);
}

}  // namespace quarn::test_kernel
