// A two-sector loader on a raw disk that loads the image stored after it the way old
// loaders do, and hands the setup program a machine less kind than today's loaders
// leave: the setup part at 9000:0000, the protected-mode part at
// 1 MiB (through the BIOS block move), a stack of the loader's own (SS:SP from the
// configuration, so SS may differ from DS), a heap or none, the command line by the old
// protocol (magic 0xa33f at 0x20, offset at 0x22) or in cmd_line_ptr, optionally a
// real-mode hook (realmode_swtch), an INT 15h hook that reports and may refuse the BIOS
// A20 service, and the A20 gate closed at both the fast gate and the keyboard controller.
//
// The test fills in the configuration block at file offset 0x200 (disk_loader_disk in
// bios_boot.py); the image starts at LBA 2. Both sectors stay resident for the hooks.

#define LOADER_SECTORS  2
#define SETUP_SEGMENT   0x9000
#define SETUP_SECTORS   32
#define BOUNCE_SEGMENT  0x2000          // 64 KiB buffer at linear 0x20000
#define CHUNK_SECTORS   128             // one 64 KiB block move
#define CMDLINE_MAX     128

// Configuration flags.
#define LOADER_HEAP         0x01        // loadflags bit 7, heap_end_ptr and cmd_line_ptr
#define LOADER_SWTCH_HOOK   0x02
#define LOADER_A20_OFF      0x04
#define LOADER_WATCH_2401   0x08        // hook INT 15h, report AX=2401h on COM1
#define LOADER_REFUSE_2401  0x10        // and fail it

#define HDR_OLD_CMDLINE_MAGIC   0x20    // offsets in the setup segment
#define HDR_OLD_CMDLINE_OFFSET  0x22
#define HDR_SYSSIZE             0x1f4
#define HDR_REALMODE_SWTCH      0x208
#define HDR_LOADFLAGS           0x211
#define HDR_HEAP_END_PTR        0x224
#define HDR_CMD_LINE_PTR        0x228
#define OLD_CMDLINE_MAGIC       0xa33f
#define CAN_USE_HEAP            0x80
#define INT15_VECTOR            (0x15 * 4)
#define BIOS_A20_ENABLE         0x2401
#define FUNCTION_UNSUPPORTED    0x86
#define COM1                    0x3f8
#define COM1_LINE_STATUS        0x3fd
#define FAST_A20_PORT           0x92
#define KBC_STATUS              0x64
#define KBC_DATA                0x60
#define KBC_WRITE_OUTPUT_PORT   0xd1
#define KBC_OUTPUT_PORT_A20_OFF 0xdd    // bit 0 set: writing it clear would reset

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

        // The second sector, right behind this one.
        movw    $LOADER_SECTORS - 1, dap_count
        movw    $second_sector, dap_offset
        movl    $1, dap_lba
        call    read_sectors

        // The setup part: 32 sectors after the loader.
        movw    $SETUP_SECTORS, dap_count
        movw    $0, dap_offset
        movw    $SETUP_SEGMENT, dap_segment
        movl    $LOADER_SECTORS, dap_lba
        call    read_sectors

        // The protected-mode part: syssize x 16 bytes, through the bounce buffer.
        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %fs
        movl    %fs:HDR_SYSSIZE, %ebp
        shll    $4, %ebp
        addl    $511, %ebp
        shrl    $9, %ebp                // sectors left
        movl    $LOADER_SECTORS + SETUP_SECTORS, dap_lba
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

        jmp     configure

read_sectors:
        movw    $dap, %si
        movb    drive, %dl
        movb    $0x42, %ah
        int     $0x13
        jc      fail
        ret

fail:   movw    $0x0e45, %ax            // 'E' on the screen
        xorw    %bx, %bx
        int     $0x10
2:      hlt
        jmp     2b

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

// Both gates closed: the fast gate's enable bit (its reset bit left clear), then the
// keyboard controller's output port when a controller answers.
a20_off:
        inb     $FAST_A20_PORT, %al
        andb    $0xfc, %al
        outb    %al, $FAST_A20_PORT
        call    kbc_wait
        jc      1f
        movb    $KBC_WRITE_OUTPUT_PORT, %al
        outb    %al, $KBC_STATUS
        call    kbc_wait
        jc      1f
        movb    $KBC_OUTPUT_PORT_A20_OFF, %al
        outb    %al, $KBC_DATA
        call    kbc_wait
1:      ret

