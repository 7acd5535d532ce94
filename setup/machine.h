// The setup program's seam to the real-mode machine: segment registers, memory outside
// the setup segment, model-specific registers and the few privileged instructions.
// machine16.cpp implements it for the image; host tests link fakes.
// (The feature probe's seams -- EFLAGS, CPUID, CR0, FPU -- are those of extract/platform.h.)
#pragma once

#include <stdint.h>

#include "extract/platform.h"
#include "quarn/helper_name.h"

namespace quarn {

uint16_t read_cs();
uint16_t read_ds();
uint16_t read_fs();
uint16_t read_gs();
void write_fs(uint16_t segment);
// ESP as the program sees it (an offset in the setup segment).
uint32_t read_stack_pointer();

// Memory at segment:offset. The reads of the command line and the BIOS data area use
// these; FS is left holding the segment.
uint8_t far_read8(uint16_t segment, uint16_t offset);
uint16_t far_read16(uint16_t segment, uint16_t offset);
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);

uint64_t read_msr(uint32_t index);
void write_msr(uint32_t index, uint64_t value);

void cpu_pause();
void interrupts_off();
void load_idt(const void* pseudo_descriptor);
void load_gdt(const void* pseudo_descriptor);
// Far call to segment:offset given as (segment << 16) | offset (a loader's real-mode hook).
void far_call(uint32_t target);

// The port routines that fill the setup program's port_io_table.
uint8_t QUARN_HELPER(port_in8)(uint16_t port);
void QUARN_HELPER(port_out8)(uint8_t value, uint16_t port);
void QUARN_HELPER(port_out16)(uint16_t value, uint16_t port);

}  // namespace quarn
