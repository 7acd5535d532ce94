/* The version text that kernel_version points to. */
	.section .rodata.quarn_version, "a"
	.globl	quarn_version_text
	.type	quarn_version_text, @object
quarn_version_text:
	.asciz	QUARN_VERSION_STRING
	.size	quarn_version_text, . - quarn_version_text

	.section .note.GNU-stack, "", @progbits
