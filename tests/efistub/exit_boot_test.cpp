// Leaving boot services: the retry on a stale map key, firmware_info, the conversion of
// the final map into e820 entries and the extension node.
#include <string.h>

#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

using fake_efi::range;

// Fixture that calls exit_boot directly on a zeroed record, without the rest of the entry
// sequence.
class exit_boot_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        // Zeroed so setup_data and e820_entries start empty; the chain test then plants its own
        // nodes.
        memset(&boot_params, 0, sizeof boot_params);
    }
    EFI_STATUS run_exit_boot() { return exit_boot(f().image_handle, &boot_params); }
    // n ranges of 1 page each, none adjacent to the next.
    static std::vector<EFI_MEMORY_DESCRIPTOR> separate_ranges(uint32_t n) {
        std::vector<EFI_MEMORY_DESCRIPTOR> v;
        // Each range is one 0x1000 page but the stride is 0x2000, so a one-page gap follows every
        // range, no two merge and each descriptor becomes its own e820 entry.
        for (uint32_t i = 0; i < n; i++) v.push_back(range(EfiConventionalMemory, 0x40000000 + uint64_t(i) * 0x2000, 1));
        return v;
    }
    zero_page boot_params;
};

TEST_F(exit_boot_test, every_uefi_type_translates_to_its_e820_type) {
    // Row i is the e820 type expected for UEFI type i. Each case is one 4-page range, so its entry
    // spans 0x4000 bytes at 0x200000.
    const uint32_t expected[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    for (uint32_t type = 0; type < 15; type++) {
        SCOPED_TRACE(type);
        SetUp();
        fake_efi::set_ranges({range(type, 0x200000, 4)});
        ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
        ASSERT_EQ(boot_params.e820_entries, 1);
        EXPECT_EQ(boot_params.e820_table[0].type, expected[type]);
        EXPECT_EQ(boot_params.e820_table[0].base, 0x200000u);
        EXPECT_EQ(boot_params.e820_table[0].length, 0x4000u);
    }
    // Types without a row are dropped.
    for (uint32_t type : {15u, 16u, 0x70000000u, 0x80000000u}) {
        SCOPED_TRACE(type);
        SetUp();
        fake_efi::set_ranges({range(type, 0x200000, 4)});
        ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
        EXPECT_EQ(boot_params.e820_entries, 0);
    }
}

TEST_F(exit_boot_test, adjacent_ranges_merge_when_their_types_translate_alike) {
    struct merge_case {
        const char *name;
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        std::vector<mem_range_entry> expected;
    };
    // Entries merge when a range starts exactly where the last kept entry ends and both translate
    // to the same type. For example, 0x10 pages at 0x100000 end at 0x110000, so the next 0x20
    // pages join them, 0x30000 bytes in all.
    const merge_case cases[] = {
        {"boot services data then conventional",
         {range(EfiBootServicesData, 0x100000, 0x10), range(EfiConventionalMemory, 0x110000, 0x20)},
         {{0x100000, 0x30000, 1}}},
        {"two runtime code ranges",
         {range(EfiRuntimeServicesCode, 0x100000, 1), range(EfiRuntimeServicesCode, 0x101000, 1)},
         {{0x100000, 0x2000, 2}}},
        {"loader data then ACPI reclaim",
         {range(EfiLoaderData, 0x100000, 1), range(EfiACPIReclaimMemory, 0x101000, 1)},
         {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 3}}},
        {"an untranslatable range between touching RAM leaves them merged",
         {range(EfiConventionalMemory, 0x100000, 1), range(15, 0x50000000, 1),
          range(EfiLoaderCode, 0x101000, 1)},
         {{0x100000, 0x2000, 1}}},
        {"a gap between ranges of one type",
         {range(EfiConventionalMemory, 0x100000, 1), range(EfiConventionalMemory, 0x102000, 1)},
         {{0x100000, 0x1000, 1}, {0x102000, 0x1000, 1}}},
        {"merging looks only at the last entry",
         {range(EfiConventionalMemory, 0x100000, 1), range(EfiACPIMemoryNVS, 0x101000, 1),
          range(EfiConventionalMemory, 0x102000, 1)},
         {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 4}, {0x102000, 0x1000, 1}}},
        {"empty map", {}, {}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_efi::set_ranges(c.map);
        // The fake sorts by address when it splits; these maps are never split (the
        // fetches take pool, not pages), so the order above is the order converted.
        ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
        ASSERT_EQ(boot_params.e820_entries, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(boot_params.e820_table[i].base, c.expected[i].base);
            EXPECT_EQ(boot_params.e820_table[i].length, c.expected[i].length);
            EXPECT_EQ(boot_params.e820_table[i].type, c.expected[i].type);
        }
        // Conversion also sets alt_mem_k to 0x8000 even for an empty map, and chains no node when
        // every entry fits the table.
        EXPECT_EQ(boot_params.alt_mem_k, 0x8000u);
        EXPECT_EQ(boot_params.hdr.setup_data, 0u);
    }
}

