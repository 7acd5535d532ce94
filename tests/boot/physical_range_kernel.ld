/*
 * The physical-range kernel's link map: linked for kernel-virtual 0xC1000000, loaded from
 * physical 0x1000000, in two PT_LOAD segments. kernel_phys_start is defined at the top
 * level, outside any output section, which ld.bfd makes absolute (SHN_ABS).
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_phys_start)

PHDRS
{
    text PT_LOAD FLAGS(5);  /* R X */
    data PT_LOAD FLAGS(6);  /* R W */
}

SECTIONS
{
    . = 0xC1000000;
    .text : AT(ADDR(.text) - 0xC0000000) { *(.text.entry) *(.text .text.*) *(.rodata .rodata.*) } :text
    . = ALIGN(0x1000);
    .data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) *(.got) *(.got.plt) } :data
    /* No zero-initialised data: a reference to any fails the link. */
    /DISCARD/ : { *(.bss .bss.*) *(COMMON) *(.note .note.*) *(.comment) *(.eh_frame) }
}

kernel_phys_start = _start - 0xC0000000;
