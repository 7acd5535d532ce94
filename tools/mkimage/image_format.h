// Offsets of the header fields that quarn-mkimage fills and --inspect reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::mkimage {

inline constexpr uint32_t SETUP_PART_SIZE = 0x4000;
inline constexpr uint32_t SETUP_SECTS = SETUP_PART_SIZE / 512 - 1;
inline constexpr uint32_t PE_OFFSET = 0x40;
inline constexpr uint32_t MZ_TAG_OFFSET = 0x38;
inline constexpr uint32_t MZ_TAG = 0x818223cd;
inline constexpr uint32_t PE_SIZE_OF_HEADERS = 0x1000;
inline constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
inline constexpr uint32_t SETUP_SIGNATURE_VALUE = 0x5a5aaa55;
inline constexpr uint16_t BOOT_FLAG = 0xaa55;  // boot_header.boot_flag
inline constexpr uint32_t KERNEL_INFO_SETUP_TYPE_MAX = 0x8000000a;
inline constexpr uint32_t KERNEL_INFO_SIZE = 16;
// The layout index right after kernel_info: its magic "QLix", then the image offsets of
// kernel_layout, of relocation_limit and of pe_entry_point, which the builder writes.
inline constexpr uint32_t LAYOUT_INDEX_MAGIC = 0x78694c51;
inline constexpr uint32_t LAYOUT_INDEX_SIZE = 16;
inline constexpr uint32_t LAYOUT_INDEX_LAYOUT = 4;
inline constexpr uint32_t LAYOUT_INDEX_LIMIT = 8;
inline constexpr uint32_t LAYOUT_INDEX_PE_ENTRY = 12;
inline constexpr uint32_t ENTRY32_SIZE = 148;
// The 32-bit displacement in the entry's move that the builder fills with init_size.
inline constexpr uint32_t ENTRY32_INIT_SIZE_FIELD = 0x5b;

inline constexpr uint32_t PE_SECTION_COUNT = 3;
inline constexpr uint32_t PE_DIRECTORY_COUNT = 6;
// Bytes 0x160 up to the boot header are this fill.
inline constexpr uint32_t HEADER_FILL_START = 0x160;
inline constexpr uint8_t HEADER_FILL = 0xff;

