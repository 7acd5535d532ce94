/*
 * The link map of the kernels of weak_address_entry.S (the weak-address and the gold GOT
 * rewrite kernels): linked for kernel-virtual 0xC1000000, loaded from physical 0x1000000,
 * in two PT_LOAD segments. The GOT has output sections of its own: ld.gold refuses
 * `*(.got)` inside .data after data it has already placed.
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
    .data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) } :data
    .got : AT(ADDR(.got) - 0xC0000000) { *(.got) } :data
    .got.plt : AT(ADDR(.got.plt) - 0xC0000000) { *(.got.plt) } :data
    /* No zero-initialised data: a reference to any fails the link. */
    /DISCARD/ : { *(.bss .bss.*) *(COMMON) *(.note .note.*) *(.comment) *(.eh_frame) }
}

start_physical = _start - 0xC0000000;
