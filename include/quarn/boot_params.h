// Records of the x86 boot protocol as this image fills, reads and hands them on:
// the setup header (`boot_header`), the 4096-byte `zero_page` with its sub-records,
// `setup_data_node` and `kernel_info`. Little-endian, byte-packed, every offset checked.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quarn {

// The same value is the header's offset in the image file and inside zero_page; QUARN_BH_AT adds
// it to each field's offsetof, and zero_page places hdr exactly here, so both layouts are checked
// against one number.
inline constexpr uint32_t BOOT_HEADER_OFFSET = 0x1f1;   // file and record offset
// 0x1f1 + 123 = 0x26c, where zero_page's pad_26c begins, so the header ends just before it.
inline constexpr uint32_t BOOT_HEADER_SIZE = 123;
// sizeof(zero_page) is asserted against this, so any field added or resized in zero_page must be
// balanced by shrinking a pad or kept array.
inline constexpr uint32_t ZERO_PAGE_SIZE = 4096;
// 128 entries of 20 bytes fill 0xa00 bytes, so e820_table runs from 0x2d0 to 0xcd0, where pad_cd0
// begins.
inline constexpr uint32_t E820_TABLE_ENTRIES = 128;
inline constexpr uint32_t BOOT_HEADER_MAGIC = 0x53726448;  // "HdrS"
// Major version in the high byte, minor in the low byte, the same encoding as boot_header.version.
inline constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020f;
inline constexpr uint32_t KERNEL_INFO_MAGIC = 0x506f5451;  // "QToP"
inline constexpr uint32_t SETUP_SIGNATURE = 0x5a5aaa55;
// Candidate values for firmware_info.loader_signature, the 32-bit and the 64-bit variant, stored
// as four ASCII bytes read as a little-endian word.
inline constexpr uint32_t LOADER_SIGNATURE_EL32 = 0x32334c45;  // "EL32"
inline constexpr uint32_t LOADER_SIGNATURE_EL64 = 0x34364c45;  // "EL64"

// loadflags bits
inline constexpr uint8_t LOADED_HIGH = 0x01;
inline constexpr uint8_t KASLR_FLAG = 0x02;
// Bit 7 of loadflags; under the boot protocol a loader sets it once heap_end_ptr is filled in.
inline constexpr uint8_t CAN_USE_HEAP = 0x80;
// xloadflags bits
inline constexpr uint16_t XLF_MEM_ENCRYPTION = 0x80;

// setup_data node types
inline constexpr uint32_t SETUP_DATA_E820_EXTENSION = 1;
// Values compared with setup_data_node.type.
inline constexpr uint32_t SETUP_DATA_PCI_ROM = 3;

// mem_range_entry types
inline constexpr uint32_t AddressRangeMemory = 1;
inline constexpr uint32_t AddressRangeReserved = 2;
inline constexpr uint32_t AddressRangeACPI = 3;
inline constexpr uint32_t AddressRangeNVS = 4;
inline constexpr uint32_t AddressRangeUnusable = 5;
// No constant is defined for type 6; the list goes from 5 straight to 7.
inline constexpr uint32_t AddressRangePersistentMemory = 7;

