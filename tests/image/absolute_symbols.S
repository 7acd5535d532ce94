/*
 * A kernel whose words refer to symbols that its link script defines outside any output
 * section (absolute_symbols.ld). Which of them a linker makes absolute differs: each
 * word_* label marks a word of the symbol it names.
 */
	.section .text, "ax"
	.globl	_start
_start:
	movl	$data_plus_8, %eax
	movl	$text_alias, %ebx
	ret

	.section .data, "aw"
	.long	0x11111111, 0x22222222
word_data_plus_8:
	.long	data_plus_8
word_text_alias:
	.long	text_alias
word_kernel_end:
	.long	kernel_end
word_plain_value:
	.long	plain_value
word_entry_physical:
	.long	entry_physical
word_page_end:
	.long	page_end

	.section .bss, "aw", @nobits
	.space	0x20

	.section .note.GNU-stack, "", @progbits