TEST_F(exit_boot_test, extension_is_sized_from_the_first_count) {
    struct size_case {
        uint32_t descriptors;
        uint32_t extension_size;  // 0: none allocated
    };
    // The extension holds (counted + 32 - 128) entries of 20 bytes after a 16-byte header: 97
    // gives 1 entry and 36 bytes, 96 gives none, 200 gives 104 entries.
    const size_case cases[] = {{96, 0}, {97, 36}, {200, 16 + 20 * 104}};
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.descriptors);
        SetUp();
        fake_efi::set_ranges(separate_ranges(c.descriptors));
        std::vector<uint32_t> loader_data_sizes;
        // Records only small EfiLoaderData blocks, the kind the extension uses, and lets every
        // pool request succeed.
        f().allocate_pool_status = [&](EFI_MEMORY_TYPE type, UINTN size) {
            if (type == EfiLoaderData && size < 0x1000) loader_data_sizes.push_back(uint32_t(size));
            return EFI_SUCCESS;
        };
        ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
        if (c.extension_size == 0) {
            EXPECT_TRUE(loader_data_sizes.empty());
        } else {
            ASSERT_EQ(loader_data_sizes.size(), 1u);
            EXPECT_EQ(loader_data_sizes[0], c.extension_size);
        }
    }
}

TEST_F(exit_boot_test, entries_beyond_128_go_to_an_extension_at_the_end_of_the_chain) {
    // 129 separate ranges: the table takes 128 and the extension the last one.
    fake_efi::set_ranges(separate_ranges(129));
    // Two nodes already in the chain, as the option ROM records leave them.
    setup_data_node first = {}, second = {};
    // The chain is first, then second, then nothing, so the extension must be hooked onto second.
    first.next = reinterpret_cast<uintptr_t>(&second);
    boot_params.hdr.setup_data = reinterpret_cast<uintptr_t>(&first);

    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(boot_params.e820_entries, 128);
    EXPECT_EQ(boot_params.e820_table[127].base, 0x40000000u + 127 * 0x2000);
    auto *extension = reinterpret_cast<setup_data_node *>(uintptr_t(second.next));
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->next, 0u);
    EXPECT_EQ(extension->type, SETUP_DATA_E820_EXTENSION);
    EXPECT_EQ(extension->len, 20u);
    mem_range_entry entry;
    memcpy(&entry, extension->data, sizeof entry);
    EXPECT_EQ(entry.base, 0x40000000u + 128 * 0x2000);
    EXPECT_EQ(entry.length, 0x1000u);
    EXPECT_EQ(entry.type, 1u);
    // The extension is pool memory of type EfiLoaderData.
    EXPECT_EQ(f().pool[extension].type, EfiLoaderData);

    // With an empty chain the extension becomes its head.
    SetUp();
    // 130 ranges leave two entries for the extension: 2 x 20 = 40 bytes.
    fake_efi::set_ranges(separate_ranges(130));
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    extension = reinterpret_cast<setup_data_node *>(uintptr_t(boot_params.hdr.setup_data));
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->len, 40u);
}

TEST_F(exit_boot_test, a_final_map_too_long_for_the_extension_halts) {
    // 100 descriptors counted: room for 4 beyond the table. The final map is 140 long.
    fake_efi::set_ranges(separate_ranges(100));
    // From the third GetMemoryMap call on, the firmware reports 140 ranges. The 140 - 128 = 12
    // extra entries overflow the 4-entry extension, and boot services are already exited, so the
    // stub can only halt.
    f().before_get_memory_map = [&](uint32_t index) {
        if (index == 2) fake_efi::set_ranges(separate_ranges(140));
    };
    // run catches the halt and reports it as the outcome.
    fake_efi::outcome o = fake_efi::run([&] { run_exit_boot(); });
    EXPECT_EQ(o.kind, fake_efi::outcome::halted);
    EXPECT_TRUE(f().boot_services_exited);
    EXPECT_TRUE(f().violations.empty());
}

