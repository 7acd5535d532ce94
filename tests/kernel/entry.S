/*
 * First instructions of the test kernel. It runs with paging off at whatever address the
 * image chose, so it reaches its data through the GOT base (PC-relative) and records the
 * registers exactly as they were handed over before any of them is changed.
 */
#define ST_EAX 0
#define ST_EBX 4
#define ST_ECX 8
#define ST_EDX 12
#define ST_ESI 16
#define ST_EDI 20
#define ST_EBP 24
#define ST_ESP 28
#define ST_EFLAGS 32
#define ST_CR0 36
#define ST_CR3 40
#define ST_CR4 44
#define ST_CS 48
#define ST_DS 52
#define ST_ES 56
#define ST_FS 60
#define ST_GS 64
#define ST_SS 68
#define ST_GDTR 72
#define ST_START 80
#define ST_TSC 84
#define KERNEL_STACK_SIZE 16384

    .section .text.entry, "ax"
    .code32
    .globl _start
    .hidden _start
    .type _start, @function
_start:
    /* Two pushes on the hand-over stack, then nothing else touches it. PUSHF and CALL
       leave the flags alone. */
    pushl %eax
    pushfl
    call 1f
1:  popl %eax
    addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %eax
    leal entry_state@GOTOFF(%eax), %eax
    movl %ebx, ST_EBX(%eax)
    movl %ecx, ST_ECX(%eax)
    movl %edx, ST_EDX(%eax)
    movl %esi, ST_ESI(%eax)
    movl %edi, ST_EDI(%eax)
    movl %ebp, ST_EBP(%eax)
    /* The time stamp as early as the saved registers allow: under an instruction-counting
       emulator it tells what the boot cost up to here. */
    movl %eax, %ebp
    rdtsc
    movl %eax, ST_TSC(%ebp)
    movl %edx, ST_TSC + 4(%ebp)
    movl %ebp, %eax
    popl %ebx
    movl %ebx, ST_EFLAGS(%eax)
    popl %ebx
    movl %ebx, ST_EAX(%eax)
    movl %esp, ST_ESP(%eax)
    movw %cs, ST_CS(%eax)
    movw %ds, ST_DS(%eax)
    movw %es, ST_ES(%eax)
    movw %fs, ST_FS(%eax)
    movw %gs, ST_GS(%eax)
    movw %ss, ST_SS(%eax)
    movl %cr0, %ebx
    movl %ebx, ST_CR0(%eax)
    movl %cr3, %ebx
    movl %ebx, ST_CR3(%eax)
    movl %cr4, %ebx
    movl %ebx, ST_CR4(%eax)
    sgdt ST_GDTR(%eax)
    call 2f
2:  popl %ebx
    subl $(2b - _start), %ebx
    movl %ebx, ST_START(%eax)

    /* Own stack in the initialised data: the zero-initialised area is cleared later,
       and the hand-over stack may well lie inside it. */
    call 3f
3:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + (. - 3b), %ebx
    leal kernel_stack_top@GOTOFF(%ebx), %esp
    cld
    pushl %eax
    call test_kernel_main
4:  cli
    hlt
    jmp 4b
    .size _start, . - _start

    .section .data.stack, "aw", @progbits
    .balign 16
kernel_stack:
    .fill KERNEL_STACK_SIZE, 1, 0
kernel_stack_top:
