// stub_jump_to_kernel(entry, boot_params, e820_entries): enters the kernel with
// ESI = EDI = boot_params and EAX = the number of e820 entries, on the firmware's stack
// and descriptor tables as they are. The return address is dropped, so nothing of ours
// is left pushed for the kernel.
//
// The kernel is promised paging off, as on the BIOS and 32-bit paths. Firmware on a
// processor with no-execute runs with PAE paging on; 32-bit UEFI maps memory one to one,
// so this code, its stack and the kernel stay where they are once paging is off. PG goes
// first: PAE must not change under live page tables.
#define CR0_PG  0x80000000
#define CR4_PAE 0x00000020

    .text
    .globl stub_jump_to_kernel
    .hidden stub_jump_to_kernel
    .type stub_jump_to_kernel, @function
stub_jump_to_kernel:
    movl 4(%esp), %ecx
    movl 8(%esp), %esi
    movl %esi, %edi
    movl %cr0, %edx
    testl $CR0_PG, %edx
    jz 1f
    andl $~CR0_PG, %edx
    movl %edx, %cr0
1:  movl %cr4, %edx
    testl $CR4_PAE, %edx
    jz 2f
    andl $~CR4_PAE, %edx
    movl %edx, %cr4
2:  movl 12(%esp), %eax
    addl $4, %esp
    jmp *%ecx
    .size stub_jump_to_kernel, . - stub_jump_to_kernel
    .section .note.GNU-stack, "", @progbits