// Carry clear once the controller's input buffer is empty; set when the status reads
// 0xff (no controller) or the buffer never empties.
kbc_wait:
        movw    $0xffff, %cx
2:      inb     $KBC_STATUS, %al
        cmpb    $0xff, %al
        je      3f
        testb   $0x02, %al
        jz      4f
        loop    2b
3:      stc
4:      ret

// The text at CS:SI on COM1.
com1_print:
1:      movb    %cs:(%si), %ah
        testb   %ah, %ah
        jz      3f
        movw    $COM1_LINE_STATUS, %dx
2:      inb     %dx, %al
        testb   $0x20, %al
        jz      2b
        movw    $COM1, %dx
        movb    %ah, %al
        outb    %al, %dx
        incw    %si
        jmp     1b
3:      ret

drive:  .byte   0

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

        .org    510
        .word   0xaa55

second_sector:
// The configuration, written by the test.
config_magic:
        .ascii  "QDL1"
config_flags:
        .word   0
config_ss:
        .word   0
config_sp:
        .word   0
config_heap_end_ptr:
        .word   0
config_cmdline_offset:                  // in the setup segment
        .word   0
config_cmdline:
        .fill   CMDLINE_MAX, 1, 0

configure:
        // The command line: by the old protocol, or in cmd_line_ptr with a heap.
        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %es
        movw    config_cmdline_offset, %di
        testw   $LOADER_HEAP, config_flags
        jz      5f
        orb     $CAN_USE_HEAP, %es:HDR_LOADFLAGS
        movw    config_heap_end_ptr, %ax
        movw    %ax, %es:HDR_HEAP_END_PTR
        movzwl  %di, %eax
        addl    $SETUP_SEGMENT * 16, %eax
        movl    %eax, %es:HDR_CMD_LINE_PTR
        jmp     6f
5:      movw    $OLD_CMDLINE_MAGIC, %es:HDR_OLD_CMDLINE_MAGIC
        movw    %di, %es:HDR_OLD_CMDLINE_OFFSET
6:      movw    $config_cmdline, %si
7:      lodsb
        stosb
        testb   %al, %al
        jnz     7b

        // The hook, far-called by the setup program instead of its own CLI and NMI mask.
        testw   $LOADER_SWTCH_HOOK, config_flags
        jz      8f
        movw    $swtch_hook, %es:HDR_REALMODE_SWTCH
        movw    $0, %es:HDR_REALMODE_SWTCH + 2

8:      testw   $LOADER_WATCH_2401, config_flags
        jz      9f
        cli
        movl    INT15_VECTOR, %eax
        movl    %eax, old_int15
        movw    $int15_hook, INT15_VECTOR
        movw    $0, INT15_VECTOR + 2
        sti

        // Last, since the BIOS block move above opens the gate for itself.
9:      testw   $LOADER_A20_OFF, config_flags
        jz      10f
        call    a20_off

10:     movw    config_ss, %bx
        movw    config_sp, %cx
        movw    $SETUP_SEGMENT, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %bx, %ss
        movzwl  %cx, %esp
        ljmp    $SETUP_SEGMENT + 0x20, $0

// Quiets the machine as the setup program would, and says so on COM1 (which the setup
// program's early console has programmed by then).
swtch_hook:
        cli
        movb    $0x80, %al
        outb    %al, $0x70
        pushaw
        movw    $swtch_text, %si
        call    com1_print
        popaw
        lretw

// INT 15h: AX=2401h (enable A20) is reported, then passed on or refused as a BIOS
// without the service would (AH = 86h, carry set); everything else goes to the BIOS.
int15_hook:
        cmpw    $BIOS_A20_ENABLE, %ax
        jne     2f
        pushaw
        movw    $passed_text, %si
        testw   $LOADER_REFUSE_2401, %cs:config_flags
        jz      1f
        movw    $refused_text, %si
1:      call    com1_print
        popaw
        testw   $LOADER_REFUSE_2401, %cs:config_flags
        jz      2f
        movb    $FUNCTION_UNSUPPORTED, %ah
        pushw   %bp
        movw    %sp, %bp
        orw     $1, 6(%bp)              // the caller's carry flag
        popw    %bp
        iret
2:      ljmp    *%cs:old_int15

swtch_text:
        .asciz  "realmode_swtch hook\r\n"
passed_text:
        .asciz  "int 15h ax=2401h passed on\r\n"
refused_text:
        .asciz  "int 15h ax=2401h refused\r\n"

        .balign 4
old_int15:
        .long   0

        .org    LOADER_SECTORS * 512
