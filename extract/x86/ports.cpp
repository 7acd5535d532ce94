// One IN or OUT each: no delay, no check of the port number. The value comes first,
// as in the port_io_table's write slots.
#include "extract/x86/ports.h"

namespace quarn {

uint8_t QUARN_HELPER(port_in8)(uint16_t port) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void QUARN_HELPER(port_out8)(uint8_t value, uint16_t port) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void QUARN_HELPER(port_out16)(uint16_t value, uint16_t port) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

}  // namespace quarn
