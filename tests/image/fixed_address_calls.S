/*
 * Calls of fixed addresses as an assembler writes them, of no symbol (R_386_PC32 of
 * symbol 0, the absolute section), and GOT-relative references of no symbol as clang's
 * assembler writes `leal addr@GOTOFF(%ebx)` of a number: into the kernel's virtual and
 * physical ranges (they move with it), and with -DOUTSIDE_CALL or -DOUTSIDE_GOTOFF of
 * 0x7c00, which does not. Linked with relative_references.ld.
 */
	.text
	.globl	_start
_start:
	call	1f
1:	popl	%ebx
	addl	$_GLOBAL_OFFSET_TABLE_+(. - 1b), %ebx
	call	0xC1000010
	call	0x1000010
#ifdef OUTSIDE_CALL
	call	0x7c00
#endif
	.byte	0x8d, 0x83		/* leal disp32(%ebx), %eax */
2:	.long	0xC1000010
	.reloc	2b, R_386_GOTOFF
#ifdef OUTSIDE_GOTOFF
	.byte	0x8d, 0x83
3:	.long	0x7c00
	.reloc	3b, R_386_GOTOFF
#endif
	ret

	.data
	.long	1

	.section .note.GNU-stack, "", @progbits
