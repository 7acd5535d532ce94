/*
 * Multiboot entry of the test loader. QEMU starts it with -kernel and hands it the boot
 * image (or the test kernel itself) as the first module. It runs at its link address
 * with paging off; the first thing it does is load its own GDT, with the selectors the
 * boot protocol's 32-bit entry expects (0x10 code, 0x18 data).
 */
#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003  /* page-aligned modules, memory information */
#define LOADER_STACK_SIZE 16384

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
    .globl loader_start
loader_start:
    cli
    cld
    lgdt gdt_pointer
    ljmp $0x10, $1f
1:  movl $0x18, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    movl $loader_stack_top, %esp
    pushl %ebx          /* multiboot information */
    pushl %eax          /* multiboot magic */
    call loader_main
2:  hlt
    jmp 2b

/* enter_image(entry, zero_page): ESI = zero_page, the other general registers 0. */
    .globl enter_image
enter_image:
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    movl $loader_stack_top, %esp
    pushl %eax
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %edi, %edi
    xorl %ebp, %ebp
    ret

    .section .rodata
    .balign 8
gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x10: flat 4 GiB code */
    .quad 0x00cf92000000ffff    /* 0x18: flat 4 GiB data */
gdt_end:
gdt_pointer:
    .word gdt_end - gdt - 1
    .long gdt

    .bss
    .balign 16
loader_stack:
    .skip LOADER_STACK_SIZE
    .globl loader_stack_top
loader_stack_top:
