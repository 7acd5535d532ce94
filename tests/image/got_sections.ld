/* relative_references.ld with the GOT in output sections of its own (ld.gold places
 * `*(.got)` inside .data after data it has already placed, and refuses the link). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(entry_physical)

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xC1000000;
	.text : AT(ADDR(.text) - 0xC0000000) { *(.text .text.*) } :text
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) } :data
	.got : AT(ADDR(.got) - 0xC0000000) { *(.got) } :data
	.got.plt : AT(ADDR(.got.plt) - 0xC0000000) { *(.got.plt) } :data
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss .bss.*) *(COMMON) } :data
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}

entry_physical = _start - 0xC0000000;
