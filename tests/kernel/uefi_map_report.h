// The UEFI memory map that firmware_info points at, descriptor by descriptor, so that a
// boot test can convert it on its own and compare the result with the e820 table.
#pragma once

#include "quarn/boot_params.h"
#include "tests/kernel/report.h"

namespace quarn::test_kernel {

inline constexpr uint32_t UEFI_MAP_DESCRIPTOR_LIMIT = 256;

// uefi_map.N.type, uefi_map.N.start, uefi_map.N.pages, then uefi_map.count (and
// uefi_map.truncated=1 beyond the limit); nothing unless firmware_info describes a 32-bit
// UEFI map.
void report_uefi_memory_map(report& r, const zero_page* zp);

}  // namespace quarn::test_kernel
