// A small fake of the firmware the stub's text side talks to: a system table whose
// boot services hand out pool blocks from the host heap (and can refuse them), a
// console that records every OutputString call, and TCG2 / confidential-computing
// measurement protocols that record what they are asked to log.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "efistub/efi.h"

namespace quarn::fake {

struct measurement {
    uint64_t flags;
    uint64_t data;
    uint64_t length;
    std::vector<uint8_t> record;  // the event record as it was at the call
};

struct firmware_state {
    // Console: the units of each OutputString call, without the NUL.
    std::vector<std::u16string> output_calls;
    // Pool: live blocks and every size asked for; fail_pool_at counts down to a refusal.
    std::vector<void*> live_blocks;
    std::vector<uint32_t> pool_sizes;
    std::vector<void*> freed_blocks;
    int fail_pool_at = -1;  // the allocation with this index (0-based) fails
    EFI_STATUS pool_failure = EFI_OUT_OF_RESOURCES;
    // Measurement protocols; absent unless switched on.
    bool have_tcg2 = false;
    bool have_cc = false;
    EFI_STATUS tcg2_status = EFI_SUCCESS;
    EFI_STATUS cc_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    uint32_t mapped_index = 2;
    std::vector<uint32_t> map_requests;
    std::vector<measurement> tcg2_calls;
    std::vector<measurement> cc_calls;
    std::vector<std::string> located;  // "tcg2" / "cc", in order
};

firmware_state& firmware();
// Fresh state and a fresh system table in stub_system_table; frees leftover blocks.
void reset_firmware();
// Everything written to the console so far, as UTF-16 and as its ASCII-only view.
std::u16string console_units();
std::string console_text();  // units above 0x7f shown as '?'

}  // namespace quarn::fake
