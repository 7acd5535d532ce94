// Files named by "initrd=" options: name rules, the one growing block, the two ways to a
// volume, chunked reads, the address limits and every failure freeing what was loaded.
#include <string.h>

#include "efistub/initrd.h"
#include "tests/efistub-initrd/initrd_fakes.h"
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

using initrd_fake::st;

// Sentinel that load() writes into both outputs before each call; if an output still holds it
// afterwards, the function never wrote that output.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;
// One MiB. The chunked-read test expects a 3 * MIB file to be read as three requests of MIB each.
constexpr uint32_t MIB = 0x100000;

// Each test starts from a fresh fake firmware with the initrd fakes installed and one volume, the
// image's own. Tests that loop over cases call fake_efi::reset() and SetUp() again, which rebuilds
// `own`, so files must be added again after that.
class files_test : public stub_test {
public:
    using stub_test::f;

    void SetUp() override {
        stub_test::SetUp();
        initrd_fake::install();
        // The code under test caches the text protocol here, and the LocateProtocol count test
        // shows it outlives a call. Clearing it keeps a pointer from an earlier test out of this
        // one.
        device_path_from_text_protocol = nullptr;
        own = initrd_fake::add_volume(true);
    }

    // Default limits are soft 0x7fffffff and hard 0xffffffff, as in the address-limit test.
    EFI_STATUS load(uint32_t soft = 0x7fffffff, uint32_t hard = 0xffffffff) {
        address = size = UNTOUCHED;
        return load_option_files(&f().image, u"initrd=", 14, soft, hard, &address, &size);
    }

    // Only meaningful after success; on failure address still holds UNTOUCHED.
    std::vector<uint8_t> block() const {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
        return std::vector<uint8_t>(p, p + size);
    }

    // Sums the EfiLoaderData pages left in the fake memory map. Zero after a failed load shows
    // that every block allocated on the way was freed.
    uint64_t loader_data_pages() {
        uint64_t pages = 0;
        for (const EFI_MEMORY_DESCRIPTOR &d : f().ranges)
            if (d.Type == EfiLoaderData) pages += d.NumberOfPages;
        return pages;
    }

    // Keeps only page calls of kind 'a'. The tests read pages, memory_type, max_address and
    // allocate_type from these.
    std::vector<fake_efi::page_call> allocations() {
        std::vector<fake_efi::page_call> out;
        for (const fake_efi::page_call &c : f().page_calls)
            if (c.kind == 'a') out.push_back(c);
        return out;
    }

    // Expected block contents: the parts concatenated in the order their options appear.
    static std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // The volume of the image's own device, recreated by each SetUp.
    initrd_fake::volume *own = nullptr;
    uint32_t address = 0, size = 0;
};

// Pages are EFI_PAGE_SIZE (4096) bytes. a is 5000 bytes and needs 2 pages; a plus b is 8000 bytes,
// which is at most 8192, so b is appended in place.
TEST_F(files_test, two_files_share_one_block_that_moves_only_across_a_page_boundary) {
    auto a = initrd_fake::pattern(5000, 1), b = initrd_fake::pattern(3000, 2), c = initrd_fake::pattern(2000, 3);
    initrd_fake::add_file(own, u"a", a);
    initrd_fake::add_file(own, u"b", b);
    initrd_fake::add_file(own, u"c", c);

    fake_efi::set_load_options(u"initrd=a initrd=b");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(size, 8000u);
    EXPECT_EQ(block(), joined({a, b}));
    // The second file fitted the first file's two pages.
    ASSERT_EQ(allocations().size(), 1u);
    EXPECT_EQ(allocations()[0].pages, 2u);
    EXPECT_EQ(allocations()[0].memory_type, EfiLoaderData);
    EXPECT_EQ(loader_data_pages(), 2u);
    // Zero open handles means every volume and file handle opened during the load was closed
    // again.
    EXPECT_EQ(st().open_handles, 0);

    // A third file needs a third page: a new block with the bytes so far, the old one freed.
    fake_efi::reset();
    SetUp();
    initrd_fake::add_file(own, u"a", a);
    initrd_fake::add_file(own, u"b", b);
    initrd_fake::add_file(own, u"c", c);
    fake_efi::set_load_options(u"initrd=a initrd=b initrd=c");
    ASSERT_EQ(load(), EFI_SUCCESS);
    // 10000 bytes need ceil(10000 / 4096) = 3 pages. There are two allocations, yet only 3
    // loader-data pages remain, so the two-page block was freed after its bytes were copied.
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(block(), joined({a, b, c}));
    EXPECT_EQ(allocations().size(), 2u);
    EXPECT_EQ(loader_data_pages(), 3u);
}

