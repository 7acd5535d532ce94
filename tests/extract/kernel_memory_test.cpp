// The loader's data against the kernel's memory: the overlap rule at its edges, the
// output address the 32-bit entry picks, and the refusal's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "extract/kernel_memory.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

TEST(KernelMemory, RangesOverlapAtTheEdges) {
    constexpr uint32_t A = 0x1000000, N = 0x3a0000, END = A + N;
    const struct {
        uint32_t start, size;
        bool overlaps;
        const char* what;
    } cases[] = {
        {A - 0x1000, 0x1000, false, "ends where the kernel's memory starts"},
        {END, 0x1000, false, "starts where it ends"},
        {A - 0x1000, 0x1001, true, "reaches its first byte"},
        {END - 1, 0x1000, true, "starts on its last byte"},
        {A + 0x1000, 0x10, true, "lies inside"},
        {A - 1, N + 2, true, "holds it"},
        {A + 0x1000, 0, false, "size 0 inside"},
        {0, 0, false, "size 0 at 0"},
        {0xfffff000, 0x1001000, false, "its end wraps to the kernel's start"},
        {0xfffff000, 0x1001001, true, "its end wraps past the kernel's start"},
        {0xfffff000, 0xffffffff, true, "wraps all the way round"},
        {0xffffffff, 1, false, "the last byte of the address space"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ranges_overlap(A, N, c.start, c.size), c.overlaps) << c.what;
        EXPECT_EQ(ranges_overlap(c.start, c.size, A, N), c.overlaps) << c.what << " (swapped)";
    }
    // The kernel's memory itself may wrap, as the entry's 32-bit sum does.
    EXPECT_TRUE(ranges_overlap(0xfff00000, 0x200000, 0x1000, 1));
    EXPECT_FALSE(ranges_overlap(0xfff00000, 0x200000, 0x100000, 1));
    EXPECT_FALSE(ranges_overlap(A, 0, A, N));
}

