#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "extract/core.h"
#include "extract/lzma.h"
#include "tests/extract/fake_platform.h"
#include "tests/unpack/lzma_test_encoder.h"
#include "tests/unpack/support.h"

namespace quarn {
namespace {

using test::reported;

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_NOTE = 4;
constexpr uint32_t FAILED = 0xffffffff;
constexpr uint32_t ENTRY_OFFSET = 0x40;
constexpr uint32_t LIMIT = 0x400;
constexpr uint32_t LIST_START = 0x500;

struct segment {
    uint32_t type;
    uint32_t file_offset;
    uint32_t destination;  // offset from the output address
    uint32_t size;
};

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    memcpy(&b[at], &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// An unpacked image: ELF header and program headers, segment bytes, a relocation list
// (terminator first) from LIST_START on. Segment bytes are numbered so that every moved
// byte is recognisable.
std::vector<uint8_t> make_image(const std::vector<segment>& segments, const std::vector<uint32_t>& relocations) {
    std::vector<uint8_t> image(LIST_START);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    memset(image.data(), 0, 52 + 32 * segments.size());
    memcpy(image.data(), "\x7f" "ELF", 4);
    put32(image, 0x18, kernel_load_address + ENTRY_OFFSET);
    put32(image, 0x1c, 52);
    image[0x2c] = static_cast<uint8_t>(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        size_t ph = 52 + 32 * i;
        put32(image, ph + 0, segments[i].type);
        put32(image, ph + 4, segments[i].file_offset);
        put32(image, ph + 8, 0xdeadbeef);  // p_vaddr: not read
        put32(image, ph + 0x0c, kernel_load_address + segments[i].destination);
        put32(image, ph + 0x10, segments[i].size);
        put32(image, ph + 0x14, segments[i].size + 0x1000);  // p_memsz: not read
    }
    image.resize(LIST_START + 4 * (relocations.size() + 1), 0);
    for (size_t i = 0; i < relocations.size(); ++i) put32(image, LIST_START + 4 * (i + 1), relocations[i]);
    return image;
}

// What the buffer holds after placement (before relocation).
std::vector<uint8_t> placed(std::vector<uint8_t> image, const std::vector<segment>& segments) {
    for (const segment& s : segments) {
        if (s.type == PT_LOAD) memmove(&image[s.destination], &image[s.file_offset], s.size);
    }
    return image;
}

const std::vector<segment> SEGMENTS = {
    {PT_LOAD, 0x100, 0x000, 0x200},
    {PT_NOTE, 0x300, 0x280, 0x40},  // would clobber the second segment's bytes if placed
    {PT_LOAD, 0x300, 0x200, 0x100},
    {PT_LOAD, 0x400, 0x300, 0},
};

class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::console_on(&zp_, 80, 25);
        test::reset_heap();
        reported().clear();
    }
    void TearDown() override {
        fake::console_off();
        set_compressed_payload_address(nullptr);
    }

    // Compresses the image as the build does (lc 3, lp 0, pb 2, end marker, 4-byte
    // trailer) and sets the layout values to match.
    void load(const std::vector<uint8_t>& image, std::vector<uint8_t> stream = {}) {
        if (stream.empty()) stream = test::liblzma_compress(image, {3, 0, 2, 1 << 16});
        payload_ = stream;
        payload_.resize(stream.size() + 4);
        put32(payload_, stream.size(), static_cast<uint32_t>(image.size()));
        set_compressed_payload_address(payload_.data());
        kernel_layout = {};
        kernel_layout.compressed_payload_length = static_cast<uint32_t>(payload_.size());
        kernel_layout.unpacked_image_length = static_cast<uint32_t>(image.size());
        relocation_limit = LIMIT;
    }

    std::string screen() {
        std::string text;
        for (uint32_t row = 0; row < 25; ++row) text += fake::screen_row(0xb8000, 80, row) + "|";
        return text;
    }

