// The image file as built: the fixed header values, the values derived from the parts,
// and --inspect catching each kind of inconsistency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <sstream>

#include "elf32.h"
#include "image_format.h"
#include "kernel_rules.h"
#include "mkimage.h"
#include "quarn/boot_params.h"
#include "test_support.h"

namespace quarn::image_test {
namespace {

using namespace quarn::mkimage;

// Builds the fixture kernel's image once, on first call, and keeps it in a function-local static,
// so every test here shares one build. The third option is left empty here. Tests that edit the
// image always copy it first.
const build_result& fixture_image() {
    static const build_result r = build_image(fixture("kernel.elf"), {PARTS_DIR, LD_PROGRAM, ""});
    return r;
}

// Copies width bytes at offset into the low bytes of a zeroed 64-bit value. That gives the
// little-endian reading on a little-endian host: the "MZ" entry reads bytes 0x4d 0x5a as 0x5a4d.
// width must be at most 8, and offset + width must lie inside b.
uint64_t field(const std::vector<uint8_t>& b, uint32_t offset, int width) {
    uint64_t v = 0;
    std::memcpy(&v, &b[offset], width);
    return v;
}

// Every value the image carries whatever its kernel, named as --inspect names it.
struct fixed_field {
    // Byte offset of the field from the start of the image file.
    uint32_t offset;
    // Bytes read by field(): 1, 2, 4 or 8.
    int width;
    // Value the field must hold in any image, compared as an unsigned 64-bit number.
    uint64_t value;
    // Name used in failure messages. NamesEachFixedValueThatIsWrong also builds the expected
    // --inspect message from it.
    const char* what;
};
// Section table entries are 40 bytes apart: .setup at 0xe8, .text at 0x110 and .data at 0x138,
// with each field at its offset inside the entry. Fields that change with the parts are left out,
// such as .text VirtualSize and .data VirtualAddress; several of them are checked in
// DerivedValuesFollowTheParts. NamesEachFixedValueThatIsWrong walks this same table, so an entry
// added here must also be refused by --inspect.
const fixed_field fixed[] = {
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
    {0x80, 2, 0, "MajorOperatingSystemVersion"},
    {0x82, 2, 0, "MinorOperatingSystemVersion"},
    {0x84, 2, 3, "MajorImageVersion"},
    {0x86, 2, 0, "MinorImageVersion"},
    {0x88, 2, 0, "MajorSubsystemVersion"},
    {0x8a, 2, 0, "MinorSubsystemVersion"},
    {0x8c, 4, 0, "Win32VersionValue"},
    {0x94, 4, 0x1000, "SizeOfHeaders"},
    {0x98, 4, 0, "CheckSum"},
    {0x9c, 2, 10, "Subsystem"},
    {0x9e, 2, 0x100, "DllCharacteristics"},
    {0xa0, 4, 0, "SizeOfStackReserve"},
    {0xa4, 4, 0, "SizeOfStackCommit"},
    {0xa8, 4, 0, "SizeOfHeapReserve"},
    {0xac, 4, 0, "SizeOfHeapCommit"},
    {0xb0, 4, 0, "LoaderFlags"},
    {0xb4, 4, 6, "NumberOfRvaAndSizes"},
    {0xe8, 8, 0x000070757465732eull, ".setup Name"},
    {0xe8 + 8, 4, 0x3000, ".setup VirtualSize"},
    {0xe8 + 12, 4, 0x1000, ".setup VirtualAddress"},
    {0xe8 + 16, 4, 0x3000, ".setup SizeOfRawData"},
    {0xe8 + 20, 4, 0x1000, ".setup PointerToRawData"},
    {0xe8 + 24, 4, 0, ".setup PointerToRelocations"},
    {0xe8 + 28, 4, 0, ".setup PointerToLinenumbers"},
    {0xe8 + 32, 2, 0, ".setup NumberOfRelocations"},
    {0xe8 + 34, 2, 0, ".setup NumberOfLinenumbers"},
    {0xe8 + 36, 4, 0x42000040, ".setup Characteristics"},
    {0x110, 8, 0x000000747865742eull, ".text Name"},
    {0x110 + 12, 4, 0x4000, ".text VirtualAddress"},
    {0x110 + 20, 4, 0x4000, ".text PointerToRawData"},
    {0x110 + 24, 4, 0, ".text PointerToRelocations"},
    {0x110 + 28, 4, 0, ".text PointerToLinenumbers"},
    {0x110 + 32, 2, 0, ".text NumberOfRelocations"},
    {0x110 + 34, 2, 0, ".text NumberOfLinenumbers"},
    {0x110 + 36, 4, 0x60000020, ".text Characteristics"},
    {0x138, 8, 0x000000617461642eull, ".data Name"},
    {0x138 + 24, 4, 0, ".data PointerToRelocations"},
    {0x138 + 28, 4, 0, ".data PointerToLinenumbers"},
    {0x138 + 32, 2, 0, ".data NumberOfRelocations"},
    {0x138 + 34, 2, 0, ".data NumberOfLinenumbers"},
    {0x138 + 36, 4, 0xc0000040, ".data Characteristics"},
    {0x1f1, 1, 0x1f, "setup_sects"},
    {0x1f2, 2, 1, "root_flags"},
    {0x1f8, 2, 0, "ram_size"},
    {0x1fa, 2, 0xffff, "vid_mode"},
    {0x1fc, 2, 0, "root_dev"},
    {0x1fe, 2, 0xaa55, "boot_flag"},
    {0x200, 2, 0x6aeb, "jump"},
    {0x202, 4, 0x53726448, "header"},
    {0x206, 2, 0x020f, "version"},
    {0x208, 4, 0, "realmode_swtch"},
    {0x20c, 2, 0x1000, "start_sys_seg"},
    {0x210, 1, 0, "type_of_loader"},
    {0x211, 1, 1, "loadflags"},
    {0x212, 2, 0x8000, "setup_move_size"},
    {0x214, 4, 0x100000, "code32_start"},
    {0x218, 4, 0, "ramdisk_image"},
    {0x21c, 4, 0, "ramdisk_size"},
    {0x220, 4, 0, "bootsect_kludge"},
    {0x226, 1, 0, "ext_loader_ver"},
    {0x227, 1, 0, "ext_loader_type"},
    {0x228, 4, 0, "cmd_line_ptr"},
    {0x22c, 4, 0x7fffffff, "initrd_addr_max"},
    {0x230, 4, 0x200000, "kernel_alignment"},
    {0x234, 1, 1, "relocatable_kernel"},
    {0x235, 1, 0x0d, "min_alignment"},
    {0x236, 2, 0, "xloadflags"},
    {0x238, 4, 0x7ff, "cmdline_size"},
    {0x23c, 4, 0, "hardware_subarch"},
    {0x240, 8, 0, "hardware_subarch_data"},
    {0x248, 4, 0x94, "payload_offset"},
    {0x250, 8, 0, "setup_data"},
    {0x258, 8, 0x1000000, "pref_address"},
    {0x264, 4, 0, "handover_offset"},
};

// Checks each table entry and three runs of constant bytes that the table does not cover.
TEST(ImageLayout, FixedHeaderValues) {
    const std::vector<uint8_t>& b = fixture_image().image;
    for (const auto& f : fixed) EXPECT_EQ(field(b, f.offset, f.width), f.value) << f.what;
    // The MZ header bytes between the "MZ" signature and mz_tag at 0x38.
    for (uint32_t i = 2; i < 0x38; ++i) EXPECT_EQ(b[i], 0) << "MZ header byte " << i;
    // The fill runs from the end of the third section header (0x138 + 40 = 0x160) up to
    // setup_sects at 0x1f1. ASSERT stops at the first wrong byte, so one fault does not report up
    // to 145 failures.
    for (uint32_t i = 0x160; i < 0x1f1; ++i) ASSERT_EQ(b[i], 0xff) << "fill byte " << std::hex << i;
    // Six data directories of 8 bytes each, matching NumberOfRvaAndSizes = 6: 0xe8 - 0xb8 = 0x30 =
    // 48 bytes, all zero in this image.
    for (uint32_t i = 0xb8; i < 0xe8; ++i) EXPECT_EQ(b[i], 0) << "data directory byte " << i;
}

// Checks the header values computed from the parts and the kernel against build_image's own layout
// figures and against each other.
TEST(ImageLayout, DerivedValuesFollowTheParts) {
    const build_result& r = fixture_image();
    const std::vector<uint8_t>& b = r.image;
    // .text runs from the protected-mode part at file offset 0x4000 up to .data, so its size is
    // also where .data starts, counted from that part.
    const uint32_t data_start = static_cast<uint32_t>(field(b, 0x5c, 4));  // SizeOfCode = size of .text
    // syssize counts 16-byte units of everything after the first 0x4000 bytes, so the file length
    // must match exactly. For example, syssize 0x100 gives 0x4000 + 0x1000 = 0x5000 bytes.
    EXPECT_EQ(b.size(), 0x4000 + field(b, 0x1f4, 4) * 16) << "syssize covers the protected-mode part";
    EXPECT_EQ(field(b, 0x24c, 4), r.layout.compressed_payload_length);
    EXPECT_EQ(field(b, 0x260, 4), r.layout.kernel_init_size);
    // RVAs count from the start of the file, and the protected-mode part sits at RVA 0x4000
    // (BaseOfCode). So SizeOfImage is 0x4000 plus that part's memory size.
    EXPECT_EQ(field(b, 0x90, 4), 0x4000u + r.image_memory_size) << "SizeOfImage";
    EXPECT_EQ(field(b, 0x60, 4), r.image_memory_size - data_start) << "SizeOfInitializedData";
    EXPECT_EQ(field(b, 0x138 + 12, 4), 0x4000u + data_start) << ".data VirtualAddress";
    // .data's raw bytes run from its start to the end of the file.
    EXPECT_EQ(field(b, 0x138 + 16, 4), b.size() - 0x4000 - data_start) << ".data SizeOfRawData";
    // .data must start on the 0x1000 SectionAlignment, and its raw size must be a multiple of the
    // 0x200 FileAlignment.
    EXPECT_EQ(data_start % 0x1000, 0u);
    EXPECT_EQ((b.size() - 0x4000 - data_start) % 0x200, 0u);

    // The payload follows the 148-byte entry; the stream and its length trailer.
    const uint8_t* payload = &b[0x4000 + 0x94];
    // The stream header's first nine bytes are fixed: one byte, the 32-bit value 64 MiB, and an
    // all-ones 32-bit word.
    EXPECT_EQ(payload[0], 0x5d);
    EXPECT_EQ(read_u32(payload + 1), 64u << 20);
    EXPECT_EQ(read_u32(payload + 5), 0xffffffffu);
    // The trailer is the last 4 bytes of the compressed payload. It is found from the length in
    // the header at 0x24c, so the two must agree.
    EXPECT_EQ(read_u32(payload + r.layout.compressed_payload_length - 4), r.layout.unpacked_image_length);

    // The 32-bit entry moves the image to end at output + the image's own init_size
    // (lea disp32(%ebx), %edx, EBX the output address), whatever the record says.
    const uint8_t* move = &b[0x4000 + 0x5b - 2];
    // The opcode and ModRM bytes sit at 0x4000 + 0x59 and 0x5a, and the disp32 starts at 0x4000 +
    // 0x5b. The inspect cases below edit that disp32 as the entry's copy of init_size.
    EXPECT_EQ(move[0], 0x8d);
    EXPECT_EQ(move[1], 0x93);
    EXPECT_EQ(read_u32(move + 2), r.layout.kernel_init_size);

    // entry_gdt opens the initialised data.
    const uint8_t gdt[32] = {0x1f, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                             0xff, 0xff, 0, 0, 0, 0x9a, 0xcf, 0,  0xff, 0xff, 0, 0, 0, 0x92, 0xcf, 0};
    // Compares 32 bytes at the start of .data, located through SizeOfCode as read above.
    EXPECT_EQ(0, std::memcmp(&b[0x4000 + data_start], gdt, sizeof gdt));

    // kernel_info, and the setup part's signature, version text and heap end.
    const uint32_t ki = 0x4000 + static_cast<uint32_t>(field(b, 0x268, 4));
    // memcmp with an explicit length, because the expected bytes contain NULs that a string
    // comparison would stop at.
    EXPECT_EQ(0, std::memcmp(&b[ki], "QToP\x10\0\0\0\x10\0\0\0\x0a\0\0\x80", 16));
    // The symbol values found below are used directly as byte offsets into the image file.
    std::vector<uint8_t> setup_elf = read_file(std::string(PARTS_DIR) + "/setup.elf");
    uint32_t signature = 0, bss_end = 0, version = 0;
    elf_file setup(setup_elf);
    // ASSERT, not EXPECT: a missing symbol would leave its value 0, and the lines below index the
    // image with it.
    ASSERT_TRUE(setup.find_symbol("setup_signature", &signature));
    ASSERT_TRUE(setup.find_symbol("setup_bss_end", &bss_end));
    ASSERT_TRUE(setup.find_symbol("quarn_version_text", &version));
    EXPECT_EQ(read_u32(&b[signature]), 0x5a5aaa55u);
    // Every byte after the 4-byte signature, up to the protected-mode part at 0x4000, must be
    // zero. CatchesEachInconsistency relies on this when it scans back to find the signature's
    // end.
    for (uint32_t i = signature + 4; i < 0x4000; ++i) ASSERT_EQ(b[i], 0) << "after the signature";
    // Worked example: bss_end 0x3000 gives a heap_end_ptr of 0x3000 + 0x400 - 0x200 = 0x3200.
    EXPECT_EQ(field(b, 0x224, 2), bss_end + 0x400 - 0x200) << "heap_end_ptr";
    // kernel_version holds the version text's offset less 0x200.
    EXPECT_EQ(field(b, 0x20e, 2), version - 0x200) << "kernel_version";
    EXPECT_STRNE(reinterpret_cast<const char*>(&b[version]), "");
}

// Each inconsistency that --inspect must catch, made by editing a good image.
TEST(ImageInspect, CatchesEachInconsistency) {
    // Each case edits a fresh copy of the good image, writes it to one scratch path, and needs
    // inspect_image to throw a message that starts with that path and contains the case's text.
    const build_result& r = fixture_image();
    std::string dir = scratch_dir("inspect");
    std::string good = dir + "/good.img";
    write_bytes(good, r.image);
    std::ostringstream ignored;
    // The unedited image must pass first, so every later refusal comes from its edit alone.
    EXPECT_NO_THROW(inspect_image(good, ignored));

    auto set32 = [](std::vector<uint8_t>& b, uint32_t off, uint32_t v) { write_u32(&b[off], v); };
    // File offset of the payload: the protected-mode part at 0x4000 plus payload_offset 0x94 from
    // the fixed table.
    const uint32_t payload = 0x4000 + 0x94;
    // Reads kernel_info_offset from the copy being edited each time it is called, so lambdas see
    // any earlier edit made in the same case.
    auto kernel_info_at = [](const std::vector<uint8_t>& b) { return 0x4000 + read_u32(&b[0x268]); };
    // kernel_layout_constants: init_size, init text size and offset, text size, and so on.
    auto layout = [&](const std::vector<uint8_t>& b, int i) {
        // Word i of the layout constants, whose offset from 0x4000 sits at kernel_info + 20. As
        // the cases use it, word 0 is init_size, 1 the init text size, 2 the init text offset and
        // 3 the text size.
        return 0x4000 + read_u32(&b[kernel_info_at(b) + 20]) + 4 * i;
    };
    // relocation_limit's offset from 0x4000 sits at kernel_info + 24.
    auto limit_at = [&](const std::vector<uint8_t>& b) { return 0x4000 + read_u32(&b[kernel_info_at(b) + 24]); };
    // Writes the same value to all three copies of init_size: the header at 0x260, layout word 0
    // and the 32-bit entry's disp32. No agreement check between them can then fire, and only a
    // rule on the value itself is left to break.
    auto set_init_size = [&](std::vector<uint8_t>& b, uint32_t v) {
        set32(b, 0x260, v);
        set32(b, layout(b, 0), v);
        set32(b, 0x4000 + 0x5b, v);
    };
    // problem is a substring that the message must contain, not the whole message.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        const char* problem;
    } cases[] = {
        {"signature", [](std::vector<uint8_t>& b) {
             // Scans back from 0x4000 over the zeros after the signature to its last nonzero byte,
             // then flips bit 0 of it.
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
             // Corrupts 40 bytes starting 20 bytes in, past the nine header bytes checked in
             // DerivedValuesFollowTheParts. The header still matches, and only the decoded data
             // goes wrong.
             for (uint32_t i = 20; i < 60; ++i) b[payload + i] ^= 0x5a;
         }, "payload"},
        {"unpacked_length", [&](std::vector<uint8_t>& b) {
             // The trailer is found through the unchanged compressed length at 0x24c, so only the
             // recorded unpacked length differs.
             uint32_t at = payload + read_u32(&b[0x24c]) - 4;
             set32(b, at, read_u32(&b[at]) + 4);
         }, "unpacked_length"},
        {"init_size vs kernel_init_size", [&](std::vector<uint8_t>& b) { set32(b, 0x260, read_u32(&b[0x260]) + 0x1000); },
         "kernel_init_size differs from init_size"},
        {"the 32-bit entry's init_size", [&](std::vector<uint8_t>& b) {
             // Only the entry's disp32 changes. The header and layout word 0 still agree, so the
             // message must name the entry's copy.
             set32(b, 0x4000 + 0x5b, read_u32(&b[0x260]) + 0x1000);
         }, "the 32-bit entry's init_size: "},
        {"init_size too small", [&](std::vector<uint8_t>& b) {
             uint32_t ki = 0x4000 + read_u32(&b[0x268]);
             uint32_t layout = 0x4000 + read_u32(&b[ki + 20]);
             // SizeOfImage - 0x4000 is the image's memory size; a page less keeps the value
             // page-aligned while going below it. The header and layout word 0 get the same value,
             // so they do not differ as in the init_size vs kernel_init_size case.
             uint32_t small = read_u32(&b[0x90]) - 0x4000 - 0x1000;  // below the image's memory size
             set32(b, 0x260, small);
             set32(b, layout, small);
         }, "init_size is below the image's memory size"},
        {"relocation_limit", [&](std::vector<uint8_t>& b) {
             uint32_t ki = 0x4000 + read_u32(&b[0x268]);
             // A limit of 0x10 is below the fixture's relocation entries, so one of them lies past
             // it.
             set32(b, 0x4000 + read_u32(&b[ki + 24]), 0x10);
         }, "lies past relocation_limit 0x10"},
        // The rules that values derived from the build obey.
        {"heap_end_ptr without room for the setup stack", [](std::vector<uint8_t>& b) {
             // Finds the end of the setup part's nonzero bytes and sets heap_end_ptr 4 below end +
             // 0x400 - 0x200. That is 4 short of the value the formula in
             // DerivedValuesFollowTheParts gives for a bss end at that point.
             uint32_t end = 0x4000;
             while (b[end - 1] == 0) --end;
             uint16_t v = static_cast<uint16_t>(end + 0x400 - 0x200 - 4);
             // heap_end_ptr is 16 bits wide, so only 2 bytes are written.
             std::memcpy(&b[0x224], &v, 2);
         }, "heap_end_ptr: "},
        {".data off the section alignment", [&](std::vector<uint8_t>& b) {
             // Both values move by 0x200, so PointerToRawData stays a FileAlignment multiple while
             // VirtualAddress leaves the 0x1000 grid.
             set32(b, 0x138 + 12, read_u32(&b[0x138 + 12]) + 0x200);
             set32(b, 0x138 + 20, read_u32(&b[0x138 + 20]) + 0x200);
         }, ".data VirtualAddress: "},
        {"PE entry point in the payload", [&](std::vector<uint8_t>& b) { set32(b, 0x68, payload + 0x10); },
         "AddressOfEntryPoint: "},
        {"kernel_info in the payload", [&](std::vector<uint8_t>& b) { set32(b, 0x268, 0x94); },
         "kernel_info_offset: 0x94, in the 32-bit entry or the payload"},
        {"kernel_info size_total", [&](std::vector<uint8_t>& b) { set32(b, kernel_info_at(b) + 8, 17); },
         "kernel_info size_total: 0x11, expected 0x10"},
        {"kernel_info setup_type_max", [&](std::vector<uint8_t>& b) { set32(b, kernel_info_at(b) + 12, 0x8000000b); },
         "kernel_info setup_type_max: 0x8000000b, expected 0x8000000a"},
        {"layout constants in the payload", [&](std::vector<uint8_t>& b) { set32(b, kernel_info_at(b) + 20, 0x94); },
         "the layout constants lie in the 32-bit entry or the payload"},
        // As in an image whose builder recorded no entry.
        {"PE entry recorded in the 32-bit entry", [&](std::vector<uint8_t>& b) { set32(b, kernel_info_at(b) + 28, 0); },
         "the layout index after kernel_info places pe_entry_point at 0x4000, in the 32-bit entry or the payload"},
        {"init_size not in pages", [&](std::vector<uint8_t>& b) { set_init_size(b, read_u32(&b[0x260]) + 0x800); },
         "init_size: "},
        {"kernel_init_text_size not in pages", [&](std::vector<uint8_t>& b) {
             // Adding 0x10 breaks only the page multiple; init_size itself is left alone.
             set32(b, layout(b, 1), read_u32(&b[layout(b, 1)]) + 0x10);
         }, "kernel_init_text_size: "},
        {"kernel_init_text_offset not in pages", [&](std::vector<uint8_t>& b) {
             set32(b, layout(b, 2), read_u32(&b[layout(b, 2)]) + 0x10);
         }, "kernel_init_text_offset: "},
        {"kernel_text_size not in pages", [&](std::vector<uint8_t>& b) {
             set32(b, layout(b, 3), read_u32(&b[layout(b, 3)]) + 0x10);
         }, "kernel_text_size: "},
        {"kernel_text_size beyond init_size", [&](std::vector<uint8_t>& b) {
             // init_size + 0x1000 is still a page multiple, so only the bound is broken.
             set32(b, layout(b, 3), read_u32(&b[0x260]) + 0x1000);
         }, "kernel_text_size: "},
        {"init text region beyond init_size", [&](std::vector<uint8_t>& b) {
             // The offset becomes init_size itself, still page-aligned. With a nonzero init text
             // size, the region then ends past init_size.
             set32(b, layout(b, 2), read_u32(&b[0x260]));
         }, "ends beyond init_size"},
        {"beyond the UEFI stub's window", [&](std::vector<uint8_t>& b) { set_init_size(b, 0x1f001000); },
         "needs 0x1f001000 bytes from 0x1000000, beyond 0x1fffffff"},
        {"text outside kernel_text_size", [&](std::vector<uint8_t>& b) { set32(b, layout(b, 3), 0); },
         "the executable segment at kernel offset 0x0-0x10 lies outside"},
        {"init text outside its region", [&](std::vector<uint8_t>& b) { set32(b, layout(b, 1), 0); },
         "the executable segment at kernel offset 0x4000-"},
        // Entries below 0xc1000000 wrap around to offsets from 0x3f000000 up.
        {"relocation_limit where the image's check wraps", [&](std::vector<uint8_t>& b) {
             // 0xc1000000 + 0x3f000000 = 0x100000000, which wraps to 0 in 32 bits. This is the
             // lowest limit at which an offset check in the image would wrap.
             set32(b, limit_at(b), 0x3f000000);
         }, "relocation_limit: 0x3f000000, at or above 0x3f000000"},
        {"relocation_limit beyond the kernel", [&](std::vector<uint8_t>& b) { set32(b, limit_at(b), 0x9000); },
         "relocation_limit: 0x9000, beyond the end of the kernel"},
        // Sums of section table fields that wrap around in 32 bits: each names the field that
        // is wrong, not a rule further on that a wrapped value happens to break.
        {"SizeOfImage at a .data end that wraps around", [&](std::vector<uint8_t>& b) {
             // Example: with .data at 0x9000, VirtualSize becomes 0xffff8000. The end 0x9000 +
             // 0xffff8000 then wraps to 0x1000, and SizeOfImage and SizeOfInitializedData are set
             // to match that wrapped end.
             const uint32_t wrapped = 0x1000 - read_u32(&b[0x138 + 12]);  // .data VirtualAddress
             set32(b, 0x138 + 8, wrapped);
             set32(b, 0x60, wrapped);
             set32(b, 0x90, 0x1000);
         }, "SizeOfImage is not the page-aligned end of .data"},
        {".text of a size that wraps around to a .data before it", [&](std::vector<uint8_t>& b) {
             // Moves .data to RVA 0x3000, below .text's start at 0x4000. .text's size 0x3000 -
             // 0x4000 wraps to 0xfffff000, so .text's start plus its size wraps to exactly .data's
             // start.
             const uint32_t data_at = 0x3000, image_end = static_cast<uint32_t>(b.size());
             // .data's size is chosen so that it still ends at SizeOfImage. Its raw bytes, from
             // file offset 0x3000 to the end of the file, stay consistent too, leaving only the
             // .text rule to catch.
             const uint32_t data_size = read_u32(&b[0x90]) - data_at;
             set32(b, 0x110 + 8, data_at - 0x4000);
             set32(b, 0x110 + 16, data_at - 0x4000);
             set32(b, 0x5c, data_at - 0x4000);
             set32(b, 0x138 + 8, data_size);
             set32(b, 0x138 + 12, data_at);
             set32(b, 0x138 + 16, image_end - data_at);
             set32(b, 0x138 + 20, data_at);
             set32(b, 0x60, data_size);
         }, ".text does not run from the protected-mode part to .data"},
    };
    // Each case starts again from the unedited build, so edits never accumulate. bad.img is
    // overwritten on every pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = r.image;
        c.edit(b);
        std::string path = dir + "/bad.img";
        write_bytes(path, b);
        std::ostringstream out;
        try {
            inspect_image(path, out);
            // Reached only when inspect_image returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            std::string m = e.what();
            // rfind with position 0 is a prefix test: the message must start with the path and ":
            // ".
            EXPECT_EQ(m.rfind(path + ": ", 0), 0u) << m;
            EXPECT_NE(m.find(c.problem), std::string::npos) << m;
        }
    }
}