TEST_F(exit_boot_test, the_extension_takes_up_to_32_descriptors_more_than_were_counted) {
    // 100 descriptors counted: an extension of 16 + 4 x 20 bytes. A final map of 132 needs
    // exactly that much at the 129th entry; one of 133 needs 20 bytes more.
    struct limit_case {
        uint32_t final_descriptors;
        bool fits;
    };
    // 132 ranges fill the table and exactly the four extension slots; 133 would need a fifth.
    for (const limit_case c : {limit_case{132, true}, limit_case{133, false}}) {
        SCOPED_TRACE(c.final_descriptors);
        SetUp();
        fake_efi::set_ranges(separate_ranges(100));
        f().before_get_memory_map = [&](uint32_t index) {
            if (index == 2) fake_efi::set_ranges(separate_ranges(c.final_descriptors));
        };
        EFI_STATUS status = EFI_LOAD_ERROR;
        fake_efi::outcome o = fake_efi::run([&] { status = run_exit_boot(); });
        EXPECT_TRUE(f().boot_services_exited);
        if (!c.fits) {
            EXPECT_EQ(o.kind, fake_efi::outcome::halted);
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(boot_params.e820_entries, 128);
        auto *extension = reinterpret_cast<setup_data_node *>(uintptr_t(boot_params.hdr.setup_data));
        ASSERT_NE(extension, nullptr);
        EXPECT_EQ(extension->len, 4u * 20);
        mem_range_entry last;
        // The fourth extension entry holds descriptor 131, with base 0x40000000 + 131 x 0x2000.
        memcpy(&last, extension->data + 3 * 20, sizeof last);
        EXPECT_EQ(last.base, 0x40000000u + 131 * 0x2000);
    }
}

TEST_F(exit_boot_test, firmware_info_describes_the_published_final_map) {
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    // The final map is published as a configuration table in EfiACPIReclaimMemory pool.
    // firmware_info points 20 bytes into that record, past its header, at the descriptors.
    auto *map = static_cast<memory_map_record *>(fake_efi::config_table(published::memory_map_table));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(f().pool[map].type, EfiACPIReclaimMemory);
    const firmware_info &fw_info = boot_params.firmware_info;
    EXPECT_EQ(memcmp(&fw_info.loader_signature, "EL32", 4), 0);
    EXPECT_EQ(fw_info.system_table, reinterpret_cast<uintptr_t>(&f().system_table));
    // Descriptor size and version are those the fake's GetMemoryMap reports, and the byte size
    // covers every range it returned.
    EXPECT_EQ(fw_info.descriptor_size, 48u);
    EXPECT_EQ(fw_info.descriptor_version, 1u);
    EXPECT_EQ(fw_info.memory_map, reinterpret_cast<uintptr_t>(map) + 20);
    EXPECT_EQ(fw_info.memory_map_size, f().ranges.size() * 48);
    EXPECT_EQ(fw_info.system_table_high, 0u);
    EXPECT_EQ(fw_info.memory_map_high, 0u);
    EXPECT_EQ(f().exit_boot_keys.size(), 1u);
    EXPECT_TRUE(f().violations.empty());
    // Only the published map stays allocated.
    EXPECT_EQ(f().pool.size(), 1u);
}

TEST_F(exit_boot_test, a_stale_key_is_retried_once_in_the_same_block) {
    // One stale answer, during which the fake also adds a range, so the retry must refetch the
    // map.
    f().stale_exit_attempts = 1;
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    ASSERT_EQ(f().exit_boot_keys.size(), 2u);
    // The keys differ because the stale answer bumps the fake's map key.
    EXPECT_NE(f().exit_boot_keys[0], f().exit_boot_keys[1]);
    EXPECT_TRUE(f().boot_services_exited);
    // Count, fetch, refetch: the third fetch wrote into the published block.
    EXPECT_EQ(f().get_memory_map_calls, 5u);
    EXPECT_TRUE(f().violations.empty());
    // After the first ExitBootServices only a refetch and the second attempt follow: no allocation
    // or free happens in between.
    std::vector<std::string> after_first_attempt;
    auto first = std::find(f().calls.begin(), f().calls.end(), "ExitBootServices");
    after_first_attempt.assign(first + 1, f().calls.end());
    EXPECT_EQ(after_first_attempt, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
    // The map that firmware_info shows includes the range that appeared meanwhile.
    EXPECT_EQ(boot_params.firmware_info.memory_map_size, f().ranges.size() * 48);

    // Twice stale: the second EFI_INVALID_PARAMETER is the result; no third attempt.
    SetUp();
    f().stale_exit_attempts = 2;
    EXPECT_EQ(run_exit_boot(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(f().exit_boot_keys.size(), 2u);
    // A failed second attempt still leaves the final map published.
    EXPECT_NE(fake_efi::config_table(published::memory_map_table), nullptr);
}

TEST_F(exit_boot_test, failures_before_and_between_the_attempts) {
    struct failure_case {
        const char *name;
        std::function<void(fake_efi::firmware &)> arrange;
        EFI_STATUS expected;
        bool map_published;
        uint32_t exit_attempts;  // only a stale key earns a second one
    };
    // The cases address GetMemoryMap calls by index: index 3 fails the final-map fetch and index 4
    // the refetch after a stale key.
    const failure_case cases[] = {
        {"counting map", [](fake_efi::firmware &fw) {
             // A failure while counting is reported as EFI_LOAD_ERROR, not as the firmware's own
             // status.
             fw.get_memory_map_status = [](uint32_t) { return EFI_DEVICE_ERROR; }; },
         EFI_LOAD_ERROR, false, 0},
        {"extension pool", [](fake_efi::firmware &fw) {
             fw.ranges = separate_ranges(97);
             fw.allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN size) {
                 // 97 ranges make the extension 36 bytes, the only request of that size, and that
                 // request is refused.
                 return size == 36 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; }; },
         EFI_OUT_OF_RESOURCES, false, 0},
        {"final map", [](fake_efi::firmware &fw) {
             fw.get_memory_map_status = [](uint32_t i) { return i == 3 ? EFI_DEVICE_ERROR : EFI_SUCCESS; }; },
         EFI_DEVICE_ERROR, false, 0},
        {"refetch after a stale key", [](fake_efi::firmware &fw) {
             fw.stale_exit_attempts = 1;
             fw.get_memory_map_status = [](uint32_t i) { return i == 4 ? EFI_DEVICE_ERROR : EFI_SUCCESS; }; },
         EFI_DEVICE_ERROR, true, 1},
        {"other ExitBootServices error", [](fake_efi::firmware &fw) {
             fw.exit_boot_services_status = [](uint32_t) { return EFI_DEVICE_ERROR; }; },
         EFI_DEVICE_ERROR, true, 1},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(f());
        EXPECT_EQ(run_exit_boot(), c.expected);
        EXPECT_EQ(fake_efi::config_table(published::memory_map_table) != nullptr, c.map_published);
        // The published map is the only pool block allowed to remain; every other allocation must
        // have been freed.
        EXPECT_EQ(f().pool.size(), c.map_published ? 1u : 0u);
        EXPECT_EQ(f().exit_boot_keys.size(), c.exit_attempts);
        EXPECT_TRUE(f().bad_frees.empty());
    }
}

// Calls the retry helper with a callback that fails before ExitBootServices: the published map is
// withdrawn, its pool freed and no exit attempted.
TEST_F(exit_boot_test, a_failing_callback_withdraws_and_frees_the_map) {
    exit_boot_priv priv = {&boot_params, &boot_params.firmware_info};
    auto failing = [](memory_map_record *, exit_boot_priv *) -> EFI_STATUS { return EFI_ABORTED; };
    EXPECT_EQ(exit_boot_services_with_retry(f().image_handle, &priv, failing), EFI_ABORTED);
    EXPECT_EQ(fake_efi::config_table(published::memory_map_table), nullptr);
    EXPECT_TRUE(f().pool.empty());
    EXPECT_TRUE(f().exit_boot_keys.empty());
}

// Without the flag no PCI handles are looked up. With disable_early_pci_dma_flag set, the bridge's
// command register ends at 0, and the PCI lookup comes before the final map is published.
TEST_F(exit_boot_test, pci_bus_mastering_is_switched_off_first_only_on_request) {
    fake_efi::add_pci_device(0, PCI_CLASS_BRIDGE_PCI, PCI_COMMAND_BUS_MASTER);
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(fake_efi::call_count("LocateHandleBuffer"), 0u);

    SetUp();
    fake_efi::pci_device *bridge = fake_efi::add_pci_device(0, PCI_CLASS_BRIDGE_PCI, PCI_COMMAND_BUS_MASTER);
    disable_early_pci_dma_flag = 1;
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(bridge->word(PCI_COMMAND_REGISTER), 0);
    auto pci = std::find(f().calls.begin(), f().calls.end(), "LocateHandleBuffer");
    auto published = std::find(f().calls.begin(), f().calls.end(), "InstallConfigurationTable");
    EXPECT_LT(pci, published);
}

}  // namespace
}  // namespace quarn::test
