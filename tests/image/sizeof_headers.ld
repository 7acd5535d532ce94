/* fixture_kernel.ld without PHDRS, started at 0xC1000000 + SIZEOF_HEADERS and discarding
 * nothing: each linker loads the ELF file's headers in a segment of their own, ld.gold's
 * note of its version and ld.lld's .comment saying which made it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

SECTIONS
{
	. = 0xC1000000 + SIZEOF_HEADERS;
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
}
