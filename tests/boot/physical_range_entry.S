/*
 * Entry of the small kernels that read their values once, before any paging (the
 * physical-range and the none-segment kernels): it calls kernel_main where the image
 * placed it, paging off, on a stack of its own (small_entry.h).
 */
#include "small_entry.h"
    .section .text.entry, "ax"
    .code32
    .globl _start
    .hidden _start
    .type _start, @function
_start:
    take_stack
    cld
    call kernel_main
2:  cli
    hlt
    jmp 2b
    .size _start, . - _start

    the_stack

    .section .note.GNU-stack, "", @progbits
