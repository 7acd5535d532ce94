// Fuzz target of the LZMA-alone decoder. Every input is decoded twice. First without an
// output bound, the header's declared size forced to the output buffer's length, so every
// write the decoder makes must stay inside it; that run tells how many bytes the stream
// describes up to there. Then with the same header and an output bound at or below that
// count, into a buffer of exactly the bound: the header's first declared-size byte (which
// the first run overwrites), inverted, says how far below. The second run must agree with
// the first: the same bytes up to the bound, and success exactly when the first run
// succeeded and stopped at the bound. Input and outputs are exact-size heap blocks, so
// AddressSanitizer sees any access outside them.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "extract/core.h"
#include "extract/lzma.h"

namespace {

constexpr size_t HEADER_SIZE = 13;
constexpr size_t DECLARED_SIZE_OFFSET = 5;
constexpr size_t OUTPUT_SIZE = 64 * 1024;
// With a header that the input does not hold, the decoder fails at the end of its first
// symbol: a match of at most 273 bytes.
constexpr size_t SHORT_INPUT_OUTPUT_SIZE = 273;

void ignore_message(const char*) {}

void reset_heap() {
    quarn::heap_start = reinterpret_cast<uintptr_t>(quarn::heap_area);
    quarn::heap_end = quarn::heap_start + quarn::HEAP_SIZE;
    quarn::heap_next = 0;
    quarn::heap_live_count = 0;
}

// Decodes into a fresh buffer of exactly `bound` bytes, which is also the output bound.
// The bytes written are in *written; UINT32_MAX when the probability block did not fit.
bool decode(const std::vector<uint8_t>& in, size_t bound, std::unique_ptr<uint8_t[]>* out, uint32_t* written) {
    // Not cleared: the decoder reads only bytes it has written.
    out->reset(new uint8_t[bound]);
    // A vector's storage may be empty; the decoder must then never look at the window.
    const uint8_t* window = in.empty() ? nullptr : in.data();
    reset_heap();
    *written = UINT32_MAX;
    bool ok = quarn::lzma_decode(window, static_cast<uint32_t>(in.size()), out->get(), ignore_message,
                                 static_cast<uint32_t>(bound), written);
    if (quarn::heap_live_count != 0) {
        __builtin_trap();  // the probability block leaked
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    std::unique_ptr<uint8_t[]> first;
    uint32_t first_written;
    if (size < HEADER_SIZE) {
        decode(in, SHORT_INPUT_OUTPUT_SIZE, &first, &first_written);
        return 0;
    }
    const uint32_t below = static_cast<uint8_t>(~data[DECLARED_SIZE_OFFSET]);
    for (size_t i = 0; i < 8; ++i) {
        in[DECLARED_SIZE_OFFSET + i] = static_cast<uint8_t>(static_cast<uint64_t>(OUTPUT_SIZE) >> (8 * i));
    }
    // The declared size is the buffer's length, so this bound changes nothing.
    bool first_ok = decode(in, OUTPUT_SIZE, &first, &first_written);
    if (first_written == UINT32_MAX) {
        return 0;
    }

    const uint32_t bound = first_written - (below < first_written ? below : first_written);
    std::unique_ptr<uint8_t[]> second;
    uint32_t second_written;
    bool second_ok = decode(in, bound, &second, &second_written);
    // Up to the bound both runs decode the same symbols; at it the stream must end.
    if (second_ok != (first_ok && bound == first_written) || second_written != bound ||
        memcmp(first.get(), second.get(), bound) != 0) {
        __builtin_trap();
    }
    return 0;
}
