// The whole UEFI entry sequence against the fake firmware, with a small kernel that the
// test compresses itself: the record handed to the kernel, the jump, and every failure
// path with its messages, releases and exit status.
#include <string.h>

#include <memory>

#include "extract/core.h"
#include "extract/lzma.h"
#include "efistub/steps.h"
#include "quarn/lzma_alone_encode.h"
#include "tests/efistub-initrd/initrd_fakes.h"
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

using fake_efi::outcome;
using fake_efi::range;

// Shape of the hand-built kernel: the entry lies ENTRY_OFFSET past the load address, the only
// PT_LOAD segment occupies file bytes SEGMENT_OFFSET up to SEGMENT_OFFSET + SEGMENT_SIZE, and
// RELOCATED_WORD is the one word the relocation list names.
constexpr uint32_t MiB = 0x100000;
constexpr uint32_t ENTRY_OFFSET = 0x40;
constexpr uint32_t SEGMENT_OFFSET = 0x100;
constexpr uint32_t SEGMENT_SIZE = 0x100;
constexpr uint32_t RELOCATED_WORD = 0x10;  // offset in the placed kernel
// Holds a link-time virtual address, so relocation must move it by exactly the distance the kernel
// moved: the boot test expects RELOCATED_VALUE + (18 MiB - kernel_load_address).
constexpr uint32_t RELOCATED_VALUE = kernel_virtual_load_address + 0x20;
// The buffer size the boot test expects from the default layout: 0x998000 bytes / 4096 = 0x998
// pages.
constexpr uint32_t BUFFER_PAGES = 0x998;

// Stores host-order values into the image; operator[] is unchecked, so the offset plus width must
// lie inside the vector.
void put32(std::vector<uint8_t> &v, uint32_t offset, uint32_t value) { memcpy(&v[offset], &value, 4); }
void put16(std::vector<uint8_t> &v, uint32_t offset, uint16_t value) { memcpy(&v[offset], &value, 2); }

// An ELF file with one PT_LOAD segment linked at the load address, followed by a
// relocation list with one entry (the word at RELOCATED_WORD).
std::vector<uint8_t> small_kernel(uint32_t padding = 0) {
    // Headers fill the first SEGMENT_OFFSET bytes and the segment the next SEGMENT_SIZE, and
    // padding only lengthens the file: with no padding the image is 0x200 bytes before the list is
    // appended.
    std::vector<uint8_t> image(SEGMENT_OFFSET + SEGMENT_SIZE + padding);
    memcpy(&image[0], "\x7f" "ELF", 4);
    image[4] = 1;  // 32-bit
    image[5] = 1;  // little-endian
    // e_entry, the link-time entry, which the boot test expects to come back moved to 18 MiB +
    // ENTRY_OFFSET.
    put32(image, 0x18, kernel_load_address + ENTRY_OFFSET);
    // Program headers start right after the 52-byte 32-bit ELF header.
    put32(image, 0x1c, 52);  // e_phoff
    put16(image, 0x2c, 1);   // e_phnum
    // Fields at 32-bit ELF program header offsets: p_type, p_offset, p_paddr at 0x0c and p_filesz
    // at 0x10; every other field stays zero.
    put32(image, 52 + 0x00, 1);  // PT_LOAD
    put32(image, 52 + 0x04, SEGMENT_OFFSET);
    put32(image, 52 + 0x0c, kernel_load_address);
    put32(image, 52 + 0x10, SEGMENT_SIZE);
    // The pattern's first byte is 1 and its last is (0xff * 7 + 1) truncated to a byte, so the
    // boot test can check both ends of the copy.
    for (uint32_t i = 0; i < SEGMENT_SIZE; i++) image[SEGMENT_OFFSET + i] = uint8_t(i * 7 + 1);
    // Overwrites four pattern bytes with the value that must be relocated.
    put32(image, SEGMENT_OFFSET + RELOCATED_WORD, RELOCATED_VALUE);
    // A leading 0 and the virtual address of the relocated word, appended after any padding;
    // unpadded, the image totals 0x208 bytes.
    uint32_t list[] = {0, kernel_virtual_load_address + RELOCATED_WORD};
    image.insert(image.end(), reinterpret_cast<uint8_t *>(list), reinterpret_cast<uint8_t *>(list + 2));
    return image;
}