// The 123-byte setup header at 0x1f1; offsets below are relative to the record (and the file).
struct __attribute__((packed)) boot_header {
    // Count of 512-byte setup sectors after the boot sector, under the boot protocol.
    uint8_t setup_sects;
    // The record starts at the odd offset 0x1f1, so root_flags sits at record offset 1; only the
    // packed attribute keeps it from being padded to offset 2, which would shift every later field
    // and fail the asserts below.
    uint16_t root_flags;
    // Size of the protected-mode part in 16-byte units, under the boot protocol.
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    // The last two bytes of the first 512-byte sector: 0x1fe + 2 = 0x200, where jump begins the
    // second sector.
    uint16_t boot_flag;
    uint16_t jump;
    // Holds BOOT_HEADER_MAGIC when the record follows the protocol.
    uint32_t header;
    // Encoded like BOOT_PROTOCOL_VERSION.
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    uint16_t kernel_version;
    uint8_t type_of_loader;
    // Bit field tested with LOADED_HIGH, KASLR_FLAG and CAN_USE_HEAP.
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    // Low 32 bits only; zero_page's ext_ramdisk_image and ext_ramdisk_size hold the high halves of
    // this and ramdisk_size.
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    // Meaningful only when loadflags has CAN_USE_HEAP.
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    // Low 32 bits of the command line's physical address, with ext_cmd_line_ptr holding the high
    // part; early_console_from_cmdline reads only this field and ignores any value above
    // REAL_MODE_LIMIT.
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    // Same offset as ZP_KERNEL_ALIGNMENT in image_layout.h, by which the 32-bit entry reaches this
    // field in the record.
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    // A power-of-two exponent: image_layout.h's MIN_ALIGNMENT_LOG2 of 0x0d stands for 2^13 = 8192
    // bytes.
    uint8_t min_alignment;
    // Tested with XLF_MEM_ENCRYPTION.
    uint16_t xloadflags;
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    // Physical address of the first setup_data_node; each node's next field leads to the following
    // one, and zero ends the chain.
    uint64_t setup_data;
    uint64_t pref_address;
    // image_layout.h's ENTRY32_INIT_SIZE_FIELD names the displacement in the 32-bit entry that the
    // builder fills with this value.
    uint32_t init_size;
    uint32_t handover_offset;
    // 0x268 + 4 = 0x26c, the header's end and the same offset as SETUP_ENTRY16_OFFSET in
    // image_layout.h, so the 16-bit entry starts right after this field.
    uint32_t kernel_info_offset;
};

