// The CPU requirements check against fake processors, with the refusal texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extract/cpu.h"
#include "tests/setup/fake_machine.h"

namespace {

// Bits of leaf 1's edx that the expected texts name as fpu, cx8 and cmov; ALL adds bit 4 to them.
constexpr uint32_t FPU = 1u << 0, CX8 = 1u << 8, CMOV = 1u << 15;
constexpr uint32_t ALL = FPU | CX8 | CMOV | (1u << 4);
constexpr uint32_t TRANSMETA_MSR = 0x80860004;

// A null vendor means no CPUID. The cases expect level 3 when ac_fixed is also set and level 4
// when it is not.
struct cpu_model {
    const char* vendor;  // nullptr: no CPUID
    int family, model;
    uint32_t edx;
    bool ac_fixed = false;
    uint32_t ext_edx = 0;
};

// Reads four characters in host byte order, so the register's bytes in memory spell them, as
// CPUID's vendor registers do.
uint32_t word(const char* s) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

void install(const cpu_model& c) {
    // Only the processor that has no vendor and has ac_fixed set lacks an FPU.
    m.fpu = c.vendor != nullptr || !c.ac_fixed;
    m.eflags_fixed = 0;
    // Fixed bits keep their value through write_eflags, so an attempt to toggle bit 0x40000 or
    // 0x200000 reads back unchanged.
    if (c.ac_fixed) m.eflags_fixed |= 0x40000;
    if (!c.vendor) {
        m.eflags_fixed |= 0x200000;
        return;
    }
    // Leaf 0 gives the highest leaf (1) in eax and the vendor in ebx, edx, ecx order. That puts
    // characters 0-3, 8-11 and 4-7 into the ebx, ecx and edx slots.
    m.cpuid[0] = {1, word(c.vendor), word(c.vendor + 8), word(c.vendor + 4)};
    // The family goes to bits 8 and up, the model's low nibble to bits 4-7 and its high nibble to
    // bits 16-19: family 6, model 0x57 gives 0x50670.
    uint32_t eax = static_cast<uint32_t>(c.family) << 8 | (c.model & 0xf) << 4 | (c.model & 0xf0) << 12;
    m.cpuid[1] = {eax, 0, 0, c.edx};
    // The extended range reaches leaf 0x80000001, whose edx is ext_edx; the cases expect bit 29
    // there to raise the level to 64.
    m.cpuid[0x80000000] = {0x80000001, 0, 0, 0};
    m.cpuid[0x80000001] = {0, 0, 0, c.ext_edx};
}

std::string crlf(std::string s) {
    // Inserts a CR before each LF and then skips both, so "a\nb\n" becomes "a\r\nb\r\n".
    for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 2) s.insert(i, 1, '\r');
    return s;
}

const std::string FEATURES = "This kernel requires the following features not present on the CPU:\n";
const std::string XEON_PHI =
    "This 32-bit kernel can not run on this Xeon Phi x200\n"
    "processor due to a processor erratum.  Use a 64-bit\n"
    "kernel, or enable PAE in this 32-bit kernel.\n\n";

// An Intel model 0x57 is refused with the erratum text followed by an empty feature list, even
// with every feature present, while the same model from another vendor passes. None of these cases
// writes an MSR.
TEST(SetupCpuCheck, LevelsFeaturesAndErratum) {
    struct { cpu_model cpu; int result; int32_t level; std::string text; } cases[] = {
        {{nullptr, 0, 0, 0, true}, -1, 3, "This kernel requires an i686 CPU, but only detected an i386 CPU.\n"},
        {{nullptr, 0, 0, 0}, -1, 4, "This kernel requires an i686 CPU, but only detected an i486 CPU.\n"},
        // A level 5 processor gets the level message only, even with features missing.
        {{"GenuineIntel", 5, 4, ALL & ~CMOV}, -1, 5, "This kernel requires an i686 CPU, but only detected an i586 CPU.\n"},
        {{"GenuineIntel", 6, 0x9e, ALL & ~CMOV}, -1, 6, FEATURES + "cmov \n"},
        {{"AuthenticAMD", 6, 1, ALL & ~(CMOV | CX8)}, -1, 6, FEATURES + "cx8 cmov \n"},
        {{"GenuineIntel", 6, 1, ALL & ~FPU}, -1, 6, FEATURES + "fpu \n"},
        {{"GenuineIntel", 15, 2, ALL}, 0, 15, ""},
        {{"AuthenticAMD", 15, 2, ALL, false, 1u << 29}, 0, 64, ""},
        {{"AuthenticAMD", 6, 1, ALL}, 0, 6, ""},
        {{"GenuineIntel", 6, 0x56, ALL}, 0, 6, ""},
        {{"GenuineIntel", 6, 0x57, ALL}, -1, 6, XEON_PHI + FEATURES + "\n"},
        {{"AuthenticAMD", 6, 0x57, ALL}, 0, 6, ""},
    };
    for (const auto& c : cases) {
        fake::reset();
        install(c.cpu);
        EXPECT_EQ(quarn::cpu_requirements_check(), c.result) << c.text;
        EXPECT_EQ(quarn::setup_cpu_level(), c.level) << c.text;
        EXPECT_EQ(m.screen, crlf(c.text));
        EXPECT_TRUE(m.msr_writes.empty());
    }
}

