/*
 * Scripts the fake processor's EFLAGS, CR0, FPU answers and CPUID leaves, runs the feature probe
 * and checks what it stores in the global cpu state. The stored fields are vendor, family, model,
 * feature words and the probed flag. SetUp resets the fake and zeroes cpu. The table-driven tests
 * call SetUp again for each row, because a second collect_cpu_features changes nothing once it has
 * run. The fake's cpuid_calls log lets tests assert which leaves were asked for.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "extract/cpu.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

using fake::cpuid_result;

// "GenuineIntel" as CPUID leaf 0 returns it in EBX, EDX, ECX.
constexpr uint32_t GENU = 0x756e6547, INEI = 0x49656e69, NTEL = 0x6c65746e;

class CpuProbe : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        cpu = {};
    }
    // A processor with CPUID (ID bit writable) and an FPU.
    void modern(uint32_t max_leaf) {
        // A writable ID bit is what lets the probe find CPUID; AC is made writable too.
        fake::cpu().eflags_writable = EFLAGS_ID | EFLAGS_AC;
        fake::cpu().fpu_present = true;
        // Leaf 0 returns the maximum standard leaf in EAX and the vendor text in EBX, EDX, ECX,
        // hence GENU, NTEL, INEI in EBX, ECX, EDX.
        fake::cpu().leaves[{0, 0}] = {max_leaf, GENU, NTEL, INEI};
    }
    bool called(uint32_t leaf) {
        for (auto& call : fake::cpu().cpuid_calls) {
            if (call.first == leaf) return true;
        }
        return false;
    }
};

TEST_F(CpuProbe, EflagsBitToggles) {
    fake::cpu().eflags = 0x46;
    fake::cpu().eflags_writable = EFLAGS_AC;
    // Returns 1 when the masked bits can be changed; with only AC writable, ID alone reports 0 and
    // ID | AC reports 1.
    EXPECT_EQ(eflags_bit_toggles(EFLAGS_AC), 1);
    EXPECT_EQ(fake::cpu().eflags, 0x46u);  // restored
    EXPECT_EQ(eflags_bit_toggles(EFLAGS_ID), 0);
    EXPECT_EQ(eflags_bit_toggles(EFLAGS_ID | EFLAGS_AC), 1);
    fake::cpu().eflags = 0x46 | EFLAGS_AC;  // a set bit that can be cleared counts too
    EXPECT_EQ(eflags_bit_toggles(EFLAGS_AC), 1);
    EXPECT_EQ(fake::cpu().eflags, 0x46u | EFLAGS_AC);
}

TEST_F(CpuProbe, ReadCpuidStoresTheFourRegisters) {
    fake::cpu().leaves[{7, 0}] = {1, 2, 3, 4};
    uint32_t a, b, c, d;
    read_cpuid(7, 0, &a, &b, &c, &d);
    EXPECT_EQ((std::vector<uint32_t>{a, b, c, d}), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(CpuProbe, FullProbe) {
    modern(0xd);
    // Family 6, model 0xe and extended model 9 in EAX give the model 0x9e checked below.
    fake::cpu().leaves[{1, 0}] = {0x000906e9, 0, 0x7ffafbbf, 0xbfebfbff};
    fake::cpu().leaves[{7, 0}] = {0, 0, 0x40000000, 0};
    fake::cpu().leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
    fake::cpu().leaves[{0x80000001, 0}] = {0, 0, 0x121, 0x2c100800};
    collect_cpu_features();
    EXPECT_EQ(std::string(cpu.vendor_string, 12), "GenuineIntel");
    EXPECT_EQ(cpu.family, 6);
    EXPECT_EQ(cpu.level, 6);
    EXPECT_EQ(cpu.model, 0x9e);
    // Word 0 is leaf 1 EDX, word 1 is 0x80000001 EDX, word 4 is leaf 1 ECX, word 6 is 0x80000001
    // ECX and word 16 is leaf 7 ECX.
    EXPECT_EQ(cpu.feature_words[0], 0xbfebfbffu);
    EXPECT_EQ(cpu.feature_words[1], 0x2c100800u);
    EXPECT_EQ(cpu.feature_words[4], 0x7ffafbbfu);
    EXPECT_EQ(cpu.feature_words[6], 0x121u);
    EXPECT_EQ(cpu.feature_words[16], 0x40000000u);
    for (uint32_t w : {2u, 3u, 5u, 7u, 15u, 17u, 21u}) EXPECT_EQ(cpu.feature_words[w], 0u) << w;
    EXPECT_EQ(cpu.probed, 1);
    for (auto& call : fake::cpu().cpuid_calls) EXPECT_EQ(call.second, 0u);  // ECX = 0 always
    EXPECT_EQ(cpu_has_feature(FEATURE_LONG_MODE), 1);
    EXPECT_EQ(cpu_has_feature(FEATURE_CMOV), 1);
    // Feature n tests bit n % 32 of word n / 32: bit 28 of 0x2c100800 is clear, while bit 30 of
    // 0x40000000 below is set.
    EXPECT_EQ(cpu_has_feature(32 + 28), 0);
    EXPECT_EQ(cpu_has_feature(16 * 32 + 30), 1);
    // Word 21 is the last one checked above; feature 22 * 32 reports 0.
    EXPECT_EQ(cpu_has_feature(22 * 32), 0);  // past the last word
}

TEST_F(CpuProbe, ModelUsesTheExtendedNibbleOnlyAboveFamilyFive) {
    const struct {
        uint32_t eax;
        int32_t family, model;
    } cases[] = {{0x000906e9, 6, 0x9e}, {0x000f0540, 5, 4}, {0x00000f41, 15, 4}, {0x00010f41, 15, 0x14}};
    for (const auto& c : cases) {
        SetUp();
        modern(1);
        fake::cpu().leaves[{1, 0}] = {c.eax, 0, 0, 0};
        collect_cpu_features();
        EXPECT_EQ(cpu.family, c.family) << std::hex << c.eax;
        EXPECT_EQ(cpu.model, c.model) << std::hex << c.eax;
    }
}

TEST_F(CpuProbe, LeafSelectionFollowsTheReportedMaximum) {
    const struct {
        uint32_t max_leaf;
        bool leaf1, leaf7;
    } cases[] = {{0, false, false}, {1, true, false}, {6, true, false}, {7, true, true},
                 {0xffff, true, true}, {0x10000, false, true}};
    for (const auto& c : cases) {
        SetUp();
        modern(c.max_leaf);
        // EDX 0x8101 includes bit 0, so word 0 becomes this whole value only when leaf 1 is read.
        fake::cpu().leaves[{1, 0}] = {0x600, 0, 0, 0x8101};
        collect_cpu_features();
        EXPECT_EQ(called(1), c.leaf1) << std::hex << c.max_leaf;
        EXPECT_EQ(called(7), c.leaf7) << std::hex << c.max_leaf;
        // family stays 0 unless leaf 1 was read.
        EXPECT_EQ(cpu.family, c.leaf1 ? 6 : 0);
        // Without leaf 1 the FPU test's bit stays.
        EXPECT_EQ(cpu.feature_words[0], c.leaf1 ? 0x8101u : 1u) << std::hex << c.max_leaf;
    }
}

TEST_F(CpuProbe, ExtendedLeafOnlyWhenReported) {
    for (uint32_t top : {0u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0x8000ffffu, 0x80010000u}) {
        SetUp();
        modern(1);
        fake::cpu().leaves[{0x80000000, 0}] = {top, 0, 0, 0};
        // Bit 29 of this leaf's EDX is what reports long mode here.
        fake::cpu().leaves[{0x80000001, 0}] = {0, 0, 5, 1u << 29};
        collect_cpu_features();
        // The extended leaf is read only when 0x80000000 reports a top leaf from 0x80000001 up to
        // 0x8000ffff; 0x80010000 and anything below 0x80000001 skip it.
        const bool expected = top >= 0x80000001 && top <= 0x8000ffff;
        EXPECT_EQ(called(0x80000001), expected) << std::hex << top;
        EXPECT_EQ(cpu_has_feature(FEATURE_LONG_MODE), expected ? 1 : 0) << std::hex << top;
    }
}

TEST_F(CpuProbe, NoCpuidLeavesOnlyTheFpuBit) {
    fake::cpu().fpu_present = true;
    fake::cpu().cr0 = 0x1f;  // EM and TS set: cleared before the FPU test
    collect_cpu_features();
    // 0x1f with EM (0x4) and TS (0x8) cleared is 0x13, written once before the FPU test.
    EXPECT_EQ(fake::cpu().cr0_writes, std::vector<uint32_t>{0x13});
    EXPECT_TRUE(fake::cpu().cpuid_calls.empty());
    EXPECT_EQ(cpu.feature_words[0], 1u);
    EXPECT_EQ(cpu.family, 0);
    EXPECT_EQ(cpu.model, 0);
    // Without CPUID the vendor bytes stay as SetUp zeroed them.
    EXPECT_EQ(std::string(cpu.vendor_string, 12), std::string(12, '\0'));
    EXPECT_EQ(cpu_has_feature(FEATURE_FPU), 1);
}

TEST_F(CpuProbe, FpuTestNeedsStatusZeroAndTheControlPattern) {
    const struct {
        bool present;
        uint16_t status, control;
        uint32_t fpu_bit;
    } cases[] = {{false, 0, 0x37f, 0}, {true, 0, 0x37f, 1}, {true, 0, 0x03f, 1}, {true, 1, 0x37f, 0},
                 {true, 0, 0x137f, 0}, {true, 0, 0x37e, 0}};
    // An absent FPU leaves status and control unwritten by the fake and the bit unset. 0x03f
    // passing while 0x137f and 0x37e fail shows that only some control bits are compared.
    for (const auto& c : cases) {
        SetUp();
        fake::cpu().fpu_present = c.present;
        fake::cpu().fpu_status = c.status;
        fake::cpu().fpu_control = c.control;
        collect_cpu_features();
        EXPECT_EQ(fake::cpu().fpu_inits, 1u);
        // The fake's default CR0 of 0x11 has EM and TS clear, so no CR0 write happens.
        EXPECT_TRUE(fake::cpu().cr0_writes.empty());  // EM and TS were clear
        EXPECT_EQ(cpu.feature_words[0], c.fpu_bit) << c.status << " " << std::hex << c.control;
    }
}

TEST_F(CpuProbe, SecondCallChangesNothing) {
    modern(1);
    fake::cpu().leaves[{1, 0}] = {0x600, 0, 0, 0x8001};
    collect_cpu_features();
    const cpu_state first = cpu;
    const size_t calls = fake::cpu().cpuid_calls.size();
    // A changed leaf and a CR0 with EM and TS set would both show if the probe ran again.
    fake::cpu().leaves[{1, 0}] = {0x500, 0, 0, 0xffffffff};
    fake::cpu().cr0 = 0x1f;
    collect_cpu_features();
    // 0x8001 from the first probe has bit 31 clear, while the new 0xffffffff would have set it.
    EXPECT_EQ(cpu_has_feature(31), 0);
    EXPECT_EQ(::memcmp(&first, &cpu, sizeof cpu), 0);
    EXPECT_EQ(fake::cpu().cpuid_calls.size(), calls);
    EXPECT_TRUE(fake::cpu().cr0_writes.empty());
}

}  // namespace
}  // namespace quarn
