/*
 * Entry of the small kernels that read their values once, before any paging (the
 * physical-range and the none-segment kernels): it calls kernel_main where the image
 * placed it, paging off. It runs there on the image's stack in memory the kernel does not
 * own, so its first act is a stack of its own in initialised data, reached through the
 * GOT base as -fpie code reaches it.
 */
    .section .text.entry, "ax"
    .code32
    .globl _start
    .hidden _start
    .type _start, @function
_start:
    call 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebx
    leal stack_top@GOTOFF(%ebx), %esp
    cld
    call kernel_main
2:  cli
    hlt
    jmp 2b
    .size _start, . - _start

    /* In .data, not .bss: the image leaves zero-initialised memory as RAM held it. */
    .section .data.stack, "aw", @progbits
    .balign 16
    .fill 4096, 1, 0
stack_top:

    .section .note.GNU-stack, "", @progbits
