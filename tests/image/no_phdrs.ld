/* fixture_kernel.ld without PHDRS: ld.gold then loads the ELF header and the program
 * header table in a segment of their own, a page below the kernel's first. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

SECTIONS
{
	. = 0xC1000000;
	.text : AT(ADDR(.text) - 0xC0000000) { *(.text) }
	. = ALIGN(0x1000);
	.rodata : AT(ADDR(.rodata) - 0xC0000000) { *(.rodata) }
	. = ALIGN(0x1000) + 0x2000;
	.init.text : AT(ADDR(.init.text) - 0xC0000000) { *(.init.text) }
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data) }
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) }
	kernel_entry_physical = _start - 0xC0000000;
	kernel_abs_value = 0x12345;
	/DISCARD/ : { *(.note*) *(.comment) }
}
