/*
 * A small kernel for the image tool's tests. Labels named reloc_* mark the words the
 * relocation list must name; labels named keep_* mark words it must not name.
 */
	.section .text, "ax"
	.globl	_start
_start:
keep_call:
	call	helper			/* PC-relative */
reloc_text_imm:
	movl	$data_word, %eax	/* absolute address in code: the imm32 at +1 */
keep_abs_imm:
	movl	$kernel_abs_value, %ebx	/* an absolute symbol is a value */
helper:
	ret

	.section .rodata, "a"
reloc_ro_ptr:
	.long	helper
keep_ro_abs:
	.long	kernel_abs_value
keep_ro_plain:
	.long	0x12345678

	.section .init.text, "ax"
reloc_init_imm:
	movl	$reloc_ro_ptr, %eax
	ret

	.section .data, "aw"
data_word:
	.long	0x11223344
reloc_data_ptr:
	.long	reloc_ro_ptr + 8
keep_data_pc:
	.long	helper - .
reloc_data_last:
	.long	_start

	.section .bss, "aw", @nobits
bss_area:
	.space	0x3000

	.section .note.GNU-stack, "", @progbits
