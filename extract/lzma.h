// LZMA-alone decoding straight into the output buffer, which doubles as the dictionary.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "extract/core.h"

namespace quarn {

// Supplies more input into the window at buffer; returns the byte count, 0 or less when
// there is no more.
using lzma_refill_routine = int32_t (*)(uint8_t* buffer, int32_t count);

// The input window and the range decoder's registers.
struct lzma_input_state {
    lzma_refill_routine refill;
    const uint8_t* next_in;
    uint8_t* buffer;
    const uint8_t* buffer_end;
    int32_t buffer_size;
    uint32_t code;
    uint32_t range;
    uint32_t bound;
    error_callback error;
};
static_assert(sizeof(void*) != 4 || sizeof(lzma_input_state) == 36);

// The refill for an input that lies wholly in memory: there never is more.
int32_t lzma_refill_none(uint8_t* buffer, int32_t count);

inline constexpr const char* LZMA_MESSAGE_CORRUPT = "LZMA data is corrupt";

// Decodes the LZMA-alone stream in[0, in_size) to out. Failures are reported through
// error (except a probability block that does not fit in the heap) and give false. The
// heap must be set up. Decoding ends at the end marker or at the declared size. A stream
// that describes more than out_limit bytes is corrupt: at the bound it must end, by a
// declared size equal to it or by an end marker as its next symbol, and a match that
// would cross it is written only up to it; so nothing is written at or beyond
// out + out_limit (UINT32_MAX is no bound). Once the probabilities are set up, the bytes
// written are stored in *out_size (when given), failure or not.
bool lzma_decode(const uint8_t* in, uint32_t in_size, uint8_t* out, error_callback error,
                 uint32_t out_limit = UINT32_MAX, uint32_t* out_size = nullptr);

#ifdef QUARN_HOST
// Host tests supply the payload that compressed_payload_address() returns.
void set_compressed_payload_address(const uint8_t* payload);
#endif

}  // namespace quarn