    // Runs the unpack; true when it ended in a halt.
    bool unpack(uint8_t* output, error_callback callback, uint32_t* result) {
        *result = 0x12345678;
        return fake::run_until_halt([&] {
            *result = unpack_kernel_image(reinterpret_cast<uintptr_t>(output), kernel_load_address, callback, 0);
        });
    }

    zero_page zp_{};
    std::vector<uint8_t> payload_;
};

TEST_F(UnpackTest, PlacesSegmentsAppliesRelocationsAndReturnsTheEntry) {
    const uint32_t kv = kernel_virtual_load_address;
    // A word in each segment, one listed twice, and the highest allowed target.
    std::vector<uint32_t> relocations = {kv + 0x10, kv + 0x204, kv + 0x10, kv + LIMIT, kv + 0x1fd};
    std::vector<uint8_t> image = make_image(SEGMENTS, relocations);
    load(image);

    std::vector<uint8_t> out(image.size());
    const uint32_t delta = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.data())) - kernel_load_address;
    ASSERT_NE(delta, 0u);
    std::vector<uint8_t> expected = placed(image, SEGMENTS);
    for (uint32_t r : relocations) put32(expected, r - kv, get32(&expected[r - kv]) + delta);

    void* live = malloc(24);  // the unpack must leave other blocks alone
    uint32_t result;
    ASSERT_FALSE(unpack(out.data(), fatal_halt, &result)) << screen();
    EXPECT_EQ(result, ENTRY_OFFSET);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(heap_live_count, 1u);
    free(live);
    EXPECT_TRUE(reported().empty());
}

TEST_F(UnpackTest, RelocationVariants) {
    struct variant {
        const char* name;
        std::vector<segment> segments;
        std::vector<uint32_t> relocations;
    };
    const uint32_t kv = kernel_virtual_load_address;
    for (const variant& v : std::vector<variant>{
             {"no relocation", SEGMENTS, {}},
             {"no loadable segment", {{PT_NOTE, 0x100, 0, 0x100}}, {kv + 0x104}},
             {"no program header", {}, {kv + 0x20}},
         }) {
        SCOPED_TRACE(v.name);
        test::reset_heap();
        std::vector<uint8_t> image = make_image(v.segments, v.relocations);
        load(image);
        std::vector<uint8_t> out(image.size());
        const uint32_t delta = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.data())) - kernel_load_address;
        std::vector<uint8_t> expected = placed(image, v.segments);
        for (uint32_t r : v.relocations) put32(expected, r - kv, get32(&expected[r - kv]) + delta);
        uint32_t result;
        ASSERT_FALSE(unpack(out.data(), fatal_halt, &result)) << screen();
        EXPECT_EQ(result, ENTRY_OFFSET);
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(heap_live_count, 0u);
    }
}

TEST_F(UnpackTest, AtTheLinkedAddressTheListIsNotRead) {
    const size_t size = 0x10000;
    void* m = mmap(reinterpret_cast<void*>(uintptr_t{kernel_load_address}), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m != reinterpret_cast<void*>(uintptr_t{kernel_load_address})) {
        if (m != MAP_FAILED) munmap(m, size);
        GTEST_SKIP() << "cannot map memory at the kernel's load address";
    }
    // An entry far outside the kernel would halt if the list were read.
    std::vector<uint8_t> image = make_image(SEGMENTS, {0x1234, kernel_virtual_load_address + 0x10});
    load(image);
    uint8_t* out = static_cast<uint8_t*>(m);
    uint32_t result;
    bool halted = unpack(out, fatal_halt, &result);
    std::vector<uint8_t> got(out, out + image.size());
    munmap(m, size);
    ASSERT_FALSE(halted) << screen();
    EXPECT_EQ(result, ENTRY_OFFSET);
    EXPECT_TRUE(got == placed(image, SEGMENTS));
}

