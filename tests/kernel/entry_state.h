// What the test kernel's first instructions record about the state they were entered
// in. entry.S fills it before anything else runs; the offsets are shared with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quarn::test_kernel {

struct entry_state {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
    uint32_t eflags;
    uint32_t cr0, cr3, cr4;
    uint32_t cs, ds, es, fs, gs, ss;  // selectors, zero-extended
    uint16_t gdtr_limit;              // SGDT stores the limit first, then the base
    uint32_t gdtr_base;
    uint16_t pad;
    uint32_t start;                   // run-time address of _start, from call/pop
    uint32_t tsc_low, tsc_high;       // time stamp counter, read just after the registers
} __attribute__((packed));

// Kept in step with entry.S.
static_assert(offsetof(entry_state, eax) == 0);
static_assert(offsetof(entry_state, esp) == 28);
static_assert(offsetof(entry_state, eflags) == 32);
static_assert(offsetof(entry_state, cr0) == 36);
static_assert(offsetof(entry_state, cs) == 48);
static_assert(offsetof(entry_state, ss) == 68);
static_assert(offsetof(entry_state, gdtr_limit) == 72);
static_assert(offsetof(entry_state, start) == 80);
static_assert(offsetof(entry_state, tsc_low) == 84);

}  // namespace quarn::test_kernel
