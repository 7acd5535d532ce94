// The processor state the feature probe reads. Only instructions that behave the same in
// 16-bit code (with operand-size prefixes) are used, so the setup program can compile
// this file again for its own copy of the probe.
#include "extract/platform.h"

#include <stdint.h>

namespace quarn {

uint32_t read_eflags() {
    uint32_t value;
    asm volatile("pushfl\n\tpopl %0" : "=r"(value));
    return value;
}

void write_eflags(uint32_t value) {
    asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "cc", "memory");
}

uint32_t read_cr0() {
    uint32_t value;
    asm volatile("movl %%cr0, %0" : "=r"(value));
    return value;
}

void write_cr0(uint32_t value) {
    asm volatile("movl %0, %%cr0" : : "r"(value) : "memory");
}

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
           uint32_t* edx) {
    uint32_t a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    // Without an FPU the stores do nothing and the caller's presets remain.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

}  // namespace quarn
