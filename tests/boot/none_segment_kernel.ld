/*
 * The none-segment kernel's link map: linked for kernel-virtual 0xC1000000, loaded from
 * physical 0x1000000, in two PT_LOAD segments, and .s_x in none. ld.bfd keeps .s_x
 * allocated, between .data and .bss, and ends the data segment's memory after .bss: .s_x
 * lies in its zero-initialised range, with no file bytes loaded.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(start_physical)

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
    .s_x : AT(ADDR(.s_x) - 0xC0000000) { *(.s_x) } :NONE
    .bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss .bss.*) *(COMMON) } :data
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}

start_physical = _start - 0xC0000000;
