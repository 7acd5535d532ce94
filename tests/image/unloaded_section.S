/*
 * Code that calls and takes the address of a label in a section written without flags:
 * gas gives a section of a name it does not know none, so it is neither allocated nor
 * loaded, and each linker places it at address 0, outside every segment. Linked with
 * relative_references.ld.
 */
	.text
	.globl	_start
_start:
	call	trampoline
	movl	$trampoline, %eax
	ret

	.section .trampoline
	.globl	trampoline
trampoline:
	ret

	.data
	.long	1

	.section .note.GNU-stack, "", @progbits
