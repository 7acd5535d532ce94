/* Physical 0x1000000, kernel-virtual 0xC1000000, with the unwind tables loaded. */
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
	.text : AT(ADDR(.text) - 0xC0000000) { KEEP(*(.text._start)) *(.text .text.*) } :text
	.eh_frame : AT(ADDR(.eh_frame) - 0xC0000000) { KEEP(*(.eh_frame)) } :text
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) } :data
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss .bss.*) } :data
	/DISCARD/ : { *(.note*) *(.comment) }
}

entry_physical = _start - 0xC0000000;
