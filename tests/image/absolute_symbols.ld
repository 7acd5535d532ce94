/* Physical 0x1000000, kernel-virtual 0xC1000000: text, then data and bss. The symbols
 * after the sections are defined at the top level: ld.bfd makes data_plus_8, text_alias
 * and the physical entry_physical absolute, ld.gold kernel_end and page_end (on the page
 * past the end), ld.lld none; plain_value is a number, absolute in every link. */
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
	.text : AT(ADDR(.text) - 0xC0000000) { *(.text) } :text
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data) } :data
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) } :data
	data_plus_8 = ADDR(.data) + 8;
	text_alias = _start + 0;
	kernel_end = .;
	plain_value = 0x12345;
	entry_physical = _start - 0xC0000000;
	. = ALIGN(0x1000);
	page_end = .;
	/DISCARD/ : { *(.note*) *(.comment) }
}
