/* Physical 0x1000000, kernel-virtual 0xC1000000: text, then data. The symbols after the
 * sections are defined at the top level: ld.bfd makes the first two absolute, ld.gold
 * the third, ld.lld none; the fourth is a number, absolute in every link. */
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
	data_plus_8 = ADDR(.data) + 8;
	text_alias = _start + 0;
	kernel_end = .;
	plain_value = 0x12345;
	entry_physical = _start - 0xC0000000;
	/DISCARD/ : { *(.note*) *(.comment) }
}
