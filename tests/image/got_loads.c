/*
 * -fpie code without hidden declarations: it reads the addresses of the externs through
 * the GOT, which each linker keeps, relaxes or rewrites. -DREAD_KVAR reads a kernel
 * variable's, -DREAD_STACK_SIZE a number of the link (STACK_SIZE = 0x4000); -DDEFINITIONS
 * gives the definitions, in a file of their own so the compiler cannot see them.
 */
#ifdef DEFINITIONS
int kvar = 5;
#else
extern int kvar;
extern char STACK_SIZE[];
volatile unsigned long got_loads_out[2];

void _start(void) {
#ifdef READ_KVAR
    got_loads_out[0] = (unsigned long)&kvar;
#endif
#ifdef READ_STACK_SIZE
    got_loads_out[1] = (unsigned long)STACK_SIZE;
#endif
}
#endif
