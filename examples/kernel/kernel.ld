/*
 * Linked at kernel-virtual 0xC1000000 and loaded at physical 0x1000000 (AT()), so each
 * virtual address is its physical one plus 0xC0000000. Works with ld.bfd, ld.gold and
 * ld.lld.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
/* The image enters the kernel at a physical address. */
ENTRY(start_physical)

/* Named segments: without them some linkers load the ELF headers in a segment of their own. */
PHDRS
{
    text PT_LOAD FLAGS(5);  /* R X */
    data PT_LOAD FLAGS(6);  /* R W */
}

SECTIONS
{
    /* Not 0xC1000000 + SIZEOF_HEADERS: the kernel's first byte is its first section's. */
    . = 0xC1000000;
    .text : AT(ADDR(.text) - 0xC0000000) { *(.text.entry) *(.text .text.*) } :text
    .rodata : AT(ADDR(.rodata) - 0xC0000000) { *(.rodata .rodata.*) } :text

    . = ALIGN(0x1000);
    .data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) } :data
    /* The GOT in output sections of its own: ld.gold refuses *(.got) inside .data. */
    .got : AT(ADDR(.got) - 0xC0000000) { *(.got) } :data
    .got.plt : AT(ADDR(.got.plt) - 0xC0000000) { *(.got.plt) } :data
    /* Last, after every loaded byte: zero-initialised memory ends a segment. */
    .bss : AT(ADDR(.bss) - 0xC0000000) {
        bss_start = .;
        *(.bss .bss.*) *(COMMON)
        bss_end = .;
    } :data

    /* Notes would need a segment of their own; unwind tables are not used. */
    /DISCARD/ : { *(.note .note.*) *(.eh_frame) }
}

/* At the top level, so that it is the physical address, not one relative to a section. */
start_physical = _start - 0xC0000000;
