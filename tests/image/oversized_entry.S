/* Adds bytes to the 32-bit entry's section: the link must refuse the result. */
	.section .entry32, "ax"
	.fill	16, 1, 0x90
	.section .note.GNU-stack, "", @progbits