TEST(KernelMemory, OutputAddressAsTheEntryChoosesIt) {
    const struct { uint32_t start, alignment, output; } cases[] = {
        {0x100000, 0x200000, 0x1000000},             // the default code32_start
        {0x1400000, 0x200000, 0x1400000},            // already aligned
        {0x1200000 + 208 * 1024, 0x200000, 0x1400000},
        {0x1002000, 0x2000, 0x1002000},
        {0x1234567, 0, 0x1000000},                   // no alignment: the mask takes nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(kernel_output_address(c.start, c.alignment), c.output) << std::hex << c.start;
}

class KernelMemoryConflict : public ::testing::Test {
protected:
    static constexpr uint32_t OUTPUT = 0x100000;  // inside the fake memory, for command lines
    static constexpr uint32_t SIZE = 0x3a0000;
    void SetUp() override { fake::reset(); }
    // The refusal, or "" when there is none.
    std::string check() {
        char message[KERNEL_MEMORY_MESSAGE_SIZE];
        memset(message, 'x', sizeof message);
        if (!kernel_memory_conflict(zp, OUTPUT, SIZE, message)) return "";
        EXPECT_LT(strlen(message), sizeof message);
        return message;
    }
    zero_page zp{};
};

TEST_F(KernelMemoryConflict, NamesWhatLiesInsideAndBothRanges) {
    EXPECT_EQ(check(), "");

    zp.hdr.ramdisk_image = 0x396000;
    zp.hdr.ramdisk_size = 300000;
    EXPECT_EQ(check(), "initrd 0x396000-0x3df3e0 lies inside the kernel's memory 0x100000-0x4a0000");
    zp.hdr.ramdisk_image = OUTPUT + SIZE;  // touching: fine
    EXPECT_EQ(check(), "");
    zp.hdr.ramdisk_image = 0xfffff000;  // wraps into it
    zp.hdr.ramdisk_size = 0x102000;
    EXPECT_EQ(check(), "initrd 0xfffff000-0x101000 lies inside the kernel's memory 0x100000-0x4a0000");
    zp.hdr.ramdisk_size = 0;
    EXPECT_EQ(check(), "");

    // The command line counts up to its NUL: one that ends just below passes.
    const std::string line = "console=ttyS0 quarn.test=1";
    fake::phys_write_string(OUTPUT - line.size() - 1, line);
    zp.hdr.cmd_line_ptr = OUTPUT - static_cast<uint32_t>(line.size()) - 1;
    EXPECT_EQ(check(), "");
    fake::phys_write_string(OUTPUT - line.size(), line);
    zp.hdr.cmd_line_ptr = OUTPUT - static_cast<uint32_t>(line.size());
    EXPECT_EQ(check(), "command line 0xfffe6-0x100001 lies inside the kernel's memory 0x100000-0x4a0000");
    // A line with no NUL counts as long as the longest line with its NUL.
    memset(fake::phys_memory() + OUTPUT - KERNEL_CMDLINE_MAX - 1, 'a', KERNEL_CMDLINE_MAX + 8);
    zp.hdr.cmd_line_ptr = OUTPUT - KERNEL_CMDLINE_MAX - 1;
    EXPECT_EQ(check(), "");
    zp.hdr.cmd_line_ptr = OUTPUT - KERNEL_CMDLINE_MAX;
    EXPECT_EQ(check(), "command line 0xff801-0x100001 lies inside the kernel's memory 0x100000-0x4a0000");

    // The initrd is named before the command line.
    zp.hdr.ramdisk_image = OUTPUT;
    zp.hdr.ramdisk_size = 1;
    EXPECT_EQ(check(), "initrd 0x100000-0x100001 lies inside the kernel's memory 0x100000-0x4a0000");
}

TEST_F(KernelMemoryConflict, TheRecordIsJudgedByItsAddressAlone) {
    // Its fields play no part: the move may have replaced them all.
    memset(&zp, 0xff, sizeof zp);
    char message[KERNEL_MEMORY_MESSAGE_SIZE];
    EXPECT_FALSE(kernel_memory_record_conflict(OUTPUT - 0x1000, OUTPUT, SIZE, message));
    EXPECT_FALSE(kernel_memory_record_conflict(OUTPUT + SIZE, OUTPUT, SIZE, message));
    ASSERT_TRUE(kernel_memory_record_conflict(OUTPUT + SIZE - 0x1000, OUTPUT, SIZE, message));
    EXPECT_STREQ(message, "boot parameter record 0x49f000-0x4a0000 lies inside the kernel's memory 0x100000-0x4a0000");
    ASSERT_TRUE(kernel_memory_record_conflict(OUTPUT - 0xfff, OUTPUT, SIZE, message));
    EXPECT_STREQ(message, "boot parameter record 0xff001-0x100001 lies inside the kernel's memory 0x100000-0x4a0000");
    // The longest text fits.
    ASSERT_TRUE(kernel_memory_record_conflict(0xfffffff0, 0xf0000000, 0xfffffff0, message));
    EXPECT_STREQ(message,
                 "boot parameter record 0xfffffff0-0xff0 lies inside the kernel's memory 0xf0000000-0xeffffff0");
}

TEST_F(KernelMemoryConflict, TheSetupProgramSaysTheSameOfAnInitrd) {
    zp.hdr.ramdisk_image = 0x1396000;
    zp.hdr.ramdisk_size = 300000;
    char message[KERNEL_MEMORY_MESSAGE_SIZE];
    ASSERT_TRUE(kernel_memory_conflict(zp, 0x1000000, 0x63a000, message));
    char formatted[KERNEL_MEMORY_MESSAGE_SIZE];
    snprintf(formatted, sizeof formatted, KERNEL_MEMORY_INITRD_FORMAT, 0x1396000u, 0x1396000u + 300000u,
             0x1000000u, 0x1000000u + 0x63a000u);
    EXPECT_EQ(std::string(message) + "\n", formatted);
}

}  // namespace
}  // namespace quarn
