// The image file as built: the fixed header values, the values derived from the parts,
// and --inspect catching each kind of inconsistency.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <sstream>

#include "elf32.h"
#include "image_format.h"
#include "mkimage.h"
#include "quarn/boot_params.h"
#include "test_support.h"

namespace quarn::image_test {
namespace {

using namespace quarn::mkimage;

const build_result& fixture_image() {
    static const build_result r = build_image(fixture("kernel.elf"), {PARTS_DIR, LD_PROGRAM, ""});
    return r;
}

uint64_t field(const std::vector<uint8_t>& b, uint32_t offset, int width) {
    uint64_t v = 0;
    std::memcpy(&v, &b[offset], width);
    return v;
}

TEST(ImageLayout, FixedHeaderValues) {
    const std::vector<uint8_t>& b = fixture_image().image;
    const struct {
        uint32_t offset;
        int width;
        uint64_t value;
        const char* what;
    } fixed[] = {
        {0x00, 2, 0x5a4d, "MZ"},
        {0x38, 4, 0x818223cd, "mz_tag"},
        {0x3c, 4, 0x40, "PE header offset"},
        {0x40, 4, 0x4550, "PE signature"},
        {0x44, 2, 0x14c, "Machine"},
        {0x46, 2, 3, "NumberOfSections"},
        {0x48, 4, 0, "TimeDateStamp"},
        {0x4c, 4, 0, "PointerToSymbolTable"},
        {0x50, 4, 1, "NumberOfSymbols"},
        {0x54, 2, 0x90, "SizeOfOptionalHeader"},
        {0x56, 2, 0x306, "Characteristics"},
        {0x58, 2, 0x10b, "Magic"},
        {0x5a, 1, 2, "MajorLinkerVersion"},
        {0x5b, 1, 20, "MinorLinkerVersion"},
        {0x64, 4, 0, "SizeOfUninitializedData"},
        {0x6c, 4, 0x4000, "BaseOfCode"},
        {0x70, 4, 0, "BaseOfData"},
        {0x74, 4, 0, "ImageBase"},
        {0x78, 4, 0x1000, "SectionAlignment"},
        {0x7c, 4, 0x200, "FileAlignment"},
        {0x84, 2, 3, "MajorImageVersion"},
        {0x86, 2, 0, "MinorImageVersion"},
        {0x94, 4, 0x1000, "SizeOfHeaders"},
        {0x98, 4, 0, "CheckSum"},
        {0x9c, 2, 10, "Subsystem"},
        {0x9e, 2, 0x100, "DllCharacteristics"},
        {0xb4, 4, 6, "NumberOfRvaAndSizes"},
        {0xe8, 8, 0x000070757465732eull, ".setup"},
        {0xe8 + 8, 4, 0x3000, ".setup VirtualSize"},
        {0xe8 + 12, 4, 0x1000, ".setup VirtualAddress"},
        {0xe8 + 16, 4, 0x3000, ".setup SizeOfRawData"},
        {0xe8 + 20, 4, 0x1000, ".setup PointerToRawData"},
        {0xe8 + 36, 4, 0x42000040, ".setup Characteristics"},
        {0x110, 8, 0x000000747865742eull, ".text"},
        {0x110 + 12, 4, 0x4000, ".text VirtualAddress"},
        {0x110 + 20, 4, 0x4000, ".text PointerToRawData"},
        {0x110 + 36, 4, 0x60000020, ".text Characteristics"},
        {0x138, 8, 0x000000617461642eull, ".data"},
        {0x138 + 36, 4, 0xc0000040, ".data Characteristics"},
        {0x1f1, 1, 0x1f, "setup_sects"},
        {0x1f2, 2, 1, "root_flags"},
        {0x1f8, 2, 0, "ram_size"},
        {0x1fa, 2, 0xffff, "vid_mode"},
        {0x1fc, 2, 0, "root_dev"},
        {0x1fe, 2, 0xaa55, "boot_flag"},
        {0x200, 2, 0x6aeb, "jump"},
        {0x202, 4, 0x53726448, "HdrS"},
        {0x206, 2, 0x020f, "version"},
        {0x208, 4, 0, "realmode_swtch"},
        {0x20c, 2, 0x1000, "start_sys_seg"},
        {0x210, 1, 0, "type_of_loader"},
        {0x211, 1, 1, "loadflags"},
        {0x212, 2, 0x8000, "setup_move_size"},
        {0x214, 4, 0x100000, "code32_start"},
        {0x218, 4, 0, "ramdisk_image"},
        {0x21c, 4, 0, "ramdisk_size"},
        {0x228, 4, 0, "cmd_line_ptr"},
        {0x22c, 4, 0x7fffffff, "initrd_addr_max"},
        {0x230, 4, 0x200000, "kernel_alignment"},
        {0x234, 1, 1, "relocatable_kernel"},
        {0x235, 1, 0x0d, "min_alignment"},
        {0x236, 2, 0, "xloadflags"},
        {0x238, 4, 0x7ff, "cmdline_size"},
        {0x248, 4, 0x94, "payload_offset"},
        {0x250, 8, 0, "setup_data"},
        {0x258, 8, 0x1000000, "pref_address"},
        {0x264, 4, 0, "handover_offset"},
    };
    for (const auto& f : fixed) EXPECT_EQ(field(b, f.offset, f.width), f.value) << f.what;
    for (uint32_t i = 2; i < 0x38; ++i) EXPECT_EQ(b[i], 0) << "MZ header byte " << i;
    for (uint32_t i = 0x160; i < 0x1f1; ++i) ASSERT_EQ(b[i], 0xff) << "fill byte " << std::hex << i;
    for (uint32_t i = 0xb8; i < 0xe8; ++i) EXPECT_EQ(b[i], 0) << "data directory byte " << i;
}

TEST(ImageLayout, DerivedValuesFollowTheParts) {
    const build_result& r = fixture_image();
    const std::vector<uint8_t>& b = r.image;
    const uint32_t data_start = static_cast<uint32_t>(field(b, 0x5c, 4));  // SizeOfCode = size of .text
    EXPECT_EQ(b.size(), 0x4000 + field(b, 0x1f4, 4) * 16) << "syssize covers the protected-mode part";
    EXPECT_EQ(field(b, 0x24c, 4), r.layout.compressed_payload_length);
    EXPECT_EQ(field(b, 0x260, 4), r.layout.kernel_init_size);
    EXPECT_EQ(field(b, 0x90, 4), 0x4000u + r.image_memory_size) << "SizeOfImage";
    EXPECT_EQ(field(b, 0x60, 4), r.image_memory_size - data_start) << "SizeOfInitializedData";
    EXPECT_EQ(field(b, 0x138 + 12, 4), 0x4000u + data_start) << ".data VirtualAddress";
    EXPECT_EQ(field(b, 0x138 + 16, 4), b.size() - 0x4000 - data_start) << ".data SizeOfRawData";
    EXPECT_EQ(data_start % 0x1000, 0u);
    EXPECT_EQ((b.size() - 0x4000 - data_start) % 0x200, 0u);

    // The payload follows the 148-byte entry; the stream and its length trailer.
    const uint8_t* payload = &b[0x4000 + 0x94];
    EXPECT_EQ(payload[0], 0x5d);
    EXPECT_EQ(read_u32(payload + 1), 64u << 20);
    EXPECT_EQ(read_u32(payload + 5), 0xffffffffu);
    EXPECT_EQ(read_u32(payload + r.layout.compressed_payload_length - 4), r.layout.unpacked_image_length);

    // entry_gdt opens the initialised data.
    const uint8_t gdt[32] = {0x1f, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                             0xff, 0xff, 0, 0, 0, 0x9a, 0xcf, 0,  0xff, 0xff, 0, 0, 0, 0x92, 0xcf, 0};
    EXPECT_EQ(0, std::memcmp(&b[0x4000 + data_start], gdt, sizeof gdt));

    // kernel_info, and the setup part's signature, version text and heap end.
    const uint32_t ki = 0x4000 + static_cast<uint32_t>(field(b, 0x268, 4));
    EXPECT_EQ(0, std::memcmp(&b[ki], "QToP\x10\0\0\0\x10\0\0\0\x0a\0\0\x80", 16));
    std::vector<uint8_t> setup_elf = read_file(std::string(PARTS_DIR) + "/setup.elf");
    uint32_t signature = 0, bss_end = 0, version = 0;
    elf_file setup(setup_elf);
    ASSERT_TRUE(setup.find_symbol("setup_signature", &signature));
    ASSERT_TRUE(setup.find_symbol("setup_bss_end", &bss_end));
    ASSERT_TRUE(setup.find_symbol("quarn_version_text", &version));
    EXPECT_EQ(read_u32(&b[signature]), 0x5a5aaa55u);
    for (uint32_t i = signature + 4; i < 0x4000; ++i) ASSERT_EQ(b[i], 0) << "after the signature";
    EXPECT_EQ(field(b, 0x224, 2), bss_end + 0x400 - 0x200) << "heap_end_ptr";
    EXPECT_EQ(field(b, 0x20e, 2), version - 0x200) << "kernel_version";
    EXPECT_STRNE(reinterpret_cast<const char*>(&b[version]), "");
}

// Each inconsistency that --inspect must catch, made by editing a good image.
TEST(ImageInspect, CatchesEachInconsistency) {
    const build_result& r = fixture_image();
    std::string dir = scratch_dir("inspect");
    std::string good = dir + "/good.img";
    write_bytes(good, r.image);
    std::ostringstream ignored;
    EXPECT_NO_THROW(inspect_image(good, ignored));

    auto set32 = [](std::vector<uint8_t>& b, uint32_t off, uint32_t v) { write_u32(&b[off], v); };
    const uint32_t payload = 0x4000 + 0x94;
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        const char* problem;
    } cases[] = {
        {"signature", [](std::vector<uint8_t>& b) {
             uint32_t i = 0x4000;
             while (b[i - 1] == 0) --i;
             b[i - 1] ^= 0x01;
         }, "setup_signature"},
        {"syssize", [&](std::vector<uint8_t>& b) { set32(b, 0x1f4, read_u32(&b[0x1f4]) + 1); }, "syssize"},
        {"file truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 0x200); }, "syssize"},
        {"SizeOfImage", [&](std::vector<uint8_t>& b) { set32(b, 0x90, read_u32(&b[0x90]) + 0x1000); }, "SizeOfImage"},
        {"SizeOfCode", [&](std::vector<uint8_t>& b) { set32(b, 0x5c, read_u32(&b[0x5c]) - 0x1000); }, "SizeOfCode"},
        {"entry point", [&](std::vector<uint8_t>& b) { set32(b, 0x68, 0x100); }, "entry point"},
        {"kernel_info", [](std::vector<uint8_t>& b) { b[0x4000 + read_u32(&b[0x268])] = 'X'; }, "kernel_info"},
        {"payload_length", [&](std::vector<uint8_t>& b) { set32(b, 0x24c, read_u32(&b[0x24c]) - 1); },
         "compressed_payload_length differs"},
        {"payload header", [&](std::vector<uint8_t>& b) { b[payload] = 0x5e; }, "payload header"},
        {"payload data", [&](std::vector<uint8_t>& b) {
             for (uint32_t i = 20; i < 60; ++i) b[payload + i] ^= 0x5a;
         }, "payload"},
        {"unpacked_length", [&](std::vector<uint8_t>& b) {
             uint32_t at = payload + read_u32(&b[0x24c]) - 4;
             set32(b, at, read_u32(&b[at]) + 4);
         }, "unpacked_length"},
        {"init_size vs kernel_init_size", [&](std::vector<uint8_t>& b) { set32(b, 0x260, read_u32(&b[0x260]) + 0x1000); },
         "kernel_init_size differs from init_size"},
        {"init_size too small", [&](std::vector<uint8_t>& b) {
             uint32_t ki = 0x4000 + read_u32(&b[0x268]);
             uint32_t layout = 0x4000 + read_u32(&b[ki + 20]);
             uint32_t small = read_u32(&b[0x90]) - 0x4000 - 0x1000;  // below the image's memory size
             set32(b, 0x260, small);
             set32(b, layout, small);
         }, "init_size is below the image's memory size"},
        {"relocation_limit", [&](std::vector<uint8_t>& b) {
             uint32_t ki = 0x4000 + read_u32(&b[0x268]);
             set32(b, 0x4000 + read_u32(&b[ki + 24]), 0x10);
         }, "relocation entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = r.image;
        c.edit(b);
        std::string path = dir + "/bad.img";
        write_bytes(path, b);
        std::ostringstream out;
        try {
            inspect_image(path, out);
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            std::string m = e.what();
            EXPECT_EQ(m.rfind(path + ": ", 0), 0u) << m;
            EXPECT_NE(m.find(c.problem), std::string::npos) << m;
        }
    }
}

}  // namespace
}  // namespace quarn::image_test
