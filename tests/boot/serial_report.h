/*
 * What the boot tests' small kernels print with: key=0x... lines on COM1 (a polled 8250,
 * which QEMU gives every machine), and the exit through QEMU's isa-debug-exit port.
 */
#pragma once

#include <stdint.h>

#define COM1 0x3f8
#define LINE_STATUS 5
#define TRANSMIT_EMPTY 0x20
#define DEBUG_EXIT 0xf4
#define DEBUG_EXIT_PASS 0x10 /* QEMU exits with (0x10 << 1) | 1 = 33 */

static inline void outb(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void put_char(char c) {
    while (!(inb(COM1 + LINE_STATUS) & TRANSMIT_EMPTY)) {
    }
    outb(COM1, (uint8_t)c);
}

static inline void put_string(const char *s) {
    while (*s)
        put_char(*s++);
}

/* "PREFIXKEY=0x%08x\n" */
static inline void put_value(const char *prefix, const char *key, uint32_t value) {
    put_string(prefix);
    put_string(key);
    put_string("=0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(value >> shift) & 0xf]);
    put_string("\n");
}

/* The kernels judge nothing: they report, then end the run. */
static inline void leave_qemu_reported(void) {
    put_string("end\n");
    outb(DEBUG_EXIT, DEBUG_EXIT_PASS);
}
