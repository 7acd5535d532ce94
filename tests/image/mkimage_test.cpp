// quarn-mkimage's handling of the kernel: the relocation list, the layout constants,
// the stripped ELF file and its placement rule, and refusing bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "elf32.h"
#include "mkimage.h"
#include "test_support.h"

namespace quarn::image_test {
namespace {

using namespace quarn::mkimage;

const std::vector<uint8_t>& fixture_kernel() {
    static const std::vector<uint8_t> bytes = read_file(fixture("kernel.elf"));
    return bytes;
}

uint32_t symbol(const std::vector<uint8_t>& elf, const std::string& name) {
    uint32_t v = 0;
    EXPECT_TRUE(elf_file(elf).find_symbol(name, &v)) << name;
    return v;
}

std::vector<uint32_t> relocation_list(const prepared_kernel& k) {
    std::vector<uint32_t> out;
    for (size_t p = k.elf_size; p < k.unpacked.size(); p += 4) out.push_back(read_u32(&k.unpacked[p]));
    return out;
}

TEST(KernelRelocations, ListNamesExactlyTheWordsHoldingAbsoluteAddresses) {
    const std::vector<uint8_t>& elf = fixture_kernel();
    prepared_kernel k = prepare_kernel(elf, "kernel.elf", nullptr);
    std::vector<uint32_t> list = relocation_list(k);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], 0u) << "the terminator comes first";
    std::set<uint32_t> got(list.begin() + 1, list.end());
    EXPECT_EQ(got.size(), list.size() - 1);
    // Immediates sit one byte into their mov instruction.
    std::set<uint32_t> expected = {symbol(elf, "reloc_text_imm") + 1, symbol(elf, "reloc_ro_ptr"),
                                   symbol(elf, "reloc_init_imm") + 1, symbol(elf, "reloc_data_ptr"),
                                   symbol(elf, "reloc_data_last")};
    EXPECT_EQ(got, expected);
    for (const char* keep : {"keep_abs_imm", "keep_ro_abs", "keep_data_pc", "keep_ro_plain", "keep_call"})
        for (uint32_t at : {symbol(elf, keep), symbol(elf, keep) + 1})
            EXPECT_EQ(got.count(at), 0u) << keep;
    EXPECT_EQ(k.relocation_count, expected.size());
}

TEST(KernelLayout, ConstantsFollowTheSegmentsAndSections) {
    prepared_kernel k = prepare_kernel(fixture_kernel(), "kernel.elf", nullptr);
    // text at 0 (0x10 bytes), rodata at 0x1000, init text at 0x4000, data + bss at 0x5000.
    EXPECT_EQ(k.text_size, 0x1000u);
    EXPECT_EQ(k.init_text_offset, 0x4000u);
    EXPECT_EQ(k.init_text_size, 0x1000u);
    EXPECT_EQ(k.relocation_limit, symbol(fixture_kernel(), "bss_area") - KERNEL_VIRTUAL_LOAD_ADDRESS);
    EXPECT_EQ(k.memory_need, 0x9000u);  // data + 0x3000 bytes of bss end at 0x8010
}

// Places the segments of the unpacked image exactly as the extraction core does and
// checks every segment's bytes arrive intact at its destination.
void expect_placement_rebuilds(const std::vector<uint8_t>& kernel) {
    prepared_kernel k = prepare_kernel(kernel, "kernel", nullptr);
    elf32_header eh;
    std::memcpy(&eh, k.unpacked.data(), sizeof eh);
    EXPECT_EQ(eh.e_shnum, 0) << "the stripped file has no sections";
    EXPECT_EQ(eh.e_shoff, 0u);
    std::vector<uint8_t> buffer = k.unpacked;
    buffer.resize(std::max<size_t>(buffer.size(), k.memory_need));
    std::vector<elf32_program_header> phs(eh.e_phnum);
    std::memcpy(phs.data(), k.unpacked.data() + eh.e_phoff, phs.size() * PROGRAM_HEADER_SIZE);
    for (const elf32_program_header& ph : phs)
        if (ph.p_type == PT_LOAD)
            std::memmove(buffer.data() + ph.p_paddr - KERNEL_LOAD_ADDRESS, buffer.data() + ph.p_offset, ph.p_filesz);
    elf_file original(kernel);
    for (const elf32_program_header& ph : original.program_headers()) {
        if (ph.p_type != PT_LOAD) continue;
        ASSERT_EQ(0, std::memcmp(buffer.data() + ph.p_paddr - KERNEL_LOAD_ADDRESS, kernel.data() + ph.p_offset,
                                 ph.p_filesz))
            << "segment at " << std::hex << ph.p_paddr;
    }
    // The relocation list is never overwritten by the placement.
    std::vector<uint32_t> list = relocation_list(k);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(read_u32(&buffer[k.elf_size + 4 * i]), list[i]);
}