// LZMA-alone stream (lc 3, lp 0, pb 2) followed by the 4-byte unpacked length.
std::vector<uint8_t> compress(const std::vector<uint8_t> &data) {
    // The unpacked length follows the stream as a 4-byte word in host byte order.
    std::vector<uint8_t> out = quarn::lzma_alone_encode(data, {6, 1 << 20});
    uint32_t length = uint32_t(data.size());
    out.insert(out.end(), reinterpret_cast<uint8_t *>(&length), reinterpret_cast<uint8_t *>(&length) + 4);
    return out;
}

// Fixture that rebuilds kernel, payload and the extraction heap state. Tests that loop over cases
// call SetUp again for each case, so every case starts from the same state.
class entry_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        stub_system_table = nullptr;  // the entry sets it
        kernel = small_kernel();
        payload = compress(kernel);
        use_payload();
        // The extraction heap bounds and counters are globals that outlive a boot, so they are
        // zeroed for each case.
        heap_start = heap_end = heap_next = 0;
        heap_live_count = 0;
        saved_zero_page = nullptr;
        // The first 2 MiB-aligned slot at or above 16 MiB is 18 MiB, so the kernel is
        // relocated.
        fake_efi::set_ranges({range(EfiBootServicesCode, 0, 0xa0), range(EfiConventionalMemory, MiB, 15 * 256),
                              range(EfiBootServicesData, 16 * MiB, 256),
                              range(EfiConventionalMemory, 17 * MiB, 239 * 256),
                              range(EfiMemoryMappedIO, 0xfec00000, 1)});
        // The boot test expects this text, as a NUL-terminated byte string, behind cmd_line_ptr.
        fake_efi::set_load_options(u"console=ttyS0 root=/dev/vda");
    }
public:
    // Public so failure arrangers can call it after editing kernel or payload. It must follow any
    // change to either, because the stub reads the payload through the registered address and
    // these sizes.
    void use_payload() {
        set_compressed_payload_address(payload.data());
        // The last two fields are the payload size and the unpacked size. 0x998000 is the span the
        // boot test expects the kernel buffer to cover, and 0x527000 and the 0x7ca000/0x3b000 pair
        // come back as the text ranges in the attribute test.
        kernel_layout = {0x998000, 0x3b000, 0x7ca000, 0x527000, uint32_t(payload.size()), uint32_t(kernel.size())};
        // Large enough that the single relocation at RELOCATED_WORD falls inside; the failure
        // table lowers it below that offset.
        relocation_limit = 0x1000;
    }
    // Runs efi_stub_entry under the fake's run, which reports jumped, exited or halted instead of
    // leaving the process.
    outcome boot() {
        return fake_efi::run([&] { efi_stub_entry(f().image_handle, &f().system_table); });
    }
    std::vector<uint8_t> kernel, payload;
};

