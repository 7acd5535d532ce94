// The initrd step: the LoadFile2 device first, the "initrd=" files only without one,
// measurement, the published record, and what counts as "no initrd" or a failed boot.
#include "efistub/initrd.h"
#include "efistub/steps.h"
#include "tests/efistub-initrd/initrd_fakes.h"
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

using initrd_fake::st;

// Pointer sentinel that load() stores before each call. If record still equals it afterwards,
// load_initrd did not publish anything into it.
initrd_record *const UNTOUCHED = reinterpret_cast<initrd_record *>(uintptr_t(0x5a5a5a5a));

class initrd_test : public stub_test {
public:
    using stub_test::f;

    // Every test has file a (6000 bytes) on the own volume, so the file route always has something
    // to load.
    void SetUp() override {
        stub_test::SetUp();
        initrd_fake::install();
        device_path_from_text_protocol = nullptr;
        own = initrd_fake::add_volume(true);
        file = initrd_fake::pattern(6000, 3);
        initrd_fake::add_file(own, u"a", file);
    }

    // Passes soft limit 0x7fffffff and hard limit 0xffffffff.
    EFI_STATUS load(EFI_LOADED_IMAGE_PROTOCOL *image) {
        record = UNTOUCHED;
        return load_initrd(image, 0x7fffffff, 0xffffffff, &record);
    }
    EFI_STATUS load() { return load(&f().image); }

    std::vector<uint8_t> loaded() const {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(record->base));
        return std::vector<uint8_t>(p, p + record->size);
    }

    uint64_t loader_data_pages() {
        uint64_t pages = 0;
        for (const EFI_MEMORY_DESCRIPTOR &d : f().ranges)
            if (d.Type == EfiLoaderData) pages += d.NumberOfPages;
        return pages;
    }

    bool printed(const std::string &text) { return f().console.find(text) != std::string::npos; }

    initrd_fake::volume *own = nullptr;
    std::vector<uint8_t> file;
    initrd_record *record = nullptr;
};

// Even though "initrd=a" is present, the device wins: no file is opened. The record is an 8-byte
// EfiLoaderData pool block registered under initrd_media, and 10000 bytes occupy 3 pages.
TEST_F(initrd_test, the_device_route_loads_measures_and_publishes_without_reading_the_options) {
    stub_log_level = DEBUG_LOG_LEVEL;
    initrd_fake::add_tcg2();
    auto data = initrd_fake::pattern(10000, 7);
    initrd_fake::load_file_device *device = initrd_fake::add_load_file_device(data);
    fake_efi::set_load_options(u"initrd=a");

    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(record, UNTOUCHED);
    EXPECT_EQ(fake_efi::config_table(published::initrd_media), record);
    EXPECT_EQ(f().pool[record].size, 8u);
    EXPECT_EQ(f().pool[record].type, EfiLoaderData);
    EXPECT_EQ(record->size, 10000u);
    EXPECT_EQ(loaded(), data);
    EXPECT_EQ(loader_data_pages(), 3u);
    // Size probe and load, both with the rest of the path (the end node), no boot policy.
    ASSERT_EQ(device->file_paths.size(), 2u);
    for (EFI_DEVICE_PATH_PROTOCOL *path : device->file_paths) {
        EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE);
        EXPECT_EQ(path->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
    }
    EXPECT_EQ(device->boot_policies, (std::vector<BOOLEAN>{EFI_FALSE, EFI_FALSE}));
    EXPECT_TRUE(st().opened.empty());
    // Measured exactly once, over the loaded base and its 10000 bytes.
    EXPECT_EQ(st().measured, (std::vector<std::pair<uint64_t, uint64_t>>{{uint64_t(record->base), 10000}}));
    EXPECT_TRUE(printed("EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\r\n"));
    EXPECT_TRUE(printed("EFI stub: Measured initrd data into PCR 9\r\n"));
}

// With noinitrd_flag set, the call succeeds without a single firmware call, even though both a
// device and an option exist.
TEST_F(initrd_test, noinitrd_looks_for_nothing) {
    initrd_fake::add_load_file_device(initrd_fake::pattern(100, 1));
    fake_efi::set_load_options(u"initrd=a");
    noinitrd_flag = 1;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(record, UNTOUCHED);
    EXPECT_TRUE(f().calls.empty());
}

