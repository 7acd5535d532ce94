// The copy of the firmware's TPM event log that the kernel finds as a configuration
// table, and the size rule for crypto-agile log events.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

// Pool block: this header, then log_size bytes of log, then 3 zero bytes.
struct __attribute__((packed)) tpm_event_log_table {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t log_format;
};
static_assert(__builtin_offsetof(tpm_event_log_table, final_events_size) == 4);
static_assert(__builtin_offsetof(tpm_event_log_table, log_format) == 8);
static_assert(sizeof(tpm_event_log_table) == 9);
inline constexpr uint32_t TPM_LOG_TABLE_OFFSET = 9;
inline constexpr uint32_t TPM_LOG_TABLE_OVERHEAD = 12;

// Byte length of one crypto-agile event, its digests sized by the log's first event
// (the specification ID event); 0 when it cannot be sized.
uint32_t tcg2_event_size(const uint8_t *event, const uint8_t *first_event);

}  // namespace quarn
