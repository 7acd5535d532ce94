// Refusing processors the kernel cannot run on: the level, the required feature bits
// (with two vendor repairs that can make a missing bit appear) and one erratum.
#include "extract/cpu.h"
#include "extract/string.h"
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

// Decides whether this processor can run the kernel, in three checks: the required CPUID feature
// bits, a CPU level and one Intel family/model refusal. cpu_level_probe clears the cached feature
// words and sets the level to 3, or to 4 when the AC flag toggles. It then runs the feature
// collector, raises the level to 64 when long mode is reported, and lets vendor_repairs try to
// make missing bits appear through MSRs. missing_feature_words is shared state:
// cpu_missing_features refills it, vendor_repairs reads it, and cpu_requirements_check receives a
// pointer to it. That check reports the level first and then each missing bit, by name from the
// sorted table or as word:bit.
inline constexpr uint32_t FPU_MASK = 1u << FEATURE_FPU;
inline constexpr uint32_t CX8_MASK = 1u << FEATURE_CX8;
inline constexpr uint32_t CMOV_MASK = 1u << FEATURE_CMOV;
inline constexpr int32_t LEVEL_X86_64 = 64;
inline constexpr int32_t LEVEL_FAMILY_15 = 15;

inline constexpr uint32_t CENTAUR_FEATURE_MSR = 0x1107;
inline constexpr uint32_t CENTAUR_ENABLE_CX8 = 0x82;  // bits 1 and 7
inline constexpr int32_t CENTAUR_MIN_MODEL = 6;
inline constexpr uint32_t TRANSMETA_FEATURE_MASK_MSR = 0x80860004;

inline constexpr int32_t XEON_PHI_FAMILY = 6;
inline constexpr int32_t XEON_PHI_X200_MODEL = 0x57;

// Only word 0 is listed, so the remaining words are zero-initialised and can never count as
// missing.
const uint32_t required_feature_words[CPU_FEATURE_WORDS] = {FPU_MASK | CX8_MASK | CMOV_MASK};
// A global rather than a local, because cpu_level_probe hands its address to callers after it
// returns.
uint32_t missing_feature_words[CPU_FEATURE_WORDS];

// Names of the feature bits the kernel may report missing, sorted by (word, bit); the
// end entry carries the largest key and an empty name.
struct feature_name {
    uint8_t word;
    uint8_t bit;
    char name[5];
};
// The (word, bit) order lets the printer walk the table with one cursor that moves at most one
// entry per bit. The end entry has the largest key, so the cursor stops on it instead of leaving
// the array.
static const feature_name feature_name_table[] = {
    {0, 0, "fpu"},
    {0, 8, "cx8"},
    {0, 15, "cmov"},
    {21, 31, ""},
};

// Holds the result of level_name; each setup16_printf call formats it before the next level_name
// call overwrites it.
static char level_name_buffer[16];

static cpu_state& cpu() { return QUARN_HELPER(cpu); }

static bool vendor_is(const char* name) {
    // Compares exactly sizeof(vendor_string) bytes, so a match needs the whole name, not just a
    // prefix.
    return QUARN_HELPER(memcmp)(cpu().vendor_string, name, sizeof(cpu().vendor_string)) == 0;
}

int cpu_vendor_is_intel() { return vendor_is("GenuineIntel") ? 1 : 0; }

int32_t setup_cpu_level() { return cpu().level; }

// Returns one bit per feature word that lacks a required bit, and refreshes missing_feature_words
// as it goes. For example, a CPU without cmov leaves word 0 at 0x8000, so the mask is 1.
uint32_t cpu_missing_features() {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < CPU_FEATURE_WORDS; ++i) {
        missing_feature_words[i] = required_feature_words[i] & ~cpu().feature_words[i];
        if (missing_feature_words[i] != 0) mask |= 1u << i;
    }
    return mask;
}

int xeon_phi_x200_refuse() {
    if (cpu_vendor_is_intel() && cpu().family == XEON_PHI_FAMILY && cpu().model == XEON_PHI_X200_MODEL) {
        setup16_console_write(
            "This 32-bit kernel can not run on this Xeon Phi x200\n"
            "processor due to a processor erratum.  Use a 64-bit\n"
            "kernel, or enable PAE in this 32-bit kernel.\n\n");
        return -1;
    }
    return 0;
}

