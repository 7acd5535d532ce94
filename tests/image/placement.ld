/* The fixture kernel linked for virtual KERNEL_VIRTUAL up, each section at physical
 * ADDR - AT_OFFSET (both given with --defsym), without PHDRS and discarding nothing. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

SECTIONS
{
	. = KERNEL_VIRTUAL;
	.text : AT(ADDR(.text) - AT_OFFSET) { *(.text) }
	. = ALIGN(0x1000);
	.rodata : AT(ADDR(.rodata) - AT_OFFSET) { *(.rodata) }
	. = ALIGN(0x1000) + 0x2000;
	.init.text : AT(ADDR(.init.text) - AT_OFFSET) { *(.init.text) }
	. = ALIGN(0x1000);
	.data : AT(ADDR(.data) - AT_OFFSET) { *(.data) }
	.bss : AT(ADDR(.bss) - AT_OFFSET) { *(.bss) }
	kernel_entry_physical = _start - AT_OFFSET;
	kernel_abs_value = 0x12345;
}
