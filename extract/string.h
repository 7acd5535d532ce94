// Byte-string and memory routines of the extraction core. The image links no library,
// so these stand in for the usual ones; their results differ where noted (memcmp and
// bcmp only say equal or not, strncmp gives -1/0/1, memcpy survives an overlap).
//
// The routines named through QUARN_HELPER also go into the 16-bit setup program as
// setup16_ copies (string.cpp holds only those); memset, memmove and memcpy exist only
// in the core (memory.cpp).
#pragma once

#include <stddef.h>

#include "quarn/helper_name.h"

namespace quarn {

int QUARN_HELPER(memcmp)(const void* a, const void* b, size_t n);
int QUARN_HELPER(bcmp)(const void* a, const void* b, size_t n);
int QUARN_HELPER(strcmp)(const char* a, const char* b);
int QUARN_HELPER(strncmp)(const char* a, const char* b, size_t n);
size_t QUARN_HELPER(strnlen)(const char* s, size_t max);
size_t QUARN_HELPER(strlen)(const char* s);
char* QUARN_HELPER(strstr)(const char* haystack, const char* needle);
char* QUARN_HELPER(strchr)(const char* s, int c);

#ifndef QUARN_SETUP16
void* memset(void* dst, int value, size_t n);
void* memmove(void* dst, const void* src, size_t n);
// Like memmove, but warns on the console first when a forward copy would overwrite
// source bytes it has not read yet.
void* memcpy(void* dst, const void* src, size_t n);
#endif

}  // namespace quarn
