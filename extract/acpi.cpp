// Runs in flat protected mode without paging: firmware tables and BIOS areas are read
// at their physical addresses through phys_ptr.
#include "extract/acpi.h"

#include "extract/core.h"
#include "extract/platform.h"
#include "extract/string.h"

namespace quarn {

namespace {

// EFI_SYSTEM_TABLE fields for each firmware word size.
constexpr uint32_t SYSTEM_TABLE64_ENTRY_COUNT = 0x68;
// These are the offsets of NumberOfTableEntries and ConfigurationTable in EFI_SYSTEM_TABLE, and
// only the low 32 bits of the 64-bit pointer are read.
constexpr uint32_t SYSTEM_TABLE64_CONFIG_TABLE = 0x70;
constexpr uint32_t SYSTEM_TABLE32_ENTRY_COUNT = 0x40;
constexpr uint32_t SYSTEM_TABLE32_CONFIG_TABLE = 0x44;
// A configuration entry is a 16-byte GUID followed by the VendorTable pointer: 8 bytes on 64-bit
// firmware (24 in all) and 4 bytes on 32-bit firmware (20 in all).
constexpr uint32_t CONFIG_ENTRY64_SIZE = 24;
constexpr uint32_t CONFIG_ENTRY32_SIZE = 20;
constexpr uint32_t CONFIG_ENTRY_VENDOR_TABLE = 16;

// The BIOS data area word here holds the EBDA's real-mode segment, and the EBDA's address is
// segment * 16.
constexpr uint32_t EBDA_SEGMENT_WORD = 0x40e;
constexpr uint32_t EBDA_SEGMENT_MINIMUM = 0x40;  // at or below: no EBDA to search
constexpr uint32_t EBDA_SEARCH_LENGTH = 1024;
// This area is scanned up to and including 0xffff0 in 16-byte steps, which gives 8192 candidates.
constexpr uint32_t BIOS_AREA_START = 0xe0000;
constexpr uint32_t BIOS_AREA_LAST = 0xffff0;
constexpr uint32_t RSDP_STEP = 16;
// The first 20 bytes carry the original checksum, and a revision (byte 15) above 1 adds a checksum
// over all 36 bytes.
constexpr uint32_t RSDP_CHECKSUM_LENGTH = 20;
constexpr uint32_t RSDP_EXTENDED_CHECKSUM_LENGTH = 36;
constexpr uint32_t RSDP_REVISION = 15;

// The value is read byte by byte, little-endian, so the address need not be aligned.
uint32_t read32(uint32_t address) {
    volatile uint8_t* p = phys_ptr(address);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The sum is taken modulo 256, and a valid structure's bytes sum to 0.
uint8_t byte_sum(const uint8_t* bytes, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

bool rsdp_valid(uint32_t address) {
    uint8_t candidate[RSDP_EXTENDED_CHECKSUM_LENGTH];
    volatile uint8_t* p = phys_ptr(address);
    // The 16 extended bytes are read only once the revision asks for them.
    for (uint32_t i = 0; i < RSDP_CHECKSUM_LENGTH; ++i) candidate[i] = p[i];
    if (strncmp(reinterpret_cast<const char*>(candidate), "RSD PTR ", 8) != 0) return false;
    if (byte_sum(candidate, RSDP_CHECKSUM_LENGTH) != 0) return false;
    if (candidate[RSDP_REVISION] > 1) {
        for (uint32_t i = RSDP_CHECKSUM_LENGTH; i < RSDP_EXTENDED_CHECKSUM_LENGTH; ++i) {
            candidate[i] = p[i];
        }
        if (byte_sum(candidate, RSDP_EXTENDED_CHECKSUM_LENGTH) != 0) return false;
    }
    return true;
}

// First valid candidate at start, start + 16, ... up to and including last.
uint32_t scan_for_rsdp(uint32_t start, uint32_t last) {
    for (uint32_t address = start; address <= last; address += RSDP_STEP) {
        if (rsdp_valid(address)) return address;
    }
    return 0;
}

uint32_t legacy_rsdp_search() {
    const uint32_t segment = phys_ptr(EBDA_SEGMENT_WORD)[0] |
                             static_cast<uint32_t>(phys_ptr(EBDA_SEGMENT_WORD + 1)[0]) << 8;
    // For example, segment 0x9fc0 gives 0x9fc00, and the scan covers 0x9fc00 to 0x9fff0, the last
    // 16-byte slot inside 1024 bytes.
    if (segment > EBDA_SEGMENT_MINIMUM) {
        const uint32_t ebda = segment * 16;
        const uint32_t found = scan_for_rsdp(ebda, ebda + EBDA_SEARCH_LENGTH - RSDP_STEP);
        if (found != 0) return found;
    }
    return scan_for_rsdp(BIOS_AREA_START, BIOS_AREA_LAST);
}

}  // namespace

// A set high half in either the system table or the memory map address makes the firmware count as
// none, since the tables are reached here only through 32-bit addresses.
int efi_firmware_kind(const zero_page* zp) {
    const firmware_info& fw = zp->firmware_info;
    const char* signature = reinterpret_cast<const char*>(&fw.loader_signature);
    int kind = firmware_none;
    if (strncmp(signature, "EL64", 4) == 0) {
        kind = firmware_64bit;
    } else if (strncmp(signature, "EL32", 4) == 0) {
        kind = firmware_32bit;
    }
    if (fw.system_table_high != 0 || fw.memory_map_high != 0) kind = firmware_none;
    return kind;
}

uint32_t efi_system_table_address(const zero_page* zp) { return zp->firmware_info.system_table; }

int efi_config_table_location(const zero_page* zp, uint32_t* base_out, uint32_t* count_out) {
    const uint32_t system_table = efi_system_table_address(zp);
    // These are checked before the firmware kind, and nothing is stored on any failure.
    if (base_out == nullptr || count_out == nullptr || system_table == 0) return EFI_TABLE_INVALID;
    switch (efi_firmware_kind(zp)) {
    case firmware_64bit:
        *count_out = read32(system_table + SYSTEM_TABLE64_ENTRY_COUNT);
        *base_out = read32(system_table + SYSTEM_TABLE64_CONFIG_TABLE);
        return 0;
    case firmware_32bit:
        *count_out = read32(system_table + SYSTEM_TABLE32_ENTRY_COUNT);
        *base_out = read32(system_table + SYSTEM_TABLE32_CONFIG_TABLE);
        return 0;
    default:
        return EFI_TABLE_INVALID;
    }
}

uint32_t efi_config_table_lookup(const zero_page* zp, uint32_t base, uint32_t count,
                                 const EFI_GUID& guid) {
    const int kind = efi_firmware_kind(zp);
    if (kind == firmware_none || count == 0) return 0;
    // Entry i sits at base + i * entry_size, for example base + 48 for i = 2 on 64-bit firmware.
    const uint32_t entry_size = kind == firmware_64bit ? CONFIG_ENTRY64_SIZE : CONFIG_ENTRY32_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = base + i * entry_size;
        // A table above 4 GiB cannot be handed on in 32 bits: the search ends there.
        if (kind == firmware_64bit && read32(entry + CONFIG_ENTRY_VENDOR_TABLE + 4) != 0) return 0;
        uint8_t vendor_guid[sizeof(EFI_GUID)];
        volatile uint8_t* p = phys_ptr(entry);
        // The GUID is copied out of physical memory before memcmp compares it.
        for (uint32_t b = 0; b < sizeof vendor_guid; ++b) vendor_guid[b] = p[b];
        if (memcmp(vendor_guid, &guid, sizeof vendor_guid) == 0) {
            return read32(entry + CONFIG_ENTRY_VENDOR_TABLE);
        }
    }
    return 0;
}

uint64_t find_acpi_rsdp() {
    const zero_page* zp = saved_zero_page;
    // A nonzero value from the loader is returned unchecked and ends the search.
    if (zp->acpi_rsdp_addr != 0) return zp->acpi_rsdp_addr;

    // When UEFI is advertised, a missing system table or configuration table halts instead of
    // falling back to the BIOS scan.
    if (efi_firmware_kind(zp) != firmware_none) {
        if (efi_system_table_address(zp) == 0) {
            fatal_halt("EFI support advertised, but unable to locate system table.");
        }
        uint32_t base = 0;
        uint32_t count = 0;
        if (efi_config_table_location(zp, &base, &count) != 0 || base == 0) {
            fatal_halt("EFI config table not found.");
        }
        // The ACPI 2.0 GUID is tried first, then the ACPI 1.0 one, and each lookup walks the table
        // from its start.
        uint32_t rsdp = efi_config_table_lookup(zp, base, count, EFI_ACPI_20_TABLE_GUID);
        if (rsdp == 0) rsdp = efi_config_table_lookup(zp, base, count, ACPI_TABLE_GUID);
        if (rsdp != 0) return rsdp;
    }
    // This is also reached when the UEFI tables hold neither GUID, and it gives 0 when no BIOS
    // area holds a valid RSDP.
    return legacy_rsdp_search();
}

}  // namespace quarn
