// The switch itself: PE on, a far jump into 32-bit code at the linear address of the
// tail, flat segments, a linear stack, the task register, and on to code32_start.

#define FLAT_CODE   0x10
#define FLAT_DATA   0x18
#define TSS         0x20

        .code16
        .text
// void pm_switch_and_jump(uint32_t entry, uint32_t zero_page_linear): EAX, EDX
        .globl  pm_switch_and_jump
pm_switch_and_jump:
        movl    %edx, %esi
        xorl    %ebx, %ebx
        movw    %cs, %bx
        shll    $4, %ebx
        addl    %ebx, tail_offset       // the jump below takes a linear address
        jmp     1f                      // fetch the changed instruction
1:
        movw    $FLAT_DATA, %cx
        movw    $TSS, %di
        movl    %cr0, %edx
        orb     $1, %dl                 // PE
        movl    %edx, %cr0
        .byte   0x66, 0xea              // ljmpl $FLAT_CODE, $pm32_tail (linear)
tail_offset:
        .long   pm32_tail
        .word   FLAT_CODE

        .code32
pm32_tail:
        movw    %cx, %ds
        movw    %cx, %es
        movw    %cx, %fs
        movw    %cx, %gs
        movw    %cx, %ss
        addl    %ebx, %esp
        ltr     %di
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        lldt    %cx
        jmpl    *%eax