// Enters through pe_entry_point rather than efi_stub_entry, so the whole path from the PE entry to
// the jump is exercised.
TEST_F(entry_test, boots_the_kernel_with_a_fresh_record) {
    outcome o = fake_efi::run([&] { pe_entry_point(f().image_handle, &f().system_table); });
    ASSERT_EQ(o.kind, outcome::jumped) << f().console;
    EXPECT_EQ(f().console, "");
    EXPECT_TRUE(f().boot_services_exited);
    EXPECT_TRUE(f().violations.empty());

    // The kernel buffer: EfiLoaderCode pages at the first slot, unpacked and relocated.
    const uint32_t buffer = 18 * MiB;
    // The first AllocateAddress request is the kernel buffer.
    auto slot = std::find_if(f().page_calls.begin(), f().page_calls.end(),
                             [](const fake_efi::page_call &c) { return c.allocate_type == AllocateAddress; });
    ASSERT_NE(slot, f().page_calls.end());
    EXPECT_EQ(slot->address, buffer);
    EXPECT_EQ(slot->pages, BUFFER_PAGES);
    EXPECT_EQ(slot->memory_type, uint32_t(EfiLoaderCode));
    EXPECT_EQ(o.entry, buffer + ENTRY_OFFSET);
    // The fake hands out real host addresses inside its reserved arena, so the placed kernel can
    // be read in place.
    const uint8_t *placed = reinterpret_cast<const uint8_t *>(uintptr_t(buffer));
    EXPECT_EQ(placed[0], 1);
    EXPECT_EQ(placed[SEGMENT_SIZE - 1], uint8_t((SEGMENT_SIZE - 1) * 7 + 1));
    uint32_t word;
    memcpy(&word, placed + RELOCATED_WORD, 4);
    // The kernel was linked at kernel_load_address and placed at 18 MiB, so relocation adds that
    // difference.
    EXPECT_EQ(word, RELOCATED_VALUE + (buffer - kernel_load_address));

    // ESI = EDI = the record, EAX = its e820 entries.
    zero_page *zp = o.boot_params;
    ASSERT_NE(zp, nullptr);
    EXPECT_EQ(saved_zero_page, zp);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zp) % 4096, 0u);
    // The kernel gets the e820 entry count in EAX as well as inside the record.
    EXPECT_EQ(o.eax, zp->e820_entries);

    // Exactly the fields the stub writes; no header magic, version or loadflags.
    boot_header expected = {};
    expected.root_flags = 1;
    expected.vid_mode = 0xffff;
    expected.type_of_loader = 0x21;
    expected.initrd_addr_max = 0x7fffffff;
    expected.cmd_line_ptr = zp->hdr.cmd_line_ptr;
    EXPECT_EQ(memcmp(&zp->hdr, &expected, sizeof expected), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(uintptr_t(zp->hdr.cmd_line_ptr)), "console=ttyS0 root=/dev/vda");
    EXPECT_EQ(zp->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(zp->ext_ramdisk_image, 0u);
    EXPECT_EQ(zp->secure_boot, 2);  // no SecureBoot variable: disabled
    EXPECT_EQ(zp->alt_mem_k, 0x8000u);
    EXPECT_EQ(memcmp(&zp->firmware_info.loader_signature, "EL32", 4), 0);
    EXPECT_EQ(zp->firmware_info.system_table, reinterpret_cast<uintptr_t>(&f().system_table));

    // The e820 table is the final map: the kernel buffer and the record now sit in it.
    ASSERT_GE(zp->e820_entries, 2);
    // The fake map's first range starts at address 0.
    EXPECT_EQ(zp->e820_table[0].base, 0u);
    bool buffer_is_ram = false;
    for (uint32_t i = 0; i < zp->e820_entries; i++) {
        const mem_range_entry &e = zp->e820_table[i];
        // The buffer counts as RAM only if one type 1 entry contains all 0x998000 bytes of it.
        if (e.base <= buffer && buffer + 0x998000 <= e.base + e.length) buffer_is_ram = e.type == 1;
    }
    EXPECT_TRUE(buffer_is_ram);
    EXPECT_EQ(zp->e820_table[zp->e820_entries - 1].type, 2u);  // the MMIO range
}

// Each size gets a fresh SetUp and a fake load-file device that serves a pattern of that many
// bytes.
TEST_F(entry_test, an_initrd_reaches_the_record_only_when_it_holds_bytes) {
    for (uint32_t size : {5000u, 0u}) {
        SCOPED_TRACE(size);
        SetUp();
        initrd_fake::install();
        initrd_fake::add_load_file_device(initrd_fake::pattern(size, 7));
        outcome o = boot();
        ASSERT_EQ(o.kind, outcome::jumped) << f().console;
        // The device's initrd is published either way, an empty one too.
        auto *record = static_cast<initrd_record *>(fake_efi::config_table(published::initrd_media));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->size, size);
        const zero_page *zp = o.boot_params;
        // An empty initrd leaves ramdisk_image at 0, while ramdisk_size simply mirrors the size.
        EXPECT_EQ(zp->hdr.ramdisk_image, size != 0 ? record->base : 0u);
        EXPECT_EQ(zp->hdr.ramdisk_size, size);
        EXPECT_EQ(zp->ext_ramdisk_image, 0u);
        EXPECT_EQ(zp->ext_ramdisk_size, 0u);
    }
}

TEST_F(entry_test, kernel_buffer_covers_the_larger_of_init_size_and_unpacked_image) {
    struct size_case {
        uint32_t init_size, padding, pages;
    };
    // The small kernel is 0x208 bytes unpacked; padded by 0x3dfc it is 0x4004.
    const size_case cases[] = {{0x998000, 0, 0x998}, {0x1000, 0x3dfc, 6}, {0x5fff, 0, 6}};
    // In the third case the 0x5fff init size is larger than the 0x208-byte image and rounds up to
    // 6 pages. In the second case the 0x4004-byte padded image is larger than the 0x1000 init size
    // and decides the count instead.
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.init_size);
        SetUp();
        kernel = small_kernel(c.padding);
        payload = compress(kernel);
        use_payload();
        // Overridden after use_payload, which would otherwise restore the default layout.
        kernel_layout.kernel_init_size = c.init_size;
        kernel_layout.kernel_text_size = 0x1000;
        kernel_layout.kernel_init_text_offset = 0x1000;
        kernel_layout.kernel_init_text_size = 0x1000;
        ASSERT_EQ(boot().kind, outcome::jumped) << f().console;
        auto slot = std::find_if(f().page_calls.begin(), f().page_calls.end(),
                                 [](const fake_efi::page_call &p) { return p.allocate_type == AllocateAddress; });
        ASSERT_NE(slot, f().page_calls.end());
        EXPECT_EQ(slot->pages, c.pages);
    }
}

