/* Until the UEFI stub is built in, the PE entry point refuses to run. */
	.text
	.globl	pe_entry_point
	.type	pe_entry_point, @function
pe_entry_point:
	movl	$0x80000003, %eax	/* EFI_UNSUPPORTED */
	ret
	.size	pe_entry_point, . - pe_entry_point

	.section .note.GNU-stack, "", @progbits
