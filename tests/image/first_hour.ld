/* Physical 0x1000000, kernel-virtual 0xC1000000, and each variant's mistake (first_hour.S);
 * run through the C preprocessor with the variant's -D. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(entry_physical)

PHDRS
{
	text PT_LOAD FLAGS(5);
#ifdef EMPTY_SEGMENT
	rodata PT_LOAD FLAGS(4);
#endif
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xC1000000;
	.text : AT(ADDR(.text) - 0xC0000000) { *(.text) } :text
#ifdef EMPTY_SEGMENT
	.rodata : AT(ADDR(.rodata) - 0xC0000000) { *(.rodata) } :rodata
#endif
	. = ALIGN(0x1000);
#ifdef BSS_FIRST
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) } :data
#endif
	.data : AT(ADDR(.data) - 0xC0000000) {
		*(.data)
#ifdef NUMBER_IN_SECTION
		tsym = 0x4000;
#endif
	} :data
	.got : AT(ADDR(.got) - 0xC0000000) { *(.got) *(.got.plt) } :data
	.tbss : AT(ADDR(.tbss) - 0xC0000000) { *(.tbss) } :data
#ifndef BSS_FIRST
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) } :data
#endif
#ifdef NONE_SECTION
	.s_x : AT(ADDR(.s_x) - 0xC0000000) { *(.s_x) } :NONE
	.s_c : AT(ADDR(.s_c) - 0xC0000000) { *(.s_c) } :NONE
#endif
#ifdef ALIGNED_END
	. = ALIGN(0x200000);
	aligned_end = .;
#endif
	/DISCARD/ : { *(.note*) *(.comment) }
}

entry_physical = _start - 0xC0000000;
