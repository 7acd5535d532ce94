// Memory map snapshots, page allocation below a limit, page release and table lookup.
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

using fake_efi::range;

// Adds nothing to stub_test; loops that reuse the fixture for several cases call SetUp again by
// hand to get a fresh fake.
class memory_test : public stub_test {};

// fetch_memory_map probes the map size, then fetches, and the room it allocates must absorb growth
// between those two calls; here the map grows by exactly 32 descriptors, so the slack is used to
// the last byte and memory_map_size equals buffer_size.
TEST_F(memory_test, fetch_leaves_room_for_a_map_that_grew_by_32_descriptors) {
    uint32_t probe_count = uint32_t(f().ranges.size());
    // Between the probe and the fetch the map gains 32 ranges.
    f().before_get_memory_map = [&](uint32_t index) {
        // Calls are counted from 0: call 0 is the size probe and is left alone, so only the real
        // fetch sees the extra ranges.
        if (index != 1) return;
        for (int i = 0; i < 32; i++)
            f().ranges.push_back(range(EfiBootServicesData, 0x40000000 + uint64_t(i) * 0x1000, 1));
    };
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, 0), EFI_SUCCESS);
    // With probe_count descriptors at the probe, the room is (probe_count + 32) * descriptor_size;
    // for example 10 descriptors of 48 bytes would give 42 * 48 = 2016 bytes.
    uint32_t expected_room = (probe_count + 32) * f().descriptor_size;
    EXPECT_EQ(map->buffer_size, expected_room);
    EXPECT_EQ(map->memory_map_size, expected_room);
    EXPECT_EQ(map->descriptor_size, f().descriptor_size);
    EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(map->map_key, f().map_key);
    // The fake's pool is keyed by the returned record pointer, and the block is exactly 20 bytes
    // larger than the descriptor room.
    EXPECT_EQ(f().pool[map].size, expected_room + 20);
    EXPECT_EQ(f().pool[map].type, EfiLoaderData);
    // Descriptors are reached by descriptor_size strides; the third range of the reset fake map
    // starts at 1 MiB.
    EXPECT_EQ(memory_map_descriptor(map, 2)->PhysicalStart, 0x100000u);
    EXPECT_EQ(fake_efi::config_table(published::memory_map_table), nullptr);
}

// Install flag 1 switches the pool type to ACPI reclaim memory and installs the same record
// pointer under the memory-map table GUID.
TEST_F(memory_test, published_fetch_is_acpi_reclaim_pool_under_the_map_table_guid) {
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, 1), EFI_SUCCESS);
    EXPECT_EQ(f().pool[map].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fake_efi::config_table(published::memory_map_table), map);
}

// Each failure must undo what came before it: the caller's pointer is kept, all pool is freed and
// no table stays installed.
TEST_F(memory_test, fetch_failures_leave_nothing_allocated_or_published) {
    struct failure_case {
        const char *name;
        uint8_t install;
        std::function<void(fake_efi::firmware &)> arrange;
        EFI_STATUS expected;
    };
    const failure_case cases[] = {
        {"probe answers other than too small", 0,
         [](fake_efi::firmware &fw) { fw.get_memory_map_status = [](uint32_t i) {
             // Only "buffer too small" is an accepted probe answer; any other, even a device
             // error, comes back as EFI_LOAD_ERROR rather than passed through.
             return i == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS; }; },
         EFI_LOAD_ERROR},
        {"pool refused", 1,
         [](fake_efi::firmware &fw) { fw.allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN) {
             return EFI_OUT_OF_RESOURCES; }; },
         EFI_OUT_OF_RESOURCES},
        {"table refused", 1,
         [](fake_efi::firmware &fw) { fw.install_table_status = [](const EFI_GUID &, void *) {
             return EFI_OUT_OF_RESOURCES; }; },
         EFI_OUT_OF_RESOURCES},
        {"fetch fails after publishing", 1,
         [](fake_efi::firmware &fw) { fw.get_memory_map_status = [](uint32_t i) {
             // The table is installed before the real fetch, so a failing fetch at call 1 must
             // uninstall it as well as free the pool, and the fetch's own status is returned.
             return i == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS; }; },
         EFI_DEVICE_ERROR},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(f());
        // A sentinel shows whether a failed fetch wrote through the output pointer.
        memory_map_record *map = reinterpret_cast<memory_map_record *>(0x1234);
        EXPECT_EQ(fetch_memory_map(&map, c.install), c.expected);
        EXPECT_EQ(map, reinterpret_cast<memory_map_record *>(0x1234));
        EXPECT_TRUE(f().pool.empty());
        EXPECT_TRUE(f().bad_frees.empty());
        EXPECT_EQ(f().system_table.NumberOfTableEntries, 0u);
    }
}

