/* Until the setup program is built in, its 16-bit entry stops the processor. */
	.code16
	.section .entry16, "ax"
	.globl	setup_entry_standin
setup_entry_standin:
	cli
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
