// Aligned slot allocation inside an address window.
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

using fake_efi::range;

constexpr uint32_t MiB = 0x100000;
// 0x998000 bytes are exactly 0x998 pages, the count the allocation must request.
constexpr uint32_t KERNEL_SIZE = 0x998000;
constexpr uint64_t RELIABLE = EFI_MEMORY_MORE_RELIABLE;

class slot_test : public stub_test {
protected:
    // The stub's request with the given random value; the address, or 0 on failure.
    EFI_STATUS kernel_slot(uint32_t random, uint32_t *address) {
        // Alignment 2 MiB, lowest start 16 MiB, last usable byte 0x1fffffff, kernel-code memory
        // type.
        return alloc_aligned_slot(KERNEL_SIZE, 2 * MiB, address, random, EfiLoaderCode, 16 * MiB,
                                  0x1fffffff);
    }
    // Checks the last page request: a fixed-address allocation of the chosen slot with the given
    // page count and type.
    void expect_allocated(uint32_t address, uint32_t pages, uint32_t type) {
        ASSERT_FALSE(f().page_calls.empty());
        const fake_efi::page_call &call = f().page_calls.back();
        EXPECT_EQ(call.allocate_type, uint32_t(AllocateAddress));
        EXPECT_EQ(call.address, address);
        EXPECT_EQ(call.pages, pages);
        EXPECT_EQ(call.memory_type, type);
    }
};

// In the 17–65 MiB range the first 2 MiB-aligned start is 18 MiB and the last whose 0x998000-byte
// block still ends by 65 MiB is 54 MiB, giving 19 slots; the index is (19 * random) >> 32, so 0
// gives 18 MiB, 0x80000000 gives index 9 at 36 MiB and 0xffffffff gives index 18 at 54 MiB.
TEST_F(slot_test, worked_example_picks_slots_by_the_random_value) {
    struct pick {
        uint32_t random, address;
    };
    const pick picks[] = {{0, 18 * MiB}, {0x80000000, 36 * MiB}, {0xffffffff, 54 * MiB}};
    for (const pick &p : picks) {
        SCOPED_TRACE(p.random);
        SetUp();
        fake_efi::set_ranges({range(EfiConventionalMemory, 17 * MiB, 48 * MiB / 4096)});
        uint32_t address = 0;
        ASSERT_EQ(kernel_slot(p.random, &address), EFI_SUCCESS);
        EXPECT_EQ(address, p.address);
        expect_allocated(p.address, KERNEL_SIZE / 4096, EfiLoaderCode);
        EXPECT_TRUE(f().pool.empty());  // the private map copy is released
    }
}

// With random 0 the first counted slot wins, and slots are counted descriptor by descriptor in map
// order.
TEST_F(slot_test, random_zero_takes_the_first_descriptor_in_map_order_that_has_a_slot) {
    struct window_case {
        const char *name;
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        EFI_STATUS status;
        uint32_t address;
    };
    // In the "too small" case the 10 MiB range ends at 27 MiB but a block at 18 MiB would end past
    // it; in the "cross max" case 0x1f800000 + 0x998000 passes 0x20000000.
    const window_case cases[] = {
        {"starts below min: counts from the first aligned address at or above min",
         {range(EfiConventionalMemory, 1 * MiB, 64 * MiB / 4096)}, EFI_SUCCESS, 16 * MiB},
        {"other types and hot-pluggable memory have no slot",
         {range(EfiBootServicesData, 16 * MiB, 32 * MiB / 4096),
          range(EfiConventionalMemory, 48 * MiB, 32 * MiB / 4096, EFI_MEMORY_HOT_PLUGGABLE),
          range(EfiConventionalMemory, 96 * MiB, 32 * MiB / 4096)},
         EFI_SUCCESS, 96 * MiB},
        {"too small for the block between two aligned addresses",
         {range(EfiConventionalMemory, 17 * MiB, 10 * MiB / 4096),
          range(EfiConventionalMemory, 30 * MiB, 12 * MiB / 4096)},
         EFI_SUCCESS, 30 * MiB},
        {"a block may end exactly at max",
         {range(EfiConventionalMemory, 0x1e000000 - 2 * MiB, 64 * MiB / 4096)},
         EFI_SUCCESS, 0x1e000000 - 2 * MiB},
        {"only memory above max",
         {range(EfiConventionalMemory, 0x20000000, 64 * MiB / 4096)}, EFI_OUT_OF_RESOURCES, 0},
        {"a block that would cross max",
         {range(EfiConventionalMemory, 0x1f800000, 64 * MiB / 4096)}, EFI_OUT_OF_RESOURCES, 0},
        {"no conventional memory", {range(EfiReservedMemoryType, 0, 0x100000)},
         EFI_OUT_OF_RESOURCES, 0},
    };
    for (const window_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_efi::set_ranges(c.map);
        // 0x77 shows whether a failed call writes to the output.
        uint32_t address = 0x77;
        EXPECT_EQ(kernel_slot(0, &address), c.status);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(address, c.address);
            EXPECT_LE(uint64_t(address) + KERNEL_SIZE - 1, 0x1fffffffu);
        } else {
            EXPECT_EQ(address, 0x77u);
            // On failure no page allocation is attempted.
            EXPECT_TRUE(f().page_calls.empty());
        }
        EXPECT_TRUE(f().pool.empty());
    }
}