// The problem --inspect finds in an image held in memory, or "" when it accepts it.
std::string inspect_problem(const std::vector<uint8_t>& b) {
    // The report --inspect writes is discarded; only the thrown message matters. The name passed
    // makes every message start with "bad.img: ", as the expectations below rely on.
    std::ostringstream out;
    try {
        inspect_image_bytes(b, "bad.img", out);
    } catch (const mkimage_error& e) {
        return e.what();
    }
    return "";
}

// Formats values as --inspect does, so expected messages match its output exactly.
std::string hex_of(uint64_t v) { return mkimage::hex(v); }

// Any fixed value gone wrong is refused, with the field named and the value it must have:
// loaders fail on such images in ways that are hard to trace (a loader refuses it, a
// hang, a triple fault).
TEST(ImageInspect, NamesEachFixedValueThatIsWrong) {
    // Each table entry gets the low bit of its first byte flipped in a fresh copy. The expected
    // text is built from the value actually left there. For example, setup_sects 0x1f becomes
    // 0x1e, giving "setup_sects: " + hex(0x1e) + ", expected " + hex(0x1f).
    const std::vector<uint8_t>& good = fixture_image().image;
    ASSERT_EQ(inspect_problem(good), "");
    for (const fixed_field& f : fixed) {
        SCOPED_TRACE(f.what);
        std::vector<uint8_t> b = good;
        b[f.offset] ^= 0x01;
        const std::string what = f.what;
        // A broken "MZ" or boot header signature gets its own message instead of the
        // field-and-value form.
        const std::string expected = what == "MZ"       ? "no MZ header"
                                     : what == "header" ? "no boot header"
                                                        : what + ": " + hex_of(field(b, f.offset, f.width)) +
                                                              ", expected " + hex_of(f.value);
        std::string m = inspect_problem(b);
        EXPECT_NE(m.find(expected), std::string::npos) << m;
    }
    // A loaded-high flag that is missing is named even when other bits are set.
    std::vector<uint8_t> b = good;
    // 0x80 sets a high bit and clears bit 0, the one bit loadflags must hold.
    b[0x211] = 0x80;
    EXPECT_NE(inspect_problem(b).find("loadflags: 0x80, expected 0x1"), std::string::npos);
    // The runs of bytes with one value: the MZ header's zeros, the fill before the boot
    // header, and the data directories other than the certificate table.
    const struct {
        // Where to write, the single byte to put there, and the message expected for it.
        uint32_t offset;
        uint8_t value;
        const char* problem;
    } runs[] = {
        {0x02, 1, "MZ header byte 0x2: 0x1, expected 0x0"},
        {0x37, 1, "MZ header byte 0x37: 0x1, expected 0x0"},
        {0x160, 0, "fill byte 0x160: 0x0, expected 0xff"},
        {0x1f0, 0, "fill byte 0x1f0: 0x0, expected 0xff"},
        {0xb8, 1, "data directory 0: 0x0 bytes at 0x1, expected none"},
        {0xb8 + 8 * 5 + 4, 1, "data directory 5: 0x1 bytes at 0x0, expected none"},
    };
    // As the two directory cases show, each 8-byte data directory entry is an address word
    // followed by a size word.
    for (const auto& r : runs) {
        SCOPED_TRACE(r.problem);
        std::vector<uint8_t> b = good;
        b[r.offset] = r.value;
        std::string m = inspect_problem(b);
        EXPECT_NE(m.find(r.problem), std::string::npos) << m;
    }
}