TEST_F(UnpackTest, SetsUpTheHeapOnlyWhenNobodyHas) {
    std::vector<uint8_t> image = make_image(SEGMENTS, {});
    load(image);
    std::vector<uint8_t> out(image.size());
    uint32_t result;

    heap_start = heap_end = heap_next = 0;
    ASSERT_FALSE(unpack(out.data(), fatal_halt, &result));
    EXPECT_EQ(heap_start, reinterpret_cast<uintptr_t>(heap_area));
    EXPECT_EQ(heap_end, reinterpret_cast<uintptr_t>(heap_area) + HEAP_SIZE);

    // A heap that is set up already stays as it is (here one too small for the decoder).
    static uint8_t small_heap[1024];
    heap_start = reinterpret_cast<uintptr_t>(small_heap);
    heap_end = heap_start + sizeof small_heap;
    heap_next = 0;
    ASSERT_FALSE(unpack(out.data(), fatal_halt, &result));
    EXPECT_EQ(result, FAILED);
    EXPECT_EQ(heap_start, reinterpret_cast<uintptr_t>(small_heap));
}

// Both ends of the allowed range are inside the kernel: the output address itself and
// output + relocation_limit.
TEST_F(UnpackTest, RelocationsAtBothEndsOfTheKernelAreApplied) {
    const uint32_t kv = kernel_virtual_load_address;
    std::vector<uint32_t> relocations = {kv, kv + LIMIT};
    std::vector<uint8_t> image = make_image(SEGMENTS, relocations);
    load(image);
    std::vector<uint8_t> out(image.size());
    const uint32_t delta = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.data())) - kernel_load_address;
    std::vector<uint8_t> expected = placed(image, SEGMENTS);
    for (uint32_t r : relocations) put32(expected, r - kv, get32(&expected[r - kv]) + delta);
    uint32_t result;
    ASSERT_FALSE(unpack(out.data(), fatal_halt, &result)) << screen();
    EXPECT_TRUE(out == expected);
}

// The program header table is where e_phoff says, not right after the file header; zeros
// (no PT_LOAD) stand where it usually is.
TEST_F(UnpackTest, ProgramHeadersAreReadAtTheirFileOffset) {
    const uint32_t kv = kernel_virtual_load_address;
    const uint32_t table = 0x460;  // after every segment's bytes, before the list
    std::vector<uint8_t> image = make_image(SEGMENTS, {kv + 0x204});
    memcpy(&image[table], &image[52], 32 * SEGMENTS.size());
    memset(&image[52], 0, 32 * SEGMENTS.size());
    put32(image, 0x1c, table);
    load(image);
    std::vector<uint8_t> out(image.size());
    const uint32_t delta = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.data())) - kernel_load_address;
    std::vector<uint8_t> expected = placed(image, SEGMENTS);
    put32(expected, 0x204, get32(&expected[0x204]) + delta);
    uint32_t result;
    ASSERT_FALSE(unpack(out.data(), fatal_halt, &result)) << screen();
    EXPECT_EQ(result, ENTRY_OFFSET);
    EXPECT_TRUE(out == expected);
}

