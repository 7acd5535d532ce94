/*
 * Lists the UEFI memory map that firmware_info points at, but only for a 32-bit loader signature,
 * a nonzero map with a zero high half, and a descriptor stride of at least 40 bytes. The map is
 * walked by the firmware's descriptor_size rather than a fixed size. For each descriptor it prints
 * the type, start and page count, up to UEFI_MAP_DESCRIPTOR_LIMIT descriptors. After them come the
 * full count and, when the cap cut the list short, a truncated flag.
 */
#include "tests/kernel/uefi_map_report.h"

#include <stdint.h>

namespace quarn::test_kernel {
namespace {

constexpr uint32_t DESCRIPTOR_MIN_SIZE = 40;  // Type, PhysicalStart, VirtualStart, NumberOfPages, Attribute

// Builds a little-endian value from single byte reads, starting at the highest byte, so the
// descriptor needs no alignment. Bytes 01 00 .. 00 give 1.
uint64_t read_u64(const volatile uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

}  // namespace

void report_uefi_memory_map(report& r, const zero_page* zp) {
    const firmware_info& fw = zp->firmware_info;
    if (fw.loader_signature != LOADER_SIGNATURE_EL32 || fw.memory_map == 0 || fw.memory_map_high != 0 ||
        fw.descriptor_size < DESCRIPTOR_MIN_SIZE)
        return;
    // A trailing partial descriptor is dropped, so 4800 bytes at a stride of 48 give 100
    // descriptors.
    uint32_t count = fw.memory_map_size / fw.descriptor_size;
    uint32_t shown = count < UEFI_MAP_DESCRIPTOR_LIMIT ? count : UEFI_MAP_DESCRIPTOR_LIMIT;
    key_buffer key;
    for (uint32_t i = 0; i < shown; ++i) {
        const volatile uint8_t* d =
            reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(fw.memory_map + i * fw.descriptor_size));
        // Type keeps the low 32 bits of the first 8 bytes. Start is read at offset 8 and pages at
        // offset 24, and the field at 16 is skipped.
        report_dec(r, indexed_key(key, "uefi_map.", i, ".type"), static_cast<uint32_t>(read_u64(d)));
        report_hex(r, indexed_key(key, "uefi_map.", i, ".start"), read_u64(d + 8), 16);
        report_hex(r, indexed_key(key, "uefi_map.", i, ".pages"), read_u64(d + 24), 16);
    }
    // This is the full descriptor count, even when fewer descriptors were listed.
    report_dec(r, "uefi_map.count", count);
    if (shown < count) report_dec(r, "uefi_map.truncated", 1);
}

}  // namespace quarn::test_kernel
