/*
 * Put by bench/boot-cost in place of an image's first instruction: it writes the time
 * stamp counter to COM1 as "boot-cost.tsc=" and 16 hex digits, then leaves QEMU through
 * isa-debug-exit. Assembled once as 16-bit code (the setup entry) and once as 32-bit code
 * (the 32-bit entry and the PE entry point). No stack and no data: it runs wherever it
 * was put, with whatever segments it was given.
 */
#ifdef PROBE16
    .code16
#else
    .code32
#endif
#define COM1 0x3f8
#define DEBUG_EXIT 0xf4
#define PROBE_DONE 0x12

.macro putc ch
    movb $\ch, %al
    outb %al, %dx
.endm

.macro put_hex32 reg
    movl \reg, %ebx
    movl $8, %ecx
1:  roll $4, %ebx
    movb %bl, %al
    andb $0x0f, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 2f
    addb $('a' - '9' - 1), %al
2:  outb %al, %dx
    decl %ecx
    jnz 1b
.endm

    .text
    .globl _start
_start:
    rdtsc
    movl %eax, %esi
    movl %edx, %edi
    movw $COM1, %dx
    .irp ch, 'b', 'o', 'o', 't', '-', 'c', 'o', 's', 't', '.', 't', 's', 'c', '='
    putc \ch
    .endr
    put_hex32 %edi
    put_hex32 %esi
    putc '\n'
    movw $DEBUG_EXIT, %dx
    movb $PROBE_DONE, %al
    outb %al, %dx
3:  cli
    hlt
    jmp 3b
