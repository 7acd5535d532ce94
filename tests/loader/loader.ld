/* The test loader lives at 8 MiB: above the 1 MiB load address and the image placed
   there, below the 16 MiB output region; QEMU puts the modules right after it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x800000;
    __loader_start = .;
    .text : {
        *(.multiboot)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    }
    __loader_end = .;
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}
