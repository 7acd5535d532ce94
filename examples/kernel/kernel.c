/*
 * The kernel's C part: it prints on COM1 where it runs, the boot parameter record's
 * address, the command line and whether its .bss was zero, then ends QEMU through its
 * isa-debug-exit device.
 * Compiled with -fpie, it reaches its own data relative to where it runs, which works
 * before paging; every extern it uses is declared hidden for that (a default-visibility
 * one would be read through the GOT, whose entries hold virtual addresses).
 */
#include <stdint.h>

#pragma GCC visibility push(hidden)
extern char _start[];                    /* the kernel's first byte (entry.S) */
extern uint8_t bss_start[], bss_end[];   /* its zero-initialised data (kernel.ld) */
void kernel_main(const uint8_t *record);
#pragma GCC visibility pop

#define COM1 0x3f8
#define COM1_LINE_STATUS (COM1 + 5)
#define TRANSMIT_EMPTY 0x20
#define DEBUG_EXIT 0xf4                  /* QEMU exits with (value << 1) | 1 */
#define RECORD_SIZE 4096                 /* the boot parameter record */
#define CMD_LINE_PTR 0x228               /* its field that points at the command line */

/* The kernel's own copies, as the loader's memory is the kernel's to reuse. In .bss,
 * which entry.S clears. */
static uint32_t boot_params[RECORD_SIZE / 4];
static char cmdline[2048];

static void outb(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

/* Compilers make a call of memcpy, which no kernel here has, of a plain copy loop. */
static void copy(void *to, const void *from, uint32_t size) {
    __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
}

static void put_char(char c) {
    while (!(inb(COM1_LINE_STATUS) & TRANSMIT_EMPTY)) {
    }
    outb(COM1, (uint8_t)c);
}

static void put_string(const char *s) {
    while (*s)
        put_char(*s++);
}

static void put_hex(const char *key, uint32_t value) {
    put_string(key);
    put_string("=0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(value >> shift) & 0xf]);
    put_char('\n');
}

void kernel_main(const uint8_t *record) {
    /* What .bss held when the C code began: entry.S cleared it. */
    uint32_t bss_nonzero = 0;
    for (const uint8_t *p = bss_start; p < bss_end; p++)
        bss_nonzero += *p != 0;

    /* Paging is off: the record's addresses are physical ones, usable as they are. */
    copy(boot_params, record, RECORD_SIZE);
    const char *line = (const char *)(uintptr_t)boot_params[CMD_LINE_PTR / 4];
    for (uint32_t i = 0; line && line[i] && i < sizeof cmdline - 1; i++)
        cmdline[i] = line[i];

    put_string("example kernel: begin\n");
    put_hex("start", (uint32_t)(uintptr_t)_start);   /* where the image placed the kernel */
    put_hex("boot_params", (uint32_t)(uintptr_t)record);
    put_string("cmdline=");
    put_string(cmdline);
    put_char('\n');
    put_hex("bss_nonzero", bss_nonzero);             /* bytes of .bss found not 0 then */
    put_string("end\n");
    outb(DEBUG_EXIT, 0x10);                          /* QEMU exits with 33 */
}
