/*
 * The kernel's entry. The image jumps here at the kernel's physical address, in 32-bit
 * protected mode with paging off, ESI holding the boot parameter record. That address is
 * 2 MiB-aligned and at or above 16 MiB, but not always 16 MiB: the image may move the
 * kernel. Absolute words hold virtual addresses (physical + 0xC0000000), right only once
 * the kernel maps itself there, so this code reaches memory relative to where it runs:
 * `call 1f; 1: popl %ebx` gives that place.
 */
    .section .text.entry, "ax"
    .code32
    .globl _start
    .type _start, @function
_start:
    call 1f
1:  popl %ebx                       /* where label 1 lies now */

    /* On the BIOS and 32-bit paths the image's stack and GDT lie in this kernel's
     * zero-initialised memory, which is cleared below: move to a stack in .data first,
     * and load no segment register, as the GDT in use lies there. */
    leal stack_top - 1b(%ebx), %esp

    /* The image does not clear .bss: it holds whatever RAM held. (The direction flag is
     * clear at entry.) */
    leal bss_start - 1b(%ebx), %edi
    leal bss_end - 1b(%ebx), %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb

    pushl %esi                      /* the boot parameter record */
    call kernel_main
2:  cli
    hlt
    jmp 2b
    .size _start, . - _start

    /* In .data, not .bss, for the reason above. */
    .section .data.stack, "aw", @progbits
    .balign 16
    .fill 4096, 1, 0
stack_top:

    /* No executable stack wanted. */
    .section .note.GNU-stack, "", @progbits
