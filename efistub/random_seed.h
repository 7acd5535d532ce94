// The random seed table handed to the kernel, and the plain RNG read beside it.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

// Pool block: seed_size, then seed_size seed bytes (the block may be larger).
struct __attribute__((packed)) random_seed_table {
    uint32_t seed_size;
};
static_assert(sizeof(random_seed_table) == 4);
inline constexpr uint32_t RANDOM_SEED_HEADER = 4;
inline constexpr uint32_t RNG_SEED_BYTES = 32;
// A table that an earlier loader left is merged only up to this size.
inline constexpr uint32_t PREVIOUS_SEED_MAX = 512;

inline uint8_t *seed_bytes(random_seed_table *table) {
    return reinterpret_cast<uint8_t *>(table) + RANDOM_SEED_HEADER;
}

// size bytes from EFI_RNG_PROTOCOL with the firmware's default algorithm.
EFI_STATUS firmware_random_bytes(uint32_t size, uint8_t *buffer);

}  // namespace quarn