TEST(SetupCpuCheck, CentaurEnablesCx8ThroughItsFeatureRegister) {
    struct { int model; uint32_t edx; bool repaired; } cases[] = {
        {6, ALL & ~CX8, true},
        {5, ALL & ~CX8, false},            // too old a model
        {7, ALL & ~(CX8 | CMOV), false},   // more than cx8 missing
    };
    for (const auto& c : cases) {
        fake::reset();
        install({"CentaurHauls", 6, c.model, c.edx});
        // The single expected write keeps the register's other bits and adds 0x82 to the low byte,
        // after which feature word 0 reports cx8. An older model, or more than cx8 missing, leaves
        // the register untouched, and the text then names cx8.
        m.msr[0x1107] = 0x1234'0000'0100ull;
        EXPECT_EQ(quarn::cpu_requirements_check(), c.repaired ? 0 : -1) << c.model;
        if (c.repaired) {
            ASSERT_EQ(m.msr_writes.size(), 1u);
            EXPECT_EQ(m.msr_writes[0].first, 0x1107u);
            EXPECT_EQ(m.msr_writes[0].second, 0x1234'0000'0182ull);
            EXPECT_EQ(m.screen, "");
            EXPECT_TRUE(quarn::setup16_cpu.feature_words[0] & CX8);
        } else {
            EXPECT_TRUE(m.msr_writes.empty());
            EXPECT_NE(m.screen.find("cx8 "), std::string::npos);
        }
    }
}

TEST(SetupCpuCheck, TransmetaOpensItsFeatureMaskForOneCpuid) {
    for (bool full_has_cmov : {true, false}) {
        fake::reset();
        install({"GenuineTMx86", 6, 1, ALL & ~CMOV});
        // The mask register is opened by setting its low 32 bits and then restored to exactly this
        // value, two writes in all.
        const uint64_t saved = 0x5'0000'00ffull;
        m.msr[TRANSMETA_MSR] = saved;
        const uint32_t full = full_has_cmov ? ALL : ALL & ~CMOV;
        // Leaf 1 shows the hidden bits only while the mask register is open.
        m.cpuid_hook = [full](uint32_t leaf, fake::cpuid_regs& r) {
            // Outside the open window, leaf 1 keeps the installed value without cmov, so a feature
            // word equal to full proves it was read while the register was open.
            if (leaf == 1 && (m.msr[TRANSMETA_MSR] & 0xffffffffull) == 0xffffffffull) r.edx = full;
        };
        EXPECT_EQ(quarn::cpu_requirements_check(), full_has_cmov ? 0 : -1);
        ASSERT_EQ(m.msr_writes.size(), 2u);
        EXPECT_EQ(m.msr_writes[0], std::make_pair(TRANSMETA_MSR, saved | 0xffffffffull));
        EXPECT_EQ(m.msr_writes[1], std::make_pair(TRANSMETA_MSR, saved));
        EXPECT_EQ(quarn::setup16_cpu.feature_words[0], full);
        EXPECT_EQ(m.screen, full_has_cmov ? "" : crlf(FEATURES + "cmov \n"));
    }
}

}  // namespace
