// A boot sector that loads the image from the disk after it the way an old loader
// would: the setup part at 9000:0000, the protected-mode part at 1 MiB (through the
// BIOS block move), no heap (loadflags as in the file), the command line handed over by
// the old protocol (magic 0xa33f at 0x20, its offset at 0x22), and a stack of its own in
// another segment (SS != DS) when it jumps to the setup program's entry at 9020:0000,
// and a real-mode hook (realmode_swtch) that says on COM1 that it was called.
// It exercises the paths of the setup program that today's loaders never take.

#define SETUP_SEGMENT   0x9000
#define SETUP_SECTORS   32
#define BOUNCE_SEGMENT  0x2000          // 64 KiB buffer at linear 0x20000
#define CHUNK_SECTORS   128             // one 64 KiB block move
#define STACK_SEGMENT   0x8000
#define CMDLINE_OFFSET  0x7f00          // below setup_move_size: read from the setup segment

        .code16
        .text
        .globl  _start
_start:
        ljmp    $0, $1f
1:      xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    $0x7c00, %sp
        cld
        movb    %dl, drive

        // The setup part: 32 sectors from LBA 1.
        movw    $SETUP_SECTORS, dap_count
        movw    $SETUP_SEGMENT, dap_segment
        movl    $1, dap_lba
        call    read_sectors

        // The protected-mode part: syssize x 16 bytes from LBA 33, through the bounce buffer.
        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %fs
        movl    %fs:0x1f4, %ebp
        shll    $4, %ebp
        addl    $511, %ebp
        shrl    $9, %ebp                // sectors left
        movl    $SETUP_SECTORS + 1, dap_lba
2:      movl    $CHUNK_SECTORS, %ecx
        cmpl    %ecx, %ebp
        jae     3f
        movl    %ebp, %ecx
3:      movw    %cx, dap_count
        movw    $BOUNCE_SEGMENT, dap_segment
        pushl   %ecx
        call    read_sectors
        popl    %ecx
        pushl   %ecx
        shlw    $8, %cx                 // words: sectors x 256
        jnz     4f
        movw    $0x8000, %cx
4:      movw    $move_gdt, %si
        movb    $0x87, %ah
        int     $0x15
        jc      fail
        popl    %ecx
        addl    %ecx, dap_lba
        addl    $0x10000, move_destination_base  // the base's low 3 bytes, then 0x93
        subl    %ecx, %ebp
        jnz     2b

        // The hook, far-called by the setup program instead of its own CLI and NMI mask.
        movw    $hook, %fs:0x208
        movw    $0, %fs:0x20a

        // The old command-line protocol.
        movw    $0xa33f, %fs:0x20
        movw    $CMDLINE_OFFSET, %fs:0x22
        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %es
        movw    $CMDLINE_OFFSET, %di
        movw    $cmdline, %si
        movw    $cmdline_end - cmdline, %cx
        rep     movsb

        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    $STACK_SEGMENT, %ax
        movw    %ax, %ss
        movl    $0xfff0, %esp
        ljmp    $SETUP_SEGMENT + 0x20, $0

read_sectors:
        movw    $dap, %si
        movb    drive, %dl
        movb    $0x42, %ah
        int     $0x13
        jc      fail
        ret

// Quiets the machine as the setup program would, and says so on COM1 (which the setup
// program's early console has programmed by then).
hook:
        cli
        movb    $0x80, %al
        outb    %al, $0x70
        movw    $hook_text, %si
6:      movb    %cs:(%si), %ah
        testb   %ah, %ah
        jz      8f
        movw    $0x3fd, %dx
7:      inb     %dx, %al
        testb   $0x20, %al
        jz      7b
        movw    $0x3f8, %dx
        movb    %ah, %al
        outb    %al, %dx
        incw    %si
        jmp     6b
8:      lretw

hook_text:
        .asciz  "realmode_swtch hook\r\n"

fail:   movw    $0x0e45, %ax            // 'E' on the screen
        xorw    %bx, %bx
        int     $0x10
5:      hlt
        jmp     5b

        .balign 4
dap:    .byte   0x10, 0
dap_count:
        .word   0
dap_offset:
        .word   0
dap_segment:
        .word   0
dap_lba:
        .long   0, 0

        .balign 8
move_gdt:
        .quad   0, 0
        // source: the bounce buffer
        .word   0xffff
        .byte   0x00, 0x00, 0x02, 0x93
        .word   0
        // destination: 1 MiB upwards
        .word   0xffff
move_destination_base:
        .byte   0x00, 0x00, 0x10, 0x93
        .word   0
        .quad   0, 0

drive:  .byte   0
cmdline:
        .asciz  "earlyprintk=serial,ttyS0,115200 debug via=old-loader"
cmdline_end:

        .org    510
        .word   0xaa55
