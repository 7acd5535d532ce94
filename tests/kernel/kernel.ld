/*
 * The test kernel's link map: linked for kernel-virtual addresses from 0xC1000000 and
 * loaded (p_paddr) from 0x1000000, in four PT_LOAD segments: text, read-only data, a
 * second executable region (init text, code that runs once at start), and data with the
 * zero-initialised area at its end. Every segment lies at least as far into
 * the file as into memory, so placing them in order never overwrites one still to move.
 *
 * Each segment starts with the range whose checksum is sealed after linking; the
 * relocated pointer tables, the seal itself and mutable data come after it.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

KERNEL_PHYSICAL = 0x1000000;
KERNEL_VIRTUAL = 0xC1000000;
KERNEL_OFFSET = KERNEL_VIRTUAL - KERNEL_PHYSICAL;

PHDRS
{
    text PT_LOAD FLAGS(5);      /* R X */
    rodata PT_LOAD FLAGS(4);    /* R */
    inittext PT_LOAD FLAGS(5);  /* R X */
    data PT_LOAD FLAGS(6);      /* R W */
}

SECTIONS
{
    . = KERNEL_VIRTUAL;
    .text : AT(ADDR(.text) - KERNEL_OFFSET) {
        __kernel_start = .;
        __text_checked_start = .;
        *(.text.entry)
        *(.text .text.*)
        *(.blob.text)
        __text_checked_end = .;
        . = ALIGN(4);
        *(.ptrtab.text)
    } :text

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - KERNEL_OFFSET) {
        __rodata_checked_start = .;
        *(.rodata .rodata.*)
        *(.blob.rodata)
        __rodata_checked_end = .;
        . = ALIGN(4);
        *(.ptrtab.rodata)
        *(.data.rel.ro .data.rel.ro.*)
        *(.seal)
    } :rodata

    . = ALIGN(4096);
    .inittext : AT(ADDR(.inittext) - KERNEL_OFFSET) {
        __init_text_checked_start = .;
        *(.init.text .init.text.*)
        __init_text_checked_end = .;
    } :inittext

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - KERNEL_OFFSET) {
        __data_checked_start = .;
        *(.blob.data)
        __data_checked_end = .;
        . = ALIGN(4);
        *(.ptrtab.data)
        *(.data .data.*)
        *(.got) *(.got.plt)
    } :data

    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_OFFSET) {
        . = ALIGN(16);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } :data
    __kernel_end = .;

    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.interp) *(.dynamic) }
}

kernel_entry_physical = _start - KERNEL_OFFSET;
