// Decoding in place: the distance that quarn-mkimage computes is what the decoder
// needs, and the init_size it writes keeps a real image's payload and code intact
// while the kernel is decoded below them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "elf32.h"
#include "image_format.h"
#include "mkimage.h"
#include "quarn/boot_params.h"
#include "test_support.h"

namespace quarn::image_test {
namespace {

using namespace quarn::mkimage;

TEST(InPlaceDistance, IsEnoughAndNeededForUnevenData) {
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"zeros then random", uneven_data(3 << 20, 1 << 20)},
        {"random then zeros", [] {
             std::vector<uint8_t> d = uneven_data(0, 1 << 20, 2);
             d.resize(d.size() + (3 << 20), 0);
             return d;
         }()},
        {"alternating", [] {
             std::vector<uint8_t> d;
             for (uint32_t i = 0; i < 6; ++i) {
                 std::vector<uint8_t> part = uneven_data(i % 2 ? 0x80000 : 0x8000, i % 2 ? 0x8000 : 0x80000, i);
                 d.insert(d.end(), part.begin(), part.end());
             }
             return d;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = compress_payload(c.data);
        const uint32_t distance = in_place_distance(stream.data(), stream.size());
        // Whatever the data, the stream cannot be decoded in place with no distance at all.
        EXPECT_GT(distance, 0u);

        // At exactly the computed distance the decoder never meets an overwritten byte.
        std::vector<uint8_t> buffer(std::max<size_t>(c.data.size(), distance + stream.size()) + 64, 0xee);
        std::memcpy(buffer.data() + distance, stream.data(), stream.size());
        ASSERT_TRUE(decode_in_place(buffer, distance, stream.size()));
        EXPECT_EQ(0, std::memcmp(buffer.data(), c.data.data(), c.data.size()));

        // Well below it the output overruns input not yet read and the result is wrong.
        const uint32_t short_distance = distance / 2;
        std::vector<uint8_t> tight(buffer.size(), 0xee);
        std::memcpy(tight.data() + short_distance, stream.data(), stream.size());
        size_t produced = 0;
        bool ok = decode_in_place_bounded(tight, short_distance, stream.size(), &produced);
        EXPECT_FALSE(ok && produced == c.data.size() &&
                     std::memcmp(tight.data(), c.data.data(), c.data.size()) == 0);
    }
}

// A kernel whose first megabytes compress to almost nothing and whose last one does
// not compress at all: init_size must then exceed both the kernel's own need and the
// image's memory size, and decoding in place at the real layout must work.
TEST(InPlaceImage, InitSizeKeepsPayloadAndCodeIntact) {
    std::string dir = scratch_dir("in_place_image");
    std::vector<uint8_t> code = {0xf4, 0xeb, 0xfd};  // hlt; jmp
    std::vector<uint8_t> kernel = make_kernel({{0, 5, code}, {0x1000, 6, uneven_data(4 << 20, 1 << 20, 9)}});
    write_bytes(dir + "/uneven.elf", kernel);
    std::vector<uint8_t> terminator(4, 0);
    write_bytes(dir + "/relocs.bin", terminator);
    build_result r = build_image(dir + "/uneven.elf", {PARTS_DIR, LD_PROGRAM, dir + "/relocs.bin"});

    const uint32_t init_size = r.layout.kernel_init_size;
    EXPECT_GT(init_size, r.kernel_memory_need) << "the payload should be hard for in-place decoding";
    EXPECT_GT(init_size, r.image_memory_size);
    EXPECT_EQ(init_size % PAGE_SIZE, 0u);
    EXPECT_GE(uint64_t(init_size) - r.image_memory_size + r.payload_offset,
              uint64_t(r.in_place_distance) + IN_PLACE_MARGIN);

    // The output region as the 32-bit entry leaves it: the moved image at its top.
    const std::vector<uint8_t>& img = r.image;
    const size_t part = img.size() - SETUP_PART_SIZE;
    const size_t moved = init_size - r.image_memory_size;
    std::vector<uint8_t> region(init_size, 0xcc);
    std::memcpy(region.data() + moved, img.data() + SETUP_PART_SIZE, part);
    const size_t stream_at = moved + r.payload_offset;
    const size_t stream_size = r.layout.compressed_payload_length - PAYLOAD_TRAILER_SIZE;
    std::vector<uint8_t> after_payload(region.begin() + stream_at + r.layout.compressed_payload_length,
                                       region.begin() + moved + part);

    ASSERT_TRUE(decode_in_place(region, stream_at, stream_size));
    std::vector<uint8_t> expected = decode_payload(img.data() + SETUP_PART_SIZE + r.payload_offset, stream_size, "image");
    ASSERT_EQ(expected.size(), r.layout.unpacked_image_length);
    EXPECT_EQ(0, std::memcmp(region.data(), expected.data(), expected.size()));
    EXPECT_TRUE(std::equal(after_payload.begin(), after_payload.end(),
                           region.begin() + stream_at + r.layout.compressed_payload_length))
        << "the code and data after the payload were overwritten";

    std::ostringstream out;
    write_bytes(dir + "/uneven.img", img);
    EXPECT_NO_THROW(inspect_image(dir + "/uneven.img", out)) << out.str();
}

}  // namespace
}  // namespace quarn::image_test
