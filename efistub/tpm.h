// Measurement of a memory range into a PCR, logged as one of two fixed tagged events,
// through TCG2 or, without it, the confidential-computing measurement protocol.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

inline constexpr uint32_t INITRD_EVENT = 0;        // "Quarn initrd"
inline constexpr uint32_t LOAD_OPTIONS_EVENT = 1;  // "LOADED_IMAGE::LoadOptions"

struct tagged_event_row {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t data_length;  // bytes of text carried, its NUL included
    char text[52];
};
static_assert(sizeof(tagged_event_row) == 64);

inline constexpr uint32_t TAGGED_EVENT_COUNT = 2;
extern const tagged_event_row tagged_event_table[TAGGED_EVENT_COUNT];

// The event record handed to HashLogExtendEvent: EFI_TCG2_EVENT (or EFI_CC_EVENT, same
// layout) whose event data is a TCG_PCClientTaggedEvent; text follows at byte 26.
struct __attribute__((packed)) tagged_event_record {
    uint32_t size;
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
};
static_assert(__builtin_offsetof(tagged_event_record, header_size) == 4);
static_assert(__builtin_offsetof(tagged_event_record, header_version) == 8);
static_assert(__builtin_offsetof(tagged_event_record, pcr_index) == 10);
static_assert(__builtin_offsetof(tagged_event_record, event_type) == 14);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_id) == 18);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_data_size) == 22);
inline constexpr uint32_t TAGGED_EVENT_RECORD_HEADER = 26;
static_assert(sizeof(tagged_event_record) == TAGGED_EVENT_RECORD_HEADER);
inline constexpr uint32_t TCG2_EVENT_HEADER_SIZE = 14;

// EFI_SUCCESS, EFI_UNSUPPORTED without either protocol, or the failing step's status
// (after a warning). event_index selects the row of tagged_event_table.
EFI_STATUS measure_event_data(uint32_t address, uint32_t size, uint32_t event_index);

}  // namespace quarn