// Pages are the size rounded up to 4 KiB, and the AllocateMaxAddress limit is lowered so that it
// ends a whole page.
TEST_F(memory_test, pages_below_round_size_up_and_limit_down_to_whole_pages) {
    struct page_case {
        uint32_t size, highest, pages, limit;
    };
    const page_case cases[] = {
        {1, 0xffffffff, 1, 0xffffffff},
        {4096, 0xffffffff, 1, 0xffffffff},
        {4097, 0x7fffffff, 2, 0x7fffffff},
        {0x2000, 0x0ffff800, 2, 0x0fffefff},  // a limit inside a page drops to the page before
    };
    for (const page_case &c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        uint32_t address = 0;
        ASSERT_EQ(alloc_pages_below(c.size, &address, c.highest), EFI_SUCCESS);
        ASSERT_EQ(f().page_calls.size(), 1u);
        const fake_efi::page_call &call = f().page_calls[0];
        EXPECT_EQ(call.allocate_type, uint32_t(AllocateMaxAddress));
        EXPECT_EQ(call.memory_type, uint32_t(EfiLoaderData));
        EXPECT_EQ(call.pages, c.pages);
        // In the last case 0x0ffff800 lies inside the page at 0x0ffff000, whose end 0x0fffffff
        // would pass the limit, so it becomes 0x0ffff000 - 1 = 0x0fffefff; 0xffffffff and
        // 0x7fffffff already end a page and stay.
        EXPECT_EQ(call.max_address, c.limit);
        EXPECT_EQ(address, call.address);
        // The whole block, not only its start, must lie at or below the limit.
        EXPECT_LE(uint64_t(address) + c.pages * 4096 - 1, c.limit);
    }
}

TEST_F(memory_test, pages_below_leaves_the_address_alone_on_failure) {
    f().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t, UINTN) { return EFI_OUT_OF_RESOURCES; };
    uint32_t address = 0x5555;
    // The address starts at a sentinel, so the check below proves a failed call writes nothing.
    EXPECT_EQ(alloc_pages_below(4096, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x5555u);
}

// The size is in bytes and rounds up to pages: 0x998000 bytes are 0x998 pages, 1 byte is 1 page,
// and size 0 makes no call at all.
TEST_F(memory_test, release_frees_whole_pages_and_nothing_for_size_zero) {
    release_pages(0, 0x2000000);
    EXPECT_TRUE(f().page_calls.empty());
    release_pages(0x998000, 0x2000000);
    release_pages(1, 0x3000000);
    ASSERT_EQ(f().page_calls.size(), 2u);
    // The fake logs a page free with kind 'f'.
    EXPECT_EQ(f().page_calls[0].kind, 'f');
    EXPECT_EQ(f().page_calls[0].address, 0x2000000u);
    EXPECT_EQ(f().page_calls[0].pages, 0x998u);
    EXPECT_EQ(f().page_calls[1].pages, 1u);
}

// The lookup walks the entries in order and returns the first whose GUID matches, or nullptr when
// none does or the count is zero.
TEST_F(memory_test, config_table_lookup_takes_the_first_match) {
    EXPECT_EQ(find_config_table(published::acpi_table), nullptr);  // no tables at all
    int first, second, other;
    f().tables = {{published::acpi_20_table, &other}, {published::acpi_table, &first},
                  {published::acpi_table, &second}};
    // The lookup reads both the pointer and the count from the system table, so both must be set
    // after filling the vector.
    f().system_table.ConfigurationTable = f().tables.data();
    f().system_table.NumberOfTableEntries = f().tables.size();
    EXPECT_EQ(find_config_table(published::acpi_table), &first);
    EXPECT_EQ(find_config_table(published::acpi_20_table), &other);
    EXPECT_EQ(find_config_table(published::seed_table), nullptr);
}

}  // namespace
}  // namespace quarn::test