// Once a device is found, any failure ends the step with a printed status. Nothing is left behind:
// no pages, no pool, no table, and no option file opened.
TEST_F(initrd_test, device_failures_fail_the_boot_and_never_fall_back_to_the_options) {
    struct failure_case {
        const char *name;
        std::function<void(initrd_test &, initrd_fake::load_file_device *)> arrange;
        EFI_STATUS expected;
    } cases[] = {
        {"size probe answers success", [](initrd_test &, initrd_fake::load_file_device *d) {
             // A probe that succeeds instead of reporting a size is treated as a load error.
             d->probe_status = EFI_SUCCESS; }, EFI_LOAD_ERROR},
        {"load fails", [](initrd_test &, initrd_fake::load_file_device *d) {
             d->load_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
        {"device look-up fails otherwise", [](initrd_test &, initrd_fake::load_file_device *) {
             // This look-up status is passed through as the step's result.
             st().locate_device_path_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
        {"no pages", [](initrd_test &t, initrd_fake::load_file_device *) {
             t.f().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t, UINTN) { return EFI_OUT_OF_RESOURCES; };
         }, EFI_OUT_OF_RESOURCES},
        {"no pool for the record", [](initrd_test &t, initrd_fake::load_file_device *) {
             // Only the 8-byte record request fails, so the device's data pages were already
             // allocated and must be freed.
             t.f().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN size) {
                 return size == 8 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; };
         }, EFI_OUT_OF_RESOURCES},
        {"table not installed", [](initrd_test &t, initrd_fake::load_file_device *) {
             t.f().install_table_status = [](const EFI_GUID &, void *) { return EFI_DEVICE_ERROR; };
         }, EFI_DEVICE_ERROR},
    };
    for (const failure_case &c : cases) {
        fake_efi::reset();
        SetUp();
        initrd_fake::load_file_device *device = initrd_fake::add_load_file_device(initrd_fake::pattern(5000, 2));
        fake_efi::set_load_options(u"initrd=a");
        c.arrange(*this, device);
        EXPECT_EQ(load(), c.expected) << c.name;
        // 80 bytes hold the fixed text plus a 64-bit hex status.
        char message[80];
        snprintf(message, sizeof message, "EFI stub: ERROR: Failed to load initrd: 0x%lx\r\n",
                 static_cast<unsigned long>(c.expected));
        EXPECT_TRUE(printed(message)) << c.name << ": " << f().console;
        EXPECT_EQ(record, UNTOUCHED) << c.name;
        EXPECT_TRUE(st().opened.empty()) << c.name;
        EXPECT_EQ(loader_data_pages(), 0u) << c.name;
        EXPECT_TRUE(f().pool.empty()) << c.name;
        EXPECT_EQ(fake_efi::config_table(published::initrd_media), nullptr) << c.name;
    }
}

// With no device, outcomes that amount to "no initrd" still succeed but publish nothing. In
// contrast, a named file that is missing fails the step.
TEST_F(initrd_test, without_a_device_the_named_files_are_the_initrd) {
    struct file_case {
        const char *name;
        std::u16string options;
        std::function<void(initrd_test &)> arrange;
        EFI_STATUS expected;
        bool has_record;
        const char *message;  // printed, or null for a silent console
    } cases[] = {
        {"no option", u"root=x", [](initrd_test &) {}, EFI_SUCCESS, false, nullptr},
        {"only empty files", u"initrd=e", [](initrd_test &t) { initrd_fake::add_file(t.own, u"e", {}); },
         EFI_SUCCESS, false, nullptr},
        {"no file system", u"initrd=a", [](initrd_test &t) { static int h; t.f().image.DeviceHandle = &h; },
         EFI_SUCCESS, false, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"file missing", u"initrd=b", [](initrd_test &) {}, EFI_NOT_FOUND, false,
         "EFI stub: ERROR: Failed to load initrd: 0x8000000e\r\n"},
        {"file loaded", u"initrd=a", [](initrd_test &) {}, EFI_SUCCESS, true, nullptr},
        {"device pages not found", u"initrd=a", [](initrd_test &t) {
             initrd_fake::add_load_file_device(initrd_fake::pattern(100, 1));
             // Only the device's allocation (below the hard limit) finds nothing.
             t.f().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t limit, UINTN) {
                 // The file route asks the soft limit 0x7fffffff first and is not affected.
                 return limit == 0xffffffff ? EFI_NOT_FOUND : EFI_SUCCESS; };
         }, EFI_SUCCESS, true, nullptr},
    };
    for (const file_case &c : cases) {
        fake_efi::reset();
        SetUp();
        fake_efi::set_load_options(c.options);
        c.arrange(*this);
        EXPECT_EQ(load(), c.expected) << c.name;
        if (c.has_record) {
            ASSERT_NE(record, UNTOUCHED) << c.name;
            EXPECT_EQ(loaded(), file) << c.name;
            EXPECT_EQ(fake_efi::config_table(published::initrd_media), record) << c.name;
        } else {
            EXPECT_EQ(record, UNTOUCHED) << c.name;
            EXPECT_EQ(fake_efi::config_table(published::initrd_media), nullptr) << c.name;
            EXPECT_EQ(loader_data_pages(), 0u) << c.name;
        }
        // The information messages stay below the default level.
        if (c.message == nullptr) {
            EXPECT_EQ(f().console, "") << c.name;
        } else {
            EXPECT_TRUE(printed(c.message)) << c.name << ": " << f().console;
        }
        // Successful cases never print the load-failure message, including the one that prints the
        // fs_proto error.
        if (c.expected == EFI_SUCCESS) {
            EXPECT_FALSE(printed("Failed to load initrd")) << c.name;
        }
    }
}

// At debug level the file route announces itself. No TCG2 protocol is installed here.
TEST_F(initrd_test, the_file_route_says_so_at_debug_level) {
    stub_log_level = DEBUG_LOG_LEVEL;
    fake_efi::set_load_options(u"initrd=a");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_TRUE(printed("EFI stub: Loaded initrd from command line option\r\n"));
    // No measurement protocol: nothing measured, no announcement.
    EXPECT_FALSE(printed("Measured"));
}

// With a null image the options are never consulted: there are no protocol calls and the record
// stays untouched. A device alone still loads its 100 bytes.
TEST_F(initrd_test, without_an_image_only_the_device_counts) {
    fake_efi::set_load_options(u"initrd=a");
    EXPECT_EQ(load(nullptr), EFI_SUCCESS);
    EXPECT_EQ(record, UNTOUCHED);
    EXPECT_EQ(fake_efi::call_count("LocateProtocol") + fake_efi::call_count("HandleProtocol"), 0u);

    initrd_fake::add_load_file_device(initrd_fake::pattern(100, 1));
    ASSERT_EQ(load(nullptr), EFI_SUCCESS);
    ASSERT_NE(record, UNTOUCHED);
    EXPECT_EQ(record->size, 100u);
}

}  // namespace
}  // namespace quarn::test