// Once any EFI_MEMORY_MORE_RELIABLE range holds a slot, only reliable ranges are counted, so the
// large ordinary range listed first is ignored.
TEST_F(slot_test, reliable_memory_is_preferred_once_it_has_a_slot) {
    // A large ordinary range first, then a reliable one that is too small, then a
    // reliable one with room: the last one is chosen, even for the highest random value.
    fake_efi::set_ranges({range(EfiConventionalMemory, 16 * MiB, 256 * MiB / 4096),
                          range(EfiConventionalMemory, 0x11000000, 4 * MiB / 4096, RELIABLE),
                          range(EfiConventionalMemory, 0x12000000, 12 * MiB / 4096, RELIABLE)});
    uint32_t address = 0;
    // Starts 0x12000000 and 0x12200000 fit; 0x12400000 + 0x998000 would pass the range end
    // 0x12c00000, and (2 * 0xffffffff) >> 32 = 1 picks the second.
    ASSERT_EQ(alloc_aligned_slot(KERNEL_SIZE, 2 * MiB, &address, 0xffffffff, EfiLoaderCode,
                                 16 * MiB, 0xffffffff),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0x12000000u + 2 * MiB);  // two slots: 0x12000000 and +2 MiB

    // A reliable range without a slot does not switch the preference on.
    SetUp();
    // The 4 MiB reliable range cannot hold the block, so ordinary memory stays eligible.
    fake_efi::set_ranges({range(EfiConventionalMemory, 0x11000000, 4 * MiB / 4096, RELIABLE),
                          range(EfiConventionalMemory, 0x12000000, 12 * MiB / 4096)});
    ASSERT_EQ(kernel_slot(0, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x12000000u);
}

// Alignments 0 and 16 both step by 4 KiB, and the first slot is at 0x1000 even with min 0 and
// memory starting at 0.
TEST_F(slot_test, small_alignment_and_min_zero_never_choose_address_zero) {
    fake_efi::set_ranges({range(EfiConventionalMemory, 0, 16)});
    uint32_t address = 0x77;
    ASSERT_EQ(alloc_aligned_slot(1, 0, &address, 0, EfiLoaderData, 0, 0xffffffff), EFI_SUCCESS);
    EXPECT_EQ(address, 0x1000u);
    expect_allocated(0x1000, 1, EfiLoaderData);

    SetUp();
    fake_efi::set_ranges({range(EfiConventionalMemory, 0, 16)});
    // 0x1001 bytes need 2 pages; in a range ending at 0x10000 the last start is 0x10000 - 0x2000 =
    // 0xe000, so 0x1000 through 0xe000 make 14 slots and 0xffffffff picks index 13.
    ASSERT_EQ(alloc_aligned_slot(0x1001, 16, &address, 0xffffffff, EfiLoaderData, 0, 0xffffffff),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0xe000u);  // 14 two-page slots from 0x1000, the last one
    expect_allocated(0xe000, 2, EfiLoaderData);
}

// The window 0..0x8fff holds 36 KiB, less than the 64 KiB block, so no slot exists although the
// range is large.
TEST_F(slot_test, a_window_smaller_than_the_block_counts_no_slot) {
    fake_efi::set_ranges({range(EfiConventionalMemory, 0, 0x100000)});
    uint32_t address = 0x77;
    EXPECT_EQ(alloc_aligned_slot(0x10000, 4096, &address, 0, EfiLoaderData, 0, 0x8fff),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x77u);
}

// A page allocation failure is returned as is after one attempt with the map copy freed; a failing
// map fetch becomes EFI_LOAD_ERROR before any allocation.
TEST_F(slot_test, firmware_failures_are_passed_back_without_a_second_try) {
    fake_efi::set_ranges({range(EfiConventionalMemory, 16 * MiB, 64 * MiB / 4096)});
    f().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t, UINTN) { return EFI_NOT_FOUND; };
    uint32_t address = 0x77;
    EXPECT_EQ(kernel_slot(0, &address), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x77u);
    EXPECT_EQ(f().page_calls.size(), 1u);
    EXPECT_TRUE(f().pool.empty());

    SetUp();
    f().get_memory_map_status = [](uint32_t) { return EFI_DEVICE_ERROR; };
    EXPECT_EQ(kernel_slot(0, &address), EFI_LOAD_ERROR);
    EXPECT_TRUE(f().page_calls.empty());
}

}  // namespace
}  // namespace quarn::test
