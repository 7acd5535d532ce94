// Values of one build: the image tool finds these by symbol name and writes them into the
// linked image, so they stay together in a section of their own.
#include "extract/core.h"
#include "extract/lzma.h"

namespace quarn {

#ifdef QUARN_HOST
#define QUARN_LAYOUT_SECTION  // plain variables that the tests set
#else
#define QUARN_LAYOUT_SECTION __attribute__((section(".rodata.quarn_layout"), used))
#endif

extern "C" {
QUARN_LAYOUT_SECTION QUARN_BUILD_CONST kernel_layout_constants kernel_layout = {};
QUARN_LAYOUT_SECTION QUARN_BUILD_CONST uint32_t relocation_limit = 0;
}

#ifdef QUARN_HOST

namespace {
const uint8_t* host_compressed_payload;
}

void set_compressed_payload_address(const uint8_t* payload) {
    host_compressed_payload = payload;
}

const uint8_t* compressed_payload_address() {
    return host_compressed_payload;
}

#else

// Placed by the image's linker script; hidden, so its address is taken relative to the
// code and needs no relocation.
extern "C" __attribute__((visibility("hidden"))) const uint8_t compressed_payload[];

const uint8_t* compressed_payload_address() {
    return compressed_payload;
}

#endif

}  // namespace quarn