TEST(KernelPlacement, PlacingSegmentsInTableOrderRebuildsTheKernel) {
    expect_placement_rebuilds(fixture_kernel());
    // Segments that abut with no page gap, listed out of physical order, the first of
    // them smaller than the headers before it.
    std::vector<uint8_t> a(0x10, 0xa1), b = uneven_data(0x100, 0x2f00, 7), c = uneven_data(0, 0x40, 3);
    std::vector<uint8_t> kernel = make_kernel({{0x10, 6, b}, {0, 5, a}, {0x3010, 4, c, 0x1000}});
    // --emit-relocs is no matter here: give an empty prepared list.
    std::vector<uint8_t> empty(4, 0);
    prepared_kernel k = prepare_kernel(kernel, "abutting", &empty);
    EXPECT_EQ(k.relocation_count, 0u);
    std::vector<uint8_t> buffer = k.unpacked;
    buffer.resize(std::max<size_t>(buffer.size(), k.memory_need));
    elf32_header eh;
    std::memcpy(&eh, buffer.data(), sizeof eh);
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        elf32_program_header ph;
        std::memcpy(&ph, k.unpacked.data() + eh.e_phoff + i * PROGRAM_HEADER_SIZE, sizeof ph);
        std::memmove(buffer.data() + ph.p_paddr - KERNEL_LOAD_ADDRESS, buffer.data() + ph.p_offset, ph.p_filesz);
    }
    EXPECT_EQ(0, std::memcmp(buffer.data(), a.data(), a.size()));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 0x10, b.data(), b.size()));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 0x3010, c.data(), c.size()));
}

// Offsets of the fixture's structures, for the mutations below.
struct kernel_edit {
    std::vector<uint8_t> bytes = fixture_kernel();
    elf32_header& header() { return *reinterpret_cast<elf32_header*>(bytes.data()); }
    elf32_program_header& ph(int i) {
        return *reinterpret_cast<elf32_program_header*>(bytes.data() + header().e_phoff + i * PROGRAM_HEADER_SIZE);
    }
    elf32_section_header& sh(int i) {
        return *reinterpret_cast<elf32_section_header*>(bytes.data() + header().e_shoff + i * SECTION_HEADER_SIZE);
    }
    // The first relocation entry of type R_386_32 that names an address (not the absolute symbol).
    elf32_rel& first_address_relocation() {
        for (int i = 0; i < header().e_shnum; ++i)
            if (sh(i).sh_type == SHT_REL)
                return *reinterpret_cast<elf32_rel*>(bytes.data() + sh(i).sh_offset);
        throw std::runtime_error("no relocation section");
    }
};

struct bad_kernel_case {
    const char* name;
    std::function<void(kernel_edit&)> edit;
    const char* problem;
};

