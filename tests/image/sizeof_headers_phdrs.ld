/* fixture_kernel.ld started at 0xC1000000 + SIZEOF_HEADERS: with PHDRS no linker loads
 * the ELF file's headers, and the kernel starts past its load address. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

PHDRS
{
	text PT_LOAD FLAGS(5);
	rodata PT_LOAD FLAGS(4);
	init PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xC1000000 + SIZEOF_HEADERS;
	.text : AT(ADDR(.text) - 0xC0000000) { *(.text) } :text
	. = ALIGN(0x1000);
	.rodata : AT(ADDR(.rodata) - 0xC0000000) { *(.rodata) } :rodata
	. = ALIGN(0x1000) + 0x2000;
	.init.text : AT(ADDR(.init.text) - 0xC0000000) { *(.init.text) } :init
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data) } :data
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) } :data
	kernel_entry_physical = _start - 0xC0000000;
	kernel_abs_value = 0x12345;
	/DISCARD/ : { *(.note*) *(.comment) }
}
