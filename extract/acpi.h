// Where the ACPI RSDP is: the loader's value, the UEFI configuration table (when
// firmware_info says the machine came through UEFI), or the legacy BIOS areas.
#pragma once

#include <stdint.h>

#include "quarn/boot_params.h"

namespace quarn {

enum efi_firmware : int {
    firmware_64bit = 0,
    firmware_32bit = 1,
    firmware_none = 2,
};

inline constexpr int EFI_TABLE_INVALID = -22;
inline constexpr uint32_t GUID_SIZE = 16;

// EFI_ACPI_20_TABLE_GUID and ACPI_TABLE_GUID in the UEFI byte layout.
inline constexpr uint8_t EFI_ACPI_20_TABLE_GUID[GUID_SIZE] = {
    0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
inline constexpr uint8_t ACPI_TABLE_GUID[GUID_SIZE] = {
    0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

// Physical address of the RSDP, or 0; halts when firmware_info advertises UEFI but
// its tables cannot be found.
uint64_t find_acpi_rsdp();

int efi_firmware_kind(const zero_page* zp);
uint32_t efi_system_table_address(const zero_page* zp);
// 0 with the table's address and entry count stored; -22 (nothing stored) otherwise.
int efi_config_table_location(const zero_page* zp, uint32_t* base_out, uint32_t* count_out);
// VendorTable (low 32 bits) of the first entry with the GUID, or 0.
uint32_t efi_config_table_lookup(const zero_page* zp, uint32_t base, uint32_t count,
                                 const uint8_t* guid);

}  // namespace quarn
