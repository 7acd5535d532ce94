/* Kernels of the mistakes a kernel developer makes in a first hour, one -D each, linked
 * by the scripts beside it (first_hour.ld and its variants). */
	.text
	.globl _start
_start:
	call 1f
1:	popl %ebx
	addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebx
#ifdef NONE_SECTION
	/* A section placed `:NONE`: ld.bfd keeps it allocated, with no file bytes. */
	movl $sx_word, %eax
	call sx_code
#endif
#ifdef NUMBER_IN_SECTION
	movl $tsym, %eax
#endif
#ifdef ALIGNED_END
	movl $aligned_end, %eax
	leal aligned_end@GOTOFF(%ebx), %eax
#endif
#ifdef TLS
	movl %gs:tvar@ntpoff, %eax
#endif
2:	hlt
	jmp 2b

	.data
	.long _start
#ifdef NONE_SECTION
	.long sx_word
#endif
#ifdef NUMBER_IN_SECTION
	.long tsym
#endif
#ifdef ALIGNED_END
	.long aligned_end
#endif
#ifdef MISSING_WEAK_WORD
	/* The distance to a missing weak symbol, as `.long sym - .` writes it. */
	.weak missing_weak
	.long missing_weak - .
#endif

	.bss
	.long 0

#ifdef NONE_SECTION
	.section .s_x, "aw"
sx_word:
	.long 0x12345678
	.section .s_c, "ax"
sx_code:
	ret
#endif
#ifdef TLS
	.section .tbss, "awT", @nobits
tvar:
	.long 0
#endif
