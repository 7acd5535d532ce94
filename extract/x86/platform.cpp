// The machine behind the core's platform seam: flat protected mode without paging,
// so a physical address below 4 GiB is the pointer itself.
#include "extract/platform.h"

#include <stdint.h>

namespace quarn {

volatile uint8_t* phys_ptr(uint32_t physical_address) {
    return reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(physical_address));
}

void halt_forever() {
    // Interrupts stay as they are; whenever the processor resumes it halts again.
    for (;;) asm volatile("hlt");
}

}  // namespace quarn