// Every failure goes to the callback with its message; the call returns when the
// callback does (with no heap block left live), and halts when it is fatal_halt. Only a
// probability block too big for the heap comes back unreported.
TEST_F(UnpackTest, FailuresEndInTheirMessage) {
    const uint32_t kv = kernel_virtual_load_address;
    std::vector<uint8_t> good = make_image(SEGMENTS, {kv + 0x10});
    std::vector<uint8_t> good_stream = test::liblzma_compress(good, {3, 0, 2, 1 << 16});
    std::vector<uint8_t> not_elf = good;
    not_elf[1] = 'e';
    std::vector<uint8_t> many_phdrs = good;
    many_phdrs[0x2c] = 0x00;
    many_phdrs[0x2d] = 0x08;  // 2048 program headers: 64 KiB
    std::vector<uint8_t> bad_header = good_stream;
    bad_header[0] = 225;
    std::vector<uint8_t> too_wide = good_stream;
    too_wide[0] = 6;  // lc 6: the probability block does not fit
    std::vector<uint8_t> truncated(good_stream.begin(), good_stream.end() - 40);
    // The list is read from its end: here the last entry is applied before the first fails.
    std::vector<uint8_t> outside_after_one = make_image(SEGMENTS, {kv - 4, kv + 0x10});

    struct failure {
        const char* name;
        std::vector<uint8_t> image;
        std::vector<uint8_t> stream;  // empty: the image compressed
        bool returning_callback;      // record_message, else fatal_halt
        bool console;
        std::string message;  // as handed to the callback; "" for none
    };
    const std::string not_elf_message = "Kernel is not a valid ELF file";
    const std::string phdrs_message = "Failed to allocate space for phdrs";
    const std::string outside = "32-bit relocation outside of kernel!\n";
    for (const failure& f : std::vector<failure>{
             {"not ELF to the callback", not_elf, {}, true, true, not_elf_message},
             {"not ELF to fatal_halt", not_elf, {}, false, true, not_elf_message},
             {"not ELF to fatal_halt, console off", not_elf, {}, false, false, ""},
             {"program headers do not fit, to the callback", many_phdrs, {}, true, true, phdrs_message},
             {"program headers do not fit, to fatal_halt", many_phdrs, {}, false, true, phdrs_message},
             {"relocation one past the limit to the callback", make_image(SEGMENTS, {kv + LIMIT + 1}), {}, true, true,
              outside},
             {"relocation one past the limit to fatal_halt", make_image(SEGMENTS, {kv + LIMIT + 1}), {}, false, true,
              outside},
             {"relocation below the kernel", make_image(SEGMENTS, {kv + 0x10, kv - 4}), {}, true, true, outside},
             {"relocation below the kernel after one applied", outside_after_one, {}, true, true, outside},
             {"bad header to the callback", good, bad_header, true, true, "bad header"},
             {"bad header to fatal_halt", good, bad_header, false, true, "bad header"},
             {"truncated stream to the callback", good, truncated, true, true, "unexpected EOF"},
             {"truncated stream to fatal_halt", good, truncated, false, true, "unexpected EOF"},
             {"probability block too big", good, too_wide, true, true, ""},
         }) {
        SCOPED_TRACE(f.name);
        fake::reset();
        if (f.console) {
            fake::console_on(&zp_, 80, 25);
        } else {
            fake::console_off();
        }
        test::reset_heap();
        reported().clear();
        load(f.image, f.stream);
        std::vector<uint8_t> out(f.image.size() + 4096);
        uint32_t result;
        bool halted = unpack(out.data(), f.returning_callback ? test::record_message : fatal_halt, &result);
        EXPECT_EQ(halted, !f.returning_callback);
        std::string text = screen();
        const std::string blank = std::string(1, '\0') + "|";
        if (f.returning_callback) {
            EXPECT_EQ(result, FAILED);
            EXPECT_EQ(heap_live_count, 0u);
            if (f.message.empty()) {
                EXPECT_TRUE(reported().empty());
            } else {
                ASSERT_FALSE(reported().empty());
                EXPECT_EQ(reported().front(), f.message);
            }
            EXPECT_EQ(text.find_first_not_of(blank), std::string::npos) << text;
        } else if (f.console) {
            const std::string shown = f.message.substr(0, f.message.find('\n'));
            EXPECT_NE(text.find(shown), std::string::npos) << text;
            EXPECT_NE(text.find(" -- System halted"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find_first_not_of(blank), std::string::npos) << text;
        }
    }
}

// The decoded stream must be exactly the image, in both directions: one that ends short
// (by its declared size or its end marker, on a symbol boundary) or goes on past the
// image's length (by literals or a match, with or without an end marker after them) is
// corrupt, and nothing is written past that length. So is the build's own stream when the
// layout says the image is shorter than it is. A stream that ends right at the length, by
// its declared size or an end marker, is the image.
TEST_F(UnpackTest, TheStreamMustDecodeToExactlyTheImageLength) {
    std::vector<uint8_t> image = make_image(SEGMENTS, {kernel_virtual_load_address + 0x10});
    const uint32_t n = static_cast<uint32_t>(image.size());
    constexpr uint32_t SHORT_BY = 16;
    constexpr uint32_t LONG_BY = 64;
    // Literals only, so that every byte count is a symbol boundary.
    auto literals = [&](uint32_t count) {
        test::lzma_test_encoder e(3, 0, 2);
        for (uint32_t i = 0; i < count; ++i) e.literal(i < n ? image[i] : static_cast<uint8_t>(i));
        return e;
    };
    auto with_marker = [](test::lzma_test_encoder e) {
        e.end_marker();
        return e;
    };
    test::lzma_test_encoder match_past = literals(n - 4);
    match_past.match(8, 20);
    match_past.end_marker();
    test::lzma_test_encoder match_after = literals(n);
    match_after.match(8, 20);
    match_after.end_marker();
    const std::vector<uint8_t> built = test::liblzma_compress(image, {3, 0, 2, 1 << 16});
    struct stream_case {
        std::string name;
        std::vector<uint8_t> stream;
        uint32_t length;  // what the layout says
    };
    std::vector<stream_case> cases = {
        {"declared size short of the image", literals(n).finish(1 << 16, n - SHORT_BY), n},
        {"end marker short of the image", with_marker(literals(n - SHORT_BY)).finish(1 << 16, ~0ull), n},
        {"match past the image's end", match_past.finish(1 << 16, ~0ull), n},
        {"match after the image's end", match_after.finish(1 << 16, ~0ull), n},
        {"literals past the image's end, then an end marker", with_marker(literals(n + LONG_BY)).finish(1 << 16, ~0ull),
         n},
        {"literals past the image's end to the declared size", literals(n + LONG_BY).finish(1 << 16, n + LONG_BY), n},
        {"literals past the image's end before the declared size", literals(n + LONG_BY).finish(1 << 16, ~0ull - 1),
         n},
    };
    for (uint32_t short_by : {1u, 2u, 4u, 8u, 0x40u, 0xc4u}) {
        cases.push_back({"layout length 0x" + (std::stringstream() << std::hex << short_by).str() + " short", built,
                         n - short_by});
    }
    const std::string corrupt = LZMA_MESSAGE_CORRUPT;
    for (const stream_case& c : cases) {
        for (bool returning : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (returning ? ", callback returns" : ", fatal_halt"));
            fake::reset();
            fake::console_on(&zp_, 80, 25);
            test::reset_heap();
            reported().clear();
            load(image, c.stream);
            kernel_layout.unpacked_image_length = c.length;
            // Exactly the length the layout gives, against an inaccessible page.
            test::guarded_buffer out(c.length, test::guarded_buffer::guard::tail);
            uint32_t result;
            bool halted = unpack(out.data(), returning ? test::record_message : fatal_halt, &result);
            if (returning) {
                EXPECT_FALSE(halted);
                EXPECT_EQ(result, FAILED);
                EXPECT_EQ(reported(), std::vector<std::string>{corrupt});
            } else {
                EXPECT_TRUE(halted);
                EXPECT_NE(screen().find(corrupt), std::string::npos) << screen();
                EXPECT_NE(screen().find(" -- System halted"), std::string::npos) << screen();
            }
        }
    }

    for (const stream_case& c : std::vector<stream_case>{
             {"end marker at the image's end", with_marker(literals(n)).finish(1 << 16, ~0ull), n},
             {"declared size of the image", literals(n).finish(1 << 16, n), n},
             {"end marker at the image's end before the declared size",
              with_marker(literals(n)).finish(1 << 16, n + LONG_BY), n},
         }) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::console_on(&zp_, 80, 25);
        test::reset_heap();
        reported().clear();
        load(image, c.stream);
        test::guarded_buffer out(n, test::guarded_buffer::guard::tail);
        uint32_t result;
        ASSERT_FALSE(unpack(out.data(), test::record_message, &result)) << screen();
        EXPECT_EQ(result, ENTRY_OFFSET);
        EXPECT_TRUE(reported().empty());
    }
}

}  // namespace
}  // namespace quarn
