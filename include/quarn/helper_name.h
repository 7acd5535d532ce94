// The common helpers are written once and compiled into two programs: the extraction
// core (under their own names) and the 16-bit setup program (as setup16_ copies).
#pragma once

#ifdef QUARN_SETUP16
#define QUARN_HELPER(name) setup16_##name
#else
#define QUARN_HELPER(name) name
#endif
