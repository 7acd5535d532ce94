// The setup program's entry, reached through the header's jump at offset 0x200, and
// the BIOS call trampoline. Both lie in the first sector after the header, so that a
// loader that brought fewer sectors than the header says still gets the message.

#define SETUP_SIGNATURE     0x5a5aaa55
#define HDR_LOADFLAGS       0x20    /* offsets in the header, which starts at 0x1f1 */
#define HDR_HEAP_END_PTR    0x33
#define STACK_NOT_SHARED    0x10000
#define SETUP_STACK_SIZE    0x400
#define REG_BLOCK_SIZE      44
#define SAVED_ECX           24      /* ECX in the frame pushal leaves */
#define REG_AX              0x1c
#define REG_BX              0x10
#define REG_CX              0x18
#define REG_GS              0x20
#define REG_FS              0x22
#define REG_ES              0x24
#define REG_DS              0x26
#define REG_EFLAGS          0x28

        .code16
        .section .entry16, "ax"
        .globl  setup_entry16
setup_entry16:
        movw    %ds, %ax
        movw    %ax, %es
        cld

        // The loader enters with CS = DS + 0x20; make CS = DS before any absolute
        // code offset is used.
        pushw   %ax
        pushw   $1f
        lretw
1:
        // Checked before anything beyond this section runs: a loader that brought
        // fewer sectors than the header says may have left the rest behind.
        cmpl    $SETUP_SIGNATURE, setup_signature
        jne     no_signature

        // Stack: the loader's own when it shares the setup segment, else ours.
        movzwl  %sp, %eax
        movw    %ds, %dx
        movw    %ss, %cx
        cmpw    %dx, %cx
        je      2f
        movl    $STACK_NOT_SHARED, %eax
2:      movzbl  setup_header + HDR_LOADFLAGS, %edx
        movzwl  setup_header + HDR_HEAP_END_PTR, %ecx
        calll   setup_stack_top
        movw    %ds, %dx
        movw    %dx, %ss
        movl    %eax, %esp
        sti

        // Clear the zero-initialised data (it runs on past the loaded sectors).
        movl    $setup_bss_start, %edi
        movl    $setup_bss_end + 3, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        rep     stosl
        calll   setup_main
        jmp     stop

no_signature:
        // Only this section can be relied on here: a stack above the zero-initialised
        // data (where the stack rule puts it for a loader without a heap), for the message.
        movw    %ds, %dx
        movw    %dx, %ss
        movl    $setup_bss_end + SETUP_STACK_SIZE, %esp
        andl    $~3, %esp
        sti
        movw    $no_signature_text, %si
3:      lodsb
        testb   %al, %al
        jz      stop
        cmpb    $'\n', %al
        jne     4f
        pushw   %ax
        movb    $'\r', %al
        call    teletype
        popw    %ax
4:      call    teletype
        jmp     3b

stop:   hlt
        jmp     stop

// The character in AL on the BIOS teletype, through bios_call. The console of the
// program is not usable yet (its data is not cleared), so this is the screen alone.
teletype:
        pushal
        subl    $REG_BLOCK_SIZE, %esp
        movzwl  %sp, %edi
        movl    $REG_BLOCK_SIZE / 4, %ecx
        pushw   %ax
        xorl    %eax, %eax
        rep     stosl
        popw    %ax
        movzwl  %sp, %edi
        movb    $0x0e, %ah
        movw    %ax, REG_AX(%di)
        movw    $0x0007, REG_BX(%di)
        movw    $1, REG_CX(%di)
        movw    %ds, REG_DS(%di)
        movw    %es, REG_ES(%di)
        movw    %fs, REG_FS(%di)
        movw    %gs, REG_GS(%di)
        movl    $1, REG_EFLAGS(%di)
        movl    %edi, %edx
        xorl    %ecx, %ecx
        movb    $0x10, %al
        calll   bios_call
        addl    $REG_BLOCK_SIZE, %esp
        popal
        ret

no_signature_text:
        .asciz  "\007No setup signature found...\n"

// void bios_call(uint8_t int_no, const bios_reg_block* in, bios_reg_block* out),
// arguments in AL, EDX and ECX as the program's C++ passes them
        .globl  bios_call
bios_call:
        cmpb    %al, int_operand
        je      1f
        movb    %al, int_operand
        jmp     1f                      // fetch the changed instruction
1:
        pushfl
        pushw   %fs
        pushw   %gs
        pushal
        movl    %edx, %esi
        subl    $REG_BLOCK_SIZE, %esp
        movzwl  %sp, %edi
        movl    $REG_BLOCK_SIZE / 4, %ecx
        rep     movsl
        popal                           // EDI ESI EBP (ESP) EBX EDX ECX EAX
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popfl

        .byte   0xcd                    // int $n
int_operand:
        .byte   0

        // The result, laid out as a bios_reg_block.
        pushfl
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        cld
        movzwl  %sp, %esp
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es

        movl    REG_BLOCK_SIZE + SAVED_ECX(%esp), %edi   // out, as saved by pushal
        andl    %edi, %edi
        jz      2f
        movzwl  %sp, %esi
        movl    $REG_BLOCK_SIZE / 4, %ecx
        rep     movsl
2:
        addl    $REG_BLOCK_SIZE, %esp
        popal
        popw    %gs
        popw    %fs
        popfl
        retl

        .data
        .globl  setup_heap_next, setup_heap_end
        .balign 4
setup_heap_next:
        .long   setup_bss_end
setup_heap_end:
        .long   setup_bss_end