// The prefix is found anywhere, even inside another word. A name ends at a space, a newline or a
// NUL, while tabs, commas and quotes stay in it. Forward slashes become backslashes and leading or
// repeated separators are dropped.
TEST_F(files_test, names_follow_the_option_wherever_it_stands) {
    const std::u16string long_name(255, u'n');
    struct name_case {
        std::u16string options;
        std::vector<std::u16string> opened;
    } cases[] = {
        {u"initrd=", {}},
        {u"quiet", {}},
        {u"initrd=a", {u"a"}},
        {u"quiet initrd=a initrd=", {u"a"}},  // nothing after the last option: no name
        {u"initrd=//\\\\d/s/f rest", {u"d\\s\\f"}},
        {u"initrd=a\tb,\"c\"", {u"a\tb,\"c\""}},
        {u"xinitrd=a root=initrd=b", {u"a", u"b"}},
        {u"initrd=a\ninitrd=b", {u"a", u"b"}},
        {std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}},
        {u"initrd=" + long_name + u"x initrd=b", {long_name, u"b"}},  // cut to 255 units
        {u"initrd=" + long_name + u"initrd=b", {long_name, u"b"}},  // search resumes at the cut
    };
    // Each expected name gets a one-byte file, so size must equal the number of names opened.
    for (const name_case &c : cases) {
        fake_efi::reset();
        SetUp();
        for (const std::u16string &name : c.opened) initrd_fake::add_file(own, name, {0x5a});
        fake_efi::set_load_options(c.options);
        // Narrows each UTF-16 unit to char, only to label failures; the cases are ASCII.
        std::string where(c.options.begin(), c.options.end());
        EFI_STATUS status = load();
        EXPECT_EQ(st().opened, c.opened) << where;
        // With no name, the result is EFI_NOT_READY and address is written as 0 rather than left
        // as UNTOUCHED.
        EXPECT_EQ(status, c.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS) << where;
        EXPECT_EQ(size, c.opened.size()) << where;
        if (c.opened.empty()) {
            EXPECT_EQ(address, 0u) << where;
        }
    }
}

// Zero-length files open but add no bytes and cause no allocation. When every file is empty, the
// outcome matches no option at all.
TEST_F(files_test, empty_files_contribute_nothing) {
    auto x = initrd_fake::pattern(10, 9);
    initrd_fake::add_file(own, u"e", {});
    initrd_fake::add_file(own, u"x", x);

    fake_efi::set_load_options(u"initrd=e initrd=e");
    EXPECT_EQ(load(), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(allocations().empty());

    // Runs in the same fixture without a reset; this is safe because the first call allocated
    // nothing.
    fake_efi::set_load_options(u"initrd=e initrd=x initrd=e");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), x);
}

