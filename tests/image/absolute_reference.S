/* Stores an absolute address of the image inside the image: the tool must refuse it. */
	.section .rodata.absolute_reference, "a"
	.long	entry32_move_image
	.section .note.GNU-stack, "", @progbits
