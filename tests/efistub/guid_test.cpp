// Every GUID the image names against its published text form.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "quarn/efi_guid.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

// Renders the GUID's sixteen bytes in memory order as 32 lowercase hex digits, with no dashes and
// no field reordering, so two GUIDs can be compared as strings and a failure prints both raw
// layouts. For example, the bytes 0x27, 0xe4 start the string "27e4".
std::string hex(const EFI_GUID &guid) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&guid);
    std::string s;
    // Two hex digits plus the terminator that snprintf always writes; passing sizeof two keeps
    // each write inside the buffer.
    char two[3];
    for (int i = 0; i < 16; i++) {
        snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

// Checks the text parser against a layout written out by hand. The first three fields (8, 4 and 4
// digits) are stored little-endian, so "5568e427" becomes 27 e4 68 55 and "68fc" becomes fc 68.
// The last sixteen digits keep their text order: ac 74 ca 55 52 31 cc 68.
TEST(guid_test, the_text_form_gives_the_uefi_byte_layout) {
    // 5568e427-68fc-4f3d-ac74-ca555231cc68 byte by byte, as a device path carries it.
    const uint8_t expected[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    // The upper-case first field also checks that hex digits are accepted in either case.
    EFI_GUID parsed = guid_from_text("5568E427-68fc-4f3d-ac74-ca555231cc68");
    // On a mismatch, the streamed hex shows the bytes the parser actually produced.
    EXPECT_EQ(memcmp(&parsed, expected, 16), 0) << hex(parsed);
}

// Each row pairs a constant compiled into the image with a GUID built separately from text.
// EXPECT_EQ keeps going after a failure, so every wrong constant is reported in one run, each
// tagged with its name.
TEST(guid_test, every_constant_matches_its_published_text) {
    struct row {
        const char *name;
        // A reference binds the constant object itself, so the row checks the exact bytes the
        // image uses.
        const EFI_GUID &constant;
        EFI_GUID text;
    };
    // The first rows take their expected values from the published table in guid_text.h. The rest
    // parse their text form inline.
    const row rows[] = {
        {"EFI_ACPI_20_TABLE_GUID", EFI_ACPI_20_TABLE_GUID, published::acpi_20_table},
        {"ACPI_TABLE_GUID", ACPI_TABLE_GUID, published::acpi_table},
        {"CONSOLE_OUT_DEVICE_TAG_GUID", CONSOLE_OUT_DEVICE_TAG_GUID, published::console_out_device_tag},
        {"MOK_VARIABLE_VENDOR_GUID", MOK_VARIABLE_VENDOR_GUID, published::mok_variable_vendor},
        {"QUARN_MEMORY_MAP_CONFIG_TABLE_GUID", QUARN_MEMORY_MAP_CONFIG_TABLE_GUID, published::memory_map_table},
        {"QUARN_TPM_LOG_CONFIG_TABLE_GUID", QUARN_TPM_LOG_CONFIG_TABLE_GUID, published::tpm_log_table},
        {"QUARN_SEED_CONFIG_TABLE_GUID", QUARN_SEED_CONFIG_TABLE_GUID, published::seed_table},
        {"QUARN_EFI_INITRD_MEDIA_GUID", QUARN_EFI_INITRD_MEDIA_GUID, published::initrd_media},
        // The firmware's protocols, tables and variables, as the UEFI and TCG documents
        // print them.
        {"EFI_LOADED_IMAGE_PROTOCOL_GUID", EFI_LOADED_IMAGE_PROTOCOL_GUID,
         guid_from_text("5b1b31a1-9562-11d2-8e3f-00a0c969723b")},
        {"EFI_DEVICE_PATH_PROTOCOL_GUID", EFI_DEVICE_PATH_PROTOCOL_GUID,
         guid_from_text("09576e91-6d3f-11d2-8e39-00a0c969723b")},
        {"EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
         guid_from_text("05c99a21-c70f-4ad2-8a5f-35df3343f51e")},
        {"EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID", EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID,
         guid_from_text("387477c1-69c7-11d2-8e39-00a0c969723b")},
        {"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID", EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID,
         guid_from_text("387477c2-69c7-11d2-8e39-00a0c969723b")},
        {"EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID", EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID,
         guid_from_text("f4560cf6-40ec-4b4a-a192-bf1d57d0b189")},
        {"EFI_PCI_IO_PROTOCOL_GUID", EFI_PCI_IO_PROTOCOL_GUID,
         guid_from_text("4cf5b200-68b8-4ca5-9eec-b23e3f50029a")},
        {"EFI_LOAD_FILE2_PROTOCOL_GUID", EFI_LOAD_FILE2_PROTOCOL_GUID,
         guid_from_text("4006c0c1-fcb3-403e-996d-4a6c8724e06d")},
        {"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
         guid_from_text("964e5b22-6459-11d2-8e39-00a0c969723b")},
        {"EFI_FILE_INFO_ID", EFI_FILE_INFO_ID, guid_from_text("09576e92-6d3f-11d2-8e39-00a0c969723b")},
        {"EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
         guid_from_text("9042a9de-23dc-4a38-96fb-7aded080516a")},
        {"EFI_RNG_PROTOCOL_GUID", EFI_RNG_PROTOCOL_GUID, guid_from_text("3152bca5-eade-433d-862e-c01cdc291f44")},
        {"EFI_RNG_ALGORITHM_RAW", EFI_RNG_ALGORITHM_RAW, guid_from_text("e43176d7-b6e8-4827-b784-7ffdc4b68561")},
        {"EFI_TCG2_PROTOCOL_GUID", EFI_TCG2_PROTOCOL_GUID, guid_from_text("607f766c-7455-42be-930b-e4d76db2720f")},
        {"EFI_TCG2_FINAL_EVENTS_TABLE_GUID", EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
         guid_from_text("1e2ed096-30e2-4254-bd89-863bbef82325")},
        {"EFI_CC_MEASUREMENT_PROTOCOL_GUID", EFI_CC_MEASUREMENT_PROTOCOL_GUID,
         guid_from_text("96751a3d-72f4-41a6-a794-ed5d0e67ae6b")},
        {"EFI_CC_FINAL_EVENTS_TABLE_GUID", EFI_CC_FINAL_EVENTS_TABLE_GUID,
         guid_from_text("dd4a4648-2de7-4665-964d-21d9ef5fb446")},
        {"EFI_GLOBAL_VARIABLE", EFI_GLOBAL_VARIABLE, guid_from_text("8be4df61-93ca-11d2-aa0d-00e098032b8c")},
    };
    for (const row &r : rows) {
        // Comparing hex strings instead of calling memcmp puts both byte layouts in the failure
        // message.
        EXPECT_EQ(hex(r.constant), hex(r.text)) << r.name;
    }
}

}  // namespace
}  // namespace quarn::test
