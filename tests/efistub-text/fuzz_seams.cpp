// The firmware seams of the text side for the 64-bit fuzz builds: pool blocks of
// exactly the size asked (so the sanitizer sees any overrun), a console that checks
// each chunk against its 128-unit buffer.
#include <cstdlib>

#include "efistub/text_firmware.h"
#include "fuzz_seams.h"

namespace quarn {

EFI_STATUS console_write_utf16(const CHAR16* text) {
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    if (n > 127) __builtin_trap();
    return EFI_SUCCESS;
}

EFI_STATUS allocate_loader_pool(UINTN size, void** block) {
    *block = std::malloc(size);
    if (*block == nullptr) return EFI_OUT_OF_RESOURCES;
    fuzz::last_pool_size = size;
    return EFI_SUCCESS;
}

void release_pool(void* block) { std::free(block); }

namespace fuzz {
size_t last_pool_size;
}

}  // namespace quarn