static uint32_t vendor_repairs(uint32_t mask) {
    if (mask != 1) return mask;  // only feature word 0 can be repaired
    uint32_t m = missing_feature_words[0];
    // Taken only when cx8 is the sole missing bit. The cached word is patched by hand because
    // CPUID is not read again on this path.
    if (m == CX8_MASK && vendor_is("CentaurHauls") && cpu().model >= CENTAUR_MIN_MODEL) {
        uint64_t v = read_msr(CENTAUR_FEATURE_MSR);
        write_msr(CENTAUR_FEATURE_MSR, v | CENTAUR_ENABLE_CX8);
        cpu().feature_words[0] |= CX8_MASK;
    } else if (vendor_is("GenuineTMx86")) {
        // The processor hides feature bits behind a mask register: open it for one CPUID.
        uint64_t saved = read_msr(TRANSMETA_FEATURE_MASK_MSR);
        // Sets every bit of the register's low 32 bits and restores the saved value right after
        // the one leaf-1 read.
        write_msr(TRANSMETA_FEATURE_MASK_MSR, saved | 0xffffffffull);
        uint32_t eax, ebx, ecx, edx;
        cpuid(1, 0, &eax, &ebx, &ecx, &edx);
        cpu().feature_words[0] = edx;
        write_msr(TRANSMETA_FEATURE_MASK_MSR, saved);
    } else {
        return mask;
    }
    // Recomputing keeps missing_feature_words in step with the repaired words that the printer
    // will read.
    return cpu_missing_features();
}

int cpu_level_probe(int32_t* level, int32_t* required_level, const uint32_t** missing) {
    // Clearing first means a second probe keeps no bits from an earlier one.
    for (uint32_t& w : cpu().feature_words) w = 0;
    cpu().level = 3;
    // Only a 486 or later lets software change the AC flag, which is what separates level 4 from
    // 3.
    if (QUARN_HELPER(eflags_bit_toggles)(EFLAGS_AC)) cpu().level = 4;
    QUARN_HELPER(collect_cpu_features)();

    uint32_t mask = cpu_missing_features();
    if (cpu().feature_words[FEATURE_LONG_MODE / 32] & (1u << (FEATURE_LONG_MODE % 32))) cpu().level = LEVEL_X86_64;
    mask = vendor_repairs(mask);

    // Because of the short-circuit, the erratum check runs, and prints its message, only when no
    // feature bit is missing.
    bool refused = mask != 0 || xeon_phi_x200_refuse() != 0;
    if (level) *level = cpu().level;
    if (required_level) *required_level = REQUIRED_LEVEL;
    if (missing) *missing = refused ? missing_feature_words : nullptr;
    // A level of 5 or below fails even when nothing was refused.
    return (cpu().level <= 5 || refused) ? -1 : 0;
}

static const char* level_name(int32_t level) {
    if (level == LEVEL_X86_64) return "x86-64";
    // Family 15 prints as i686, and other levels print directly, for example 4 gives "i486".
    if (level == LEVEL_FAMILY_15) level = 6;
    setup16_sprintf(level_name_buffer, "i%d86", level);
    return level_name_buffer;
}

int cpu_requirements_check() {
    int32_t level, required;
    const uint32_t* missing;
    (void)cpu_level_probe(&level, &required, &missing);

    if (level < required) {
        setup16_printf("This kernel requires an %s CPU, ", level_name(required));
        setup16_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing) {
        setup16_console_write("This kernel requires the following features not present on the CPU:\n");
        const feature_name* entry = feature_name_table;
        for (uint32_t i = 0; i < CPU_FEATURE_WORDS; ++i) {
            for (uint32_t j = 0; j < 32; ++j) {
                uint32_t key = i * 32 + j;
                // The cursor advances when its key falls behind the current bit. For example, at
                // key 1 it leaves fpu (key 0) for cx8 (key 8), and at key 9 it moves on to cmov.
                if (static_cast<uint32_t>(entry->word) * 32 + entry->bit < key) ++entry;
                if (!(missing[i] & (1u << j))) continue;
                // A name is printed only on an exact match; otherwise the bit appears as word:bit,
                // for example "0:3".
                if (entry->word == i && entry->bit == j && entry->name[0] != 0)
                    setup16_printf("%s ", entry->name);
                else
                    setup16_printf("%d:%d ", i, j);
            }
        }
        setup16_console_putc('\n');
        return -1;
    }
    return 0;
}

}  // namespace quarn