// The last mem_encrypt option wins: on followed by off leaves xloadflags at 0, and unrelated
// options leave it at 0 too.
TEST_F(entry_test, memory_encryption_request_sets_the_loadflag) {
    struct encrypt_case {
        const char16_t *options;
        uint16_t xloadflags;
    };
    const encrypt_case cases[] = {
        {u"quiet", 0}, {u"mem_encrypt=off", 0}, {u"mem_encrypt=on", 0x80}, {u"mem_encrypt=on mem_encrypt=off", 0}};
    for (const encrypt_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.options)));
        SetUp();
        fake_efi::set_load_options(c.options);
        outcome o = boot();
        ASSERT_EQ(o.kind, outcome::jumped);
        EXPECT_EQ(o.boot_params->hdr.xloadflags, c.xloadflags);
    }
}

TEST_F(entry_test, kernel_text_is_made_read_only_and_executable_where_the_firmware_allows) {
    // Installed before the boot so the stub's attribute calls land in attribute_calls.
    fake_efi::install_memory_attribute_protocol();
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::jumped);
    const uint64_t buffer = 18 * MiB;
    ASSERT_EQ(f().attribute_calls.size(), 4u);
    struct expected_call {
        char kind;
        uint64_t base, length, attributes;
    };
    // Each range is first made read-only and then has its execute protection cleared: the text at
    // the buffer start, then the init text 0x7ca000 into the buffer.
    const expected_call expected[] = {{'s', buffer, 0x527000, EFI_MEMORY_RO},
                                      {'c', buffer, 0x527000, EFI_MEMORY_XP},
                                      {'s', buffer + 0x7ca000, 0x3b000, EFI_MEMORY_RO},
                                      {'c', buffer + 0x7ca000, 0x3b000, EFI_MEMORY_XP}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f().attribute_calls[i].kind, expected[i].kind);
        EXPECT_EQ(f().attribute_calls[i].base, expected[i].base);
        EXPECT_EQ(f().attribute_calls[i].length, expected[i].length);
        EXPECT_EQ(f().attribute_calls[i].attributes, expected[i].attributes);
    }
}

TEST_F(entry_test, a_stale_map_key_is_retried_and_the_kernel_still_starts) {
    // The first ExitBootServices call gets a stale-key answer; the second, made with a fresh key,
    // succeeds.
    f().stale_exit_attempts = 1;
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::jumped);
    EXPECT_EQ(f().exit_boot_keys.size(), 2u);
    EXPECT_TRUE(f().violations.empty());
}

// Every failure that reaches the end of the entry prints this line last; failures while placing
// the kernel, the attribute failure included, print DECOMPRESS before it.
const char FINAL[] = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
const char DECOMPRESS[] = "EFI stub: ERROR: Failed to decompress kernel\r\n";

