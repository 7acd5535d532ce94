/* The guarded call of a weak function that no file defines, compiled without -fpie: an
 * R_386_PC32 against an undefined symbol of value 0, never taken. */
extern void missing(void) __attribute__((weak));

void call_missing(void) {
    if (missing) missing();
}
