// The test kernel's report: key=value lines (keys are listed in REPORT.md), and the dump
// of the boot parameter record with everything it points to. Physical addresses are
// used as pointers (paging is off in the kernel; host tests hand in their own buffers).
#pragma once

#include <stdint.h>

#include "quarn/boot_params.h"

namespace quarn::test_kernel {

struct report {
    void (*put)(void* context, char c);
    void* context;
    bool failed;  // set by report_check with a false result
};

// Limits of the walks, so that a broken record cannot keep the kernel busy for ever.
inline constexpr uint32_t CMDLINE_READ_LIMIT = 4096;
inline constexpr uint32_t SETUP_DATA_NODE_LIMIT = 32;
inline constexpr uint32_t EFI_CONFIG_ENTRY_LIMIT = 64;
inline constexpr uint32_t RAMDISK_CRC_LIMIT = 256u << 20;

void report_line(report& r, const char* text);
void report_hex(report& r, const char* key, uint64_t value, uint32_t digits);
void report_dec(report& r, const char* key, uint32_t value);
// Bytes other than printable ASCII, and the backslash, are written as \xNN.
void report_text(report& r, const char* key, const volatile uint8_t* text, uint32_t length);
// key=pass or key=fail; a failure marks the report failed.
void report_check(report& r, const char* key, bool ok);

// key names with an index in them, such as e820.3.base
struct key_buffer {
    char text[64];
};
const char* indexed_key(key_buffer& buffer, const char* prefix, uint32_t index, const char* suffix);

uint32_t crc32_update(uint32_t crc, const volatile uint8_t* data, uint32_t length);

// Everything the record holds that the kernel can see: header copy, command line, e820
// table, display_info, firmware_info and the UEFI configuration tables, setup_data chain,
// and the other single fields.
void report_boot_params(report& r, const zero_page* zp);

}  // namespace quarn::test_kernel
