/*
 * A -fpie kernel that reads the addresses of two of its own variables, declared without
 * hidden visibility, so that the compiler loads each from its GOT entry (R_386_GOT32X):
 * kvar, and wsym, a defined weak symbol. ld.gold turns such a load of a defined symbol into
 * a `lea` relative to the GOT base and drops the entry. weak_address_entry.S calls
 * report_tests before paging (physical addresses) and after (virtual addresses); it prints
 * each address and the word there on COM1 (gold_got_boot.py).
 */
#include <stdint.h>

#include "serial_report.h"

extern uint32_t kvar;
extern uint32_t wsym __attribute__((weak));

#pragma GCC visibility push(hidden)
extern char _start[];
void report_tests(int paging);
void leave_qemu(void);
#pragma GCC visibility pop

/* Defined where the compiler does not see them, as another file's variables are: a
 * definition in this file would be reached relative to the GOT base from the start. */
__asm__(".pushsection .data.gold_got, \"aw\", @progbits\n"
        ".balign 4\n"
        ".globl kvar\n"
        ".type kvar, @object\n"
        "kvar: .long 0x6b766172\n"
        ".size kvar, 4\n"
        ".weak wsym\n"
        ".type wsym, @object\n"
        "wsym: .long 0x7773796d\n"
        ".size wsym, 4\n"
        ".popsection");

void report_tests(int paging) {
    const char *prefix = paging ? "virtual." : "physical.";
    if (!paging)
        put_string("quarn-gold-got-kernel: begin\n");
    /* Where this runs, so the script knows which addresses the reads were made from. */
    put_value(prefix, "start", (uint32_t)(uintptr_t)_start);
    put_value(prefix, "kvar", (uint32_t)(uintptr_t)&kvar);
    put_value(prefix, "kvar_word", kvar);
    put_value(prefix, "wsym", (uint32_t)(uintptr_t)&wsym);
    put_value(prefix, "wsym_word", wsym);
}

void leave_qemu(void) { leave_qemu_reported(); }