// A null output is rejected before any firmware call, so the fake records no calls at all.
TEST_F(files_test, null_outputs_are_refused_before_anything_else) {
    fake_efi::set_load_options(u"initrd=a");
    uint32_t out = 0;
    EXPECT_EQ(load_option_files(&f().image, u"initrd=", 14, 0x7fffffff, 0xffffffff, nullptr, &out),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(&f().image, u"initrd=", 14, 0x7fffffff, 0xffffffff, &out, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(f().calls.empty());
}

// With the text protocol, an option whose text converts to a device path opens its file node on
// the volume that path locates. A plain path goes to the image's own volume.
TEST_F(files_test, device_path_texts_name_other_volumes_and_plain_paths_the_own_one) {
    initrd_fake::add_text_protocol();
    initrd_fake::volume *other = initrd_fake::add_volume(false);
    auto far = initrd_fake::pattern(100, 4), near = initrd_fake::pattern(50, 5);
    initrd_fake::add_file(other, u"\\dir\\f", far);
    initrd_fake::add_file(own, u"plain", near);

    fake_efi::set_load_options(u"initrd=VOL2/\\dir/f initrd=plain");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(st().opened, (std::vector<std::u16string>{u"\\dir\\f", u"plain"}));
    EXPECT_EQ(st().opened_on, (std::vector<uint32_t>{other->index, own->index}));
    EXPECT_EQ(block(), joined({far, near}));
    // Looked up once and kept for the second file.
    EXPECT_EQ(fake_efi::call_count("LocateProtocol"), 1u);
    // The protocol pointer stays cached after the call, which is why SetUp resets it.
    EXPECT_EQ(device_path_from_text_protocol != nullptr, true);
}

// The fake's conversion here yields a 300-unit file node. Only its first 255 units are used as the
// name, so the file is registered under `cut`.
TEST_F(files_test, a_file_path_node_longer_than_the_name_buffer_is_cut_to_255_units) {
    initrd_fake::add_text_protocol();
    initrd_fake::volume *other = initrd_fake::add_volume(false);
    auto data = initrd_fake::pattern(100, 6);
    const std::u16string cut(255, u'n');
    initrd_fake::add_file(other, cut, data);
    st().converted_path = std::u16string(300, u'n');
    fake_efi::set_load_options(u"initrd=VOL2/x");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(st().opened, std::vector<std::u16string>{cut});
    EXPECT_EQ(block(), data);
}

// Without the protocol, each file repeats the look-up (2 files give 2 calls). "VOL2/x" is then an
// ordinary path: the slash turns into a backslash and it opens on the own volume.
TEST_F(files_test, without_the_text_protocol_every_file_looks_again_and_uses_the_own_volume) {
    initrd_fake::add_file(own, u"a", {1});
    initrd_fake::add_file(own, u"VOL2\\x", {2});
    fake_efi::set_load_options(u"initrd=a initrd=VOL2/x");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(fake_efi::call_count("LocateProtocol"), 2u);
    EXPECT_EQ(st().opened_on, (std::vector<uint32_t>{own->index, own->index}));
}

// File a was already loaded into a two-page block before the second option failed. Zero pages
// afterwards shows that block was freed, and both outputs keep their sentinels.
TEST_F(files_test, a_located_device_whose_path_goes_on_with_another_node_fails_the_load) {
    initrd_fake::add_text_protocol();
    initrd_fake::add_volume(false);
    initrd_fake::add_file(own, u"a", initrd_fake::pattern(5000, 1));
    fake_efi::set_load_options(u"initrd=a initrd=VOL2/NODE");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_NE(f().console.find("EFI stub: WARNING: Unexpected device path node type: (3, 5)\r\n"),
              std::string::npos) << f().console;
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(size, UNTOUCHED);
    EXPECT_EQ(loader_data_pages(), 0u);
    EXPECT_EQ(st().open_handles, 0);
}

// The error is printed in all three cases. Only EFI_UNSUPPORTED and EFI_NOT_FOUND fall back to the
// own volume; any other status is returned as it is.
TEST_F(files_test, a_located_volume_that_cannot_open_falls_back_only_for_unsupported_and_not_found) {
    struct volume_case {
        EFI_STATUS open_volume;
        EFI_STATUS expected;
    } cases[] = {{EFI_UNSUPPORTED, EFI_SUCCESS}, {EFI_NOT_FOUND, EFI_SUCCESS}, {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}};
    for (const volume_case &c : cases) {
        fake_efi::reset();
        SetUp();
        initrd_fake::add_text_protocol();
        initrd_fake::volume *other = initrd_fake::add_volume(false);
        other->open_volume_status = c.open_volume;
        // The fallback opens the node's path on the own volume.
        initrd_fake::add_file(own, u"\\f", {7});
        fake_efi::set_load_options(u"initrd=VOL2/\\f");
        EXPECT_EQ(load(), c.expected) << std::hex << c.open_volume;
        EXPECT_NE(f().console.find("EFI stub: ERROR: Failed to open volume\r\n"), std::string::npos);
        if (c.expected == EFI_SUCCESS) {
            EXPECT_EQ(st().opened_on, std::vector<uint32_t>{own->index});
        }
        EXPECT_EQ(st().open_handles, 0);
    }
}

// Every case starts from a (5000 bytes) and b (3000 bytes) and then breaks one step. It checks the
// printed message, untouched outputs, no pages left and no open handles.
TEST_F(files_test, each_failing_step_reports_frees_and_leaves_the_outputs_alone) {
    struct failure_case {
        const char *name;
        std::function<void(files_test &)> arrange;
        EFI_STATUS expected;
        const char *message;
    } cases[] = {
        {"no file system on the image's device",
         [](files_test &t) { static int other; t.f().image.DeviceHandle = &other; }, EFI_UNSUPPORTED,
         "ERROR: Failed to handle fs_proto"},
        {"own volume does not open", [](files_test &t) { t.own->open_volume_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "ERROR: Failed to open volume"},
        {"file missing", [](files_test &) { fake_efi::set_load_options(u"initrd=a initrd=/mis/sing"); },
         EFI_NOT_FOUND, "ERROR: Failed to open file: mis\\sing"},
        {"no file info", [](files_test &) { st().get_info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "ERROR: Failed to get file info"},
        {"no pages", [](files_test &t) {
             // Every AllocatePages call fails, including the one for file a.
             t.f().allocate_pages_status = [](EFI_ALLOCATE_TYPE, uint64_t, UINTN) { return EFI_OUT_OF_RESOURCES; };
         }, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
        {"read fails", [](files_test &) { st().read_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "ERROR: Failed to read file"},
        {"read brings nothing", [](files_test &) { st().read_returns_nothing = true; }, EFI_DEVICE_ERROR,
         "ERROR: Failed to read file"},
        {"file of 4 GiB", [](files_test &t) { t.own->announced_sizes[u"b"] = uint64_t(1) << 32; },
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
        {"total past 4 GiB", [](files_test &t) { t.own->announced_sizes[u"b"] = 0xfffff000; },
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
    };
    for (const failure_case &c : cases) {
        fake_efi::reset();
        SetUp();
        initrd_fake::add_file(own, u"a", initrd_fake::pattern(5000, 1));
        initrd_fake::add_file(own, u"b", initrd_fake::pattern(3000, 2));
        fake_efi::set_load_options(u"initrd=a initrd=b");
        c.arrange(*this);
        EXPECT_EQ(load(), c.expected) << c.name;
        EXPECT_NE(f().console.find(std::string("EFI stub: ") + c.message + "\r\n"), std::string::npos)
            << c.name << ": " << f().console;
        EXPECT_EQ(address, UNTOUCHED) << c.name;
        EXPECT_EQ(size, UNTOUCHED) << c.name;
        EXPECT_EQ(loader_data_pages(), 0u) << c.name;
        EXPECT_EQ(st().open_handles, 0) << c.name;
        // No request ever exceeds a's two pages, so neither oversized announcement reached
        // AllocatePages.
        for (const fake_efi::page_call &a : allocations()) EXPECT_LE(a.pages, 2u) << c.name;
    }
}

// A 3 MiB file is read in three requests of MIB each. With nochunk_flag set it is read in a single
// 3 * MIB request.
TEST_F(files_test, reads_go_in_chunks_of_one_mib_unless_nochunk) {
    auto big = initrd_fake::pattern(3 * MIB, 6);
    initrd_fake::add_file(own, u"big", big);
    fake_efi::set_load_options(u"initrd=big");
    for (uint8_t nochunk : {0, 1}) {
        // Both rounds share one fixture, so the read log is cleared before each one.
        st().reads.clear();
        nochunk_flag = nochunk;
        ASSERT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(block(), big);
        std::vector<uint32_t> requested;
        for (const initrd_fake::read_call &r : st().reads) requested.push_back(r.requested);
        std::vector<uint32_t> expected = {MIB, MIB, MIB};
        if (nochunk) expected = {3 * MIB};
        EXPECT_EQ(requested, expected);
        release_pages(size, address);
    }
}

// Every allocation uses AllocateMaxAddress. Only EFI_OUT_OF_RESOURCES at the soft limit leads to a
// retry at the hard limit. A soft limit above the hard one is replaced by the hard one.
TEST_F(files_test, the_block_prefers_the_soft_limit_and_falls_back_only_when_memory_is_short) {
    struct limit_case {
        const char *name;
        uint32_t soft, hard;
        EFI_STATUS soft_answer;  // what an allocation at the soft limit answers
        EFI_STATUS expected;
        std::vector<uint64_t> limits_asked;
    } cases[] = {
        {"room below the soft limit", 0x7fffffff, 0xffffffff, EFI_SUCCESS, EFI_SUCCESS, {0x7fffffff}},
        {"none below the soft limit", 0x7fffffff, 0xffffffff, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
         {0x7fffffff, 0xffffffff}},
        {"other failure is final", 0x7fffffff, 0xffffffff, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0x7fffffff}},
        {"soft limit above the hard one", 0xffffffff, 0x7fffffff, EFI_SUCCESS, EFI_SUCCESS, {0x7fffffff}},
        {"low soft limit", 0x00ffffff, 0xffffffff, EFI_SUCCESS, EFI_SUCCESS, {0x00ffffff}},
    };
    for (const limit_case &c : cases) {
        fake_efi::reset();
        SetUp();
        initrd_fake::add_file(own, u"a", initrd_fake::pattern(5000, 1));
        fake_efi::set_load_options(u"initrd=a");
        uint32_t soft = c.soft;
        EFI_STATUS answer = c.soft_answer;
        // The fake gives the scripted answer only to a request at the soft limit; every other
        // limit succeeds.
        f().allocate_pages_status = [soft, answer](EFI_ALLOCATE_TYPE, uint64_t limit, UINTN) {
            return limit == soft && soft != 0xffffffff ? answer : EFI_SUCCESS;
        };
        EXPECT_EQ(load(c.soft, c.hard), c.expected) << c.name;
        std::vector<uint64_t> asked;
        for (const fake_efi::page_call &a : allocations()) {
            asked.push_back(a.max_address);
            EXPECT_EQ(a.allocate_type, AllocateMaxAddress) << c.name;
        }
        EXPECT_EQ(asked, c.limits_asked) << c.name;
        if (c.expected == EFI_SUCCESS) {
            uint64_t limit = c.limits_asked.back();
            // 5000 bytes take two pages, so the block's last byte, address + 8191, must lie at or
            // below the last limit asked.
            EXPECT_LE(uint64_t(address) + 2 * EFI_PAGE_SIZE - 1, limit) << c.name;
        }
    }
}

TEST_F(files_test, options_wrapped_in_a_whole_load_option_are_searched_in_their_optional_data) {
    // Attributes 1, FilePathListLength 4, Description "d", an end node, then the text.
    std::vector<uint8_t> bytes = {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7f, 0xff, 4, 0};
    // Appends the text as little-endian UTF-16 after the end node, where the search for options
    // must find it.
    for (char16_t c : std::u16string(u"initrd=a")) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    fake_efi::set_load_options_bytes(bytes);
    initrd_fake::add_file(own, u"a", {3, 4});
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), (std::vector<uint8_t>{3, 4}));
}

}  // namespace
}  // namespace quarn::test