// relocation_limit bounds what the image accepts, but every entry must also name a word
// of the kernel as placed: not its zero-initialised tail, not relocation_list itself.
TEST(ImageInspect, RelocationEntriesNameWordsOfThePlacedKernel) {
    // One segment of 0x40 bytes with a zero-initialised tail up to 0x3000.
    std::vector<uint8_t> kernel = make_kernel({{0, 7, std::vector<uint8_t>(0x40, 0x90), 0x3000}});
    // Word 0 is left zero; words 1 and 2 name kernel offsets 0x10 and 0x14, inside the segment's
    // 0x40 file bytes.
    relocation_file list{std::vector<uint8_t>(12, 0), "relocs.bin"};
    write_u32(&list.bytes[4], KERNEL_VIRTUAL_LOAD_ADDRESS + 0x10);
    write_u32(&list.bytes[8], KERNEL_VIRTUAL_LOAD_ADDRESS + 0x14);
    // prepare_kernel's unpacked bytes are the ELF file, elf_size bytes long, followed by the
    // relocation words.
    const prepared_kernel k = prepare_kernel(kernel, "small", &list);
    // A limit high in the tail, as a careless build might give: the image would accept
    // any entry up to it.
    const uint32_t limit = 0x2000;
    // Both cases' targets, 0x1000 and elf_size + 4, then lie at or below the limit. Their refusal
    // must therefore come from the placement rule, not from relocation_limit.
    ASSERT_LT(k.elf_size + 12, limit);
    // Keeps the prepared kernel's own layout values and raises only relocation_limit.
    const kernel_values values{k.text_size, k.init_text_offset, k.init_text_size, limit};
    // The swapped-in payload must pass with these values before either case edits it.
    ASSERT_EQ(inspect_problem(with_payload(fixture_image().image, k.unpacked, &values)), "");

    const struct {
        const char* name;
        uint32_t target;  // of the last entry, the first the image applies
    } cases[] = {
        {"in the zero-initialised tail", 0x1000},
        // It would change the first entry before the image reads it.
        {"on relocation_list itself", k.elf_size + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> unpacked = k.unpacked;
        // elf_size + 8 is word 2, the last entry.
        write_u32(&unpacked[k.elf_size + 8], KERNEL_VIRTUAL_LOAD_ADDRESS + c.target);
        std::string m = inspect_problem(with_payload(fixture_image().image, unpacked, &values));
        // The message names the virtual address, KERNEL_VIRTUAL_LOAD_ADDRESS plus the target
        // offset.
        EXPECT_NE(m.find("relocation target " + hex_of(KERNEL_VIRTUAL_LOAD_ADDRESS + c.target) +
                         " lies outside the kernel's loaded data"),
                  std::string::npos)
            << m;
    }
}

// An image built from a small kernel: text at 0x1000000, data at 0x1002000 with a
// zero-initialised tail of 256 KiB, and five relocated words. Its data ends in incompressible filler
// that a payload swapped in clears, so that the new stream is never the longer one.
struct small_image {
    // The image built from the files that small_kernel_image writes.
    std::vector<uint8_t> image;
    // The same kernel prepared in-process, giving its unpacked bytes and elf_size.
    prepared_kernel kernel;
    // Offset of the filler's first byte in kernel.unpacked, where the tests clear SMALL_FILLER
    // bytes.
    uint32_t filler_at;  // in the unpacked image
};
// The data segment is at kernel offset 0x2000: 0x40 bytes of data, then 0x100 of filler, in
// 0x40000 bytes (256 KiB) of memory.
constexpr uint32_t SMALL_DATA = 0x2000, SMALL_DATA_BYTES = 0x40, SMALL_FILLER = 0x100,
                   SMALL_DATA_MEMORY = 0x40000;  // init_size then leaves room for any decoding distance
const small_image& small_kernel_image() {
    static const small_image r = [] {
        std::vector<uint8_t> data = uneven_data(SMALL_DATA_BYTES, SMALL_FILLER, 5);
        std::vector<uint8_t> kernel =
            make_kernel({{0, 5, std::vector<uint8_t>(0x20, 0x90)}, {SMALL_DATA, 6, data, SMALL_DATA_MEMORY}});
        const std::string dir = scratch_dir("small_kernel_image");
        // After a leading zero word, five entries are appended: 0x4 and 0x10 in text, and 0x2000,
        // 0x2008 and 0x2020 in data. These become words 1 to 5, which
        // HoldsThePayloadsKernelToTheBuildersRules rewrites by index.
        relocation_file list{std::vector<uint8_t>(4, 0), dir + "/relocs.bin"};
        for (uint32_t at : {0x4u, 0x10u, SMALL_DATA, SMALL_DATA + 8, SMALL_DATA + 0x20}) {
            list.bytes.resize(list.bytes.size() + 4);
            write_u32(&list.bytes[list.bytes.size() - 4], KERNEL_VIRTUAL_LOAD_ADDRESS + at);
        }
        write_bytes(dir + "/kernel.elf", kernel);
        write_bytes(list.name, list.bytes);
        small_image s;
        // The image is built from the files on disk, as mkimage would build it.
        s.image = build_image(dir + "/kernel.elf", {PARTS_DIR, LD_PROGRAM, dir + "/relocs.bin"}).image;
        // The kernel is prepared again in memory from the same bytes and list, and the tests check
        // that it equals the image's payload.
        s.kernel = prepare_kernel(kernel, "kernel.elf", &list);
        elf32_program_header data_ph;
        // Reads the second program header, the data segment, taking the table to start right after
        // the ELF header.
        std::memcpy(&data_ph, &s.kernel.unpacked[ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE], sizeof data_ph);
        s.filler_at = data_ph.p_offset + SMALL_DATA_BYTES;
        return s;
    }();
    return r;
}

// An image whose payload breaks a rule the builder holds every kernel to is refused, the
// rule and the value named: the image would enter it wrongly relocated, or not at all.
TEST(ImageInspect, HoldsThePayloadsKernelToTheBuildersRules) {
    const small_image& small = small_kernel_image();
    const prepared_kernel& k = small.kernel;
    // The in-process preparation must match what the built image carries, or the edits below would
    // describe another kernel.
    ASSERT_EQ(unpacked_payload(small.image), k.unpacked);
    std::vector<uint8_t> cleared = k.unpacked;
    std::fill_n(cleared.begin() + small.filler_at, SMALL_FILLER, 0);
    // Zeroing the incompressible filler keeps the recompressed stream from being longer than the
    // original.
    ASSERT_EQ(inspect_problem(with_payload(small.image, cleared)), "") << "the swap alone keeps the image consistent";

    // ph() reads e_phoff again on each call, so it follows any header edit made earlier in the
    // same case.
    struct edit {
        std::vector<uint8_t> bytes;
        uint32_t elf_size;
        elf32_header& header() { return *reinterpret_cast<elf32_header*>(bytes.data()); }
        elf32_program_header& ph(int i) {
            return *reinterpret_cast<elf32_program_header*>(bytes.data() + header().e_phoff + i * PROGRAM_HEADER_SIZE);
        }
        uint8_t* word(int i) { return bytes.data() + elf_size + 4 * i; }  // the terminator is word 0
    };
    const uint32_t v = KERNEL_VIRTUAL_LOAD_ADDRESS;
    // Physical address just past the data's file bytes: 0x1000000 + 0x2000 + 0x40 + 0x100 =
    // 0x1002140. It lies inside the segment's memory size but not in its file bytes.
    const uint32_t tail = KERNEL_LOAD_ADDRESS + SMALL_DATA + SMALL_DATA_BYTES + SMALL_FILLER;
    const struct {
        const char* name;
        std::function<void(edit&)> change;
        std::string problem;
    } cases[] = {
        {"a word named twice", [&](edit& e) { write_u32(e.word(2), v + 0x4); },
         "relocation word 0xc1000004 is named twice, by words 1 and 2 of relocation_list"},
        {"two overlapping words", [&](edit& e) { write_u32(e.word(5), v + SMALL_DATA + 0xa); },
         "relocation words 0xc1002008 and 0xc100200a overlap (named by words 4 and 5 of relocation_list)"},
        {"entry in the zero-initialised tail", [&](edit& e) { e.header().e_entry = tail; },
         "entry point " + hex_of(tail) + " lies in the zero-initialised tail of the PT_LOAD segment at physical "
         "0x1002000 (past its file bytes), which the image never clears"},
        {"entry in a gap between segments", [](edit& e) { e.header().e_entry = 0x1001000; },
         "entry point 0x1001000 is not a physical address inside a PT_LOAD segment\n  fix: name a physical entry: `ENTRY(start_physical)` with `start_physical = _start - 0xC0000000;` at "
         "the link script's top level (outside SECTIONS)"},
        {"entry 0", [](edit& e) { e.header().e_entry = 0; },
         "entry point 0x0 is not a physical address inside a PT_LOAD segment\n  fix: name a physical entry: `ENTRY(start_physical)` with `start_physical = _start - 0xC0000000;` at "
         "the link script's top level (outside SECTIONS)"},
        {"more file bytes than memory bytes", [](edit& e) { e.ph(0).p_memsz = e.ph(0).p_filesz - 1; },
         "PT_LOAD segment at physical 0x1000000 has more file bytes than memory bytes"},
        {"linked for another virtual address", [](edit& e) { e.ph(1).p_vaddr = e.ph(1).p_paddr; },
         "PT_LOAD segment at physical 0x1002000 is linked for virtual 0x1002000, expected 0xc1002000 (its physical "
         "address plus 0xc0000000, virtual base 0xc1000000)\n  fix: make both changes: start the link script at "
         "`. = 0xC1000000;` and give each output section AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`; either "
         "alone is refused again"},
        {"overlapping segments", [](edit& e) { e.ph(0).p_memsz = SMALL_DATA + 1; },
         "PT_LOAD segments overlap in physical memory at 0x1002000"},
        {"below the load address", [](edit& e) { e.ph(1).p_paddr -= 0x3000, e.ph(1).p_vaddr -= 0x3000; },
         "PT_LOAD segment at physical 0xfff000 lies below the load address 0x1000000: a kernel is linked for virtual "
         "0xc1000000 and physical 0x1000000 up, each section at physical its virtual address less 0xc0000000\n"
         "  fix: start the link script at `. = 0xC1000000;`"},
        {"not based at the load address", [](edit& e) { e.ph(0).p_paddr += 0x800, e.ph(0).p_vaddr += 0x800; },
         "segments are based at 0x1000800, not at the load address 0x1000000: the kernel's first segment starts at "
         "virtual 0xc1000000, physical 0x1000000\n  fix: start the link script at `. = 0xC1000000;` itself, not "
         "`0xC1000000 + SIZEOF_HEADERS` or past it"},
        {"beyond the UEFI stub's window", [](edit& e) { e.ph(1).p_memsz = 0x1f000000; },
         "kernel too large: it ends at 0x20002000, beyond 0x1fffffff"},
        {"program headers not 32 bytes each", [](edit& e) { e.header().e_phentsize = 40; },
         "program headers are not 32 bytes each"},
        {"another machine", [](edit& e) { e.header().e_machine = 62; },
         "not an i386 ELF file (expected an ELF32 i386 executable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy of the cleared kernel and must give exactly this message,
        // not merely contain it.
        edit e{cleared, k.elf_size};
        c.change(e);
        EXPECT_EQ(inspect_problem(with_payload(small.image, e.bytes)), "bad.img: the payload's kernel: " + c.problem);
    }
}

// The most program headers the image's heap holds, and one more: --inspect refuses a
// payload of more, whatever their type, and the extraction core, unpacking both payloads,
// agrees on where the line lies.
TEST(ImageInspect, HoldsThePayloadsProgramHeadersToTheImagesHeap) {
    const std::string dir = scratch_dir("program_header_limit");
    // Incompressible filler at the end, cleared in the payloads swapped in, so that the new
    // streams are never the longer ones.
    constexpr uint32_t FILLER = 0x100;
    // The kernel is given exactly the program header count the image holds; the assertion below
    // confirms the unpacked count.
    const std::vector<uint8_t> kernel = make_kernel(many_segments(MAX_PROGRAM_HEADERS, uneven_data(0, FILLER, 3)));
    write_bytes(dir + "/kernel.elf", kernel);
    write_bytes(dir + "/relocs.bin", std::vector<uint8_t>(4, 0));
    const std::vector<uint8_t> image =
        build_image(dir + "/kernel.elf", {PARTS_DIR, LD_PROGRAM, dir + "/relocs.bin"}).image;
    ASSERT_EQ(inspect_problem(image), "");
    std::vector<uint8_t> cleared = unpacked_payload(image);
    elf32_header& h = *reinterpret_cast<elf32_header*>(cleared.data());
    ASSERT_EQ(h.e_phnum, MAX_PROGRAM_HEADERS);
    elf32_program_header last;
    // The last segment's file bytes hold the filler; they are cleared so that the payloads swapped
    // in compress no longer than the original.
    std::memcpy(&last, &cleared[h.e_phoff + (h.e_phnum - 1) * PROGRAM_HEADER_SIZE], sizeof last);
    std::fill_n(cleared.begin() + last.p_offset, FILLER, 0);
    const auto past_table = cleared.begin() + h.e_phoff + h.e_phnum * PROGRAM_HEADER_SIZE;
    // The table must be followed by 32 zero bytes, so that raising e_phnum by one adds an all-zero
    // header rather than reading the filler.
    ASSERT_TRUE(std::all_of(past_table, past_table + PROGRAM_HEADER_SIZE, [](uint8_t v) { return v == 0; }));

    const struct {
        uint32_t headers;  // the one past the table is the zero padding after it: PT_NULL
        std::string problem, core_problem;
    } cases[] = {
        {MAX_PROGRAM_HEADERS, "", ""},
        {MAX_PROGRAM_HEADERS + 1,
         "bad.img: the payload's kernel: 2048 program headers, more than the image can take: it copies their "
         "program headers (32 bytes each) into its 0x10000-byte decompressor heap, which holds at most 2047",
         "Failed to allocate space for phdrs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        std::vector<uint8_t> unpacked = cleared;
        // Only e_phnum changes; segments and file bytes stay as they were.
        reinterpret_cast<elf32_header*>(unpacked.data())->e_phnum = static_cast<uint16_t>(c.headers);
        const std::vector<uint8_t> b = with_payload(image, unpacked);
        EXPECT_EQ(inspect_problem(b), c.problem);
        // The extraction core must agree with --inspect: it accepts the first count and fails to
        // allocate for the second.
        EXPECT_EQ(core_unpack_problem(b), c.core_problem);
    }
}

// Past the payload, AddressOfEntryPoint could name any byte of the code; the layout index
// records where pe_entry_point lies.
TEST(ImageInspect, HoldsThePeEntryToWhereTheLayoutIndexPlacesIt) {
    std::vector<uint8_t> b = fixture_image().image;
    // Flips bit 0 of AddressOfEntryPoint. The message gives the value the layout index places and
    // says where that expected value comes from.
    const uint32_t entry = read_u32(&b[0x68]);
    write_u32(&b[0x68], entry ^ 1);
    EXPECT_EQ(inspect_problem(b), "bad.img: AddressOfEntryPoint: " + hex_of(entry ^ 1) + ", expected " + hex_of(entry) +
                                      " (pe_entry_point, as the layout index after kernel_info places it)");
}

}  // namespace
}  // namespace quarn::image_test
