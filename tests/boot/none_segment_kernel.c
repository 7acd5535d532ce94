/*
 * A -fpie kernel that reads, before any paging, the word of a section that its link script
 * places in no segment (.s_x, `:NONE`, none_segment_kernel.ld), relative to the GOT base,
 * prints it on COM1 and leaves QEMU (none_segment_boot.py).
 */
#include <stdint.h>

#include "serial_report.h"

#pragma GCC visibility push(hidden)
extern const uint32_t s_x_word;
extern char _start[];
void kernel_main(void);
#pragma GCC visibility pop

/* The word, and zero-initialised data for the data segment to end in: ld.bfd puts .s_x
 * at an address of that range. */
__asm__(".pushsection .s_x, \"a\", @progbits\n"
        ".balign 4\n"
        ".globl s_x_word\n"
        "s_x_word: .long 0x12345678\n"
        ".popsection\n"
        ".pushsection .bss, \"aw\", @nobits\n"
        ".skip 64\n"
        ".popsection");

void kernel_main(void) {
    put_string("quarn-none-segment-kernel: begin\n");
    put_value("", "start", (uint32_t)(uintptr_t)_start);
    put_value("", "s_x_word", s_x_word);
    leave_qemu_reported();
    for (;;)
        __asm__ volatile("cli; hlt");
}
