// Kernel text protection through the memory attribute protocol.
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

class text_protect_test : public stub_test {
protected:
    void with_protocol() {
        fake_efi::install_memory_attribute_protocol();
        // unprotect_memory_range reads this global; left null, it asks the firmware nothing.
        memory_attribute_protocol = &f().memory_attribute;
    }
};

// The start rounds down and the end up to 4 KiB: 0x2000ff0 + 0x20 ends at 0x2001010, so the range
// becomes 0x2000000 to 0x2002000, length 0x2000; RO is then set ('s') and XP cleared ('c') over
// that same range.
TEST_F(text_protect_test, ranges_widen_to_whole_pages) {
    struct range_case {
        uint32_t start, size;
        uint64_t base, length;
    };
    const range_case cases[] = {
        {0x2000000, 0x10, 0x2000000, 0x1000},
        {0x2000ff0, 0x20, 0x2000000, 0x2000},
        {0x2000000, 0x527000, 0x2000000, 0x527000},
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.start);
        SetUp();
        with_protocol();
        EXPECT_EQ(unprotect_memory_range(c.start, c.size), EFI_SUCCESS);
        ASSERT_EQ(f().attribute_calls.size(), 2u);
        const fake_efi::attribute_call &ro = f().attribute_calls[0], &xp = f().attribute_calls[1];
        EXPECT_EQ(ro.kind, 's');
        EXPECT_EQ(ro.attributes, EFI_MEMORY_RO);
        EXPECT_EQ(xp.kind, 'c');
        EXPECT_EQ(xp.attributes, EFI_MEMORY_XP);
        for (const fake_efi::attribute_call *call : {&ro, &xp}) {
            EXPECT_EQ(call->base, c.base);
            EXPECT_EQ(call->length, c.length);
        }
    }
}

// Without the protocol the call succeeds silently.
TEST_F(text_protect_test, without_the_protocol_nothing_is_asked) {
    EXPECT_EQ(unprotect_memory_range(0x2000000, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(f().attribute_calls.empty());
    EXPECT_EQ(f().console, "");
}

// The RO step runs first and its failure stops there; each step warns with its own message and
// returns its own status.
TEST_F(text_protect_test, a_failing_step_warns_and_passes_its_status_back) {
    with_protocol();
    f().set_attributes_status = EFI_UNSUPPORTED;
    EXPECT_EQ(unprotect_memory_range(0x2000000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(f().attribute_calls.size(), 1u);  // no XP step after a failed RO step
    EXPECT_EQ(f().console, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

    SetUp();
    with_protocol();
    f().clear_attributes_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(unprotect_memory_range(0x2000000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(f().console, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

// remap_image_protection first queries the region, then sets the first 0x2000 bytes read-only; if
// the region was XP, XP is cleared from that code part, otherwise the remaining 0x3000 bytes from
// 0x3002000 are set XP.
TEST_F(text_protect_test, whole_image_remap_sets_code_read_only_and_the_other_part_by_xp) {
    fake_efi::install_memory_attribute_protocol();
    f().current_attributes = EFI_MEMORY_XP;
    remap_image_protection(0x3000000, 0x5000, 0x2000);
    ASSERT_EQ(f().attribute_calls.size(), 3u);
    EXPECT_EQ(f().attribute_calls[1].kind, 's');
    EXPECT_EQ(f().attribute_calls[1].length, 0x2000u);
    EXPECT_EQ(f().attribute_calls[2].kind, 'c');  // XP region: make the code executable
    EXPECT_EQ(f().attribute_calls[2].length, 0x2000u);

    SetUp();
    fake_efi::install_memory_attribute_protocol();
    f().current_attributes = 0;
    remap_image_protection(0x3000000, 0x5000, 0x2000);
    ASSERT_EQ(f().attribute_calls.size(), 3u);
    EXPECT_EQ(f().attribute_calls[2].kind, 's');  // executable region: data made XP
    EXPECT_EQ(f().attribute_calls[2].base, 0x3002000u);
    EXPECT_EQ(f().attribute_calls[2].length, 0x3000u);
    EXPECT_EQ(f().attribute_calls[2].attributes, EFI_MEMORY_XP);

    SetUp();
    fake_efi::install_memory_attribute_protocol();
    // The failed query is the only logged call, and the warning prints its status in hex.
    f().get_attributes_status = EFI_UNSUPPORTED;
    remap_image_protection(0x3000000, 0x5000, 0x2000);
    EXPECT_EQ(f().attribute_calls.size(), 1u);
    EXPECT_EQ(f().console,
              "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\r\n");
}

}  // namespace
}  // namespace quarn::test
