/*
 * A kernel compiled with -fpie and hidden visibility, as the test kernel is: it reaches
 * the symbols of its link script (relative_references.ld) relative to its own place
 * (R_386_GOTOFF, R_386_PC32). Each -D adds one reference; missing_weak_call.c, compiled
 * without -fpie, adds the guarded call of a missing weak function.
 */
#pragma GCC visibility push(hidden)

extern char STACK_SIZE[]; /* a number: STACK_SIZE = 0x4000; */
extern char kernel_end[]; /* `kernel_end = .;` after the sections */
extern char kernel_physical_start[]; /* `_start - 0xC0000000`, where the kernel is loaded */
extern void fixed(void);  /* a fixed address: fixed = 0x7c00; */
void call_missing(void);

volatile unsigned long stack_size, end, physical_start;

void _start(void) {
    end = (unsigned long)kernel_end;
    physical_start = (unsigned long)kernel_physical_start;
#ifdef REFER_STACK_SIZE
    stack_size = (unsigned long)STACK_SIZE;
#endif
#ifdef CALL_FIXED
    fixed();
#endif
    call_missing();
}
