// Offsets of the header fields that quarn-mkimage fills and --inspect reads.
#pragma once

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
inline constexpr uint32_t KERNEL_INFO_SETUP_TYPE_MAX = 0x8000000a;
inline constexpr uint32_t LAYOUT_INDEX_MAGIC = 0x78694c51;  // "QLix", right after kernel_info
inline constexpr uint32_t KERNEL_INFO_SIZE = 16;
inline constexpr uint32_t LAYOUT_INDEX_SIZE = 16;
inline constexpr uint32_t ENTRY32_SIZE = 148;

// COFF file header and PE32 optional header (file offsets).
inline constexpr uint32_t COFF_MACHINE = 0x44;
inline constexpr uint32_t COFF_SECTIONS = 0x46;
inline constexpr uint32_t COFF_OPTIONAL_SIZE = 0x54;
inline constexpr uint32_t COFF_CHARACTERISTICS = 0x56;
inline constexpr uint32_t OPT_MAGIC = 0x58;
inline constexpr uint32_t OPT_SIZE_OF_CODE = 0x5c;
inline constexpr uint32_t OPT_SIZE_OF_INITIALIZED_DATA = 0x60;
inline constexpr uint32_t OPT_SIZE_OF_UNINITIALIZED_DATA = 0x64;
inline constexpr uint32_t OPT_ENTRY_POINT = 0x68;
inline constexpr uint32_t OPT_BASE_OF_CODE = 0x6c;
inline constexpr uint32_t OPT_IMAGE_BASE = 0x74;
inline constexpr uint32_t OPT_SECTION_ALIGNMENT = 0x78;
inline constexpr uint32_t OPT_FILE_ALIGNMENT = 0x7c;
inline constexpr uint32_t OPT_SIZE_OF_IMAGE = 0x90;
inline constexpr uint32_t OPT_SIZE_OF_HEADERS = 0x94;
inline constexpr uint32_t OPT_SUBSYSTEM = 0x9c;
inline constexpr uint32_t OPT_DIRECTORY_COUNT = 0xb4;
inline constexpr uint32_t OPT_DIRECTORIES = 0xb8;
inline constexpr uint32_t SECTION_TABLE = 0xe8;
inline constexpr uint32_t SECTION_ENTRY_SIZE = 40;
// Within a section table entry.
inline constexpr uint32_t SEC_VIRTUAL_SIZE = 8;
inline constexpr uint32_t SEC_VIRTUAL_ADDRESS = 12;
inline constexpr uint32_t SEC_RAW_SIZE = 16;
inline constexpr uint32_t SEC_RAW_POINTER = 20;
inline constexpr uint32_t SEC_CHARACTERISTICS = 36;

}  // namespace quarn::mkimage
