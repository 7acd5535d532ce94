/* The key-enrolling test program, linked at 0 so that addresses are image offsets. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(efi_main)

ENROLL_ALIGNMENT = 0x1000;

SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    . = ALIGN(ENROLL_ALIGNMENT);
    enroll_section_start = .;
    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.got .got.plt)
        . = ALIGN(ENROLL_ALIGNMENT);
    }
    enroll_raw_end = .;
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(ENROLL_ALIGNMENT);
    }
    enroll_image_size = .;
    enroll_raw_size = enroll_raw_end - enroll_section_start;
    enroll_virtual_size = enroll_image_size - enroll_section_start;
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) *(.rel.*) *(.dynamic) *(.interp) }
}
