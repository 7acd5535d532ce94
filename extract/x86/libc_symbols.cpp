// The compiler may emit calls to these C names for block copies and fills even in
// freestanding code; the image links no library, so they lead to the core's routines.
#include <stddef.h>

#include "extract/string.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return quarn::memmove(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return quarn::memmove(dst, src, n); }
void* memset(void* dst, int value, size_t n) { return quarn::memset(dst, value, n); }
// Compiler-generated comparisons only test for zero, which the core's memcmp answers.
int memcmp(const void* a, const void* b, size_t n) { return quarn::memcmp(a, b, n); }

}