// Adds BOOT_HEADER_OFFSET so every value below is an absolute offset in the image file rather than
// one inside the record.
#define QUARN_BH_AT(field, off) \
    static_assert(offsetof(boot_header, field) + BOOT_HEADER_OFFSET == (off), #field)
QUARN_BH_AT(setup_sects, 0x1f1);
QUARN_BH_AT(root_flags, 0x1f2);
QUARN_BH_AT(syssize, 0x1f4);
QUARN_BH_AT(ram_size, 0x1f8);
QUARN_BH_AT(vid_mode, 0x1fa);
QUARN_BH_AT(root_dev, 0x1fc);
QUARN_BH_AT(boot_flag, 0x1fe);
QUARN_BH_AT(jump, 0x200);
QUARN_BH_AT(header, 0x202);
QUARN_BH_AT(version, 0x206);
QUARN_BH_AT(realmode_swtch, 0x208);
QUARN_BH_AT(start_sys_seg, 0x20c);
QUARN_BH_AT(kernel_version, 0x20e);
QUARN_BH_AT(type_of_loader, 0x210);
QUARN_BH_AT(loadflags, 0x211);
QUARN_BH_AT(setup_move_size, 0x212);
QUARN_BH_AT(code32_start, 0x214);
QUARN_BH_AT(ramdisk_image, 0x218);
QUARN_BH_AT(ramdisk_size, 0x21c);
QUARN_BH_AT(bootsect_kludge, 0x220);
QUARN_BH_AT(heap_end_ptr, 0x224);
QUARN_BH_AT(ext_loader_ver, 0x226);
QUARN_BH_AT(ext_loader_type, 0x227);
QUARN_BH_AT(cmd_line_ptr, 0x228);
QUARN_BH_AT(initrd_addr_max, 0x22c);
QUARN_BH_AT(kernel_alignment, 0x230);
QUARN_BH_AT(relocatable_kernel, 0x234);
QUARN_BH_AT(min_alignment, 0x235);
QUARN_BH_AT(xloadflags, 0x236);
QUARN_BH_AT(cmdline_size, 0x238);
QUARN_BH_AT(hardware_subarch, 0x23c);
QUARN_BH_AT(hardware_subarch_data, 0x240);
QUARN_BH_AT(payload_offset, 0x248);
QUARN_BH_AT(payload_length, 0x24c);
QUARN_BH_AT(setup_data, 0x250);
QUARN_BH_AT(pref_address, 0x258);
QUARN_BH_AT(init_size, 0x260);
QUARN_BH_AT(handover_offset, 0x264);
QUARN_BH_AT(kernel_info_offset, 0x268);
#undef QUARN_BH_AT
// Together with the last offset assert this rules out trailing padding: 0x268 + 4 - 0x1f1 = 123.
static_assert(sizeof(boot_header) == BOOT_HEADER_SIZE);

// Text-console state and frame-buffer description at the start of zero_page.
struct __attribute__((packed)) display_info {
    uint8_t cursor_column;        // 0x00
    uint8_t cursor_row;           // 0x01
    uint16_t extended_memory_kib; // 0x02
    uint16_t video_page;          // 0x04
    uint8_t video_mode;           // 0x06
    uint8_t text_columns;         // 0x07
    uint8_t display_flags;        // 0x08
    // Filler that keeps ega_info at 0x0a.
    uint8_t reserved_09;
    uint16_t ega_info;            // 0x0a
    uint16_t reserved_0c;
    uint8_t text_rows;            // 0x0e
    uint8_t video_type;           // 0x0f
    uint16_t font_height;         // 0x10
    uint16_t fb_width;            // 0x12
    uint16_t fb_height;           // 0x14
    uint16_t fb_bits_per_pixel;   // 0x16
    uint32_t fb_base;             // 0x18
    uint32_t fb_size;             // 0x1c
    uint32_t reserved_20;
    uint16_t fb_line_bytes;       // 0x24
    uint8_t red_size;             // 0x26
    uint8_t red_position;
    uint8_t green_size;
    uint8_t green_position;
    uint8_t blue_size;
    uint8_t blue_position;
    uint8_t reserved_size;
    uint8_t reserved_position;    // 0x2d
    uint16_t vbe_pm_segment;      // 0x2e
    uint16_t vbe_pm_offset;       // 0x30
    uint16_t fb_pages;            // 0x32
    uint16_t vbe_mode_attributes; // 0x34
    uint32_t fb_capabilities;     // 0x36
    // Upper 32 bits of the frame buffer address, paired with fb_base.
    uint32_t fb_base_high;        // 0x3a
    uint16_t reserved_3e;
};
static_assert(offsetof(display_info, cursor_row) == 0x01);
static_assert(offsetof(display_info, extended_memory_kib) == 0x02);
static_assert(offsetof(display_info, video_page) == 0x04);
static_assert(offsetof(display_info, video_mode) == 0x06);
static_assert(offsetof(display_info, text_columns) == 0x07);
static_assert(offsetof(display_info, display_flags) == 0x08);
static_assert(offsetof(display_info, ega_info) == 0x0a);
static_assert(offsetof(display_info, text_rows) == 0x0e);
static_assert(offsetof(display_info, video_type) == 0x0f);
static_assert(offsetof(display_info, font_height) == 0x10);
static_assert(offsetof(display_info, fb_width) == 0x12);
static_assert(offsetof(display_info, fb_height) == 0x14);
static_assert(offsetof(display_info, fb_bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, fb_base) == 0x18);
static_assert(offsetof(display_info, fb_size) == 0x1c);
static_assert(offsetof(display_info, fb_line_bytes) == 0x24);
static_assert(offsetof(display_info, red_size) == 0x26);
static_assert(offsetof(display_info, red_position) == 0x27);
static_assert(offsetof(display_info, green_size) == 0x28);
static_assert(offsetof(display_info, green_position) == 0x29);
static_assert(offsetof(display_info, blue_size) == 0x2a);
static_assert(offsetof(display_info, blue_position) == 0x2b);
static_assert(offsetof(display_info, reserved_size) == 0x2c);
static_assert(offsetof(display_info, reserved_position) == 0x2d);
static_assert(offsetof(display_info, vbe_pm_segment) == 0x2e);
static_assert(offsetof(display_info, vbe_pm_offset) == 0x30);
static_assert(offsetof(display_info, fb_pages) == 0x32);
static_assert(offsetof(display_info, vbe_mode_attributes) == 0x34);
static_assert(offsetof(display_info, fb_capabilities) == 0x36);
static_assert(offsetof(display_info, fb_base_high) == 0x3a);
// 64 bytes, so kept_040 in zero_page follows directly at 0x040.
static_assert(sizeof(display_info) == 64);

// Display_info values
inline constexpr uint8_t VIDEO_TYPE_VGA = 0x01;
inline constexpr uint8_t VIDEO_TYPE_VESA_LFB = 0x23;
inline constexpr uint8_t VIDEO_TYPE_EFI = 0x70;
// A video_mode value, unlike the video_type constants above it.
inline constexpr uint8_t VIDEO_MODE_MONOCHROME = 7;

// Registers returned by INT 15h AX=E980h.
struct __attribute__((packed)) ist_record {
    uint32_t result_eax;
    uint32_t result_ebx;
    uint32_t result_ecx;
    uint32_t result_edx;
};
static_assert(sizeof(ist_record) == 16);

// UEFI firmware tables and memory map handed to the kernel.
struct __attribute__((packed)) firmware_info {
    uint32_t loader_signature;   // 0x1c0
    uint32_t system_table;       // 0x1c4
    uint32_t descriptor_size;    // 0x1c8
    uint32_t descriptor_version; // 0x1cc
    uint32_t memory_map;         // 0x1d0
    uint32_t memory_map_size;    // 0x1d4
    // Upper 32 bits paired with system_table; memory_map_high pairs with memory_map the same way.
    uint32_t system_table_high;  // 0x1d8
    uint32_t memory_map_high;    // 0x1dc
};
// These asserts use offsets inside the record; the field comments give positions in zero_page,
// 0x1c0 higher.
static_assert(offsetof(firmware_info, system_table) == 0x04);
static_assert(offsetof(firmware_info, descriptor_size) == 0x08);
static_assert(offsetof(firmware_info, descriptor_version) == 0x0c);
static_assert(offsetof(firmware_info, memory_map) == 0x10);
static_assert(offsetof(firmware_info, memory_map_size) == 0x14);
static_assert(offsetof(firmware_info, system_table_high) == 0x18);
static_assert(offsetof(firmware_info, memory_map_high) == 0x1c);
static_assert(sizeof(firmware_info) == 32);

// One memory range, 20 bytes with no padding, so entries lie back to back in e820_table.
struct __attribute__((packed)) mem_range_entry {
    uint64_t base;
    uint64_t length;
    // One of the AddressRange constants.
    uint32_t type;
};
static_assert(offsetof(mem_range_entry, length) == 8);
static_assert(offsetof(mem_range_entry, type) == 16);
static_assert(sizeof(mem_range_entry) == 20);

// Header of one node in the chain that starts at hdr.setup_data; len counts the bytes of data
// after the 16-byte header.
struct __attribute__((packed)) setup_data_node {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    // Excluded from sizeof, which the assert below fixes at 16.
    uint8_t data[];
};
static_assert(offsetof(setup_data_node, type) == 0x08);
static_assert(offsetof(setup_data_node, len) == 0x0c);
static_assert(offsetof(setup_data_node, data) == 0x10);
static_assert(sizeof(setup_data_node) == 16);

// The boot parameter record. Unnamed bytes are either kept regions (preserved by
// sanitising, meaningless here) or padding that sanitising clears.
struct __attribute__((packed)) zero_page {
    struct display_info display_info;  // 0x000
    uint8_t kept_040[0x14];            // 0x040
    uint8_t pad_054[0x04];
    uint8_t kept_058[0x08];            // 0x058
    struct ist_record ist_record;      // 0x060
    uint64_t acpi_rsdp_addr;           // 0x070
    uint8_t pad_078[0x08];
    uint8_t kept_080[0x40];            // 0x080..0x0bf: four kept regions of 16 bytes
    uint32_t ext_ramdisk_image;        // 0x0c0
    uint32_t ext_ramdisk_size;         // 0x0c4
    uint32_t ext_cmd_line_ptr;         // 0x0c8
    // 0x0cc + 0x70 = 0x13c, where kept_13c begins.
    uint8_t pad_0cc[0x70];
    uint8_t kept_13c[0x04];            // 0x13c
    // 0x140 + 0x80 = 0x1c0, where firmware_info begins.
    uint8_t pad_140[0x80];
    struct firmware_info firmware_info;  // 0x1c0
    uint32_t alt_mem_k;                // 0x1e0
    // image_layout.h's ZP_SCRATCH_END is 0x1e8, the offset just past this 4-byte field.
    uint32_t scratch;                  // 0x1e4
    // Only the first e820_entries slots of e820_table hold ranges.
    uint8_t e820_entries;              // 0x1e8
    uint8_t kept_1e9;                  // 0x1e9
    uint8_t kept_1ea;                  // 0x1ea
    uint8_t kbd_status;                // 0x1eb
    uint8_t secure_boot;               // 0x1ec
    uint8_t pad_1ed[0x02];
    uint8_t sentinel;                  // 0x1ef
    uint8_t pad_1f0;
    // Placed at the same offset as in the image file, so the header can be copied between file and
    // record byte for byte.
    struct boot_header hdr;            // 0x1f1
    // 0x26c + 0x24 = 0x290, where kept_290 begins.
    uint8_t pad_26c[0x24];
    uint8_t kept_290[0x40];            // 0x290
    struct mem_range_entry e820_table[E820_TABLE_ENTRIES];  // 0x2d0
    uint8_t pad_cd0[0x30];
    // 0xd00 + 0x1ec = 0xeec, and pad_eec's 0x114 bytes then reach exactly 0x1000.
    uint8_t kept_d00[0x1ec];           // 0xd00
    uint8_t pad_eec[0x114];
};
static_assert(offsetof(zero_page, kept_040) == 0x040);
static_assert(offsetof(zero_page, kept_058) == 0x058);
static_assert(offsetof(zero_page, ist_record) == 0x060);
static_assert(offsetof(zero_page, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(zero_page, kept_080) == 0x080);
static_assert(offsetof(zero_page, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(zero_page, ext_ramdisk_size) == 0x0c4);
static_assert(offsetof(zero_page, ext_cmd_line_ptr) == 0x0c8);
static_assert(offsetof(zero_page, kept_13c) == 0x13c);
static_assert(offsetof(zero_page, firmware_info) == 0x1c0);
static_assert(offsetof(zero_page, alt_mem_k) == 0x1e0);
static_assert(offsetof(zero_page, scratch) == 0x1e4);
static_assert(offsetof(zero_page, e820_entries) == 0x1e8);
static_assert(offsetof(zero_page, kbd_status) == 0x1eb);
static_assert(offsetof(zero_page, secure_boot) == 0x1ec);
static_assert(offsetof(zero_page, sentinel) == 0x1ef);
static_assert(offsetof(zero_page, hdr) == BOOT_HEADER_OFFSET);
static_assert(offsetof(zero_page, kept_290) == 0x290);
static_assert(offsetof(zero_page, e820_table) == 0x2d0);
static_assert(offsetof(zero_page, kept_d00) == 0xd00);
static_assert(sizeof(zero_page) == ZERO_PAGE_SIZE);

// Boot-protocol record at kernel_info_offset, read only by loaders.
struct __attribute__((packed)) kernel_info {
    // Holds KERNEL_INFO_MAGIC.
    uint32_t header;
    // Under the boot protocol, size covers this fixed record and size_total the record plus any
    // variable data after it.
    uint32_t size;
    uint32_t size_total;
    // Under the boot protocol, the largest setup_data_node.type the kernel accepts.
    uint32_t setup_type_max;
};
static_assert(offsetof(kernel_info, size) == 4);
static_assert(offsetof(kernel_info, size_total) == 8);
static_assert(offsetof(kernel_info, setup_type_max) == 12);
static_assert(sizeof(kernel_info) == 16);

}  // namespace quarn
