/* Physical 0x1000000, kernel-virtual 0xC1000000. STACK_SIZE and fixed are numbers, absolute
 * in every link; kernel_end is defined at the top level, so ld.gold makes it absolute (on
 * the kernel's last byte + 1), ld.bfd and ld.lld relative to a section; ld.bfd makes the
 * physical kernel_physical_start absolute. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(entry_physical)

STACK_SIZE = 0x4000;
fixed = 0x7c00;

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
	.data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) *(.got) *(.got.plt) } :data
	.bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss .bss.*) *(COMMON) } :data
	kernel_end = .;
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}

entry_physical = _start - 0xC0000000;
kernel_physical_start = _start - 0xC0000000;
