/*
 * A -fpie kernel that reads, before any paging, an absolute symbol of its physical range
 * (kernel_phys_start, R_386_GOTOFF) and the address of one of its own symbols (_start),
 * prints both on COM1 and leaves QEMU: the first is off by 0xC0000000 at its physical
 * addresses, the second is where the kernel lies (physical_range_boot.py).
 */
#include <stdint.h>

#include "serial_report.h"

/* Hidden, so -fpie code reaches them relative to the GOT base, not through GOT entries. */
#pragma GCC visibility push(hidden)
extern char kernel_phys_start[]; /* `_start - 0xC0000000` at the link script's top level */
extern char _start[];
void kernel_main(void);
#pragma GCC visibility pop

void kernel_main(void) {
    put_string("quarn-physical-range-kernel: begin\n");
    put_value("", "kernel_phys_start", (uint32_t)(uintptr_t)kernel_phys_start);
    put_value("", "start", (uint32_t)(uintptr_t)_start);
    leave_qemu_reported();
    for (;;)
        __asm__ volatile("cli; hlt");
}
