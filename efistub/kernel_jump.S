// stub_jump_to_kernel(entry, boot_params, e820_entries): enters the kernel with
// ESI = EDI = boot_params and EAX = the number of e820 entries, on the firmware's stack
// and descriptor tables as they are. The return address is dropped, so nothing of ours
// is left pushed for the kernel.
    .text
    .globl stub_jump_to_kernel
    .hidden stub_jump_to_kernel
    .type stub_jump_to_kernel, @function
stub_jump_to_kernel:
    movl 4(%esp), %ecx
    movl 8(%esp), %esi
    movl %esi, %edi
    movl 12(%esp), %eax
    addl $4, %esp
    jmp *%ecx
    .size stub_jump_to_kernel, . - stub_jump_to_kernel
    .section .note.GNU-stack, "", @progbits
