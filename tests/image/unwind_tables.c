/*
 * Functions with unwind tables, one of them never called: linked with --gc-sections and
 * .eh_frame kept (unwind_tables.ld), ld.bfd drops the unused function and turns the
 * relocation of its table entry into R_386_NONE of no symbol.
 */
int counter = 1;

int used(int x) { return x + counter; }

int unused(int x) { return x * 3; }

void _start(void) {
    counter = used(2);
    for (;;) {
    }
}
