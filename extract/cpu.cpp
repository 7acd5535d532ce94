// Shared with the 16-bit setup program: the processor is reached only through the
// seams of platform.h, which each program implements for its own mode.
#include "extract/cpu.h"

#include "extract/platform.h"

namespace quarn {

// The one record for this program; collect_cpu_features fills it, and callers then read its
// feature words and vendor string.
cpu_state QUARN_HELPER(cpu);

namespace {

constexpr uint32_t CR0_EM = 1u << 2;
constexpr uint32_t CR0_TS = 1u << 3;
constexpr uint16_t FPU_PRESET = 0xffff;
constexpr uint16_t FPU_CONTROL_MASK = 0x103f;
constexpr uint16_t FPU_CONTROL_AFTER_INIT = 0x003f;
constexpr uint32_t CPUID_STANDARD_LIMIT = 0xffff;
constexpr uint32_t CPUID_LEAF7 = 7;
constexpr uint32_t CPUID_EXTENDED_BASE = 0x80000000;
constexpr uint32_t CPUID_EXTENDED_FEATURES = 0x80000001;
constexpr uint32_t CPUID_EXTENDED_LIMIT = 0x8000ffff;

// Stores the value's four bytes lowest first, so EBX, EDX, ECX in that order lay out the 12 vendor
// characters.
void store_word(char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

// Clears EM and TS so FPU instructions run instead of trapping. If nothing is stored, the all-ones
// presets fail the test.
bool fpu_answers() {
    const uint32_t cr0 = read_cr0();
    if ((cr0 & (CR0_EM | CR0_TS)) != 0) write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    uint16_t status = FPU_PRESET;
    uint16_t control = FPU_PRESET;
    fpu_init_and_store(&status, &control);
    // For example, a control word of 0x037f masks to 0x003f and passes.
    return status == 0 && (control & FPU_CONTROL_MASK) == FPU_CONTROL_AFTER_INIT;
}

}  // namespace

// Flips the masked bits, reads them back, then restores the saved flags. For EFLAGS_ID, a bit that
// changes means CPUID exists.
int QUARN_HELPER(eflags_bit_toggles)(uint32_t mask) {
    const uint32_t saved = read_eflags();
    const uint32_t f1 = read_eflags();
    write_eflags(f1 ^ mask);
    const uint32_t f2 = read_eflags();
    write_eflags(saved);
    return ((f1 ^ f2) & mask) != 0 ? 1 : 0;
}

void QUARN_HELPER(read_cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx,
                              uint32_t* ecx, uint32_t* edx) {
    cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}

void QUARN_HELPER(collect_cpu_features)() {
    cpu_state& c = QUARN_HELPER(cpu);
    if (c.probed) return;
    c.probed = 1;  // first, so that the probe never runs twice

    if (fpu_answers()) c.feature_words[FEATURE_WORD_LEAF1_EDX] |= 1u << FEATURE_FPU;

    // Without a changeable ID flag, CPUID is never run, and only the FPU bit is kept.
    if (!QUARN_HELPER(eflags_bit_toggles)(EFLAGS_ID)) return;

    uint32_t eax, ebx, ecx, edx;
    QUARN_HELPER(read_cpuid)(0, 0, &eax, &ebx, &ecx, &edx);
    const uint32_t max_leaf = eax;
    store_word(c.vendor_string, ebx);
    store_word(c.vendor_string + 4, edx);
    store_word(c.vendor_string + 8, ecx);

    // A maximum leaf above 0xffff is treated as having no standard leaves past 0.
    if (max_leaf >= 1 && max_leaf <= CPUID_STANDARD_LIMIT) {
        QUARN_HELPER(read_cpuid)(1, 0, &eax, &ebx, &ecx, &edx);
        c.feature_words[FEATURE_WORD_LEAF1_ECX] = ecx;
        // This replaces the whole word, so the FPU bit set above gives way to leaf 1's own.
        c.feature_words[FEATURE_WORD_LEAF1_EDX] = edx;
        // For example, eax 0x000306a9 gives family 6 and model 0xa + 0x30 = 0x3a.
        c.family = static_cast<int32_t>((eax >> 8) & 0xf);
        c.level = c.family;
        c.model = static_cast<int32_t>((eax >> 4) & 0xf);
        if (c.family > 5) c.model += static_cast<int32_t>((eax >> 12) & 0xf0);
    }

    if (max_leaf >= CPUID_LEAF7) {
        QUARN_HELPER(read_cpuid)(CPUID_LEAF7, 0, &eax, &ebx, &ecx, &edx);
        c.feature_words[FEATURE_WORD_LEAF7_ECX] = ecx;
    }

    QUARN_HELPER(read_cpuid)(CPUID_EXTENDED_BASE, 0, &eax, &ebx, &ecx, &edx);
    // Leaf 0x80000000 reports the highest extended leaf in eax; values outside 0x80000001 to
    // 0x8000ffff skip the extended words.
    if (eax >= CPUID_EXTENDED_FEATURES && eax <= CPUID_EXTENDED_LIMIT) {
        QUARN_HELPER(read_cpuid)(CPUID_EXTENDED_FEATURES, 0, &eax, &ebx, &ecx, &edx);
        c.feature_words[FEATURE_WORD_EXT1_ECX] = ecx;
        c.feature_words[FEATURE_WORD_EXT1_EDX] = edx;
    }
}

}  // namespace quarn
