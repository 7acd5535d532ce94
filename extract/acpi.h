// Where the ACPI RSDP is: the loader's value, the UEFI configuration table (when
// firmware_info says the machine came through UEFI), or the legacy BIOS areas.
#pragma once

#include <stdint.h>

#include "quarn/boot_params.h"
#include "quarn/efi_guid.h"

namespace quarn {

enum efi_firmware : int {
    firmware_64bit = 0,
    firmware_32bit = 1,
    firmware_none = 2,
};

inline constexpr int EFI_TABLE_INVALID = -22;

// Physical address of the RSDP, or 0; halts when firmware_info advertises UEFI but
// its tables cannot be found.
uint64_t find_acpi_rsdp();

int efi_firmware_kind(const zero_page* zp);
uint32_t efi_system_table_address(const zero_page* zp);
// 0 with the table's address and entry count stored; -22 (nothing stored) otherwise.
int efi_config_table_location(const zero_page* zp, uint32_t* base_out, uint32_t* count_out);
// VendorTable (low 32 bits) of the first entry with the GUID, or 0.
uint32_t efi_config_table_lookup(const zero_page* zp, uint32_t base, uint32_t count,
                                 const EFI_GUID& guid);

}  // namespace quarn