TEST(KernelInput, BadKernelsAreRefusedWithTheFileAndTheProblemNamed) {
    const bad_kernel_case cases[] = {
        {"not ELF", [](kernel_edit& k) { k.bytes.assign({'h', 'e', 'l', 'l', 'o'}); }, "not an ELF file"},
        {"64-bit", [](kernel_edit& k) { k.bytes = read_file("/proc/self/exe"); }, "not an ELF32 file"},
        {"relocatable", [](kernel_edit& k) { k.bytes = read_file(fixture("kernel.o")); }, "not an ELF executable"},
        {"other machine", [](kernel_edit& k) { k.header().e_machine = 40; }, "not an i386 ELF file"},
        {"no PT_LOAD",
         [](kernel_edit& k) { for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_type = 4; },
         "has no PT_LOAD segment"},
        {"not based at the load address",
         [](kernel_edit& k) {
             for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_paddr += 0x1000, k.ph(i).p_vaddr += 0x1000;
             k.header().e_entry += 0x1000;
         },
         "not at the load address 0x1000000"},
        {"below the load address",
         [](kernel_edit& k) { k.ph(0).p_paddr -= 0x1000, k.ph(0).p_vaddr -= 0x1000; },
         "lies below the load address"},
        {"overlapping",
         [](kernel_edit& k) { k.ph(1).p_paddr -= 0xff8, k.ph(1).p_vaddr -= 0xff8; },
         "overlap in physical memory"},
        {"virtual address not matching", [](kernel_edit& k) { k.ph(2).p_vaddr = k.ph(2).p_paddr; },
         "is linked for virtual 0x1004000, expected 0xc1004000"},
        {"segment outside the file", [](kernel_edit& k) { k.ph(3).p_filesz = 0x100000, k.ph(3).p_memsz = 0x100000; },
         "lies outside the file"},
        {"too large for the window", [](kernel_edit& k) { k.ph(3).p_memsz = 0x1f000000; }, "kernel too large"},
        {"entry not physical", [](kernel_edit& k) { k.header().e_entry = KERNEL_VIRTUAL_LOAD_ADDRESS; },
         "entry point 0xc1000000 is not a physical address"},
        {"16-bit address relocation",
         [](kernel_edit& k) { auto& r = k.first_address_relocation(); r.r_info = (r.r_info & ~0xffu) | R_386_16; },
         "unsupported relocation type R_386_16"},
        {"GOT relocation",
         [](kernel_edit& k) { auto& r = k.first_address_relocation(); r.r_info = (r.r_info & ~0xffu) | 3; },
         "unsupported relocation type R_386_GOT32"},
        {"relocation target outside",
         [](kernel_edit& k) { k.first_address_relocation().r_offset = 0xc0000000; }, "lies outside"},
        {"no relocation sections",
         [](kernel_edit& k) {
             for (int i = 0; i < k.header().e_shnum; ++i)
                 if (k.sh(i).sh_type == SHT_REL) k.sh(i).sh_type = SHT_PROGBITS;
         },
         "--emit-relocs"},
    };
    for (const bad_kernel_case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        c.edit(k);
        try {
            prepare_kernel(k.bytes, "bad.elf", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            std::string m = e.what();
            EXPECT_EQ(m.rfind("bad.elf: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.problem), std::string::npos) << m;
        }
    }
}

TEST(KernelInput, PreparedRelocationListIsTakenAsGivenAndChecked) {
    const std::vector<uint8_t>& elf = fixture_kernel();
    uint32_t target = symbol(elf, "reloc_data_ptr");
    std::vector<uint8_t> list(8, 0);
    write_u32(&list[4], target);
    prepared_kernel k = prepare_kernel(elf, "kernel.elf", &list);
    EXPECT_EQ(relocation_list(k), (std::vector<uint32_t>{0, target}));

    const struct {
        const char* name;
        std::vector<uint32_t> words;
        const char* problem;
    } bad[] = {
        {"no terminator", {target}, "starting with the 0 terminator"},
        {"zero entry", {0, target, 0}, "holds a 0 entry"},
        {"in bss", {0, symbol(elf, "bss_area") + 8}, "outside the kernel's loaded data"},
        {"below the kernel", {0, 0x1000000}, "outside the kernel's loaded data"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(c.words.size() * 4);
        for (size_t i = 0; i < c.words.size(); ++i) write_u32(&b[4 * i], c.words[i]);
        EXPECT_THROW(
            {
                try {
                    prepare_kernel(elf, "kernel.elf", &b);
                } catch (const mkimage_error& e) {
                    EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
                    throw;
                }
            },
            mkimage_error);
    }
}

// The program itself: exit status, message, and no output file on failure.
TEST(MkimageProgram, FailuresNameTheProblemAndLeaveNoOutput) {
    std::string dir = scratch_dir("program_failures");
    write_bytes(dir + "/text.elf", {'#', '!', '/', 'b', 'i', 'n'});
    // A parts directory whose setup part is far larger than 32 sectors.
    std::filesystem::create_directories(dir + "/big-setup");
    for (const char* f : {"protected_mode.o", "protected_mode.ld"})
        std::filesystem::copy_file(std::string(PARTS_DIR) + "/" + f, dir + "/big-setup/" + f);
    std::filesystem::copy_file(fixture("kernel.elf"), dir + "/big-setup/setup.elf");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        {"not ELF", {dir + "/text.elf"}, "text.elf: not an ELF file"},
        {"missing kernel", {dir + "/absent.elf"}, "absent.elf: cannot open"},
        {"entry outgrows its place", {fixture("kernel.elf"), "--parts", fixture("oversized")},
         "the 32-bit entry is not exactly 148 bytes"},
        {"absolute address in the image", {fixture("kernel.elf"), "--parts", fixture("absolute")},
         "absolute address of entry32_move_image stored at image offset"},
        {"setup outgrows its sectors", {fixture("kernel.elf"), "--parts", dir + "/big-setup"},
         "the setup part outgrows its 32 sectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir + "/out.img";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out, "--ld", LD_PROGRAM});
        tool_run r = run_mkimage(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.problem), std::string::npos) << r.output;
        EXPECT_FALSE(file_exists(out));
        EXPECT_FALSE(file_exists(out + ".partial"));
    }
}

TEST(MkimageProgram, BuildsInspectsAndExtractsThePayload) {
    std::string dir = scratch_dir("program_round_trip");
    std::string img = dir + "/quarn.img";
    tool_run made = run_mkimage({fixture("kernel.elf"), "-o", img, "--parts", PARTS_DIR, "--ld", LD_PROGRAM});
    ASSERT_EQ(made.status, 0) << made.output;
    tool_run inspected = run_mkimage({"--inspect", img});
    EXPECT_EQ(inspected.status, 0) << inspected.output;
    for (const char* shown : {"init_size", "AddressOfEntryPoint", "setup_type_max", "kernel_text_size",
                              "relocation entries           0x5", "free space (bytes)", "image is consistent"})
        EXPECT_NE(inspected.output.find(shown), std::string::npos) << shown;

    tool_run extracted = run_mkimage({"--extract-payload", img, dir + "/payload.lzma"});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    std::vector<uint8_t> stream = read_file(dir + "/payload.lzma");
    ASSERT_GT(stream.size(), LZMA_HEADER_SIZE);
    EXPECT_EQ(stream[0], LZMA_PROPERTIES);
    std::vector<uint8_t> unpacked = decode_payload(stream.data(), stream.size(), "payload.lzma");
    EXPECT_EQ(unpacked, prepare_kernel(fixture_kernel(), "kernel.elf", nullptr).unpacked);
}

}  // namespace
}  // namespace quarn::image_test
