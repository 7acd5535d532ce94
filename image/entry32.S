/*
 * The 32-bit entry: image offset 0 of the protected-mode part, where code32_start points.
 *
 * It runs wherever the loader put it, so it finds its own address with call/pop and
 * uses link-time constants only as distances inside the image (the IMAGE_* symbols are
 * absolute values from the linker script). It moves the whole part to the top of
 * [output, output + init_size), so that decoding the payload from the output address
 * upward stays below the bytes it has not yet read, and continues in the copy.
 *
 * Entry: protected mode, flat CS and SS, ESI = boot parameter record. Paging is turned
 * off first if a loader left it on: a firmware's fallback loader enters with its own
 * page tables live (PAE paging on a processor with no-execute), while the move, the core
 * and the kernel all expect physical addresses. Firmware maps memory one to one, so the
 * code runs on at the same address. PG goes before PAE, which must not change under
 * live page tables.
 *
 * The entry has a fixed size (the payload follows it), hence the terse encodings.
 */
#include "image_layout.h"

#define CR0_PG_BIT	31
#define CR4_PAE		0x20

	.code32
	.section .entry32, "ax"
	.globl	entry32_move_image
	.type	entry32_move_image, @function
entry32_move_image:
	cld
	cli
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	jnc	0f
	movl	%eax, %cr0
	movl	%cr4, %eax
	andb	$~CR4_PAE, %al
	movl	%eax, %cr4
0:
	/* The only stack slot used before the image knows its place: the record's scratch. */
	leal	ZP_SCRATCH_END(%esi), %esp
	pushl	$FLAT_DATA_SELECTOR	/* short for a move; the call then leaves its return address there */
	popl	%ecx
	call	1f
1:	popl	%ebp
	subl	$(1b - entry32_move_image), %ebp	/* EBP = run-time start of the part */

	/* Our own GDT: its null descriptor holds the LGDT operand, patched with its address. */
	leal	IMAGE_GDT_OFFSET(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss

	/*
	 * Output address: the start rounded up to kernel_alignment, and at least 16 MiB.
	 * ESP is still record + ZP_SCRATCH_END: the record's fields lie a short step from it.
	 */
	movl	(ZP_KERNEL_ALIGNMENT - ZP_SCRATCH_END)(%esp), %eax
	decl	%eax
	leal	(%ebp,%eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	movl	$KERNEL_LOAD_ADDRESS, %ecx
	cmpl	%ecx, %ebx
	jae	2f
	movl	%ecx, %ebx
2:
	/*
	 * EDX = copy end: the moved image ends at output + init_size. The image's own
	 * init_size, which the builder writes into this displacement, not the record's: the
	 * core judges the kernel's memory by the image's value, and a loader that fills the
	 * record itself may give another one.
	 */
	{disp32} leal 0(%ebx), %edx
	.globl	entry32_init_size
entry32_init_size = . - 4

	leal	IMAGE_STACK_TOP_FROM_END(%edx), %esp
	pushl	$0
	popfl
	pushl	%esi

	/* Copy downwards, highest word first: the destination never lies below the source. */
	leal	IMAGE_COPY_LAST_WORD(%ebp), %esi
	leal	IMAGE_COPY_LAST_WORD_FROM_END(%edx), %edi
	movl	$IMAGE_COPY_WORDS, %ecx
	std
	rep movsl
	cld

	popl	%esi

	leal	IMAGE_GDT_FROM_END(%edx), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)

	leal	IMAGE_AFTER_MOVE_FROM_END(%edx), %eax
	jmp	*%eax

	.org	ENTRY32_SIZE, 0xcc
	.size	entry32_move_image, . - entry32_move_image

/*
 * The continuation in the moved copy. EBX = output, EDX = copy end, ESI = record; the
 * stack (the first 4 KiB of the zero-initialised area) is empty.
 */
	.section .text.entry32_after_move, "ax"
	.globl	entry32_after_move
	.type	entry32_after_move, @function
entry32_after_move:
	movl	%ebx, %ebp
	leal	IMAGE_BSS_FROM_END(%edx), %edi
	movl	$IMAGE_BSS_WORDS, %ecx
	xorl	%eax, %eax
	rep stosl

	pushl	%ebp
	pushl	%esi
	call	decompressor_main
	addl	$8, %esp

	xorl	%ebx, %ebx
	jmp	*%eax
	.size	entry32_after_move, . - entry32_after_move

/*
 * entry_gdt opens the initialised data. Descriptor 0 is the LGDT operand (limit, base
 * written at run time); 0x08 null; 0x10 flat code; 0x18 flat data.
 */
	.section .data.entry_gdt, "aw"
	.globl	entry_gdt
	.type	entry_gdt, @object
	.balign	8
entry_gdt:
	.word	ENTRY_GDT_SIZE - 1
	.long	0
	.word	0
	.quad	0
	.quad	0x00cf9a000000ffff
	.quad	0x00cf92000000ffff
	.size	entry_gdt, . - entry_gdt

/* The boot stack opens the zero-initialised area. */
	.section .bss.entry_stack, "aw", @nobits
	.balign	16
	.globl	entry_boot_stack
entry_boot_stack:
	.fill	BOOT_STACK_SIZE, 1, 0
	.size	entry_boot_stack, BOOT_STACK_SIZE

	.section .note.GNU-stack, "", @progbits
