/*
 * A -fpie kernel that reads, before any paging, an absolute symbol of its physical range
 * (kernel_phys_start, R_386_GOTOFF) and the address of one of its own symbols (_start),
 * prints both on COM1 and leaves QEMU: the first is off by 0xC0000000 at its physical
 * addresses, the second is where the kernel lies (physical_range_boot.py).
 */
#include <stdint.h>

/* Hidden, so -fpie code reaches them relative to the GOT base, not through GOT entries. */
#pragma GCC visibility push(hidden)
extern char kernel_phys_start[]; /* `_start - 0xC0000000` at the link script's top level */
extern char _start[];
void kernel_main(void);
#pragma GCC visibility pop

#define COM1 0x3f8
#define LINE_STATUS 5
#define TRANSMIT_EMPTY 0x20
#define DEBUG_EXIT 0xf4

static inline void outb(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static void put_char(char c) {
    while (!(inb(COM1 + LINE_STATUS) & TRANSMIT_EMPTY)) {
    }
    outb(COM1, (uint8_t)c);
}

static void put_string(const char *s) {
    while (*s)
        put_char(*s++);
}

static void put_value(const char *key, uint32_t value) {
    put_string(key);
    put_string("=0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(value >> shift) & 0xf]);
    put_string("\n");
}

void kernel_main(void) {
    put_string("quarn-physical-range-kernel: begin\n");
    put_value("kernel_phys_start", (uint32_t)(uintptr_t)kernel_phys_start);
    put_value("start", (uint32_t)(uintptr_t)_start);
    put_string("end\n");
    /* The kernel judges nothing: it only reports, then exits QEMU (exit code 33). */
    outb(DEBUG_EXIT, 0x10);
    for (;;)
        __asm__ volatile("cli; hlt");
}
