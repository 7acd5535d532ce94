/*
 * What the entries of the small boot-test kernels share. The image's stack lies in memory
 * the kernel does not own, so each takes a stack of its own in initialised data (the image
 * leaves zero-initialised memory as RAM held it), reached through the GOT base as -fpie
 * code reaches it: take_stack leaves that base in EBX and the stack in ESP, wherever the
 * kernel runs.
 */
.macro take_stack
    call 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebx
    leal stack_top@GOTOFF(%ebx), %esp
.endm

.macro the_stack
    .section .data.stack, "aw", @progbits
    .balign 16
    .fill 4096, 1, 0
stack_top:
.endm
