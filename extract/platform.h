// The extraction core's seam to the machine. The image links the x86 implementations
// (extract/x86/); host tests link fakes that record what the core did.
#pragma once

#include <stdint.h>

namespace quarn {

// Physical memory below 4 GiB (text buffers, BIOS data and ROM areas, the command line,
// firmware tables). Identity in the image; the host maps it into a fake memory.
volatile uint8_t* phys_ptr(uint32_t physical_address);

// Stops the processor for good. A host fake returns to the test through longjmp.
[[noreturn]] void halt_forever();

// Processor state used by the feature probe.
uint32_t read_eflags();
void write_eflags(uint32_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// FNINIT, then FNSTSW into *status and FNSTCW into *control (left as they were without an FPU).
void fpu_init_and_store(uint16_t* status, uint16_t* control);

}  // namespace quarn
