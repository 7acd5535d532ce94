/*
 * A -fpie kernel that tests the addresses of two weak declarations no file defines, a
 * variable's and a function's, through their GOT entries, which the linker fills with 0
 * and nothing adjusts. weak_address_entry.S calls report_tests before paging (physical
 * addresses) and after (virtual addresses); it prints what each test read on COM1
 * (weak_address_boot.py).
 */
#include <stdint.h>

#include "serial_report.h"

#pragma GCC visibility push(hidden)
extern int missing_var __attribute__((weak));
extern void missing_fn(void) __attribute__((weak));
extern char _start[];
void report_tests(int paging);
void leave_qemu(void);
#pragma GCC visibility pop

/* Each read in a function of its own, so that each loads the GOT entry itself instead of
 * reusing another's load: ld.bfd turns a plain load of an entry into an immediate of the
 * symbol's value, but not the compare of the entry with 1 that gcc makes of this test
 * (1: present, 2: missing). */
static __attribute__((noinline)) uint32_t missing_var_test(void) {
    return &missing_var ? 1 : 2;
}

static __attribute__((noinline)) uint32_t missing_var_word(void) {
    return (uint32_t)(uintptr_t)&missing_var;
}

static __attribute__((noinline)) uint32_t missing_fn_test(void) {
    if (missing_fn) {
        missing_fn();
        return 1;
    }
    return 2;
}

static __attribute__((noinline)) uint32_t missing_fn_word(void) {
    return (uint32_t)(uintptr_t)missing_fn;
}

void report_tests(int paging) {
    const char *prefix = paging ? "virtual." : "physical.";
    if (!paging)
        put_string("quarn-weak-address-kernel: begin\n");
    /* Where this runs, so the script knows which addresses the tests were read from. */
    put_value(prefix, "start", (uint32_t)(uintptr_t)_start);
    put_value(prefix, "missing_var", missing_var_word());
    put_value(prefix, "missing_var_test", missing_var_test());
    put_value(prefix, "missing_fn", missing_fn_word());
    put_value(prefix, "missing_fn_test", missing_fn_test());
}

void leave_qemu(void) { leave_qemu_reported(); }
