/*
 * kernel_info, found by loaders at kernel_info_offset, and right after it the image
 * tool's index of the values it writes at build time (so --inspect can find them in an
 * image without symbols).
 */
	.section .rodata.kernel_info, "a"
	.balign	4
	.globl	quarn_kernel_info
	.type	quarn_kernel_info, @object
quarn_kernel_info:
	.ascii	"QToP"
	.long	16			/* size */
	.long	16			/* size_total */
	.long	0x8000000a		/* setup_type_max */
	.size	quarn_kernel_info, 16

	.globl	quarn_layout_index
	.type	quarn_layout_index, @object
quarn_layout_index:
	.ascii	"QLix"
	.long	0			/* offset of kernel_layout (filled) */
	.long	0			/* offset of relocation_limit (filled) */
	.long	0			/* offset of pe_entry_point (filled) */
	.size	quarn_layout_index, 16

	.section .note.GNU-stack, "", @progbits
