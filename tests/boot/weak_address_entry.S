/*
 * Entry of the small kernels that read their values twice (the weak-address and the gold
 * GOT rewrite kernels): report_tests(0) where the image entered it (physical addresses,
 * paging off), report_tests(1) at its virtual addresses with paging on, then leave_qemu.
 */
#include "small_entry.h"

#define KERNEL_VIRTUAL_OFFSET 0xC0000000
#define CR0_PG 0x80000000
#define CR4_PSE 0x00000010
#define PDE_LARGE_RW_PRESENT 0x83

    .section .text.entry, "ax"
    .code32
    .globl _start
    .hidden _start
    .type _start, @function
_start:
    take_stack              /* small_entry.h */
    cld
    pushl $0
    call report_tests       /* paging off, at the physical addresses */
    addl $4, %esp

    /* The page directory's entries hold physical addresses and need no adjustment;
     * its own address, taken here, is physical. 4 MiB pages need CR4.PSE. */
    leal page_directory@GOTOFF(%ebx), %eax
    movl %eax, %cr3
    movl %cr4, %eax
    orl $CR4_PSE, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0

    /* The image moved the kernel: its virtual address is where it runs plus the offset,
     * not its link address. */
    call 2f
2:  popl %eax
    addl $KERNEL_VIRTUAL_OFFSET + (3f - 2b), %eax
    jmp *%eax
3:
    /* The GOT base and the stack again, now at the virtual addresses (C functions
     * recompute their own GOT base where they run). */
    take_stack
    pushl $1
    call report_tests       /* paging on, at the virtual addresses */
    addl $4, %esp
    call leave_qemu
5:  cli
    hlt
    jmp 5b
    .size _start, . - _start

    /* In .data, not .bss: the image leaves zero-initialised memory as RAM held it. */
    .section .data.page_directory, "aw", @progbits
    .balign 4096
page_directory:
    /* The first 1 GiB at its own addresses (the code running when paging comes on)... */
    .set pde, 0
    .rept 256
    .long (pde << 22) | PDE_LARGE_RW_PRESENT
    .set pde, pde + 1
    .endr
    .fill 512, 4, 0
    /* ...and the same memory at KERNEL_VIRTUAL_OFFSET. */
    .set pde, 0
    .rept 256
    .long (pde << 22) | PDE_LARGE_RW_PRESENT
    .set pde, pde + 1
    .endr

    the_stack

    .section .note.GNU-stack, "", @progbits
