// A one-time probe of the processor: FPU, CPUID, vendor, family, model and the feature
// words the boot code cares about. The setup program compiles cpu.cpp again and has
// its own record (setup16_cpu).
#pragma once

#include <stdint.h>

#include "quarn/helper_name.h"

namespace quarn {

inline constexpr uint32_t CPU_FEATURE_WORDS = 22;
inline constexpr uint32_t EFLAGS_AC = 0x40000;
inline constexpr uint32_t EFLAGS_ID = 0x200000;

// Indices into feature_words of the words the probe fills.
inline constexpr uint32_t FEATURE_WORD_LEAF1_EDX = 0;
inline constexpr uint32_t FEATURE_WORD_EXT1_EDX = 1;
inline constexpr uint32_t FEATURE_WORD_LEAF1_ECX = 4;
inline constexpr uint32_t FEATURE_WORD_EXT1_ECX = 6;
inline constexpr uint32_t FEATURE_WORD_LEAF7_ECX = 16;

// Feature bit numbers (word x 32 + bit).
inline constexpr uint32_t FEATURE_FPU = 0;
inline constexpr uint32_t FEATURE_PAE = 6;
inline constexpr uint32_t FEATURE_CX8 = 8;
inline constexpr uint32_t FEATURE_CMOV = 15;
inline constexpr uint32_t FEATURE_SSE = 25;
inline constexpr uint32_t FEATURE_SSE2 = 26;
inline constexpr uint32_t FEATURE_LONG_MODE = 32 + 29;

struct cpu_state {
    char vendor_string[12];  // leaf 0 EBX, EDX, ECX; no NUL of its own
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t feature_words[CPU_FEATURE_WORDS];
    uint8_t probed;
};

// This program's record (zero when the program starts).
extern cpu_state QUARN_HELPER(cpu);

int QUARN_HELPER(eflags_bit_toggles)(uint32_t mask);
void QUARN_HELPER(read_cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx,
                              uint32_t* ecx, uint32_t* edx);
void QUARN_HELPER(collect_cpu_features)();

#ifndef QUARN_SETUP16
// Bit n (below 22 x 32) of the feature words, after probing.
int cpu_has_feature(uint32_t bit);
#endif

}  // namespace quarn