TEST_F(entry_test, failures_end_in_exit_with_their_messages_and_releases) {
    struct failure_case {
        const char *name;
        std::function<void(entry_test &)> arrange;
        EFI_STATUS status;
        std::string console;
        // Read from the FreePages log: any one-page free counts as the record's release, and a
        // BUFFER_PAGES free at 18 MiB counts as the buffer's.
        bool zero_page_released;
        bool buffer_released;
    };
    // Arrangers that edit kernel or payload call use_payload again to register the result. The
    // no-slot case keeps only conventional memory from 1 to 16 MiB, so no slot exists at or above
    // 16 MiB. The corrupt case spoils the stream's first byte, and the non-ELF case breaks the
    // 0x7f magic byte. The header case declares 0x800 program headers of 32 bytes, 64 KiB, which
    // the extraction heap cannot hold.
    const failure_case cases[] = {
        {"system table signature",
         [](entry_test &) { fake_efi::fw().system_table.Hdr.Signature ^= 1; },
         EFI_INVALID_PARAMETER, "", false, false},
        {"loaded image protocol",
         [](entry_test &) { fake_efi::fw().protocols.clear(); },
         EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", false, false},
        {"zero_page pages",
         [](entry_test &) { fake_efi::fw().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t, UINTN) {
             // Every AllocatePages fails, the record's included; nothing exists yet to release and
             // no message is printed.
             return EFI_OUT_OF_RESOURCES; }; },
         EFI_OUT_OF_RESOURCES, "", false, false},
        {"command line pool",
         [](entry_test &) { fake_efi::fw().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN) {
             // Every AllocatePool fails; the record's page already exists and is released, without
             // a message.
             return EFI_OUT_OF_RESOURCES; }; },
         EFI_OUT_OF_RESOURCES, "", true, false},
        {"options pool",
         [](entry_test &) {
             // The counter lives in a shared_ptr because the lambda is copied into std::function
             // and outlives this arranger's scope; only the second pool request fails.
             auto calls = std::make_shared<int>(0);
             fake_efi::fw().allocate_pool_status = [calls](EFI_MEMORY_TYPE, UINTN) {
                 return ++*calls == 2 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS; };
         },
         EFI_BUFFER_TOO_SMALL, std::string("EFI stub: ERROR: Failed to parse options\r\n") + FINAL, false, false},
        {"no slot for the kernel",
         [](entry_test &) { fake_efi::set_ranges({range(EfiConventionalMemory, MiB, 15 * 256)}); },
         EFI_OUT_OF_RESOURCES, std::string(DECOMPRESS) + FINAL, false, false},
        {"corrupt payload",
         [](entry_test &t) { t.payload[0] = 0xe1; t.use_payload(); },
         EFI_LOAD_ERROR,
         std::string("EFI stub: WARNING: Decompression failed: bad header\r\n") + DECOMPRESS + FINAL, false, true},
        // The extraction core's own failures end as the decoder's do.
        {"payload not an ELF file",
         [](entry_test &t) { t.kernel[0] = 0x7e; t.payload = compress(t.kernel); t.use_payload(); },
         EFI_LOAD_ERROR,
         std::string("EFI stub: WARNING: Decompression failed: Kernel is not a valid ELF file\r\n") + DECOMPRESS +
             FINAL,
         false, true},
        {"program headers beyond the heap",
         [](entry_test &t) { put16(t.kernel, 0x2c, 0x800); t.payload = compress(t.kernel); t.use_payload(); },
         EFI_LOAD_ERROR,
         std::string("EFI stub: WARNING: Decompression failed: Failed to allocate space for phdrs\r\n") +
             DECOMPRESS + FINAL,
         false, true},
        {"relocation outside the kernel",
         [](entry_test &) { relocation_limit = RELOCATED_WORD - 4; },
         EFI_LOAD_ERROR,
         std::string("EFI stub: WARNING: Decompression failed: 32-bit relocation outside of kernel!\r\n\r\n") +
             DECOMPRESS + FINAL,
         false, true},
        {"text protection",
         [](entry_test &) {
             // The stub cannot clear EFI_MEMORY_XP; the boot ends with that status and, unlike the
             // extraction failures, no free of the buffer is expected.
             fake_efi::install_memory_attribute_protocol();
             fake_efi::fw().clear_attributes_status = EFI_ACCESS_DENIED;
         },
         EFI_ACCESS_DENIED,
         std::string("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n") + DECOMPRESS + FINAL, false,
         false},
        {"exit_boot",
         [](entry_test &) { fake_efi::fw().exit_boot_services_status = [](uint32_t) { return EFI_DEVICE_ERROR; }; },
         EFI_DEVICE_ERROR, std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + FINAL, false, false},
    };
    // Each case starts from a fresh SetUp, then its arranger alters the firmware or the fixture
    // before the boot.
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Arrangers receive the fixture itself, so they can edit kernel, payload and globals such
        // as relocation_limit.
        c.arrange(*this);
        outcome o = boot();
        ASSERT_EQ(o.kind, outcome::exited);
        EXPECT_EQ(o.exit_status, c.status);
        EXPECT_EQ(f().console, c.console);
        EXPECT_TRUE(f().bad_frees.empty());
        EXPECT_TRUE(f().violations.empty());
        bool zero_page_freed = false, buffer_freed = false;
        for (const fake_efi::page_call &call : f().page_calls) {
            if (call.kind != 'f') continue;
            zero_page_freed |= call.pages == 1;
            buffer_freed |= call.pages == BUFFER_PAGES && call.address == 18 * MiB;
        }
        EXPECT_EQ(zero_page_freed, c.zero_page_released);
        EXPECT_EQ(buffer_freed, c.buffer_released);
        if (c.status == EFI_INVALID_PARAMETER) {
            // A foreign system table: nothing is asked of it but Exit.
            EXPECT_EQ(f().calls, (std::vector<std::string>{"Exit"}));
        }
    }
}

}  // namespace
}  // namespace quarn::test
