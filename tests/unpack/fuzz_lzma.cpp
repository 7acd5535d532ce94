// Fuzz target of the LZMA-alone decoder. The header's declared size is forced to the
// output buffer's length, so every write the decoder makes must stay inside it; input and
// output are exact-size heap blocks, so AddressSanitizer sees any access outside them.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    size_t output_size = SHORT_INPUT_OUTPUT_SIZE;
    if (size >= HEADER_SIZE) {
        output_size = OUTPUT_SIZE;
        for (size_t i = 0; i < 8; ++i) {
            in[DECLARED_SIZE_OFFSET + i] = static_cast<uint8_t>(static_cast<uint64_t>(output_size) >> (8 * i));
        }
    }
    // Not cleared: the decoder reads only bytes it has written.
    std::unique_ptr<uint8_t[]> out(new uint8_t[output_size]);
    // A vector's storage may be empty; the decoder must then never look at the window.
    const uint8_t* window = in.empty() ? nullptr : in.data();

    quarn::heap_start = reinterpret_cast<uintptr_t>(quarn::heap_area);
    quarn::heap_end = quarn::heap_start + quarn::HEAP_SIZE;
    quarn::heap_next = 0;
    quarn::heap_live_count = 0;
    quarn::lzma_decode(window, static_cast<uint32_t>(in.size()), out.get(), ignore_message);
    if (quarn::heap_live_count != 0) {
        __builtin_trap();  // the probability block leaked
    }
    return 0;
}
