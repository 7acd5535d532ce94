/*
 * The address tests of weak declarations that no file defines, declared hidden and
 * compiled with -fpie: the compiler tests each address through its GOT entry, which the
 * linker fills with 0. Linked with got_sections.ld.
 */
extern int missing_var __attribute__((weak, visibility("hidden")));
extern void missing_fn(void) __attribute__((weak, visibility("hidden")));

__attribute__((visibility("hidden"))) volatile int seen;

void _start(void) {
    seen = &missing_var ? 1 : 2;
    if (missing_fn) missing_fn();
    for (;;) {
    }
}