// MZ header, COFF file header and PE32 optional header (file offsets).
inline constexpr uint32_t MZ_PE_OFFSET = 0x3c;
inline constexpr uint32_t PE_SIGNATURE = 0x4550;  // "PE\0\0"
inline constexpr uint32_t COFF_MACHINE = 0x44;
inline constexpr uint32_t COFF_SECTIONS = 0x46;
inline constexpr uint32_t COFF_TIME_DATE_STAMP = 0x48;
inline constexpr uint32_t COFF_SYMBOL_TABLE = 0x4c;
inline constexpr uint32_t COFF_SYMBOL_COUNT = 0x50;
inline constexpr uint32_t COFF_OPTIONAL_SIZE = 0x54;
inline constexpr uint32_t COFF_CHARACTERISTICS = 0x56;
inline constexpr uint32_t OPT_MAGIC = 0x58;
inline constexpr uint32_t OPT_LINKER_MAJOR = 0x5a;
inline constexpr uint32_t OPT_LINKER_MINOR = 0x5b;
inline constexpr uint32_t OPT_SIZE_OF_CODE = 0x5c;
inline constexpr uint32_t OPT_SIZE_OF_INITIALIZED_DATA = 0x60;
inline constexpr uint32_t OPT_SIZE_OF_UNINITIALIZED_DATA = 0x64;
inline constexpr uint32_t OPT_ENTRY_POINT = 0x68;
inline constexpr uint32_t OPT_BASE_OF_CODE = 0x6c;
inline constexpr uint32_t OPT_BASE_OF_DATA = 0x70;
inline constexpr uint32_t OPT_IMAGE_BASE = 0x74;
inline constexpr uint32_t OPT_SECTION_ALIGNMENT = 0x78;
inline constexpr uint32_t OPT_FILE_ALIGNMENT = 0x7c;
inline constexpr uint32_t OPT_OS_VERSION_MAJOR = 0x80;
inline constexpr uint32_t OPT_OS_VERSION_MINOR = 0x82;
inline constexpr uint32_t OPT_IMAGE_VERSION_MAJOR = 0x84;
inline constexpr uint32_t OPT_IMAGE_VERSION_MINOR = 0x86;
inline constexpr uint32_t OPT_SUBSYSTEM_VERSION_MAJOR = 0x88;
inline constexpr uint32_t OPT_SUBSYSTEM_VERSION_MINOR = 0x8a;
inline constexpr uint32_t OPT_WIN32_VERSION = 0x8c;
inline constexpr uint32_t OPT_SIZE_OF_IMAGE = 0x90;
inline constexpr uint32_t OPT_SIZE_OF_HEADERS = 0x94;
inline constexpr uint32_t OPT_CHECKSUM = 0x98;
inline constexpr uint32_t OPT_SUBSYSTEM = 0x9c;
inline constexpr uint32_t OPT_DLL_CHARACTERISTICS = 0x9e;
inline constexpr uint32_t OPT_STACK_RESERVE = 0xa0;
inline constexpr uint32_t OPT_STACK_COMMIT = 0xa4;
inline constexpr uint32_t OPT_HEAP_RESERVE = 0xa8;
inline constexpr uint32_t OPT_HEAP_COMMIT = 0xac;
inline constexpr uint32_t OPT_LOADER_FLAGS = 0xb0;
inline constexpr uint32_t OPT_DIRECTORY_COUNT = 0xb4;
inline constexpr uint32_t OPT_DIRECTORIES = 0xb8;
inline constexpr uint32_t SECTION_TABLE = 0xe8;
inline constexpr uint32_t SECTION_ENTRY_SIZE = 40;
// Within a section table entry.
inline constexpr uint32_t SEC_NAME_SIZE = 8;
inline constexpr uint32_t SEC_VIRTUAL_SIZE = 8;
inline constexpr uint32_t SEC_VIRTUAL_ADDRESS = 12;
inline constexpr uint32_t SEC_RAW_SIZE = 16;
inline constexpr uint32_t SEC_RAW_POINTER = 20;
inline constexpr uint32_t SEC_RELOCATIONS = 24;
inline constexpr uint32_t SEC_LINE_NUMBERS = 28;
inline constexpr uint32_t SEC_RELOCATION_COUNT = 32;
inline constexpr uint32_t SEC_LINE_NUMBER_COUNT = 34;
inline constexpr uint32_t SEC_CHARACTERISTICS = 36;

// An optional header data directory: an address and a size.
struct __attribute__((packed)) pe_data_directory {
    uint32_t address;
    uint32_t size;
};
static_assert(offsetof(pe_data_directory, size) == 4);
static_assert(sizeof(pe_data_directory) == 8);

// Data directory 4 describes the attribute certificate table that signing appends. Its
// address is a file offset, not an image address; the table is never loaded.
inline constexpr uint32_t PE_CERTIFICATE_DIRECTORY = 4;
inline constexpr uint32_t OPT_CERTIFICATE_DIRECTORY = OPT_DIRECTORIES + PE_CERTIFICATE_DIRECTORY * 8;
// The table and each certificate in it start on an 8-byte boundary.
inline constexpr uint32_t CERTIFICATE_ALIGNMENT = 8;

// The header of one attribute certificate; `length` counts the header and the
// certificate's bytes, not the padding to the next entry.
struct __attribute__((packed)) attribute_certificate {
    uint32_t length;
    uint16_t revision;
    uint16_t certificate_type;
};
static_assert(offsetof(attribute_certificate, revision) == 4);
static_assert(offsetof(attribute_certificate, certificate_type) == 6);
static_assert(sizeof(attribute_certificate) == 8);

}  // namespace quarn::mkimage
