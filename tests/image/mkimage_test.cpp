// quarn-mkimage's handling of the kernel: the relocation list, the layout constants,
// the stripped ELF file and its placement rule, and refusing bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "elf32.h"
#include "image_format.h"
#include "kernel_rules.h"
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
    const relocation_file empty{std::vector<uint8_t>(4, 0), "empty.bin"};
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

// An ELF file to mutate (the fixture kernel unless another is given) and the places of
// its structures.
struct kernel_edit {
    std::vector<uint8_t> bytes = fixture_kernel();
    elf32_header& header() { return *reinterpret_cast<elf32_header*>(bytes.data()); }
    elf32_program_header& ph(int i) {
        return *reinterpret_cast<elf32_program_header*>(bytes.data() + header().e_phoff + i * PROGRAM_HEADER_SIZE);
    }
    elf32_section_header& sh(int i) {
        return *reinterpret_cast<elf32_section_header*>(bytes.data() + header().e_shoff + i * SECTION_HEADER_SIZE);
    }
    int section_index(const std::string& name) {
        elf_file e(bytes);
        std::vector<elf32_section_header> sections = e.section_headers();
        for (uint32_t i = 0; i < sections.size(); ++i)
            if (e.section_name(sections, i) == name) return static_cast<int>(i);
        throw std::runtime_error("no section " + name);
    }
    elf32_section_header& sh(const std::string& name) { return sh(section_index(name)); }
    elf32_symbol& symbol(const std::string& name) {
        elf_file e(bytes);
        std::vector<elf32_section_header> sections = e.section_headers();
        int symtab = section_index(".symtab");
        std::vector<elf32_symbol> symbols = e.symbols(sections, symtab);
        for (size_t i = 0; i < symbols.size(); ++i)
            if (e.symbol_name(sections, symtab, symbols[i]) == name)
                return *reinterpret_cast<elf32_symbol*>(bytes.data() + sh(symtab).sh_offset + i * SYMBOL_SIZE);
        throw std::runtime_error("no symbol " + name);
    }
    // The first relocation entry of type R_386_32 that names an address (not the absolute symbol).
    elf32_rel& first_address_relocation() {
        for (int i = 0; i < header().e_shnum; ++i)
            if (sh(i).sh_type == SHT_REL)
                return *reinterpret_cast<elf32_rel*>(bytes.data() + sh(i).sh_offset);
        throw std::runtime_error("no relocation section");
    }
    elf32_rel& relocation(const std::string& section, int index) {
        return *reinterpret_cast<elf32_rel*>(bytes.data() + sh(section).sh_offset + index * sizeof(elf32_rel));
    }
    uint32_t symbol_index(const std::string& name) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(&symbol(name));
        return static_cast<uint32_t>((at - bytes.data() - sh(".symtab").sh_offset) / SYMBOL_SIZE);
    }
    // Entry `index` of `section` made one of `type` against the symbol `name`.
    void relocate(const std::string& section, int index, uint32_t type, const std::string& name) {
        relocation(section, index).r_info = symbol_index(name) << 8 | type;
    }
    // The same against kernel_entry_physical, which no other entry names, of `value` in
    // section `shndx`.
    void relocate_to_value(const std::string& section, int index, uint32_t type, uint32_t value,
                           uint16_t shndx = SHN_ABS) {
        elf32_symbol& s = symbol("kernel_entry_physical");
        s.st_value = value, s.st_shndx = shndx;
        relocate(section, index, type, "kernel_entry_physical");
    }
    // Entry `index` of `section` made a relative one of `type` of no symbol, as an assembler
    // writes `call 0x7c00` and `.long 0x7c00 - .`, its field holding the distance to
    // `reached` as the code there counts it: a call or jump (any PLT32, and any relative
    // field of an executable section) from the end of its field, a word of data from its
    // own place.
    void relocate_without_symbol(const std::string& section, int index, uint32_t type, uint32_t reached) {
        elf32_rel& r = relocation(section, index);
        r.r_info = type;
        const elf32_section_header& applies_to = sh(sh(section).sh_info);
        uint8_t* field = bytes.data() + applies_to.sh_offset + (r.r_offset - applies_to.sh_addr);
        const uint32_t size = type == R_386_PC16 ? 2 : type == R_386_PC8 ? 1 : 4;
        const bool call = type == R_386_PLT32 || (applies_to.sh_flags & SHF_EXECINSTR);
        const uint32_t displacement = reached - (r.r_offset + (call ? size : 0));
        std::memcpy(field, &displacement, size);
    }
};

// Moves the section header table to the end of the file with `added` as one section
// more (unnamed, as its sh_name is 0); its index.
int add_section(kernel_edit& k, const elf32_section_header& added) {
    std::vector<elf32_section_header> sections = elf_file(k.bytes).section_headers();
    sections.push_back(added);
    k.bytes.resize(round_up(k.bytes.size(), 4));
    const uint32_t table_at = static_cast<uint32_t>(k.bytes.size());
    k.bytes.resize(table_at + sections.size() * SECTION_HEADER_SIZE);
    std::memcpy(&k.bytes[table_at], sections.data(), sections.size() * SECTION_HEADER_SIZE);
    k.header().e_shoff = table_at;
    k.header().e_shnum = static_cast<uint16_t>(sections.size());
    return static_cast<int>(sections.size() - 1);
}

// Adds an SHT_SYMTAB_SHNDX table for .symtab of `entries` words (all symbols when
// larger), as the last section, and gives the symbols named (every symbol of a section
// when none is named) st_shndx SHN_XINDEX, with their section index in that table.
void add_extended_indexes(kernel_edit& k, const std::vector<std::string>& names = {}, size_t entries = SIZE_MAX) {
    const int symtab = k.section_index(".symtab");
    const std::vector<elf32_section_header> sections = elf_file(k.bytes).section_headers();
    std::vector<uint8_t> table;
    const size_t count = sections[symtab].sh_size / SYMBOL_SIZE;
    for (size_t i = 0; i < count; ++i) {
        elf32_symbol& sym =
            *reinterpret_cast<elf32_symbol*>(k.bytes.data() + sections[symtab].sh_offset + i * SYMBOL_SIZE);
        const std::string n = elf_file(k.bytes).symbol_name(sections, symtab, sym);
        const bool pick = names.empty() ? sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE
                                        : std::find(names.begin(), names.end(), n) != names.end();
        if (i < entries) {
            table.resize(table.size() + 4);
            write_u32(&table[table.size() - 4], pick ? sym.st_shndx : 0);
        }
        if (pick) sym.st_shndx = SHN_XINDEX;
    }
    k.bytes.resize(round_up(k.bytes.size(), 4));
    elf32_section_header shndx{};
    shndx.sh_type = SHT_SYMTAB_SHNDX;
    shndx.sh_offset = static_cast<uint32_t>(k.bytes.size());
    shndx.sh_size = static_cast<uint32_t>(table.size());
    shndx.sh_link = symtab;
    shndx.sh_addralign = shndx.sh_entsize = 4;
    k.bytes.insert(k.bytes.end(), table.begin(), table.end());
    add_section(k, shndx);
}

// _start (symbol 22) with st_shndx SHN_XINDEX and `index` in the extended index table
// that add_extended_indexes adds (section 13).
void give_start_extended_index(kernel_edit& k, uint32_t index) {
    add_extended_indexes(k, {"_start"});
    write_u32(&k.bytes[k.sh(13).sh_offset + 22 * 4], index);
}

// Files with 0xff00 sections or more: e_shnum 0 and e_shstrndx SHN_XINDEX, the real
// values in section 0.
void use_extended_numbering(kernel_edit& k) {
    k.sh(0).sh_size = k.header().e_shnum;
    k.sh(0).sh_link = k.header().e_shstrndx;
    k.header().e_shnum = 0;
    k.header().e_shstrndx = SHN_XINDEX;
}

// A symbol's section index may lie in an SHT_SYMTAB_SHNDX table (a kernel of 0xff00
// sections or more has one): it is read from there, never taken for an absolute value.
TEST(KernelRelocations, SectionIndexesOfTheExtendedTableAreRead) {
    const std::vector<uint32_t> expected = relocation_list(prepare_kernel(fixture_kernel(), "kernel.elf", nullptr));
    const struct {
        const char* name;
        std::function<void(kernel_edit&)> edit;
    } cases[] = {
        {"every symbol's index in the table", [](kernel_edit& k) { add_extended_indexes(k); }},
        {"with the section count and the name table's index in section 0",
         [](kernel_edit& k) {
             add_extended_indexes(k);
             use_extended_numbering(k);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        c.edit(k);
        prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        EXPECT_EQ(relocation_list(p), expected);
        EXPECT_EQ(p.relocation_limit, symbol(fixture_kernel(), "bss_area") - KERNEL_VIRTUAL_LOAD_ADDRESS)
            << "every section is read, .bss too";
    }
}

// Words that hold values, not addresses of the kernel, are left out of the list, and so is
// what applies nothing.
TEST(KernelRelocations, RelocationsOfSectionsNotLoadedAreLeftOut) {
    const std::vector<uint8_t>& elf = fixture_kernel();
    const uint32_t text_imm = symbol(elf, "reloc_text_imm") + 1, ro_ptr = symbol(elf, "reloc_ro_ptr"),
                   init_imm = symbol(elf, "reloc_init_imm") + 1, data_ptr = symbol(elf, "reloc_data_ptr"),
                   data_last = symbol(elf, "reloc_data_last");
    const struct {
        const char* name;
        std::function<void(kernel_edit&)> edit;
        std::set<uint32_t> listed;
    } cases[] = {
        // As for debugging information: .rel.data made to apply to data that is not loaded.
        {"a relocation section of a section not loaded",
         [](kernel_edit& k) {
             const elf32_section_header data = k.sh(".data");
             const int debug = add_section(k, {0, SHT_PROGBITS, 0, 0, data.sh_offset, data.sh_size, 0, 0, 1, 0});
             k.sh(".rel.data").sh_info = debug;
         },
         {text_imm, ro_ptr, init_imm}},
        // As an undefined weak symbol is: _start, named by the word at reloc_data_last.
        {"an undefined symbol of value 0",
         [](kernel_edit& k) {
             elf32_symbol& start = k.symbol("_start");
             start.st_shndx = SHN_UNDEF, start.st_value = 0;
         },
         {text_imm, ro_ptr, init_imm, data_ptr}},
        // R_386_NONE applies nothing, whatever its symbol: helper moved to a section not loaded.
        {"no relocation of a symbol of a section not loaded",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_NONE, "helper");
             k.symbol("helper").st_shndx = static_cast<uint16_t>(add_section(k, {0, SHT_PROGBITS, 0, 0, 0, 1, 0, 0, 1, 0}));
         },
         {text_imm, ro_ptr, init_imm, data_ptr, data_last}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        c.edit(k);
        std::vector<uint32_t> list = relocation_list(prepare_kernel(k.bytes, "kernel.elf", nullptr));
        EXPECT_EQ(std::set<uint32_t>(list.begin() + 1, list.end()), c.listed);
    }
}

// A relative reference left as it is holds where its target moves with the kernel: a
// loaded section's symbol, or an absolute one in the kernel's virtual or physical range
// (ld.gold's top-level `_end = .;`, ld.bfd's `_start - 0xC0000000`), from its start to its
// end rounded up to the page, and so does one of no symbol that reaches there, a call or
// jump from the end of its field, a word of data from its own place. One into the physical
// range is warned of: the kernel gets the address only once it runs at its virtual
// addresses. So is a guarded call of a missing weak function (value 0) taken, which is never
// taken, the GOT's own distance (GOTPC) and no relocation at all (NONE), whatever their
// fields hold, and a byte of a number. Entry 1 of .rel.data is PC-relative; entry 0 of
// .rel.text lies in code.
TEST(KernelRelocations, RelativeReferencesToTargetsThatMoveWithTheKernelAreTaken) {
    const std::vector<uint32_t> expected = relocation_list(prepare_kernel(fixture_kernel(), "kernel.elf", nullptr));
    constexpr uint16_t NO_SYMBOL = SHN_LORESERVE;  // symbol 0: the field reaches `value`
    const struct {
        const char* name;
        uint32_t type;
        uint32_t value;
        uint16_t shndx = SHN_ABS;
        const char* section = ".rel.data";
        const char* warning = nullptr;  // the start of the one warning given
    } cases[] = {
        {"the kernel's start", R_386_PC32, 0xc1000000},
        {"the end of its last page", R_386_GOTOFF, 0xc1009000},
        // The kernel lies at a multiple of 2 MiB, so up to its end rounded up to that is its own
        // (ld.gold's absolute `_end` after `. = ALIGN(0x200000);`).
        {"the end rounded up to 2 MiB", R_386_GOTOFF, 0xc1200000},
        {"inside, 16-bit", R_386_PC16, 0xc1004000},
        // Where the kernel is loaded: `name = _start - 0xC0000000;` of ld.bfd, read by -fpie code.
        {"the physical start", R_386_GOTOFF, 0x1000000, SHN_ABS, ".rel.data",
         "kernel.elf: the relative reference at 0xc1005008 in .data (R_386_GOTOFF) to kernel_entry_physical, an "
         "absolute symbol (SHN_ABS) of value 0x1000000, in the kernel's physical range 0x1000000-0x1200000: the "
         "image leaves it as it is, so the kernel gets 0x1000000 plus the distance it is moved from its link "
         "addresses: before paging, at its physical addresses, 0x41000000 (0x41000000 at 16 MiB, 0x41400000 at "
         "20 MiB), and 0x1000000 plus the move only once it runs at its virtual addresses (physical plus "
         "0xc0000000)\n"
         "  fix: to have the address before paging, refer to a kernel symbol instead (`&_start` for the kernel's "
         "start), which -fpie code gets where it lies"},
        {"the end of the physical last page", R_386_PC32, 0x1009000, SHN_ABS, ".rel.data",
         "kernel.elf: the relative reference at 0xc1005008 in .data (R_386_PC32) to kernel_entry_physical, an "
         "absolute symbol (SHN_ABS) of value 0x1009000, in the kernel's physical range"},
        {"a missing weak function", R_386_PLT32, 0, SHN_UNDEF},
        {"a missing weak function, PC-relative", R_386_PC32, 0, SHN_UNDEF, ".rel.text"},
        {"an absolute 0", R_386_PC32, 0, SHN_ABS, ".rel.text"},
        // `call hook@PLT` with `PROVIDE(hook = 0)` in the link script.
        {"an absolute 0 called through the PLT", R_386_PLT32, 0},
        {"the GOT's distance to a number", R_386_GOTPC, 0x4000},
        // Left by a linker for a reference into a section it discarded (unwind tables).
        {"no relocation", R_386_NONE, 0x4000},
        // `.byte CONST` of a number of the link script.
        {"a byte of a number", R_386_8, 0x12},
        {"a call of no symbol to the kernel's start", R_386_PC32, 0xc1000000, NO_SYMBOL, ".rel.text"},
        {"a call of no symbol to the end of its last page", R_386_PLT32, 0xc1009000, NO_SYMBOL, ".rel.text"},
        {"a call of no symbol into the physical range", R_386_PC32, 0x1000010, NO_SYMBOL, ".rel.text",
         "kernel.elf: the relative reference at 0xc1000006 in .text (R_386_PC32) of no symbol, reaching 0x1000010 "
         "(as a call or jump counts it: the end of its field plus the displacement it holds), in the kernel's "
         "physical range 0x1000000-0x1200000: the image leaves it as it is, so the kernel gets 0x1000010 plus the "
         "distance it is moved from its link addresses: before paging, at its physical addresses, 0x41000010 ("},
        {"an 8-bit jump of no symbol", R_386_PC8, 0xc1000040, NO_SYMBOL, ".rel.text"},
        // `.long X - .`: the distance from the word's own place.
        {"a word of data of no symbol to the kernel's start", R_386_PC32, 0xc1000000, NO_SYMBOL},
        {"a word of data of no symbol to the end of its last page", R_386_PC32, 0xc1009000, NO_SYMBOL},
        {"a word of data of no symbol to the physical end", R_386_PC32, 0x1009000, NO_SYMBOL, ".rel.data",
         "kernel.elf: the relative reference at 0xc1005008 in .data (R_386_PC32) of no symbol, reaching 0x1009000 "
         "(as a word of data counts it: its own place plus the distance it holds), in the kernel's physical range"},
        // NONE applies nothing and GOTPC is the GOT's distance, whatever their fields hold.
        {"no relocation, of no symbol", R_386_NONE, 0x7c00, NO_SYMBOL},
        {"the GOT's distance, of no symbol", R_386_GOTPC, 0x7c00, NO_SYMBOL, ".rel.text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        const int entry = std::string(c.section) == ".rel.text" ? 0 : 1;
        if (c.shndx == NO_SYMBOL)
            k.relocate_without_symbol(c.section, entry, c.type, c.value);
        else
            k.relocate_to_value(c.section, entry, c.type, c.value, c.shndx);
        prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        std::vector<uint32_t> listed = expected;
        // .rel.text's entry 0 named a word to adjust before it was made a relative one.
        if (entry == 0) listed.erase(std::find(listed.begin(), listed.end(), k.relocation(c.section, 0).r_offset));
        EXPECT_EQ(relocation_list(p), listed);
        ASSERT_EQ(p.warnings.size(), c.warning ? 1u : 0u) << (p.warnings.empty() ? "" : p.warnings[0]);
        if (c.warning) {
            EXPECT_EQ(p.warnings[0].rfind(c.warning, 0), 0u) << p.warnings[0];
        }
    }
}

// A word of an absolute symbol inside the kernel is left as it is and warned of, whichever
// of the two types names a 32-bit word; a relative reference to one moves with the kernel.
// Entry 1 of .rel.text is the immediate of `movl $kernel_abs_value, %ebx`.
TEST(KernelRelocations, WordsOfAbsoluteSymbolsInsideTheKernelAreWarnedOf) {
    const std::vector<uint32_t> expected = relocation_list(prepare_kernel(fixture_kernel(), "kernel.elf", nullptr));
    const struct {
        uint32_t type;
        const char* name;
        bool warned;
    } cases[] = {{R_386_32, "R_386_32", true}, {R_386_32PLT, "R_386_32PLT", true}, {R_386_PC32, "R_386_PC32", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        k.relocate_to_value(".rel.text", 1, c.type, 0xc1004000);
        prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        EXPECT_EQ(relocation_list(p), expected);
        ASSERT_EQ(p.warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(p.warnings[0].rfind("kernel.elf: the word at 0xc100000b in .text (" + std::string(c.name) +
                                              ") of kernel_entry_physical, an absolute symbol (SHN_ABS) of value "
                                              "0xc1004000, inside the kernel's virtual range 0xc1000000-0xc1200000 ",
                                          0),
                      0u)
                << p.warnings[0];
        }
    }
    // A word of no symbol holds a number: warned of alike where it lies in the kernel.
    for (const uint32_t type : {R_386_32, R_386_32PLT})
    for (const uint32_t number : {0xc1004000u, 0x1004000u, 0x4000u}) {
        SCOPED_TRACE(hex(number) + " " + relocation_type_name(type));
        kernel_edit k;
        elf32_rel& r = k.relocation(".rel.text", 1);
        r.r_info = type;
        const elf32_section_header text = k.sh(".text");
        write_u32(&k.bytes[text.sh_offset + (r.r_offset - text.sh_addr)], number);
        prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        EXPECT_EQ(relocation_list(p), expected);
        ASSERT_EQ(p.warnings.size(), number == 0x4000u ? 0u : 1u);
        if (number != 0x4000u) {
            EXPECT_EQ(p.warnings[0].rfind("kernel.elf: the word at 0xc100000b in .text (" + relocation_type_name(type) +
                                          ") of no symbol, holding the number " + hex(number) + ", inside the kernel's " +
                                          (number == 0xc1004000u ? "virtual" : "physical") + " range ",
                                          0),
                      0u)
                << p.warnings[0];
        }
    }
}

// A kernel of `pairs` loaded 4-byte sections, each holding one absolute address and
// with a relocation section of its own, all placed past 0xff00 unloaded filler sections:
// every section index that a symbol needs lies in .symtab_shndx, and the file uses
// extended numbering. The relocation of word i names symbol i + 1, a section symbol of
// word i's own section when `loaded(i)`, else of a filler section, which is not loaded.
std::vector<uint8_t> many_section_kernel(uint32_t pairs, const std::function<bool(uint32_t)>& loaded) {
    constexpr uint32_t FILLER = SHN_LORESERVE, CODE_AT = 0x1000, WORDS_AT = 0x10, STT_SECTION = 3;
    const uint32_t first_rel = 2 + FILLER, first_word = first_rel + pairs;
    const uint32_t symtab = first_word + pairs, strtab = symtab + 1, shstrtab = symtab + 2, shndx = symtab + 3;
    const uint32_t count = shndx + 1;
    static constexpr char NAMES[] = "\0.text\0.filler\0.data.w\0.rel.data.w\0.symtab\0.strtab\0.shstrtab\0"
                                    ".symtab_shndx";
    const std::string names(NAMES, sizeof NAMES);
    auto name = [&](const char* n) { return static_cast<uint32_t>(names.find(std::string(n) + '\0')); };

    std::vector<uint8_t> out(CODE_AT + WORDS_AT + 4 * pairs, 0);
    const uint8_t code[] = {0xf4, 0xeb, 0xfd};  // hlt; jmp
    std::memcpy(&out[CODE_AT], code, sizeof code);
    std::vector<elf32_symbol> symbols(pairs + 1, elf32_symbol{});
    std::vector<uint32_t> extended(pairs + 1, 0);
    std::vector<elf32_rel> rels(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint32_t at = KERNEL_VIRTUAL_LOAD_ADDRESS + WORDS_AT + 4 * i;
        write_u32(&out[CODE_AT + WORDS_AT + 4 * i], KERNEL_VIRTUAL_LOAD_ADDRESS);
        symbols[i + 1] = {0, loaded(i) ? at : 0, 0, STT_SECTION, 0, SHN_XINDEX};
        extended[i + 1] = loaded(i) ? first_word + i : 2 + i % FILLER;
        rels[i] = {at, (i + 1) << 8 | R_386_32};
    }
    auto place = [&](const void* data, size_t size) {
        out.resize(round_up(out.size(), 4));
        const uint32_t at = static_cast<uint32_t>(out.size());
        out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return at;
    };
    const uint32_t rel_at = place(rels.data(), rels.size() * sizeof(elf32_rel));
    const uint32_t sym_at = place(symbols.data(), symbols.size() * SYMBOL_SIZE);
    const uint32_t str_at = place("", 1);
    const uint32_t names_at = place(names.data(), names.size());
    const uint32_t shndx_at = place(extended.data(), extended.size() * 4);

    std::vector<elf32_section_header> sections(count, elf32_section_header{});
    sections[0].sh_size = count;     // e_shnum 0: the count is here,
    sections[0].sh_link = shstrtab;  // and e_shstrndx SHN_XINDEX: the name table's index
    sections[1] = {name(".text"), SHT_PROGBITS, SHF_ALLOC | 4, KERNEL_VIRTUAL_LOAD_ADDRESS, CODE_AT, WORDS_AT,
                   0, 0, 16, 0};
    for (uint32_t i = 0; i < FILLER; ++i) sections[2 + i] = {name(".filler"), SHT_PROGBITS, 0, 0, 0, 0, 0, 0, 1, 0};
    for (uint32_t i = 0; i < pairs; ++i) {
        sections[first_word + i] = {name(".data.w"), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE,
                                    KERNEL_VIRTUAL_LOAD_ADDRESS + WORDS_AT + 4 * i, CODE_AT + WORDS_AT + 4 * i, 4,
                                    0, 0, 4, 0};
        sections[first_rel + i] = {name(".rel.data.w"), SHT_REL, 0x40, 0, rel_at + 8 * i, 8, symtab,
                                   first_word + i, 4, 8};
    }
    sections[symtab] = {name(".symtab"), SHT_SYMTAB, 0, 0, sym_at, static_cast<uint32_t>(symbols.size() * SYMBOL_SIZE),
                        strtab, pairs + 1, 4, SYMBOL_SIZE};
    sections[strtab] = {name(".strtab"), SHT_STRTAB, 0, 0, str_at, 1, 0, 0, 1, 0};
    sections[shstrtab] = {name(".shstrtab"), SHT_STRTAB, 0, 0, names_at, static_cast<uint32_t>(names.size()), 0, 0,
                          1, 0};
    sections[shndx] = {name(".symtab_shndx"), SHT_SYMTAB_SHNDX, 0, 0, shndx_at,
                       static_cast<uint32_t>(extended.size() * 4), symtab, 0, 4, 4};
    const uint32_t shoff = place(sections.data(), sections.size() * SECTION_HEADER_SIZE);

    std::vector<uint8_t> start = make_kernel({{0, 7, std::vector<uint8_t>(WORDS_AT + 4 * pairs, 0)}});
    std::memcpy(out.data(), start.data(), ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE);
    elf32_header& h = *reinterpret_cast<elf32_header*>(out.data());
    elf32_program_header& ph = *reinterpret_cast<elf32_program_header*>(out.data() + ELF_HEADER_SIZE);
    ph.p_offset = CODE_AT;
    h.e_shoff = shoff;
    h.e_shnum = 0;
    h.e_shstrndx = SHN_XINDEX;
    return out;
}

// Every relocation section reads its symbols' section indexes from the one extended
// table, each the entry of its own symbol: every word is listed, and the one word whose
// symbol's entry names a section that is not loaded is refused.
TEST(KernelRelocations, ExtendedIndexesResolveAcrossManyRelocationSections) {
    constexpr uint32_t pairs = 1000, odd_one = 700;
    prepared_kernel k = prepare_kernel(many_section_kernel(pairs, [](uint32_t) { return true; }), "many.elf", nullptr);
    std::vector<uint32_t> expected = {0};
    for (uint32_t i = 0; i < pairs; ++i) expected.push_back(KERNEL_VIRTUAL_LOAD_ADDRESS + 0x10 + 4 * i);
    EXPECT_EQ(relocation_list(k), expected);
    try {
        prepare_kernel(many_section_kernel(pairs, [](uint32_t i) { return i != odd_one; }), "many.elf", nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const mkimage_error& e) {
        EXPECT_NE(std::string(e.what()).find("relocation at " + hex(KERNEL_VIRTUAL_LOAD_ADDRESS + 0x10 + 4 * odd_one) +
                                             " in .data.w (R_386_32) refers to .filler, a symbol of section "
                                             ".filler, which the kernel does not load"),
                  std::string::npos)
            << e.what();
    }
}

// What and where come on the message's first line, the fix on the next.
const std::string FIX_LINE = "\n  fix: ";
#define GOT_ENTRY_OF_AN_ADDRESS                                                                                  \
    " through the GOT, whose entry holds its address, which no relocation names and the image leaves as it is: " \
    "wrong once the kernel is moved"
#define WEAK_TEST_FIX                                                                                             \
    "\n  fix: -fpie code tests a weak symbol's address through the GOT even when it is declared hidden: where "   \
    "the symbol is always defined, drop `weak` from its declaration and declare it hidden"
// Said wherever -fno-pie is offered: its absolute words hold virtual addresses.
#define FNO_PIE_NOTE                                                                                              \
    "; compiled without -fpie, its references become absolute words, which the image relocates to virtual "     \
    "addresses: right only once paging maps the kernel at its physical addresses plus 0xC0000000, not before"

// What a refusal of a segment that holds only the ELF file's headers adds: `bytes` of them,
// which `maker` loads ..., and the fix that keeps them out whatever made it.
#define HEADERS_NOTE(bytes, maker)                                                                                \
    "; it holds only the ELF file's headers (file offset 0, " bytes " bytes: the ELF header, the program header " \
    "table and no section), which " maker "\n  fix: start the link script at `. = 0xC1000000;` itself, not "      \
    "`0xC1000000 + SIZEOF_HEADERS`, and name the kernel's own segments in a PHDRS command, with :name after each " \
    "output section"
// For the fixture that ld.gold links with no PHDRS, discarding the note that would name it.
#define HEADERS_ONLY                                                                                              \
    HEADERS_NOTE("0xd4", "a linker loads in a segment of their own when the link script has no PHDRS command "    \
                         "(some only when it starts at `0xC1000000 + SIZEOF_HEADERS`)")

struct bad_kernel_case {
    const char* name;
    std::function<void(kernel_edit&)> edit;
    const char* problem;
    const char* absent = nullptr;  // a text the message must not hold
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
        // Linked with no AT(): linking it higher would move the physical address too.
        {"virtual address not matching", [](kernel_edit& k) { k.ph(2).p_vaddr = k.ph(2).p_paddr; },
         "is linked for virtual 0x1004000, expected 0xc1004000 (its physical address plus 0xc0000000, virtual base "
         "0xc1000000)\n  fix: make both changes: start the link script at `. = 0xC1000000;` and give each output "
         "section AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`; either alone is refused again"},
        {"linked without AT()",
         [](kernel_edit& k) { for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_paddr = k.ph(i).p_vaddr; },
         "bad.elf: PT_LOAD segment at physical 0xc1000000 (section .text) is linked for virtual 0xc1000000: its "
         "physical address should be 0x1000000 (the virtual one less 0xc0000000)\n  fix: give each output section "
         "AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`"},
        {"virtual address that would pass 4 GiB",
         [](kernel_edit& k) { k.ph(3).p_paddr = k.ph(3).p_vaddr = 0x40000000; },
         "bad.elf: PT_LOAD segment at physical 0x40000000 (no section) is linked for virtual 0x40000000 and physical "
         "0x40000000, and neither is right: a kernel is linked for virtual 0xc1000000 and up, each segment at "
         "physical its virtual address less 0xc0000000\n  fix: start the link script at `. = 0xC1000000;` and give "
         "each output section AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`"},
        // ld.gold with no PHDRS: the ELF header and 5 program headers in a segment below the kernel's.
        {"the ELF file's headers in a segment below the load address",
         [](kernel_edit& k) { k.bytes = read_file(fixture("headers-segment-gold.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xfff000 (no section) lies below the load address 0x1000000: a kernel "
         "is linked for virtual 0xc1000000 and physical 0x1000000 up, each section at physical its virtual address "
         "less 0xc0000000" HEADERS_ONLY},
        // Without section headers the segment is known by its size alone.
        {"the ELF file's headers in a segment, in a file without section headers",
         [](kernel_edit& k) {
             k.bytes = read_file(fixture("headers-segment-gold.elf"));
             k.header().e_shoff = 0, k.header().e_shnum = 0, k.header().e_shstrndx = 0;
         },
         "bad.elf: PT_LOAD segment at physical 0xfff000 lies below the load address 0x1000000: a kernel is linked "
         "for virtual 0xc1000000 and physical 0x1000000 up, each section at physical its virtual address less "
         "0xc0000000" HEADERS_ONLY},
        {"the ELF file's headers in a segment, linked without AT()",
         [](kernel_edit& k) {
             k.bytes = read_file(fixture("headers-segment-gold.elf"));
             for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_paddr = k.ph(i).p_vaddr;
         },
         "bad.elf: PT_LOAD segment at physical 0xc0fff000 (no section) is linked for virtual 0xc0fff000, not its "
         "physical address plus 0xc0000000" HEADERS_ONLY},
        {"the ELF file's headers in the first segment, above the load address",
         [](kernel_edit& k) {
             k.bytes = read_file(fixture("headers-segment-gold.elf"));
             for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_paddr += 0x2000, k.ph(i).p_vaddr += 0x2000;
         },
         "bad.elf: segments are based at 0x1001000, not at the load address 0x1000000 (the lowest segment holds no "
         "section)" HEADERS_ONLY},
        // Each linker's segment of the headers from `. = 0xC1000000 + SIZEOF_HEADERS;` with no
        // PHDRS, the linker named only where the file says which it was.
        {"ld.bfd's segment of the headers",
         [](kernel_edit& k) { k.bytes = read_file(fixture("sizeof-headers-bfd.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xfff000 (no section) lies below the load address 0x1000000: a kernel "
         "is linked for virtual 0xc1000000 and physical 0x1000000 up, each section at physical its virtual address "
         "less 0xc0000000"
         HEADERS_NOTE("0xf4", "a linker loads in a segment of their own when the link script has no PHDRS command "
                              "(some only when it starts at `0xC1000000 + SIZEOF_HEADERS`)"),
         "ld.gold"},
        {"ld.gold's segment of the headers, its note kept",
         [](kernel_edit& k) { k.bytes = read_file(fixture("sizeof-headers-gold.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xfff000 (no section) lies below the load address 0x1000000: a kernel "
         "is linked for virtual 0xc1000000 and physical 0x1000000 up, each section at physical its virtual address "
         "less 0xc0000000"
         HEADERS_NOTE("0xd4", "ld.gold loads in a segment of their own when the link script has no PHDRS command")},
        // No AT() moves the headers: they are in no output section.
        {"ld.lld's segment of the headers, at their virtual address",
         [](kernel_edit& k) { k.bytes = read_file(fixture("sizeof-headers-lld.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xc1000000 (no section) is linked for virtual 0xc1000000, not its "
         "physical address plus 0xc0000000"
         HEADERS_NOTE("0x134", "ld.lld loads in a segment of their own when the link script has no PHDRS command and "
                               "starts at `0xC1000000 + SIZEOF_HEADERS`"),
         "AT("},
        // ld.lld leaves room for more program headers than it writes: the segment is the
        // headers' all the same, as no section lies in it. Its .comment names the compiler first.
        {"ld.lld's segment of the headers with room left after them",
         [](kernel_edit& k) { k.bytes = read_file(fixture("sizeof-headers-c-lld.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xc1000000 (no section) is linked for virtual 0xc1000000, not its "
         "physical address plus 0xc0000000"
         HEADERS_NOTE("0x174", "ld.lld loads in a segment of their own when the link script has no PHDRS command and "
                               "starts at `0xC1000000 + SIZEOF_HEADERS`"),
         "AT("},
        // With PHDRS no headers are loaded, and the kernel starts past its load address.
        {"started at 0xC1000000 + SIZEOF_HEADERS with PHDRS",
         [](kernel_edit& k) { k.bytes = read_file(fixture("sizeof-headers-phdrs-bfd.elf")); },
         "bad.elf: segments are based at 0x10000b4, not at the load address 0x1000000 (the lowest segment holds "
         "section .text): the kernel's first segment starts at virtual 0xc1000000, physical 0x1000000\n  fix: start "
         "the link script at `. = 0xC1000000;` itself, not `0xC1000000 + SIZEOF_HEADERS` or past it",
         "AT("},
        {"linked at 1 MiB with no AT()", [](kernel_edit& k) { k.bytes = read_file(fixture("placement-one-mib.elf")); },
         "bad.elf: PT_LOAD segment at physical 0x100000 (section .text) lies below "
         "the load address 0x1000000: a kernel is linked for virtual 0xc1000000 and physical 0x1000000 up, each "
         "section at physical its virtual address less 0xc0000000\n  fix: start the link script at "
         "`. = 0xC1000000;` and give each output section AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`"},
        // ld.bfd gives a segment of no file bytes file offset 0: it holds no headers.
        {"a .bss-only segment first, below the load address",
         [](kernel_edit& k) { k.bytes = read_file(fixture("bss-first-bfd.elf")); },
         "bad.elf: PT_LOAD segment at physical 0x6000 (section .bss) lies below the load address 0x1000000",
         "ELF file's headers"},
        // AT() is advised only for a right virtual address; else the address to link at.
        {"linked at 0xC0100000 with no AT()", [](kernel_edit& k) { k.bytes = read_file(fixture("placement-low.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xc0100000 (section .text) is linked for virtual 0xc0100000 and "
         "physical 0xc0100000, and neither is right: a kernel is linked for virtual 0xc1000000 and up, each segment "
         "at physical its virtual address less 0xc0000000\n  fix: start the link script at `. = 0xC1000000;` and "
         "give each output section AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`"},
        {"linked at 0xC2000000 for physical 0x1000000",
         [](kernel_edit& k) { k.bytes = read_file(fixture("placement-high.elf")); },
         "bad.elf: PT_LOAD segment at physical 0x1000000 (section .text) is linked for virtual 0xc2000000, expected "
         "0xc1000000 (its physical address plus 0xc0000000, virtual base 0xc1000000)\n  fix: start the link script "
         "at `. = 0xC1000000;`, keeping each output section's AT()"},
        // Neither is right where the physical one is not the kernel's base either: the virtual
        // address that follows from it would leave the kernel based at 0x2000000.
        {"linked at 0xC0000000 for physical 0x2000000",
         [](kernel_edit& k) {
             for (int i = 0; i < k.header().e_phnum; ++i) k.ph(i).p_vaddr -= 0x1000000, k.ph(i).p_paddr += 0x1000000;
         },
         "bad.elf: PT_LOAD segment at physical 0x2000000 (no section) is linked for virtual 0xc0000000 and physical "
         "0x2000000, and neither is right"},
        // Physical 0x2000000 for virtual 0xC1000000: the right one follows from the virtual.
        {"an AT() offset of 0xBF000000", [](kernel_edit& k) { k.bytes = read_file(fixture("placement-offset.elf")); },
         "bad.elf: PT_LOAD segment at physical 0x2000000 (section .text) is linked for virtual 0xc1000000: its "
         "physical address should be 0x1000000 (the virtual one less 0xc0000000)\n  fix: give each output section "
         "AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`"},
        // The driver's build ID, an orphan section no AT() places, before .text.
        {"a build ID the link script neither places nor discards",
         [](kernel_edit& k) { k.bytes = read_file(fixture("build-id-note.elf")); },
         "bad.elf: PT_LOAD segment at physical 0xc1000000 (section .note.gnu.build-id) is linked for virtual "
         "0xc1000000: its physical address should be 0x1000000 (the virtual one less 0xc0000000)\n  fix: give each "
         "output section AT(), e.g. `.note.gnu.build-id : AT(ADDR(.note.gnu.build-id) - 0xC0000000)`"},
        // .data (unnamed here) and .bss with 9 more (unnamed) sections in .bss's place, its
        // segment linked with no AT(): the example names the first named section.
        {"a segment of more sections than are named",
         [](kernel_edit& k) {
             const uint32_t bss = k.sh(".bss").sh_addr;
             for (uint32_t i = 0; i < 9; ++i) add_section(k, {0, SHT_NOBITS, SHF_ALLOC, bss + 4 * i, 0, 4, 0, 0, 4, 0});
             k.sh(".data").sh_name = 0;
             k.ph(3).p_paddr = k.ph(3).p_vaddr;
         },
         "bad.elf: PT_LOAD segment at physical 0xc1005000 (sections #7, .bss, #13, #14, #15, #16, #17, #18 and 3 "
         "more) is linked for virtual 0xc1005000: its physical address should be 0x1005000 (the virtual one less "
         "0xc0000000)\n  fix: give each output section AT(), e.g. `.bss : AT(ADDR(.bss) - 0xC0000000)`"},
        {"segment outside the file", [](kernel_edit& k) { k.ph(3).p_filesz = 0x100000, k.ph(3).p_memsz = 0x100000; },
         "bad.elf: PT_LOAD segment at physical 0x1005000 (sections .data, .bss) lies outside the file"},
        {"too large for the window", [](kernel_edit& k) { k.ph(3).p_memsz = 0x1f000000; }, "kernel too large"},
        {"entry not physical", [](kernel_edit& k) { k.header().e_entry = KERNEL_VIRTUAL_LOAD_ADDRESS; },
         "entry point 0xc1000000 is not a physical address inside a PT_LOAD segment: it is a virtual one, where the "
         "kernel runs only once paging maps it there, and the image enters it at its physical addresses\n  fix: "
         "name a physical entry: `ENTRY(start_physical)` with `start_physical = _start - 0xC0000000;` at the link "
         "script's top level (outside SECTIONS)"},
        {"entry in the zero-initialised tail",
         [](kernel_edit& k) {
             k.header().e_entry = symbol(k.bytes, "bss_area") - (KERNEL_VIRTUAL_LOAD_ADDRESS - KERNEL_LOAD_ADDRESS);
         },
         "entry point 0x1005010 lies in the zero-initialised tail of the PT_LOAD segment at physical 0x1005000"},
        {"relocation section for the null section", [](kernel_edit& k) { k.sh(".rel.data").sh_info = 0; },
         "relocation section .rel.data names no section it applies to (sh_info 0)"},
        {"relocation section for a section past the table", [](kernel_edit& k) { k.sh(".rel.data").sh_info = 99; },
         "relocation section .rel.data names no section it applies to (sh_info 99)"},
        {"symbol of a section past the table", [](kernel_edit& k) { k.symbol("_start").st_shndx = 0x100; },
         "relocation at 0xc100500c in .data names symbol _start of section 256, which does not exist"},
        {"unnamed relocation section outside the file",
         [](kernel_edit& k) {
             elf32_section_header& rel = k.sh(".rel.data");
             rel.sh_name = 0, rel.sh_offset = 0xfffff000;
         },
         "relocation section #8 lies outside the file"},
        // Only 32-bit words can be adjusted: a byte or a half of an address cannot.
        {"16-bit address relocation",
         [](kernel_edit& k) { auto& r = k.first_address_relocation(); r.r_info = (r.r_info & ~0xffu) | R_386_16; },
         "unsupported relocation type R_386_16 of an address at 0xc1000006 in .text (only 32-bit words can be "
         "relocated)\n  fix: hold the address in a 32-bit word (`.long .data`)"},
        {"8-bit address relocation",
         [](kernel_edit& k) { auto& r = k.first_address_relocation(); r.r_info = (r.r_info & ~0xffu) | R_386_8; },
         "unsupported relocation type R_386_8 of an address at 0xc1000006 in .text"},
        // .data ends at 0xc1005010: a word at 0xc100500c is its last.
        {"field a byte past its section", [](kernel_edit& k) { k.relocation(".rel.data", 2).r_offset = 0xc100500d; },
         "relocation target 0xc100500d lies outside its section .data (0xc1005000-0xc1005010)"},
        {"relative field a byte past its section",
         [](kernel_edit& k) { k.relocation(".rel.data", 1).r_offset = 0xc100500d; },
         "relocation target 0xc100500d lies outside its section .data"},
        // A field of no file bytes holds nothing to read or adjust, whatever its type.
        {"relocations in .bss", [](kernel_edit& k) { k.sh(".rel.data").sh_info = k.section_index(".bss"); },
         "relocation target 0xc1005004 lies in .bss, which has no file bytes (SHT_NOBITS: zero-initialised, or "
         "NOLOAD in the link script), so it holds no word to adjust\n  fix: a section whose words refer to "
         "addresses holds file bytes"},
        {"a word of a number in .bss",
         [](kernel_edit& k) {
             k.sh(".rel.text").sh_info = k.section_index(".bss");
             k.relocation(".rel.text", 0).r_info = R_386_32;
         },
         "relocation target 0xc1000006 lies in .bss, which has no file bytes"},
        // A GOT entry holds an address that no relocation names: the symbol and the fix that works
        // for it are named.
        {"GOT entry of a symbol not declared hidden",
         [](kernel_edit& k) { k.relocate(".rel.data", 0, R_386_GOT32X, "helper"); },
         "relocation at 0xc1005004 in .data (R_386_GOT32X) reaches helper" GOT_ENTRY_OF_AN_ADDRESS
         "\n  fix: declare helper hidden (`__attribute__((visibility(\"hidden\")))` on its declaration, or `#pragma "
         "GCC visibility push(hidden)` before it; -fvisibility=hidden hides definitions only), so that -fpie code "
         "reaches it relative to its own place, right before paging and after" FNO_PIE_NOTE},
        {"GOT entry of a weak symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 0, R_386_GOT32, "helper");
             k.symbol("helper").st_info = STB_WEAK << 4;
         },
         "(R_386_GOT32) reaches helper, a weak symbol," GOT_ENTRY_OF_AN_ADDRESS WEAK_TEST_FIX},
        // ld.lld makes a hidden weak symbol local, defined or missing: only a weak declaration's
        // address test reaches a hidden or an undefined one through the GOT.
        {"GOT entry of a hidden symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 0, R_386_GOT32, "helper");
             k.symbol("helper").st_other = STV_HIDDEN;
         },
         "(R_386_GOT32) reaches helper" GOT_ENTRY_OF_AN_ADDRESS WEAK_TEST_FIX},
        {"GOT entry of an internal symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 0, R_386_GOT32, "helper");
             k.symbol("helper").st_other = STV_INTERNAL;
         },
         "(R_386_GOT32) reaches helper" GOT_ENTRY_OF_AN_ADDRESS WEAK_TEST_FIX,
         "declare helper hidden"},
        // A missing symbol's entry holds 0 and is taken: where it lies must be known.
        {"GOT entry of a local undefined symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 0, R_386_GOT32, "kernel_abs_value");
             elf32_symbol& s = k.symbol("kernel_abs_value");
             s.st_shndx = SHN_UNDEF, s.st_value = 0, s.st_info = 0;
         },
         "(R_386_GOT32) reaches kernel_abs_value through its GOT entry, which lies at the GOT's address plus the "
         "offset it holds, and its symbol table defines no _GLOBAL_OFFSET_TABLE_ to tell the GOT's address"},
        // The GOT's symbol is held to the symbol rules first.
        {"GOT entry of a symbol past its table",
         [](kernel_edit& k) { k.relocation(".rel.data", 0).r_info = 50u << 8 | R_386_GOT32X; },
         "relocation at 0xc1005004 in .data names symbol 50, which does not exist"},
        {"relocation target outside",
         [](kernel_edit& k) { k.first_address_relocation().r_offset = 0xc0000000; }, "lies outside"},
        // .rel.data: entry 0 names 0xc1005004, entry 1 is PC-relative, entry 2 names 0xc100500c.
        {"one word named twice", [](kernel_edit& k) { k.relocation(".rel.data", 2).r_offset = 0xc1005004; },
         "relocation word 0xc1005004 is named twice, by entries 0 and 2 of .rel.data"},
        {"overlapping words", [](kernel_edit& k) { k.relocation(".rel.data", 2).r_offset = 0xc1005007; },
         "relocation words 0xc1005004 and 0xc1005007 overlap (named by entries 0 and 2 of .rel.data)"},
        {"one word named by two sections",
         [](kernel_edit& k) {
             k.sh(".rel.init.text").sh_info = k.section_index(".data");
             k.relocation(".rel.init.text", 0).r_offset = 0xc100500c;
         },
         "relocation word 0xc100500c is named twice, by entry 0 of .rel.init.text and entry 2 of .rel.data"},
        // _start is named by entry 2 of .rel.data.
        {"extended index without its table", [](kernel_edit& k) { k.symbol("_start").st_shndx = SHN_XINDEX; },
         "relocation at 0xc100500c in .data names symbol _start, whose section is unknown: st_shndx is SHN_XINDEX "
         "and no SHT_SYMTAB_SHNDX section gives its section"},
        {"extended index past its table", [](kernel_edit& k) { add_extended_indexes(k, {"_start"}, 22); },
         "relocation at 0xc100500c in .data names symbol _start, whose section is unknown: st_shndx is SHN_XINDEX "
         "and its SHT_SYMTAB_SHNDX section #13 holds no entry for symbol 22"},
        {"extended index of a section past the table",
         [](kernel_edit& k) {
             give_start_extended_index(k, 99);
             use_extended_numbering(k);
         },
         "relocation at 0xc100500c in .data names symbol _start of section 99, which does not exist"},
        // No linker puts a symbol that code refers to in the file's own tables, and an
        // extended index of 0 names no section: such a symbol's word would go unrelocated.
        {"symbol of the symbol table", [](kernel_edit& k) { k.symbol("_start").st_shndx = 10; },
         "relocation at 0xc100500c in .data names symbol _start of section 10 (.symtab), a symbol table, where no "
         "symbol that code refers to lies"},
        {"symbol of the section name table", [](kernel_edit& k) { k.symbol("_start").st_shndx = 12; },
         "relocation at 0xc100500c in .data names symbol _start of section 12 (.shstrtab), a string table, where no "
         "symbol that code refers to lies"},
        {"symbol of a relocation section", [](kernel_edit& k) { k.symbol("_start").st_shndx = 8; },
         "relocation at 0xc100500c in .data names symbol _start of section 8 (.rel.data), a relocation section, "
         "where no symbol that code refers to lies"},
        {"extended index of the extended index table", [](kernel_edit& k) { give_start_extended_index(k, 13); },
         "relocation at 0xc100500c in .data names symbol _start of section 13 (#13), an extended section index "
         "table, where no symbol that code refers to lies"},
        {"symbol of an unloaded dynamic symbol table",
         [](kernel_edit& k) {
             const int dynsym = add_section(k, {0, SHT_DYNSYM, 0, 0, 0, 0, 0, 0, 4, SYMBOL_SIZE});
             k.symbol("_start").st_shndx = static_cast<uint16_t>(dynsym);
         },
         "relocation at 0xc100500c in .data names symbol _start of section 13 (#13), a symbol table, where no symbol "
         "that code refers to lies"},
        {"symbol of an unloaded SHT_RELA section",
         [](kernel_edit& k) {
             const int rela = add_section(k, {0, SHT_RELA, 0, 0, 0, 0, 0, 0, 4, 0});
             k.symbol("_start").st_shndx = static_cast<uint16_t>(rela);
         },
         "relocation at 0xc100500c in .data names symbol _start of section 13 (#13), a relocation section, where no "
         "symbol that code refers to lies"},
        {"extended index 0", [](kernel_edit& k) { give_start_extended_index(k, 0); },
         "relocation at 0xc100500c in .data names symbol _start whose extended section index (st_shndx SHN_XINDEX) "
         "is 0, which names no section"},
        // An undefined symbol has the value 0: another value is a word that would go unrelocated.
        {"undefined symbol of a value other than 0", [](kernel_edit& k) { k.symbol("_start").st_shndx = SHN_UNDEF; },
         "relocation at 0xc100500c in .data names symbol _start, an undefined symbol (SHN_UNDEF) of value "
         "0xc1000000, not 0, which names no section it could be relocated with"},
        // A relative reference is left as it is: its target must move with the kernel, whose
        // virtual range is 0xc1000000-0xc1009000. Entry 1 of .rel.data is the PC-relative one.
        {"PC-relative reference to a number",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PC32, 0x12345); },
         "relocation at 0xc1005008 in .data (R_386_PC32) refers to kernel_entry_physical, an absolute symbol "
         "(SHN_ABS) of value 0x12345: a relative reference, which the image leaves as it is, holds only for a target "
         "that moves with the kernel (a symbol of a loaded section, or an address in the kernel's virtual range "
         "0xc1000000-0xc1200000 or its physical range 0x1000000-0x1200000): the kernel reaches 0x12345 plus the "
         "distance between the addresses it runs at and those it is linked for, which is not 0 at its physical "
         "addresses or once it is moved\n  fix: a word that stands for kernel_entry_physical's address holds the "
         "address itself (`.long kernel_entry_physical`), not its distance from the word"},
        // In code, the same is a call of a fixed address.
        {"PC-relative call of a number",
         [](kernel_edit& k) { k.relocate_to_value(".rel.text", 0, R_386_PC32, 0x12345); },
         "relocation at 0xc1000006 in .text (R_386_PC32) refers to kernel_entry_physical, an absolute symbol "
         "(SHN_ABS) of value 0x12345: a relative reference, which the image leaves as it is, holds only for a target "
         "that moves with the kernel (a symbol of a loaded section, or an address in the kernel's virtual range "
         "0xc1000000-0xc1200000 or its physical range 0x1000000-0x1200000): the kernel reaches 0x12345 plus the "
         "distance between the addresses it runs at and those it is linked for, which is not 0 at its physical "
         "addresses or once it is moved\n  fix: if kernel_entry_physical is a fixed address to call, call it "
         "through a pointer whose value the compiler cannot see (a volatile one, or one set by inline assembly, "
         "`asm(\"\" : \"=r\"(f) : \"0\"(0x12345))`), which makes the call an absolute one (in assembly, "
         "`movl $0x12345, %eax` and `call *%eax`); if it stands for an address of the kernel, define it inside an "
         "output section of the link script"},
        // A missing weak function's guarded call is never taken; a word of data of it would
        // read the distance moved, not 0.
        {"PC-relative word of data of a missing weak symbol",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PC32, 0, SHN_UNDEF); },
         "relocation at 0xc1005008 in .data (R_386_PC32) refers to kernel_entry_physical, an undefined symbol "
         "(SHN_UNDEF) of value 0x0: a relative reference",
         "to call"},
        {"GOT-relative reference to a number",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0x4000); },
         "(R_386_GOTOFF) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0x4000: a relative "
         "reference"},
        {"GOT-relative reference fixed by building without -fpie",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0x4000); },
         "the kernel computes 0x4000 plus the distance between the addresses it runs at and those it is linked for, "
         "which is not 0 at its physical addresses or once it is moved\n  fix: make kernel_entry_physical a constant "
         "in the code (`#define` or `enum`) rather than the link script, or, if it stands for an address of the "
         "kernel, define it inside an output section" FNO_PIE_NOTE},
        {"PLT-relative call just below the physical range",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PLT32, 0xfff000); },
         "(R_386_PLT32) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0xfff000: a "
         "relative reference"},
        {"relative reference just past the physical range",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0x1200001); },
         "(R_386_GOTOFF) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0x1200001: a "
         "relative reference"},
        // Symbol 0, as an assembler writes `call 0x7c00`: the target is the place the field
        // reaches, held to the same rule.
        {"call of a fixed address with no symbol",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.text", 0, R_386_PC32, 0x7c00); },
         "relocation at 0xc1000006 in .text (R_386_PC32) names no symbol and reaches 0x7c00 (as a call or jump "
         "counts it: the end of its field plus the displacement it holds): a relative reference, which the image "
         "leaves as it is, holds only for a target that moves with the kernel (a symbol of a loaded section, or an "
         "address in the kernel's virtual range 0xc1000000-0xc1200000 or its physical range 0x1000000-0x1200000): "
         "the kernel reaches 0x7c00 plus the distance between the addresses it runs at and those it is linked for, "
         "which is not 0 at its physical addresses or once it is moved\n  fix: to call a fixed address, call it through a "
         "pointer whose value the compiler cannot see (a volatile one, or one set by inline assembly, "
         "`asm(\"\" : \"=r\"(f) : \"0\"(0x7c00))`), which makes the call an absolute one (in assembly, "
         "`movl $0x7c00, %eax` and `call *%eax`)"},
        {"call with no symbol just past the kernel's end rounded up to 2 MiB",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.data", 1, R_386_PLT32, 0xc1200001); },
         "(R_386_PLT32) names no symbol and reaches 0xc1200001 (as a call"},
        {"16-bit jump with no symbol just below the kernel",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.text", 0, R_386_PC16, 0xc0ffffff); },
         "(R_386_PC16) names no symbol and reaches 0xc0ffffff (as a call"},
        // A short jump back from near the kernel's start: its displacement is signed.
        {"8-bit jump with no symbol back to just below the kernel",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.text", 0, R_386_PC8, 0xc0fffff0); },
         "relocation at 0xc1000006 in .text (R_386_PC8) names no symbol and reaches 0xc0fffff0 (as a call"},
        // `.long X - .` counts from the word's own place, not from its end.
        {"word of data with no symbol just below the kernel",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.data", 1, R_386_PC32, 0xc0ffffff); },
         "relocation at 0xc1005008 in .data (R_386_PC32) names no symbol and reaches 0xc0ffffff (as a word of data "
         "counts it: its own place plus the distance it holds): a relative reference, which the image leaves as it "
         "is, holds only for a target that moves with the kernel (a symbol of a loaded section, or an address in the "
         "kernel's virtual range 0xc1000000-0xc1200000 or its physical range 0x1000000-0x1200000): the kernel "
         "reaches 0xc0ffffff plus the distance between the addresses it runs at and those it is linked for, which is "
         "not 0 at its physical addresses or once it is moved\n  fix: a word that stands for a fixed address holds the "
         "address itself (`.long 0xc0ffffff`), not its distance from the word",
         "to call a fixed address"},
        {"word of data with no symbol just past the physical range",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.data", 1, R_386_PC32, 0x1200001); },
         "(R_386_PC32) names no symbol and reaches 0x1200001 (as a word of data"},
        {"GOT-relative reference with no symbol and no GOT",
         [](kernel_edit& k) { k.relocate_without_symbol(".rel.data", 1, R_386_GOTOFF, 0xc1000000); },
         "relocation at 0xc1005008 in .data (R_386_GOTOFF) names no symbol, so its target is the GOT's address plus "
         "the offset it holds, and its symbol table defines no _GLOBAL_OFFSET_TABLE_ to tell the GOT's address"},
        // The entry holds a number, but where it lies is not known without the GOT's address.
        {"GOT entry with no symbol and no GOT",
         [](kernel_edit& k) { k.relocation(".rel.data", 0).r_info = R_386_GOT32X; },
         "relocation at 0xc1005004 in .data (R_386_GOT32X) names no symbol, so its GOT entry lies at the GOT's "
         "address plus the offset it holds, and its symbol table defines no _GLOBAL_OFFSET_TABLE_ to tell the GOT's "
         "address",
         "hold addresses"},
        // gas gives a section of a name it does not know no flags: it is not loaded.
        {"word of a symbol of a section not loaded",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 0, R_386_32, "helper");
             k.symbol("helper").st_shndx = static_cast<uint16_t>(add_section(k, {0, SHT_PROGBITS, 0, 0, 0, 1, 0, 0, 1, 0}));
         },
         "relocation at 0xc1005004 in .data (R_386_32) refers to helper, a symbol of section #13, which the kernel "
         "does not load (it is not allocated: no SHF_ALLOC flag), so the reference reaches nothing the kernel has\n"
         "  fix: put the input section into one of the kernel's loaded output sections"},
        {"16-bit relative reference to 0",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PC16, 0); },
         "(R_386_PC16) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0x0: a relative"},
        {"8-bit relative reference just below the kernel",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PC8, 0xc0ffffff); },
         "(R_386_PC8) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0xc0ffffff: a relative"},
        {"relative reference just past the kernel's end rounded up to 2 MiB",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0xc1200001); },
         "(R_386_GOTOFF) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0xc1200001: a relative"},
        {"relative reference to an undefined symbol of a value",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_PC32, 0xc1000000, SHN_UNDEF); },
         "(R_386_PC32) refers to kernel_entry_physical, an undefined symbol (SHN_UNDEF) of value 0xc1000000: a "
         "relative reference"},
        // The address test of a missing symbol: 0 only where the kernel is not moved.
        {"GOT-relative reference to an undefined symbol of value 0",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0, SHN_UNDEF); },
         "(R_386_GOTOFF) refers to kernel_entry_physical, an undefined symbol (SHN_UNDEF) of value 0x0: a relative"},
        {"GOT-relative reference to an absolute 0",
         [](kernel_edit& k) { k.relocate_to_value(".rel.data", 1, R_386_GOTOFF, 0); },
         "(R_386_GOTOFF) refers to kernel_entry_physical, an absolute symbol (SHN_ABS) of value 0x0: a relative"},
        // A relative reference's symbol is held to the same rules as any other's.
        {"relative reference to a symbol past its table",
         [](kernel_edit& k) { k.relocation(".rel.data", 1).r_info = 50u << 8 | R_386_PC32; },
         "relocation at 0xc1005008 in .data names symbol 50, which does not exist: symbol table .symtab holds 23"},
        {"relative reference to a common symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_PC32, "helper");
             k.symbol("helper").st_shndx = SHN_COMMON;
         },
         "relocation at 0xc1005008 in .data (R_386_PC32) names symbol helper of the reserved section index 0xfff2 "
         "(SHN_COMMON)"},
        {"relative reference to an extended index without its table",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_PC32, "helper");
             k.symbol("helper").st_shndx = SHN_XINDEX;
         },
         "relocation at 0xc1005008 in .data names symbol helper, whose section is unknown: st_shndx is SHN_XINDEX"},
        {"relative references only, of a section whose symbol table is a string table",
         [](kernel_edit& k) {
             elf32_rel& r = k.relocation(".rel.init.text", 0);
             r.r_info = (r.r_info & ~0xffu) | R_386_PC32;
             k.sh(".rel.init.text").sh_link = 11;
         },
         "relocation section .rel.init.text names section 11 (.strtab) as its symbol table (sh_link), which is none"},
        // The table is checked whatever the entries name: none names a symbol here.
        {"entries of no symbol, of a section whose symbol table is a string table",
         [](kernel_edit& k) {
             k.relocation(".rel.init.text", 0).r_info = R_386_NONE;
             k.sh(".rel.init.text").sh_link = 11;
         },
         "relocation section .rel.init.text names section 11 (.strtab) as its symbol table (sh_link), which is none"},
        {"entries of no symbol, of a section whose symbol table is damaged",
         [](kernel_edit& k) {
             k.relocation(".rel.init.text", 0).r_info = R_386_NONE;
             const int copy = add_section(k, k.sh(".symtab"));
             k.sh(copy).sh_offset = k.sh(".strtab").sh_offset;
             k.sh(".rel.init.text").sh_link = copy;
         },
         "symbol table .symtab starts with an entry 0 that is not all zeros"},
        // No linker relocates the file's own tables: the entries would be lost.
        {"relocation section of the symbol table", [](kernel_edit& k) { k.sh(".rel.data").sh_info = 10; },
         "relocation section .rel.data names section 10 (.symtab), a symbol table, as the section it applies to "
         "(sh_info), where no word that code refers to lies"},
        {"relocation section of a string table", [](kernel_edit& k) { k.sh(".rel.data").sh_info = 11; },
         "relocation section .rel.data names section 11 (.strtab), a string table, as the section it applies to "
         "(sh_info), where no word that code refers to lies"},
        {"relocation section of a relocation section", [](kernel_edit& k) { k.sh(".rel.data").sh_info = 2; },
         "relocation section .rel.data names section 2 (.rel.text), a relocation section, as the section it applies "
         "to (sh_info), where no word that code refers to lies"},
        {"relocation section of the extended index table",
         [](kernel_edit& k) {
             add_extended_indexes(k, {"_start"});
             k.sh(".rel.data").sh_info = 13;
         },
         "relocation section .rel.data names section 13 (#13), an extended section index table, as the section it "
         "applies to (sh_info), where no word that code refers to lies"},
        {"relocation section whose symbol table is a string table",
         [](kernel_edit& k) { k.sh(".rel.data").sh_link = 11; },
         "relocation section .rel.data names section 11 (.strtab) as its symbol table (sh_link), which is none"},
        {"relocation section whose symbol table is past the section table",
         [](kernel_edit& k) { k.sh(".rel.data").sh_link = 99; },
         "relocation section .rel.data names section 99 as its symbol table (sh_link), which is none"},
        {"symbol past its table",
         [](kernel_edit& k) {
             elf32_rel& r = k.relocation(".rel.data", 0);
             r.r_info = (r.r_info & 0xffu) | 23u << 8;
         },
         "relocation at 0xc1005004 in .data names symbol 23, which does not exist: symbol table .symtab holds 23"},
        {"common symbol", [](kernel_edit& k) { k.symbol("_start").st_shndx = SHN_COMMON; },
         "relocation at 0xc100500c in .data (R_386_32) names symbol _start of the reserved section index 0xfff2 "
         "(SHN_COMMON), which names no section it could be relocated with"},
        {"processor-specific section index", [](kernel_edit& k) { k.symbol("_start").st_shndx = SHN_LORESERVE; },
         "relocation at 0xc100500c in .data (R_386_32) names symbol _start of the reserved section index 0xff00, "
         "which names no section it could be relocated with"},
        {"RELA section of a size no entry divides", [](kernel_edit& k) { k.sh(".rel.text").sh_type = SHT_RELA; },
         "relocation section .rel.text holds 0x10 bytes, not a whole number of 12-byte SHT_RELA entries"},
        {"section header table past the end of the file",
         [](kernel_edit& k) { k.header().e_shoff = static_cast<uint32_t>(k.bytes.size()); },
         "section header table lies outside the file (0x208 bytes at "},
        {"section headers of another size", [](kernel_edit& k) { k.header().e_shentsize = 64; },
         "section headers are not 40 bytes each"},
        // Offset 0 holds the file header: the table would be read from it.
        {"a section count without a section header table", [](kernel_edit& k) { k.header().e_shoff = 0; },
         "bad.elf: e_shnum is 13 but e_shoff is 0: the file has no section header table"},
        // A symbol table at bytes of the wrong kind reads as symbols of no section, of
        // SHN_ABS or of sections not loaded, whose relocations would be left out unapplied.
        {"a symbol table at other bytes", [](kernel_edit& k) { k.sh(".symtab").sh_offset = k.sh(".strtab").sh_offset; },
         "bad.elf: symbol table .symtab starts with an entry 0 that is not all zeros, as the null symbol is"},
        {"a symbol table of part entries", [](kernel_edit& k) { k.sh(".symtab").sh_size -= 4; },
         "bad.elf: symbol table .symtab holds 0x16c bytes, not a whole number of 16-byte symbols"},
        {"a symbol table outside the file", [](kernel_edit& k) { k.sh(".symtab").sh_offset = 0xfffff000; },
         "bad.elf: symbol table .symtab lies outside the file"},
        {"a first global symbol past the table", [](kernel_edit& k) { k.sh(".symtab").sh_info = 24; },
         "bad.elf: symbol table .symtab gives sh_info 24 as its first global symbol, past its 23 symbols"},
        {"a symbol table whose names are in no string table",
         [](kernel_edit& k) { k.sh(".symtab").sh_link = k.section_index(".text"); },
         "bad.elf: symbol table .symtab names section 1 as its string table (sh_link), which is none"},
        {"a symbol table whose string table lies outside the file",
         [](kernel_edit& k) { k.sh(".strtab").sh_offset = 0xfffff000; },
         "bad.elf: symbol table .symtab has a string table that lies outside the file"},
        {"a symbol named outside its string table", [](kernel_edit& k) { k.symbol("_start").st_name = 0xda; },
         "bad.elf: symbol table .symtab gives symbol 22 the name offset 0xda, outside its string table of 0xda "
         "bytes"},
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
            if (c.absent) {
                EXPECT_EQ(m.find(c.absent), std::string::npos) << m;
            }
            // The fix line's indent aside, two spaces mean a name is missing.
            const size_t fix = m.find(FIX_LINE);
            const std::string text = fix == std::string::npos ? m : m.substr(0, fix) + m.substr(fix + FIX_LINE.size());
            EXPECT_EQ(text.find("  "), std::string::npos) << "a name is missing: " << m;
            EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), fix == std::string::npos ? 0 : 1) << m;
        }
    }
}

// Only a segment of the ELF header, the program header table after it and no section is
// said to hold the headers.
TEST(KernelInput, ASegmentOfMoreThanTheHeadersIsNotSaidToHoldThem) {
    const struct {
        const char* name;
        std::function<void(kernel_edit&)> edit;  // of ld.gold's segment of the headers, ph(0)
    } cases[] = {
        {"a section past the program header table",
         [](kernel_edit& k) {
             const elf32_section_header text = k.sh(".text");
             k.ph(0).p_filesz = k.ph(0).p_memsz = text.sh_offset + text.sh_size;
         }},
        {"at another file offset", [](kernel_edit& k) { k.ph(0).p_offset = 0x1000; }},
        {"with the program header table elsewhere",
         [](kernel_edit& k) {
             const uint32_t at = k.header().e_phoff;
             const std::vector<uint8_t> table(k.bytes.begin() + at,
                                              k.bytes.begin() + at + k.header().e_phnum * PROGRAM_HEADER_SIZE);
             k.bytes.resize(round_up(k.bytes.size(), 4));
             k.header().e_phoff = static_cast<uint32_t>(k.bytes.size());
             k.bytes.insert(k.bytes.end(), table.begin(), table.end());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k{read_file(fixture("headers-segment-gold.elf"))};
        c.edit(k);
        try {
            prepare_kernel(k.bytes, "bad.elf", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("bad.elf: PT_LOAD segment at physical 0xfff000 (", 0), 0u) << m;
            EXPECT_NE(m.find(") lies below the load address 0x1000000: a kernel is linked for virtual 0xc1000000"),
                      std::string::npos)
                << m;
            EXPECT_EQ(m.find("ELF file's headers"), std::string::npos) << m;
        }
    }
}

TEST(KernelInput, PreparedRelocationListIsTakenAsGivenAndChecked) {
    const std::vector<uint8_t>& elf = fixture_kernel();
    uint32_t target = symbol(elf, "reloc_data_ptr");
    relocation_file list{std::vector<uint8_t>(8, 0), "relocs.bin"};
    write_u32(&list.bytes[4], target);
    prepared_kernel k = prepare_kernel(elf, "kernel.elf", &list);
    EXPECT_EQ(relocation_list(k), (std::vector<uint32_t>{0, target}));

    const uint32_t other = symbol(elf, "reloc_ro_ptr");
    // The list's own file is named for what is wrong with the list, the kernel for what
    // its words name, and the list by the word.
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        std::string problem;
    } bad[] = {
        {"no terminator", {target},
         "relocs.bin: prepared relocation list is not a list of 32-bit words starting with the 0 terminator"},
        {"zero entry", {0, target, 0}, "relocs.bin: prepared relocation list holds a 0 entry after its terminator"},
        {"in bss", {0, symbol(elf, "bss_area") + 8},
         "kernel.elf: relocation target " + hex(symbol(elf, "bss_area") + 8) +
             " (word 1 of relocs.bin) lies outside the kernel's loaded data"},
        {"below the kernel", {0, target, 0x1000000},
         "kernel.elf: relocation target 0x1000000 (word 2 of relocs.bin) lies outside the kernel's loaded data"},
        {"named twice", {0, target, other, target},
         "kernel.elf: relocation word " + hex(target) + " is named twice, by words 1 and 3 of relocs.bin"},
        {"overlapping, listed downward", {0, target + 3, other, target},
         "kernel.elf: relocation words " + hex(target) + " and " + hex(target + 3) +
             " overlap (named by words 3 and 1 of relocs.bin)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        relocation_file b{std::vector<uint8_t>(c.words.size() * 4), "relocs.bin"};
        for (size_t i = 0; i < c.words.size(); ++i) write_u32(&b.bytes[4 * i], c.words[i]);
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

TEST(KernelInput, AWordInLoadedDataPastRelocationLimitIsRefusedForThatReason) {
    // Zero-initialised memory ends the first segment, so relocation_limit is 0x10, and a
    // second segment with file bytes follows it.
    std::vector<uint8_t> kernel =
        make_kernel({{0, 5, uneven_data(0, 0x10), 0x2000}, {0x2000, 6, uneven_data(0, 0x100)}});
    auto list = [](std::vector<uint32_t> words) {
        relocation_file b{std::vector<uint8_t>(words.size() * 4), "relocs.bin"};
        for (size_t i = 0; i < words.size(); ++i) write_u32(&b.bytes[4 * i], words[i]);
        return b;
    };
    const relocation_file below = list({0, KERNEL_VIRTUAL_LOAD_ADDRESS + 4});
    EXPECT_EQ(prepare_kernel(kernel, "kernel", &below).relocation_limit, 0x10u);
    const relocation_file past = list({0, KERNEL_VIRTUAL_LOAD_ADDRESS + 4, KERNEL_VIRTUAL_LOAD_ADDRESS + 0x2008});
    try {
        prepare_kernel(kernel, "kernel", &past);
        ADD_FAILURE() << "accepted";
    } catch (const mkimage_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "kernel: relocation target 0xc1002008 (word 2 of relocs.bin) lies past relocation_limit 0x10 "
                  "(0xc1000010), the start of the kernel's zero-initialised data, above which the image relocates "
                  "nothing");
    }
}

// The image copies the program headers it carries into its heap, where no more than
// MAX_PROGRAM_HEADERS fit: a kernel of more PT_LOAD segments would halt every path. Other
// headers do not count, as the builder leaves them out.
TEST(KernelInput, TheImageCarriesNoMoreProgramHeadersThanItsHeapHolds) {
    const relocation_file terminator{std::vector<uint8_t>(4, 0), "relocs.bin"};
    const auto with_note = [](uint32_t loads) {
        std::vector<uint8_t> kernel = make_kernel(many_segments(loads, std::vector<uint8_t>(PROGRAM_HEADER_SIZE, 1)));
        elf32_header& h = *reinterpret_cast<elf32_header*>(kernel.data());
        // After the table lies the padding up to the first segment's page.
        elf32_program_header note{};
        note.p_type = 4;  // PT_NOTE
        std::memcpy(&kernel[h.e_phoff + h.e_phnum * PROGRAM_HEADER_SIZE], &note, sizeof note);
        h.e_phnum += 1;
        return kernel;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> kernel;
        std::string problem;  // empty: accepted
    } cases[] = {
        {"the most the heap holds", make_kernel(many_segments(MAX_PROGRAM_HEADERS, {1})), ""},
        {"those and a PT_NOTE", with_note(MAX_PROGRAM_HEADERS), ""},
        {"one more", make_kernel(many_segments(MAX_PROGRAM_HEADERS + 1, {1})),
         "many.elf: 2048 PT_LOAD segments, more than the image can take: it copies their program headers (32 bytes "
         "each) into its 0x10000-byte decompressor heap, which holds at most 2047"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            prepared_kernel k = prepare_kernel(c.kernel, "many.elf", &terminator);
            EXPECT_EQ(c.problem, "") << "accepted";
            EXPECT_EQ(reinterpret_cast<const elf32_header*>(k.unpacked.data())->e_phnum, MAX_PROGRAM_HEADERS);
        } catch (const mkimage_error& e) {
            EXPECT_EQ(e.what(), c.problem);
        }
    }
}

// A failed run says so in one line of its own, its last, and exits with 1. Only a
// linker that failed may have spoken before it.
void expect_failure_message(const tool_run& r, const std::string& problem, bool linker_spoke = false) {
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), '\n') << r.output;
    // The message ends the output: one line, or two where the second tells the fix.
    size_t last = r.output.rfind('\n', r.output.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    if (r.output.compare(last, FIX_LINE.size() - 1, FIX_LINE.substr(1)) == 0 && last > 0) {
        last = r.output.rfind('\n', last - 2);
        last = last == std::string::npos ? 0 : last + 1;
    }
    if (!linker_spoke) {
        EXPECT_EQ(last, 0u) << "more than the message: " << r.output;
    }
    EXPECT_EQ(r.output.find("quarn-mkimage: ", last), last) << r.output;
    EXPECT_NE(r.output.find(problem, last), std::string::npos) << r.output;
}

// The program itself: exit status, message, and nothing left behind on failure.
TEST(MkimageProgram, FailuresNameTheProblemAndLeaveNothingBehind) {
    std::string dir = scratch_dir("program_failures");
    std::string tmp = dir + "/tmp", out = dir + "/out.img", kernel = fixture("kernel.elf");
    std::filesystem::create_directories(tmp);
    write_bytes(dir + "/text.elf", {'#', '!', '/', 'b', 'i', 'n'});
    write_bytes(dir + "/short.bin", {0, 0, 0});
    // A parts directory whose setup part is far larger than 32 sectors.
    std::filesystem::create_directories(dir + "/big-setup");
    for (const char* f : {"protected_mode.o", "protected_mode.ld"})
        std::filesystem::copy_file(std::string(PARTS_DIR) + "/" + f, dir + "/big-setup/" + f);
    std::filesystem::copy_file(kernel, dir + "/big-setup/setup.elf");
    auto build = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-o", out, "--ld", LD_PROGRAM});
        return args;
    };
    const std::string is_a_directory = dir + ": cannot read: Is a directory";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string problem;
        bool linker_spoke = false;
    } cases[] = {
        {"not ELF", build({dir + "/text.elf"}), "text.elf: not an ELF file"},
        {"missing kernel", build({dir + "/absent.elf"}), "absent.elf: cannot open: No such file or directory"},
        {"kernel is a directory", build({dir}), is_a_directory},
        {"relocation list is a directory", build({kernel, "--relocs", dir}), is_a_directory},
        {"relocation list that is not one", build({kernel, "--relocs", dir + "/short.bin"}),
         dir + "/short.bin: prepared relocation list is not a list of 32-bit words"},
        {"inspecting a directory", {"--inspect", dir}, is_a_directory},
        {"extracting from a directory", {"--extract-payload", dir, out}, is_a_directory},
        {"output is a directory", {kernel, "-o", tmp, "--ld", LD_PROGRAM},
         tmp + ": is a directory, not a file to write the image to"},
        {"output in a missing directory", {kernel, "-o", dir + "/absent/out.img", "--ld", LD_PROGRAM},
         dir + "/absent/out.img: cannot create: No such file or directory"},
        {"entry outgrows its place", build({kernel, "--parts", fixture("oversized")}),
         "linking the protected-mode part with " LD_PROGRAM " failed (see its message above)", true},
        {"absolute address in the image", build({kernel, "--parts", fixture("absolute")}),
         "absolute address of entry32_move_image stored at image offset"},
        {"setup outgrows its sectors", build({kernel, "--parts", dir + "/big-setup"}),
         "the setup part outgrows its 32 sectors"},
    };
    const std::vector<std::string> before = directory_entries(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_run r = run_mkimage(c.args, {tmp});
        expect_failure_message(r, c.problem, c.linker_spoke);
        if (c.linker_spoke) {
            EXPECT_NE(r.output.find("the 32-bit entry is not exactly 148 bytes"), std::string::npos);
        }
        EXPECT_EQ(directory_entries(dir), before);
        EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::is_directory(tmp));
    }
}

void write_script(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A linker that does its work, keeps the first output it makes as `saved`, and hands on
// `substitute` in place of its output once that file exists.
std::string substituting_linker(const std::string& dir, const std::string& saved, const std::string& substitute) {
    std::string ld = dir + "/substituting-ld";
    write_script(ld, "#!/bin/sh\n" + std::string(LD_PROGRAM) + " \"$@\" || exit 1\n" +
                         "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n" +
                         "[ -e " + saved + " ] || cp \"$out\" " + saved + " || exit 1\n" + "[ ! -e " + substitute +
                         " ] || cp " + substitute + " \"$out\"\n");
    return ld;
}

TEST(MkimageProgram, DamagedPartsAreRefusedWithThePartAndTheValueNamed) {
    std::string dir = scratch_dir("damaged_parts");
    std::string tmp = dir + "/tmp", out = dir + "/out.img", parts = dir + "/parts";
    std::string saved = dir + "/linked.elf", damaged = dir + "/damaged.elf";
    std::filesystem::create_directories(tmp);
    std::string ld = substituting_linker(dir, saved, damaged);
    ASSERT_EQ(run_mkimage({fixture("kernel.elf"), "-o", out, "--ld", ld}).status, 0);
    std::filesystem::remove(out);
    const std::vector<uint8_t> linked = read_file(saved);
    const uint32_t kernel_info = symbol(linked, "quarn_kernel_info");
    const uint32_t data_start = symbol(linked, "entry_gdt");
    std::string rel_name;  // the first relocation section of the linked part that is read
    int rel_index = -1;
    {
        kernel_edit k{linked};
        for (int i = 0; i < k.header().e_shnum && rel_index < 0; ++i)
            if (k.sh(i).sh_type == SHT_REL && (k.sh(k.sh(i).sh_info).sh_flags & SHF_ALLOC)) rel_index = i;
        ASSERT_GE(rel_index, 0);
        elf_file e(k.bytes);
        rel_name = e.section_name(e.section_headers(), rel_index);
    }
    const std::string object = std::string(PARTS_DIR) + "/protected_mode.o: ";
    const std::string setup = parts + "/setup.elf: ";
    const struct {
        const char* name;
        bool in_setup;  // the edit applies to setup.elf, else to the linker's output
        std::function<void(kernel_edit&)> edit;
        std::string problem;
    } cases[] = {
        {"layout index far past the part", false,
         [](kernel_edit& k) { k.symbol("quarn_layout_index").st_value = 0x10000000; },
         object + "quarn_layout_index 0x10000000 does not follow quarn_kernel_info " + hex(kernel_info)},
        {"layout index whose fields wrap to the start", false,
         [](kernel_edit& k) { k.symbol("quarn_layout_index").st_value = 0xfffffffc; },
         object + "quarn_layout_index 0xfffffffc does not follow quarn_kernel_info " + hex(kernel_info)},
        {"kernel_info far past the part", false,
         [](kernel_edit& k) { k.symbol("quarn_kernel_info").st_value = 0x10000000; },
         object + "quarn_kernel_info 0x10000000 lies outside the read-only data"},
        {"initialised data past the copied area", false,
         [](kernel_edit& k) { k.symbol("entry_gdt").st_value += 0x10000000; },
         object + "entry_gdt " + hex(data_start + 0x10000000) + " lies outside the copied area"},
        {"PE entry past the code", false, [](kernel_edit& k) { k.symbol("pe_entry_point").st_value = 0x10000000; },
         object + "pe_entry_point 0x10000000 lies outside the code"},
        {"image larger than any image", false, [](kernel_edit& k) { k.symbol("IMAGE_SIZE").st_value = 0x7ffff000; },
         object + "IMAGE_SIZE 0x7ffff000 is larger than any image can be (0x1f000000 bytes"},
        {"relocation section past the output", false, [&](kernel_edit& k) { k.sh(rel_index).sh_offset = 0xfffff000; },
         object + "relocation section " + rel_name +
             " of the linked part lies outside the linker's output (offset 0xfffff000"},
        {"relocation section longer than the output", false,
         [&](kernel_edit& k) { k.sh(rel_index).sh_size = 0x7ffffff8; },
         object + "relocation section " + rel_name + " of the linked part lies outside the linker's output"},
        {"32-bit entry whose init_size displacement is not at its offset", false,
         [](kernel_edit& k) { k.symbol("entry32_init_size").st_value += 4; },
         object + "the entry and the payload are not where the layout puts them"},
        {"setup_signature whose end wraps", true,
         [](kernel_edit& k) { k.symbol("setup_signature").st_value = 0xfffffffe; },
         setup + "setup_signature 0xfffffffe lies outside the setup part (0x4000 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(parts);
        std::filesystem::copy(PARTS_DIR, parts);
        std::filesystem::remove(damaged);
        std::filesystem::remove_all(tmp);  // what an earlier case may have left
        std::filesystem::create_directories(tmp);
        kernel_edit k{c.in_setup ? read_file(parts + "/setup.elf") : linked};
        c.edit(k);
        write_bytes(c.in_setup ? parts + "/setup.elf" : damaged, k.bytes);
        tool_run r = run_mkimage(
            {fixture("kernel.elf"), "-o", out, "--ld", ld, "--parts", c.in_setup ? parts : PARTS_DIR}, {tmp});
        expect_failure_message(r, c.problem);
        EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
        EXPECT_FALSE(file_exists(out));
    }
}

bool is_symlink(const std::string& path) { return std::filesystem::is_symlink(path); }

TEST(MkimageProgram, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
    std::string dir = scratch_dir("output_is_input");
    std::string kernel = dir + "/kernel.elf", relocs = dir + "/relocs.bin", img = dir + "/quarn.img";
    std::filesystem::copy_file(fixture("kernel.elf"), kernel);
    write_bytes(relocs, {0, 0, 0, 0});
    std::filesystem::create_hard_link(kernel, dir + "/hard.elf");
    std::filesystem::create_symlink("kernel.elf", dir + "/link.elf");
    std::filesystem::create_symlink("quarn.img", dir + "/link.img");
    ASSERT_EQ(run_mkimage({kernel, "-o", img, "--ld", LD_PROGRAM}).status, 0);
    const std::vector<uint8_t> kernel_bytes = read_file(kernel), image_bytes = read_file(img);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {"the kernel itself", {kernel, "-o", kernel}, kernel + ": is the input " + kernel + " itself"},
        {"a hard link to the kernel", {kernel, "-o", dir + "/hard.elf"}, "hard.elf: is the input"},
        {"a symbolic link to the kernel", {kernel, "-o", dir + "/link.elf"}, "link.elf: is the input"},
        {"the relocation list", {kernel, "--relocs", relocs, "-o", relocs}, "relocs.bin: is the input"},
        {"the image extracted from, through a link", {"--extract-payload", img, dir + "/link.img"},
         "link.img: is the input " + img + " itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure_message(run_mkimage(c.args), c.problem);
        EXPECT_EQ(read_file(kernel), kernel_bytes);
        EXPECT_EQ(read_file(relocs), (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_EQ(read_file(img), image_bytes);
        EXPECT_TRUE(is_symlink(dir + "/link.elf") && is_symlink(dir + "/link.img"));
        EXPECT_EQ(directory_entries(dir).size(), 6u);
    }
}

// Reads a FIFO until its writer closes it, or until `run_over` with no writer ever seen.
std::vector<uint8_t> drain_fifo(int fd, const std::atomic<bool>& run_over) {
    std::vector<uint8_t> got;
    uint8_t chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0) break;
        if (ready == 0) {
            if (run_over) break;
            continue;
        }
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

TEST(MkimageProgram, OutputIsReplacedStreamedOrRefusedByWhatItIs) {
    std::string dir = scratch_dir("output_kinds");
    std::string kernel = fixture("kernel.elf");
    auto make = [&](const std::string& out) { return run_mkimage({kernel, "-o", out, "--ld", LD_PROGRAM}); };
    std::string reference = dir + "/reference.img";
    ASSERT_EQ(make(reference).status, 0);
    const std::vector<uint8_t> image = read_file(reference);

    {
        SCOPED_TRACE("an existing regular file is replaced, with no temporary left beside it");
        std::string out = dir + "/old.img";
        write_bytes(out, {'o', 'l', 'd'});
        EXPECT_EQ(make(out).status, 0);
        EXPECT_EQ(read_file(out), image);
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"old.img", "reference.img"}));
        // The permissions of any new file, not those of a private temporary.
        mode_t mask = umask(0);
        umask(mask);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    {
        SCOPED_TRACE("a symbolic link is written through and stays a link");
        std::filesystem::create_directories(dir + "/elsewhere");
        write_bytes(dir + "/elsewhere/target.img", {'o', 'l', 'd'});
        std::filesystem::create_symlink("elsewhere/target.img", dir + "/link.img");
        EXPECT_EQ(make(dir + "/link.img").status, 0);
        EXPECT_TRUE(is_symlink(dir + "/link.img"));
        EXPECT_EQ(read_file(dir + "/elsewhere/target.img"), image);
        EXPECT_EQ(directory_entries(dir + "/elsewhere"), std::vector<std::string>{"target.img"});
    }
    {
        SCOPED_TRACE("a dangling symbolic link is not written through");
        std::filesystem::create_symlink("elsewhere/absent.img", dir + "/dangling.img");
        expect_failure_message(make(dir + "/dangling.img"), "dangling.img: is a symbolic link to a missing file");
        EXPECT_TRUE(is_symlink(dir + "/dangling.img"));
        EXPECT_FALSE(file_exists(dir + "/elsewhere/absent.img"));
    }
    {
        SCOPED_TRACE("a FIFO takes the image as a stream");
        std::string fifo = dir + "/image.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> got;
        std::atomic<bool> run_over{false};
        std::thread reader([&] { got = drain_fifo(fd, run_over); });
        tool_run r = make(fifo);
        run_over = true;
        reader.join();
        close(fd);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(got, image);
        struct stat st;
        EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
    // Device nodes of our own, so that a fault never touches the machine's /dev.
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    const struct {
        const char* name;
        unsigned minor;
        const char* problem;  // nullptr: written
    } devices[] = {{"null", 3, nullptr}, {"full", 7, "full: cannot write: No space left on device"}};
    for (const auto& d : devices) {
        SCOPED_TRACE(d.name);
        std::string node = dir + "/" + d.name;
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, d.minor)), 0) << std::strerror(errno);
        tool_run r = make(node);
        if (d.problem) {
            expect_failure_message(r, d.problem);
        } else {
            EXPECT_EQ(r.status, 0) << r.output;
        }
        struct stat st;
        EXPECT_TRUE(lstat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << "the device node was replaced";
    }
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"dangling.img", "elsewhere", "full", "image.fifo",
                                                                "link.img", "null", "old.img", "reference.img"}));
}

// A replaced file keeps its permissions, as the tools that replace a file in place do, and
// any name the file system takes will do, however little room it leaves the temporary's.
TEST(MkimageProgram, TheOutputKeepsItsModeAndMayHaveAnyValidName) {
    const std::string dir = scratch_dir("output_mode_and_name");
    const std::string kernel = fixture("kernel.elf");
    auto make = [&](const std::string& out) { return run_mkimage({kernel, "-o", out, "--ld", LD_PROGRAM}); };
    const std::string reference = dir + "/reference.img";
    ASSERT_EQ(make(reference).status, 0);
    const std::vector<uint8_t> image = read_file(reference);
    auto mode_of = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
    };
    for (mode_t mode : {0750u, 0604u}) {
        SCOPED_TRACE(mode);
        const std::string out = dir + "/old.img";
        write_bytes(out, {'o', 'l', 'd'});
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        EXPECT_EQ(make(out).status, 0);
        EXPECT_EQ(read_file(out), image);
        EXPECT_EQ(mode_of(out), mode);
        // Through a link, the file it leads to keeps its mode.
        const std::string link = dir + "/link.img";
        std::filesystem::remove(link);
        std::filesystem::create_symlink("old.img", link);
        ASSERT_EQ(chmod(out.c_str(), mode ^ 0070), 0);
        EXPECT_EQ(make(link).status, 0);
        EXPECT_EQ(mode_of(out), mode ^ 0070);
    }
    std::filesystem::remove(dir + "/old.img");
    std::filesystem::remove(dir + "/link.img");

    const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8);
    // The temporary's name adds a dot and ".XXXXXX" to the output's: these leave it no room.
    for (long length : {name_max - 7, name_max}) {
        SCOPED_TRACE(length);
        const std::string name(static_cast<size_t>(length), 'n'), out = dir + "/" + name;
        for (const char* state : {"new", "replaced"}) {
            SCOPED_TRACE(state);
            tool_run r = make(out);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(read_file(out), image);
            EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{name, "reference.img"}));
        }
        std::filesystem::remove(out);
    }
}

// Ends a run's writes once a file would grow past `limit` bytes, as a full disk would.
void limit_file_size(rlim_t limit) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
}

TEST(MkimageOutput, AFailedWriteGivesTheReasonAndKeepsTheOldFile) {
    std::string dir = scratch_dir("failed_write");
    std::string out = dir + "/out.img";
    write_bytes(out, {'o', 'l', 'd'});
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        limit_file_size(4096);
        std::string message = "no failure";
        try {
            write_file_atomically(out, std::vector<uint8_t>(0x10000, 0xa5));
        } catch (const mkimage_error& e) {
            message = e.what();
        }
        ssize_t ignored = write(pipe_fds[1], message.data(), message.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    char buf[512];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), out + ": cannot write: File too large");
    EXPECT_EQ(read_file(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out.img"});
}

TEST(MkimageProgram, AFailedTemporaryWriteNamesADirectoryThatExists) {
    std::string dir = scratch_dir("failed_temporary");
    std::string tmp = dir + "/tmp", kernel = dir + "/kernel.elf", relocs = dir + "/relocs.bin";
    std::filesystem::create_directories(tmp);
    // Incompressible, so that its payload is far larger than the limit.
    write_bytes(kernel, make_kernel({{0, 5, uneven_data(0, 0x10000)}}));
    write_bytes(relocs, {0, 0, 0, 0});
    tool_run r = run_mkimage({kernel, "--relocs", relocs, "-o", dir + "/out.img", "--ld", LD_PROGRAM},
                             {tmp, [] { limit_file_size(0x4000); }});
    expect_failure_message(r, tmp + ": cannot write the payload for the linker into a temporary file: File too large");
    EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(dir + "/out.img"));
}

TEST(MkimageProgram, AFileSizeLimitIsAFailedWriteNotADeath) {
    std::string dir = scratch_dir("file_size_limit");
    std::string tmp = dir + "/tmp", kernel = dir + "/kernel.elf", relocs = dir + "/relocs.bin";
    std::filesystem::create_directories(tmp);
    write_bytes(kernel, make_kernel({{0, 5, uneven_data(0, 0x10000)}}));
    write_bytes(relocs, {0, 0, 0, 0});
    // As a shell's `ulimit -f` leaves it: SIGXFSZ at its default action, which ends a process.
    tool_run r = run_mkimage({kernel, "--relocs", relocs, "-o", dir + "/out.img", "--ld", LD_PROGRAM},
                             {tmp, [] {
                                  signal(SIGXFSZ, SIG_DFL);
                                  rlimit limit{0x4000, 0x4000};
                                  setrlimit(RLIMIT_FSIZE, &limit);
                              }});
    expect_failure_message(r, tmp + ": cannot write the payload for the linker into a temporary file: File too large");
    EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(dir + "/out.img"));
}

#if defined(__x86_64__)
// The system-call filter's name for x86-64 (<linux/audit.h> would clash with elf32.h).
constexpr uint32_t FILTER_ARCH_X86_64 = 0xc000003e;

// Makes every later fork of the calling process fail with EAGAIN, as a process limit
// would (one that binds root too); false when the system will not filter system calls.
bool refuse_forks() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),  // what posix_spawn and newer libraries use
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

TEST(MkimageProgram, ALinkerThatCouldNotSayWhyItFailedIsExplained) {
    std::string dir = scratch_dir("linker_ends");
    std::string tmp = dir + "/tmp", out = dir + "/out.img", killed = dir + "/killed-ld";
    std::filesystem::create_directories(tmp);
    write_script(killed, "#!/bin/sh\nkill -s KILL $$\n");
    constexpr int NO_FILTER = 125;
    const struct {
        const char* name;
        std::string ld;
        std::function<void()> in_child;
        std::string problem;  // empty: the build succeeds
    } cases[] = {
        {"killed by a signal", killed, {},
         "linking the protected-mode part with " + killed + " failed: it was killed by signal 9 (Killed)"},
#if defined(__x86_64__)
        {"no process to run it in", LD_PROGRAM, [] {
             if (!refuse_forks()) _exit(NO_FILTER);
         },
         "linking the protected-mode part with " LD_PROGRAM
         " failed: cannot start it: Resource temporarily unavailable"},
#endif
        // The linker's status is there to be read even when the caller ignored SIGCHLD.
        {"run with SIGCHLD ignored", LD_PROGRAM, [] { signal(SIGCHLD, SIG_IGN); }, ""},
    };
    bool unfiltered = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_run r = run_mkimage({fixture("kernel.elf"), "-o", out, "--ld", c.ld}, {tmp, c.in_child});
        if (r.status == NO_FILTER) {
            unfiltered = true;
            continue;
        }
        if (c.problem.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_TRUE(file_exists(out));
            std::filesystem::remove(out);
        } else {
            expect_failure_message(r, c.problem);
            EXPECT_FALSE(file_exists(out));
        }
        EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
    }
    if (unfiltered) GTEST_SKIP() << "the system filters no system calls: a failed fork was not tried";
}

// The first line that `program -v` prints.
std::string first_line_of_version(const std::string& program) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen((program + " -v 2>/dev/null").c_str(), "r"), pclose);
    char line[512] = "";
    if (!p || !fgets(line, sizeof line, p.get())) return "";
    return std::string(line, strcspn(line, "\n"));
}

// The image's protected-mode part links with GNU ld (ld.bfd) alone: a failed link with a
// linker that says it is another is told so, in the linker's own words; one that says it
// is GNU ld, or cannot say, is not.
TEST(MkimageProgram, AFailedLinkWithALinkerOtherThanGnuLdSaysSo) {
    const std::string dir = scratch_dir("not_gnu_ld");
    const std::string tmp = dir + "/tmp", out = dir + "/out.img", mute = dir + "/mute-ld";
    std::filesystem::create_directories(tmp);
    // It fails at everything, -v too, whatever it prints.
    write_script(mute, "#!/bin/sh\necho 'a linker of no name'\nexit 1\n");
    auto not_gnu = [](const std::string& ld) {
        const std::string said = first_line_of_version(ld);
        EXPECT_NE(said, "");
        EXPECT_NE(said.rfind("GNU ld", 0), 0u) << said;
        return "; " + ld + " is not GNU ld (its -v says \"" + said +
               "\"): the image's protected-mode part links with GNU ld (ld.bfd) only";
    };
    const struct {
        const char* name;
        std::string ld;
        std::string parts;
        std::string note;  // after the failure
    } cases[] = {
        {"ld.lld", LD_LLD_PROGRAM, PARTS_DIR, not_gnu(LD_LLD_PROGRAM)},
        {"ld.gold", LD_GOLD_PROGRAM, PARTS_DIR, not_gnu(LD_GOLD_PROGRAM)},
        {"GNU ld", LD_PROGRAM, fixture("oversized"), ""},
        {"a linker whose -v fails", mute, PARTS_DIR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_run r = run_mkimage({fixture("kernel.elf"), "-o", out, "--ld", c.ld, "--parts", c.parts}, {tmp});
        const std::string last = "quarn-mkimage: " + c.parts + "/protected_mode.o: linking the protected-mode part "
                                 "with " + c.ld + " failed (see its message above)" + c.note + "\n";
        // The line ends the output: nothing follows the note, or the failure without one.
        expect_failure_message(r, last, true);
        EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
        EXPECT_FALSE(file_exists(out));
    }
}

// The signals that end a run after removing its temporaries.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM};

// A run stopped in its linker: one that does its work, says so, and then stays until it
// is ended.
struct run_in_linker {
    tool_process process;
    pid_t linker = 0;  // 0 when the linker never said it was done
};
run_in_linker start_run_that_waits_in_its_linker(const std::string& dir, const std::string& tmp,
                                                 const std::string& out) {
    std::string ready = dir + "/ready", ld = dir + "/slow-ld";
    write_script(ld, "#!/bin/sh\n" + std::string(LD_PROGRAM) + " \"$@\" || exit 1\n" + "echo $$ > " + ready +
                         ".part && mv " + ready + ".part " + ready + "\nexec sleep 60\n");
    run_in_linker r{start_mkimage({fixture("kernel.elf"), "-o", out, "--ld", ld},
                                  {tmp, [] {
                                       // Whatever the test runner left, the run gets the defaults,
                                       // and a quit dumps no core.
                                       for (int sig : CLEANUP_SIGNALS) signal(sig, SIG_DFL);
                                       rlimit no_core{0, 0};
                                       setrlimit(RLIMIT_CORE, &no_core);
                                   }})};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!file_exists(ready) && std::chrono::steady_clock::now() < deadline) usleep(10000);
    if (file_exists(ready)) {
        std::vector<uint8_t> text = read_file(ready);
        r.linker = std::atoi(std::string(text.begin(), text.end()).c_str());
    }
    return r;
}

// True once `pid` has ended within `seconds`: gone, or a zombie that its new parent has
// not reaped yet.
bool process_ends(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        size_t name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
}

TEST(MkimageProgram, ASignalMidBuildRemovesTheTemporariesAndEndsTheRun) {
    for (int sig : CLEANUP_SIGNALS) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = scratch_dir("signal_mid_build");
        std::string tmp = dir + "/tmp", out = dir + "/out.img";
        std::filesystem::create_directories(tmp);
        run_in_linker run = start_run_that_waits_in_its_linker(dir, tmp, out);
        if (run.linker) {
            EXPECT_NE(directory_entries(tmp), std::vector<std::string>{}) << "the build has its temporaries now";
        }
        kill(run.process.pid, sig);
        tool_run r = finish_mkimage(run.process, 20);
        ASSERT_GT(run.linker, 1) << r.output;
        EXPECT_EQ(r.signal, sig) << r.output;
        EXPECT_EQ(directory_entries(tmp), std::vector<std::string>{});
        EXPECT_FALSE(file_exists(out));
        bool linker_gone = kill(run.linker, 0) != 0 && errno == ESRCH;
        EXPECT_TRUE(linker_gone) << "the linker outlived the run";
        if (!linker_gone) kill(run.linker, SIGKILL);
    }
}

TEST(MkimageProgram, TheLinkerEndsWithARunKilledOutright) {
    std::string dir = scratch_dir("killed_outright");
    std::string tmp = dir + "/tmp", out = dir + "/out.img";
    std::filesystem::create_directories(tmp);
    run_in_linker run = start_run_that_waits_in_its_linker(dir, tmp, out);
    kill(run.process.pid, SIGKILL);
    tool_run r = finish_mkimage(run.process, 20);
    ASSERT_GT(run.linker, 1) << r.output;
    EXPECT_EQ(r.signal, SIGKILL) << r.output;
    bool linker_gone = process_ends(run.linker, 20);
    EXPECT_TRUE(linker_gone) << "the linker outlived the run";
    if (!linker_gone) kill(run.linker, SIGKILL);
}

TEST(MkimageProgram, OptionsThatWouldBeIgnoredAreUsageErrors) {
    std::string dir = scratch_dir("usage_errors");
    std::string img = dir + "/quarn.img", out = dir + "/out", kernel = fixture("kernel.elf");
    ASSERT_EQ(run_mkimage({kernel, "-o", img, "--ld", LD_PROGRAM}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{"--inspect", img, "--extract-payload", img, out}, "--extract-payload has no use with --inspect"},
        {{"--extract-payload", img, out, "--inspect", img}, "--extract-payload has no use with --inspect"},
        {{"--inspect", dir + "/absent.img", "--inspect", img}, "--inspect is given twice"},
        {{"--inspect", img, "--relocs", img}, "--relocs has no use with --inspect"},
        {{"--inspect", img, "--ld", LD_PROGRAM}, "--ld has no use with --inspect"},
        {{"--parts", PARTS_DIR, "--inspect", img}, "--parts has no use with --inspect"},
        {{"--extract-payload", img, out, "--ld", LD_PROGRAM}, "--ld has no use with --extract-payload"},
        {{"--extract-payload", img, out, kernel},
         "the operand " + kernel + " has no use with --extract-payload IMAGE FILE"},
        {{"--extract-payload", img, out, dir + "/a", dir + "/b"},
         "the operand " + dir + "/a has no use with --extract-payload IMAGE FILE"},
        {{out, "--inspect", img}, "the operand " + out + " has no use with --inspect IMAGE"},
        {{kernel, dir + "/second.elf", "-o", out}, "a second kernel " + dir + "/second.elf after " + kernel},
        {{"--extract-payload", img, out, "--extract-payload", img, dir + "/other"}, "--extract-payload is given twice"},
        {{kernel, "-o", out, "-o", dir + "/other", "--ld", LD_PROGRAM}, "-o is given twice"},
        {{kernel, "--relocs", img, "--relocs", img, "-o", out}, "--relocs is given twice"},
        {{kernel, "-o", out, "--ld", LD_PROGRAM, "--ld", LD_PROGRAM}, "--ld is given twice"},
        {{kernel, "--parts", PARTS_DIR, "--parts", PARTS_DIR, "-o", out}, "--parts is given twice"},
    };
    // Standard error apart from the output, which is then standard output alone.
    const std::string errors = scratch_dir("usage_errors_stderr") + "/stderr";
    auto run = [&](const std::vector<std::string>& args, std::string* stderr_text) {
        tool_run r =
            run_mkimage(args, {"", [&] { dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2); }});
        const std::vector<uint8_t> text = read_file(errors);
        stderr_text->assign(text.begin(), text.end());
        return r;
    };
    std::string usage_text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        std::string error;
        tool_run r = run(c.args, &error);
        EXPECT_EQ(r.status, 2) << error;
        EXPECT_EQ(r.output, "");
        const std::string first = "quarn-mkimage: " + c.problem + "\n";
        EXPECT_EQ(error.rfind(first + "usage: quarn-mkimage ", 0), 0u) << error;
        usage_text = error.substr(std::min(first.size(), error.size()));
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"quarn.img"});
    }
    // Asked for, the usage is the output, for a pager, and the run a success.
    ASSERT_EQ(usage_text.rfind("usage: quarn-mkimage KERNEL.elf ", 0), 0u) << usage_text;
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        std::string error;
        tool_run r = run({help}, &error);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(error, "");
        EXPECT_EQ(r.output, usage_text);
    }
    // A usage that cannot be written is a failure, as a listing is.
    expect_failure_message(run_mkimage({"--help"}, {"", [] {
                                             int fd = open("/dev/full", O_WRONLY);
                                             if (fd >= 0) dup2(fd, 1);
                                         }}),
                            "standard output: cannot write: No space left on device");
}

TEST(MkimageInput, ReadingStopsAtTheLimitAndAtAStartRefused) {
    const read_limit small{0x10000, "test input", "a limit for this test"};
    std::string dir = scratch_dir("read_limits");
    std::string file = dir + "/big";
    write_bytes(file, std::vector<uint8_t>(0x10001, 0x5a));
    auto refusal = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const mkimage_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // A file's size is known before it is read; a stream's only while it is read.
    EXPECT_EQ(refusal([&] { read_file(file, small); }),
              file + ": 0x10001 bytes, larger than any test input can be (0x10000 bytes: a limit for this test)");
    EXPECT_EQ(refusal([&] { read_file("/dev/zero", small); }),
              "/dev/zero: larger than any test input can be (0x10000 bytes: a limit for this test)");
    // Exactly the limit is taken, from a file and from a stream; one byte more is not.
    for (const bool stream : {false, true}) {
        for (const size_t size : {size_t(0x10000), size_t(0x10001)}) {
            SCOPED_TRACE(std::string(stream ? "stream" : "file") + " of " + hex(size) + " bytes");
            const std::vector<uint8_t> bytes(size, 0x5a);
            write_bytes(file, bytes);
            int ends[2] = {-1, -1};
            std::thread writer;
            std::string path = file;
            if (stream) {
                ASSERT_EQ(pipe(ends), 0);
                path = "/proc/self/fd/" + std::to_string(ends[0]);
                writer = std::thread([&] {
                    // Stops early once the reader has gone, as a refusal makes it.
                    for (size_t at = 0; at < size;) {
                        const ssize_t n = write(ends[1], bytes.data() + at, size - at);
                        if (n <= 0) break;
                        at += size_t(n);
                    }
                    close(ends[1]);
                });
            }
            std::vector<uint8_t> read;
            const std::string outcome = refusal([&] { read = read_file(path, small); });
            if (size == small.bytes) {
                EXPECT_EQ(outcome, "accepted");
                EXPECT_EQ(read, bytes);
            } else {
                EXPECT_EQ(outcome, path + ": " + (stream ? "" : "0x10001 bytes, ") +
                                       "larger than any test input can be (0x10000 bytes: a limit for this test)");
            }
            if (stream) {
                close(ends[0]);
                writer.join();
            }
        }
    }
    // The start is looked at before anything more is read.
    size_t seen = 0;
    EXPECT_EQ(refusal([&] {
                  read_file("/dev/zero", small, ELF_HEADER_SIZE, [&](const std::vector<uint8_t>& start) -> start_bound {
                      seen = start.size();
                      throw mkimage_error("refused by its start");
                  });
              }),
              "refused by its start");
    EXPECT_EQ(seen, ELF_HEADER_SIZE);
    // A start that asks to look again sees exactly the bytes it asked for, and no more is
    // taken before it has.
    std::vector<size_t> looks;
    EXPECT_EQ(refusal([&] {
                  read_file("/dev/zero", small, ELF_HEADER_SIZE, [&](const std::vector<uint8_t>& b) -> start_bound {
                      looks.push_back(b.size());
                      return {UINT64_MAX, "", ELF_HEADER_SIZE + 0x1003, [&](const std::vector<uint8_t>& more) {
                                  looks.push_back(more.size());
                                  if (looks.size() == 3) throw mkimage_error("refused at its third look");
                                  return uint64_t(ELF_HEADER_SIZE + 0x1000 * looks.size() + 3);
                              }};
                  });
              }),
              "refused at its third look");
    EXPECT_EQ(looks, (std::vector<size_t>{ELF_HEADER_SIZE, ELF_HEADER_SIZE + 0x1003, ELF_HEADER_SIZE + 0x2003}));
    // A file shorter than the start is looked at whole.
    write_bytes(file, {1, 2, 3});
    std::vector<uint8_t> start;
    EXPECT_EQ(read_file(file, small, ELF_HEADER_SIZE,
                        [&](const std::vector<uint8_t>& s) {
                            start = s;
                            return start_bound{};
                        }),
              (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(start, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(MkimageInput, AFileThatChangesWhileItIsReadIsRefused) {
    std::string dir = scratch_dir("changing_input");
    std::string file = dir + "/kernel.elf";
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"it grows", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << 'x'; }},
        {"it is rewritten in place",
         [&] {
             int fd = open(file.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "y", 1, 100), 1);
             // A clock tick apart at least, whatever the file system's time granularity.
             struct stat st;
             fstat(fd, &st);
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec -= 10;
             futimens(fd, times);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file, fixture_kernel());
        try {
            read_file(file, ANY_INPUT_LIMIT, ELF_HEADER_SIZE, [&](const std::vector<uint8_t>&) {
                c.change();
                return start_bound{};
            });
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      file + ": changed while it was read (its size or modification time differs)");
        }
    }
}

TEST(MkimageProgram, InputsLargerThanAnyOfTheirKindAreRefusedUnread) {
    std::string dir = scratch_dir("input_sizes");
    std::string out = dir + "/out.img", kernel = dir + "/kernel.elf", relocs = dir + "/relocs.bin";
    // Sparse: as large as they say, without the disk space.
    write_bytes(kernel, fixture_kernel());
    ASSERT_EQ(truncate(kernel.c_str(), 0x100000001), 0) << std::strerror(errno);
    write_bytes(relocs, {0, 0, 0, 0});
    ASSERT_EQ(truncate(relocs.c_str(), 0x1f000004), 0) << std::strerror(errno);
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        // A device that never ends is no ELF file, and its first bytes say so.
        {{"/dev/zero", "-o", out}, "/dev/zero: not an ELF file (expected an ELF32 i386 executable)"},
        {{kernel, "-o", out},
         kernel + ": 0x100000001 bytes, larger than any ELF32 file can be (0x100000000 bytes: it places its contents "
                  "at 32-bit offsets); a linker writes such a file where the link script leaves a section at address "
                  "0 beside the kernel's (a note that no output section places, such as ld.bfd's "
                  ".note.gnu.build-id): link with --build-id=none (-Wl,--build-id=none through the compiler driver) "
                  "or discard notes with `/DISCARD/ : { *(.note*) }`"},
        {{fixture("kernel.elf"), "--relocs", relocs, "-o", out},
         relocs + ": 0x1f000004 bytes, larger than any relocation list can be (0x1f000000 bytes: the unpacked kernel "
                  "and its list must fit between 0x1000000 and 0x1fffffff, where the UEFI stub puts them)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--ld", LD_PROGRAM});
        expect_failure_message(finish_mkimage(start_mkimage(args), 60), c.problem);
        EXPECT_FALSE(file_exists(out));
    }
    std::filesystem::remove_all(dir);
}

// Feeds `bytes` (in writes of at most `piece` bytes) and, when `endless`, then zeros
// without end into the FIFO `path`, from a process of its own, until the reader goes
// away; the run being tested reads the FIFO.
struct endless_writer {
    pid_t pid;
    endless_writer(const std::string& path, const std::vector<uint8_t>& bytes, bool endless,
                   size_t piece = SIZE_MAX) {
        mkfifo(path.c_str(), 0600);
        pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            int fd = open(path.c_str(), O_WRONLY);
            for (size_t at = 0; at < bytes.size(); at += piece) {
                const size_t n = std::min(piece, bytes.size() - at);
                if (write(fd, &bytes[at], n) != ssize_t(n)) _exit(0);
            }
            if (!endless) _exit(0);
            static const char zeros[1 << 16] = {};
            while (write(fd, zeros, sizeof zeros) > 0) {
            }
            _exit(0);
        }
    }
    ~endless_writer() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// An image is refused by its first bytes when they are not an image's, and is read no
// further than its header says the image and its certificate table reach. Each run may
// use little memory: one that read on would run out of it.
TEST(MkimageProgram, AnImageIsReadNoFurtherThanItsHeaderSays) {
    const std::string dir = scratch_dir("image_reading");
    const std::string img = dir + "/quarn.img", out = dir + "/out";
    ASSERT_EQ(run_mkimage({fixture("kernel.elf"), "-o", img, "--ld", LD_PROGRAM}).status, 0);
    const std::vector<uint8_t> image = read_file(img);
    const std::string covered = "the boot image holds (setup_sects and syssize cover " + hex(image.size()) + " bytes";
    std::vector<uint8_t> longer = image;
    longer.resize(image.size() + 0x200);
    write_bytes(dir + "/longer.img", longer);
    // A certificate table of one 8-byte entry, and 8 bytes more.
    std::vector<uint8_t> signed_longer = image;
    write_u32(&signed_longer[OPT_CERTIFICATE_DIRECTORY], static_cast<uint32_t>(image.size()));
    write_u32(&signed_longer[OPT_CERTIFICATE_DIRECTORY + 4], 8);
    signed_longer.resize(image.size() + 16);
    write_u32(&signed_longer[image.size()], 8);
    write_bytes(dir + "/signed-longer.img", signed_longer);
    // Headers that declare more than any image can be: a stream of them is refused before
    // it is read on, however long it goes.
    std::vector<uint8_t> huge = image;
    write_u32(&huge[BOOT_HEADER_OFFSET + offsetof(boot_header, syssize)], 0xffffffff);
    const std::string huge_problem = dir + "/fifo: syssize: 0xffffffff paragraphs (0xffffffff0 bytes), more than any "
                                           "image can hold: its protected-mode part must fit in init_size, at most "
                                           "0x1f000000 bytes (0x1000000 to 0x1fffffff)";
    std::vector<uint8_t> huge_table = image;
    write_u32(&huge_table[OPT_CERTIFICATE_DIRECTORY], static_cast<uint32_t>(image.size()));
    write_u32(&huge_table[OPT_CERTIFICATE_DIRECTORY + 4], 0xfffffff8);
    const std::string huge_table_problem =
        dir + "/fifo: data directory 4: the certificate table (0xfffffff8 bytes at " + hex(image.size()) +
        ") ends at " + hex(image.size() + 0xfffffff8) +
        ", beyond 0x100000000, where no PE32 file reaches: it places its contents at 32-bit offsets";
    // A table placed anywhere but where the image ends is refused by its place, unread.
    std::vector<uint8_t> far_table = image;
    write_u32(&far_table[OPT_CERTIFICATE_DIRECTORY], 0xf0000000);
    write_u32(&far_table[OPT_CERTIFICATE_DIRECTORY + 4], 0x0fffff00);
    const std::string far_table_problem = dir + "/fifo: setup_sects and syssize cover " + hex(image.size()) +
                                          " bytes, the certificate table starts at 0xf0000000";
    // A table of 1 GiB where the image ends: what follows is judged certificate by
    // certificate as it comes, and zeros are no certificate.
    const uint32_t gib = 0x40000000;
    const std::string gib_table = "the certificate table (data directory 4: " + hex(gib) + " bytes at " +
                                  hex(image.size()) + ")";
    std::vector<uint8_t> gib_of_zeros = image;
    write_u32(&gib_of_zeros[OPT_CERTIFICATE_DIRECTORY], static_cast<uint32_t>(image.size()));
    write_u32(&gib_of_zeros[OPT_CERTIFICATE_DIRECTORY + 4], gib);
    // One certificate that says it fills that table: reading it runs out of memory, which
    // names the file and the table that asked for it.
    std::vector<uint8_t> gib_certificate = gib_of_zeros;
    gib_certificate.resize(image.size() + sizeof(attribute_certificate));
    write_u32(&gib_certificate[image.size()], gib);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string problem;  // empty: accepted
        const std::vector<uint8_t>* fed = nullptr;  // written into the FIFO dir/fifo
        bool endless = false;
        std::string then = "";  // in the message after the problem
    } cases[] = {
        {"inspecting a device that never ends", {"--inspect", "/dev/zero"}, "/dev/zero: no MZ header"},
        {"extracting from it", {"--extract-payload", "/dev/zero", out}, "/dev/zero: no MZ header"},
        {"a stream that goes on after the image", {"--inspect", dir + "/fifo"},
         dir + "/fifo: more bytes than " + covered + ", and no certificate table follows)", &image, true},
        {"extracting from that stream", {"--extract-payload", dir + "/fifo", out},
         dir + "/fifo: more bytes than " + covered + ", and no certificate table follows)", &image, true},
        {"a stream that ends with the image", {"--inspect", dir + "/fifo"}, "", &image},
        {"a stream whose syssize is more than an image can be", {"--inspect", dir + "/fifo"}, huge_problem, &huge,
         true},
        {"extracting from that stream", {"--extract-payload", dir + "/fifo", out}, huge_problem, &huge, true},
        {"a stream whose certificate table ends beyond any file", {"--inspect", dir + "/fifo"}, huge_table_problem,
         &huge_table, true},
        {"a stream whose certificate table lies past the image", {"--inspect", dir + "/fifo"}, far_table_problem,
         &far_table, true},
        {"extracting from that stream", {"--extract-payload", dir + "/fifo", out}, far_table_problem, &far_table,
         true},
        {"a stream whose certificate table holds zeros", {"--inspect", dir + "/fifo"},
         dir + "/fifo: certificate 1 at " + hex(image.size()) + ": length 0x0 does not fit " + gib_table,
         &gib_of_zeros, true},
        {"a stream whose one certificate is larger than the memory", {"--extract-payload", dir + "/fifo", out},
         dir + "/fifo: out of memory after reading 0x", &gib_certificate, true,
         " bytes, short of the " + hex(image.size() + gib) + " bytes that " + covered +
             ", and the certificate table of data directory 4 ends at " + hex(image.size() + gib) + ")"},
        {"a file longer than the image", {"--inspect", dir + "/longer.img"},
         dir + "/longer.img: " + hex(longer.size()) + " bytes, more than " + covered +
             ", and no certificate table follows)"},
        {"a file longer than its certificate table", {"--inspect", dir + "/signed-longer.img"},
         dir + "/signed-longer.img: " + hex(signed_longer.size()) + " bytes, more than " + covered +
             ", and the certificate table of data directory 4 ends at " + hex(image.size() + 8) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<endless_writer> writer;
        if (c.fed) writer = std::make_unique<endless_writer>(dir + "/fifo", *c.fed, c.endless);
        tool_run r = finish_mkimage(start_mkimage(c.args, {"", [] {
                                                     rlimit memory{256 << 20, 256 << 20};
                                                     setrlimit(RLIMIT_AS, &memory);
                                                 }}),
                                    60);
        if (c.problem.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("image is consistent"), std::string::npos) << r.output;
        } else {
            expect_failure_message(r, c.problem);
            EXPECT_NE(r.output.find(c.then, r.output.find(c.problem)), std::string::npos) << r.output;
        }
        EXPECT_FALSE(file_exists(out));
        writer.reset();
        std::filesystem::remove(dir + "/fifo");
    }
}

// A signed image's certificates are judged as their headers come, each once, however
// many there are and whether the image is a file or a stream: the walk carries on where
// it stopped. (Walked again from the table's start at each header, a table of small
// certificates would cost the square of their number.)
TEST(MkimageInput, EachCertificateIsJudgedOnceAsItsHeaderComes) {
    const std::string dir = scratch_dir("certificate_walk");
    const std::string img = dir + "/quarn.img", signed_img = dir + "/signed.img", fifo = dir + "/fifo";
    ASSERT_EQ(run_mkimage({fixture("kernel.elf"), "-o", img, "--ld", LD_PROGRAM}).status, 0);
    std::vector<uint8_t> image = read_file(img);
    const size_t image_size = image.size();
    // Mostly bare headers, the smallest a certificate can be, some with an odd length that
    // padding ends, and now and then one longer than a read's step.
    constexpr uint32_t COUNT = 1500;
    for (uint32_t i = 0; i < COUNT; ++i) {
        const uint32_t length = i % 250 == 249 ? 0x10009 : i % 3 == 1 ? 13 : 8;
        std::vector<uint8_t> c((length + 7) / 8 * 8, uint8_t(i));
        write_u32(&c[0], length);
        write_u32(&c[4], 0x00020200);  // revision 0x200, PKCS#7 signed data
        image.insert(image.end(), c.begin(), c.end());
    }
    write_u32(&image[OPT_CERTIFICATE_DIRECTORY], static_cast<uint32_t>(image_size));
    write_u32(&image[OPT_CERTIFICATE_DIRECTORY + 4], static_cast<uint32_t>(image.size() - image_size));
    write_bytes(signed_img, image);
    uint64_t judged = 0;
    EXPECT_EQ(read_image(signed_img, &judged), image);
    EXPECT_EQ(judged, COUNT);
    // Through a pipe, written in pieces that end anywhere in a header.
    {
        endless_writer writer(fifo, image, false, 4093);
        judged = 0;
        EXPECT_EQ(read_image(fifo, &judged), image);
        EXPECT_EQ(judged, COUNT);
    }
    std::filesystem::remove_all(dir);
}

// An absolute symbol is a value: its words stay as they are. One whose value lies in the
// kernel, virtual or physical, up to its end rounded up to the page, is most likely an
// address that the link script defined outside any output section; ld.bfd and ld.gold
// make such symbols absolute, and the word would be wrong wherever the kernel is placed
// above 16 MiB. Each such word is warned of, and the image is made all the same.
TEST(MkimageProgram, AWordOfAnAbsoluteSymbolInsideTheKernelIsWarnedOf) {
    const std::string dir = scratch_dir("absolute_symbols");
    struct word {
        const char* symbol;
        const char* label;  // the word's own label, or "" for the immediate of the n-th move
        uint32_t move = 0;  // in _start: 1, 2
    };
    const word all[] = {{"data_plus_8", "", 1},
                        {"text_alias", "", 2},
                        {"data_plus_8", "word_data_plus_8"},
                        {"text_alias", "word_text_alias"},
                        {"kernel_end", "word_kernel_end"},
                        {"entry_physical", "word_entry_physical"},  // `name = _start - 0xC0000000;`
                        {"page_end", "word_page_end"}};             // `. = ALIGN(0x1000); name = .;`
    const struct {
        const char* linker;
        std::set<std::string> absolute;  // the symbols it makes absolute
    } cases[] = {
        {"bfd", {"data_plus_8", "text_alias", "entry_physical"}},
        {"gold", {"kernel_end", "page_end"}},
        {"lld", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linker);
        const std::string kernel = fixture(std::string("absolute-symbols-") + c.linker + ".elf");
        const std::vector<uint8_t> elf = read_file(kernel);
        // Each move is 5 bytes, its immediate after the opcode byte.
        auto address = [&](const word& w) {
            return *w.label ? symbol(elf, w.label) : symbol(elf, "_start") + 5 * (w.move - 1) + 1;
        };
        // The kernel's end, from its start, rounded up to the page: page_end's place.
        const uint32_t size = round_up(symbol(elf, "kernel_end") - KERNEL_VIRTUAL_LOAD_ADDRESS, PAGE_SIZE);
        EXPECT_EQ(symbol(elf, "page_end"), KERNEL_VIRTUAL_LOAD_ADDRESS + size);
        // One warning for each symbol, naming the first of its words and counting them all.
        std::vector<std::string> order;
        std::map<std::string, std::pair<const word*, int>> words_of;
        std::set<uint32_t> relocated;
        for (const word& w : all) {
            if (!c.absolute.count(w.symbol)) {
                relocated.insert(address(w));
                continue;
            }
            auto [at, added] = words_of.emplace(w.symbol, std::make_pair(&w, 0));
            if (added) order.push_back(w.symbol);
            ++at->second.second;
        }
        std::string expected;
        for (const std::string& name : order) {
            const word& w = *words_of[name].first;
            const int count = words_of[name].second;
            const uint32_t value = symbol(elf, name);
            const bool physical = value < KERNEL_VIRTUAL_LOAD_ADDRESS;
            const uint32_t start = physical ? KERNEL_LOAD_ADDRESS : KERNEL_VIRTUAL_LOAD_ADDRESS;
            const std::string place = "at " + hex(address(w)) + " in " + (*w.label ? ".data" : ".text") + " (R_386_32)";
            const std::string subject = "of " + name + ", an absolute symbol (SHN_ABS) of value " + hex(value);
            expected += "quarn-mkimage: warning: " + kernel + ": " +
                        (count == 1 ? "the word " + place + " " + subject
                                    : std::to_string(count) + " words " + subject + ", the first " + place) +
                        ", inside the kernel's " + (physical ? "physical" : "virtual") + " range " + hex(start) + "-" +
                        hex(start + 0x200000) + " (from the kernel's start to its end rounded up to 0x200000): it is "
                        "left as it is, right for a number, wrong for an address of the kernel wherever the kernel is "
                        "placed above 0x1000000\n  fix: if " + name + " stands for an address of the kernel, define "
                        "it inside an output section of the link script, which makes it relative to that section; a "
                        "number needs nothing\n";
        }
        tool_run r = run_mkimage({kernel, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, expected);
        // The rule holds: no absolute symbol's word is relocated, a number's least of all.
        const std::vector<uint32_t> list = relocation_list(prepare_kernel(elf, kernel, nullptr));
        EXPECT_EQ(std::set<uint32_t>(list.begin() + 1, list.end()), relocated);
        EXPECT_EQ(std::count(list.begin(), list.end(), symbol(elf, "word_plain_value")), 0);
    }
}

// The relocation entry of a linked kernel that names `name`: its place and type.
struct named_relocation {
    uint32_t where = 0, type = 0;
    elf32_symbol symbol{};
};
named_relocation relocation_naming(const std::vector<uint8_t>& bytes, const std::string& name) {
    elf_file elf(bytes);
    const std::vector<elf32_section_header> sections = elf.section_headers();
    for (const elf32_section_header& rs : sections) {
        if (rs.sh_type != SHT_REL) continue;
        const std::vector<elf32_symbol> symbols = elf.symbols(sections, rs.sh_link);
        for (uint32_t off = 0; off + 8 <= rs.sh_size; off += 8) {
            const uint8_t* p = bytes.data() + rs.sh_offset + off;
            const uint32_t sym = read_u32(p + 4) >> 8;
            if (sym < symbols.size() && elf.symbol_name(sections, rs.sh_link, symbols[sym]) == name)
                return {read_u32(p), read_u32(p + 4) & 0xff, symbols[sym]};
        }
    }
    ADD_FAILURE() << "no relocation names " << name;
    return {};
}

// Code compiled with -fpie reaches the symbols of its link script relative to its own
// place, and the image leaves such references as they are. Every linker makes a number of
// the link script absolute, so a kernel that refers to one is refused: once moved, it
// would compute the number plus the move. ld.gold's absolute `kernel_end = .;` lies inside
// the kernel and `kernel_physical_start = _start - 0xC0000000;` (absolute with ld.bfd) where
// it is loaded: both move with it. The call of a missing weak function is never taken. All
// three are taken, and the physical start is warned of: run at its physical addresses, the
// kernel reads it 0xC0000000 less.
TEST(MkimageProgram, RelativeReferencesToNumbersOfTheLinkScriptAreRefused) {
    const std::string dir = scratch_dir("relative_references");
    for (const char* linker : {"bfd", "gold", "lld"}) {
        SCOPED_TRACE(linker);
        const std::string taken = fixture(std::string("relative-taken-") + linker + ".elf");
        const std::vector<uint8_t> elf = read_file(taken);
        const named_relocation end = relocation_naming(elf, "kernel_end");
        EXPECT_EQ(end.type, R_386_GOTOFF);
        EXPECT_EQ(end.symbol.st_shndx == SHN_ABS, std::string(linker) == "gold") << "kernel_end absolute";
        const named_relocation physical = relocation_naming(elf, "kernel_physical_start");
        EXPECT_EQ(physical.type, R_386_GOTOFF);
        EXPECT_EQ(physical.symbol.st_value, KERNEL_LOAD_ADDRESS);
        EXPECT_EQ(physical.symbol.st_shndx == SHN_ABS, std::string(linker) == "bfd") << "kernel_physical_start absolute";
        const named_relocation missing = relocation_naming(elf, "missing");
        EXPECT_EQ(missing.symbol.st_shndx, SHN_UNDEF);
        EXPECT_EQ(missing.symbol.st_value, 0u);
        tool_run made = run_mkimage({taken, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
        EXPECT_EQ(made.status, 0) << made.output;
        const std::string warning = "quarn-mkimage: warning: " + taken + ": the relative reference at " +
                                    hex(physical.where) + " in .text (R_386_GOTOFF) to kernel_physical_start, ";
        EXPECT_EQ(made.output.rfind(warning, 0), 0u) << made.output;
        EXPECT_EQ(std::count(made.output.begin(), made.output.end(), '\n'), 2) << made.output;
        for (const char* said : {"of value 0x1000000, in the kernel's physical range", "0x41000000 at 16 MiB",
                                 "\n  fix: to have the address before paging, refer to a kernel symbol instead (`&_start`"})
            EXPECT_NE(made.output.find(said), std::string::npos) << said;

        const struct {
            const char* variant;
            const char* symbol;
            uint32_t type;
            uint32_t value;
        } refused[] = {{"stack-size", "STACK_SIZE", R_386_GOTOFF, 0x4000},
                       {"fixed-call", "fixed", R_386_PC32, 0x7c00}};
        for (const auto& c : refused) {
            SCOPED_TRACE(c.variant);
            const std::string kernel = fixture(std::string("relative-") + c.variant + "-" + linker + ".elf");
            const named_relocation r = relocation_naming(read_file(kernel), c.symbol);
            EXPECT_EQ(r.type, c.type);
            EXPECT_EQ(r.symbol.st_shndx, SHN_ABS);
            const std::string type = c.type == R_386_GOTOFF ? "R_386_GOTOFF" : "R_386_PC32";
            tool_run run = run_mkimage({kernel, "-o", dir + "/refused.img", "--ld", LD_PROGRAM});
            expect_failure_message(run, kernel + ": relocation at " + hex(r.where) + " in .text (" + type +
                                             ") refers to " + c.symbol + ", an absolute symbol (SHN_ABS) of value " +
                                             hex(c.value) + ": a relative reference");
            EXPECT_FALSE(file_exists(dir + "/refused.img"));
        }
    }
}

// The relocations of no symbol in a linked kernel, in its relocation sections' order.
std::vector<elf32_rel> relocations_of_no_symbol(const std::vector<uint8_t>& bytes) {
    elf_file elf(bytes);
    std::vector<elf32_rel> out;
    for (const elf32_section_header& rs : elf.section_headers()) {
        if (rs.sh_type != SHT_REL) continue;
        for (uint32_t off = 0; off + 8 <= rs.sh_size; off += 8) {
            const uint8_t* p = bytes.data() + rs.sh_offset + off;
            if (read_u32(p + 4) >> 8 == 0) out.push_back({read_u32(p), read_u32(p + 4)});
        }
    }
    return out;
}

// An assembler writes a call of a fixed address, and a GOT-relative reference to a number,
// as a relocation of no symbol, which every linker keeps so. The place it reaches is held
// to the rule of relative references: into the kernel's ranges it is taken (the call into
// the physical range with a warning), to 0x7c00 it is refused, naming that place and what
// to do instead.
TEST(MkimageProgram, RelativeReferencesOfNoSymbolAreJudgedByWhereTheyReach) {
    const std::string dir = scratch_dir("fixed_address");
    for (const char* linker : {"bfd", "gold", "lld"}) {
        SCOPED_TRACE(linker);
        const std::string inside = fixture(std::string("fixed-address-inside-") + linker + ".elf");
        std::vector<uint32_t> types;
        for (const elf32_rel& r : relocations_of_no_symbol(read_file(inside))) types.push_back(r.r_info);
        EXPECT_EQ(types, (std::vector<uint32_t>{R_386_PC32, R_386_PC32, R_386_GOTOFF}));
        tool_run made = run_mkimage({inside, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
        EXPECT_EQ(made.status, 0) << made.output;
        const uint32_t physical_call = relocations_of_no_symbol(read_file(inside))[1].r_offset;
        EXPECT_EQ(made.output.rfind("quarn-mkimage: warning: " + inside + ": the relative reference at " +
                                        hex(physical_call) + " in .text (R_386_PC32) of no symbol, reaching "
                                        "0x1000010 (as a call or jump counts it",
                                    0),
                  0u)
            << made.output;
        EXPECT_EQ(std::count(made.output.begin(), made.output.end(), '\n'), 2) << made.output;

        const struct {
            const char* variant;
            size_t index;  // the added reference among those of no symbol
            uint32_t type;
            const char* reached;
            const char* fix;
        } refused[] = {
            {"outside-call", 2, R_386_PC32, "reaches 0x7c00 (as a call or jump counts it",
             "to call a fixed address, call it through a pointer whose value the compiler cannot see"},
            {"outside-gotoff", 3, R_386_GOTOFF,
             "reaches 0x7c00 (the GOT's address 0xc1001004 plus the offset it holds)",
             "take the value itself, an immediate (`movl $0x7c00, %eax`), not its offset from the GOT"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.variant);
            const std::string kernel = fixture(std::string("fixed-address-") + c.variant + "-" + linker + ".elf");
            const std::vector<elf32_rel> relocations = relocations_of_no_symbol(read_file(kernel));
            ASSERT_EQ(relocations.size(), 4u);
            const elf32_rel& added = relocations[c.index];
            EXPECT_EQ(added.r_info, c.type);
            tool_run run = run_mkimage({kernel, "-o", dir + "/refused.img", "--ld", LD_PROGRAM});
            expect_failure_message(run, kernel + ": relocation at " + hex(added.r_offset) + " in .text (" +
                                             (c.type == R_386_PC32 ? "R_386_PC32" : "R_386_GOTOFF") +
                                             ") names no symbol and " + c.reached);
            EXPECT_NE(run.output.find(c.fix), std::string::npos) << run.output;
            EXPECT_FALSE(file_exists(dir + "/refused.img"));
        }
    }
}

// ld.bfd turns the table entry of a function that --gc-sections dropped into R_386_NONE of
// no symbol, which applies nothing whatever its field holds: taken.
TEST(MkimageProgram, NoRelocationOfNoSymbolIsTaken) {
    const std::string kernel = fixture("unwind-tables-bfd.elf");
    const std::vector<elf32_rel> none = relocations_of_no_symbol(read_file(kernel));
    ASSERT_FALSE(none.empty());
    for (const elf32_rel& r : none) EXPECT_EQ(r.r_info, R_386_NONE);
    const std::string dir = scratch_dir("unwind_tables");
    tool_run made = run_mkimage({kernel, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(made.output, "");
}

// A section written without flags is neither allocated nor loaded, and every linker places
// it at address 0: a call of a label there, and a word of its address, reach nothing the
// kernel has. The first is refused, naming its place, the symbol, its section and the fix.
TEST(MkimageProgram, ReferencesToASectionThatIsNotLoadedAreRefused) {
    const std::string dir = scratch_dir("unloaded_section");
    for (const char* linker : {"bfd", "gold", "lld"}) {
        SCOPED_TRACE(linker);
        const std::string kernel = fixture(std::string("unloaded-section-") + linker + ".elf");
        const named_relocation call = relocation_naming(read_file(kernel), "trampoline");
        EXPECT_EQ(call.type, R_386_PC32);
        EXPECT_EQ(call.symbol.st_value, 0u);
        tool_run run = run_mkimage({kernel, "-o", dir + "/refused.img", "--ld", LD_PROGRAM});
        expect_failure_message(run, kernel + ": relocation at " + hex(call.where) +
                                         " in .text (R_386_PC32) refers to trampoline, a symbol of section "
                                         ".trampoline, which the kernel does not load (it is not allocated: no "
                                         "SHF_ALLOC flag), so the reference reaches nothing the kernel has\n  fix: put "
                                         "the input section into one of the kernel's loaded output sections (`.text : "
                                         "{ *(.text) *(.trampoline) }`), or give the section its flags (`.section "
                                         ".trampoline, \"ax\"` for code, `\"aw\"` for data); an output section of its "
                                         "own stays unallocated");
        EXPECT_FALSE(file_exists(dir + "/refused.img"));
    }
}

// -fpie code tests the address of a hidden weak declaration through its GOT entry, which
// the linker fills with 0 when no file defines it (ld.lld makes the symbol local): the
// entry holds 0 wherever the kernel lies, so the tests are taken, with nothing to adjust.
// An entry that holds an address is refused, as before; one of no symbol holds a number,
// left as it is and warned of inside the kernel, as a word of no symbol is.
TEST(MkimageProgram, AddressTestsOfMissingWeakSymbolsThroughTheGotAreTaken) {
    const std::string dir = scratch_dir("weak_address_tests");
    for (const char* linker : {"bfd", "gold", "lld"}) {
        SCOPED_TRACE(linker);
        const std::string kernel = fixture(std::string("weak-address-tests-") + linker + ".elf");
        const std::vector<uint8_t> bytes = read_file(kernel);
        // ld.bfd relaxes the function's test, GOT32X, to an immediate of its value.
        EXPECT_EQ(relocation_naming(bytes, "missing_var").type, R_386_GOT32);
        EXPECT_EQ(relocation_naming(bytes, "missing_fn").type, std::string(linker) == "bfd" ? R_386_32 : R_386_GOT32X);
        tool_run made = run_mkimage({kernel, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
        EXPECT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(made.output, "");

        kernel_edit k{bytes};
        const uint32_t got = symbol(bytes, "_GLOBAL_OFFSET_TABLE_");
        const named_relocation test = relocation_naming(bytes, "missing_var");
        const elf32_section_header text = k.sh(".text");
        const uint32_t entry = got + read_u32(&bytes[text.sh_offset + (test.where - text.sh_addr)]);
        const elf32_section_header got_section = k.sh(".got");
        ASSERT_GE(entry, got_section.sh_addr);
        uint8_t* entry_bytes = &k.bytes[got_section.sh_offset + (entry - got_section.sh_addr)];
        EXPECT_EQ(read_u32(entry_bytes), 0u);
        write_u32(entry_bytes, KERNEL_VIRTUAL_LOAD_ADDRESS);
        try {
            prepare_kernel(k.bytes, "bad.elf", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            EXPECT_NE(std::string(e.what()).find("bad.elf: relocation at " + hex(test.where) + " in .text (" +
                                                 relocation_type_name(test.type) + ") reaches missing_var"),
                      std::string::npos)
                << e.what();
        }
        // The same load of no symbol: the entry's number is a value.
        for (int i = 0; i < k.header().e_shnum; ++i) {
            if (k.sh(i).sh_type != SHT_REL) continue;
            for (uint32_t off = 0; off < k.sh(i).sh_size; off += 8) {
                elf32_rel& r = *reinterpret_cast<elf32_rel*>(&k.bytes[k.sh(i).sh_offset + off]);
                if (r.r_offset == test.where) r.r_info = test.type;
            }
        }
        prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        ASSERT_EQ(p.warnings.size(), 1u);
        EXPECT_EQ(p.warnings[0].rfind("kernel.elf: the GOT load at " + hex(test.where) + " in .text (" +
                                          relocation_type_name(test.type) + ") of no symbol, whose entry at " +
                                          hex(entry) + " holds the number 0xc1000000, inside the kernel's virtual "
                                          "range",
                                      0),
                  0u)
            << p.warnings[0];
        write_u32(&k.bytes[got_section.sh_offset + (entry - got_section.sh_addr)], 0x4000);
        EXPECT_TRUE(prepare_kernel(k.bytes, "kernel.elf", nullptr).warnings.empty());

        // The entry must be one the kernel loads: in .bss it holds whatever RAM held.
        const elf32_section_header bss = k.sh(".bss");
        for (const bool named : {true, false}) {
            SCOPED_TRACE(named ? "missing_var" : "no symbol");
            kernel_edit outside{bytes};
            elf32_rel* load = nullptr;
            for (int i = 0; i < outside.header().e_shnum; ++i)
                if (outside.sh(i).sh_type == SHT_REL)
                    for (uint32_t off = 0; off < outside.sh(i).sh_size; off += 8) {
                        elf32_rel& r = *reinterpret_cast<elf32_rel*>(&outside.bytes[outside.sh(i).sh_offset + off]);
                        if (r.r_offset == test.where) load = &r;
                    }
            ASSERT_NE(load, nullptr);
            if (!named) load->r_info = test.type;
            write_u32(&outside.bytes[text.sh_offset + (test.where - text.sh_addr)], bss.sh_addr - got);
            try {
                prepare_kernel(outside.bytes, "bad.elf", nullptr);
                ADD_FAILURE() << "accepted";
            } catch (const mkimage_error& e) {
                EXPECT_NE(std::string(e.what()).find("GOT entry at " + hex(bss.sh_addr) +
                                                     " (the GOT's address plus the offset it holds)"),
                          std::string::npos)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find("lies outside the kernel's loaded data"), std::string::npos)
                    << e.what();
            }
        }
        // An undefined _GLOBAL_OFFSET_TABLE_ tells no GOT's address: 0 would be taken for it.
        kernel_edit no_got{bytes};
        no_got.symbol("_GLOBAL_OFFSET_TABLE_").st_shndx = SHN_UNDEF;
        no_got.symbol("_GLOBAL_OFFSET_TABLE_").st_value = 0;
        write_u32(&no_got.bytes[text.sh_offset + (test.where - text.sh_addr)], got_section.sh_addr);
        try {
            prepare_kernel(no_got.bytes, "bad.elf", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const mkimage_error& e) {
            EXPECT_NE(std::string(e.what()).find("defines no _GLOBAL_OFFSET_TABLE_ to tell the GOT's address"),
                      std::string::npos)
                << e.what();
        }

        // `PROVIDE(missing_var = 0)`: an absolute 0, whose entry holds 0 too.
        kernel_edit provided{bytes};
        elf32_symbol& var = provided.symbol("missing_var");
        var.st_shndx = SHN_ABS, var.st_info = 0x10;  // global
        EXPECT_EQ(relocation_list(prepare_kernel(provided.bytes, "kernel.elf", nullptr)),
                  relocation_list(prepare_kernel(bytes, "kernel.elf", nullptr)));
    }
}

// Kernels that no check may refuse: what they hold is unusual but loads and runs right.
TEST(KernelInput, UnusualButSoundKernelsAreTaken) {
    const std::vector<uint32_t> expected = relocation_list(prepare_kernel(fixture_kernel(), "kernel.elf", nullptr));
    const struct {
        const char* name;
        std::function<void(kernel_edit&)> edit;
    } cases[] = {
        // Nothing to apply, so nothing to apply it to.
        {"an empty relocation section of no section",
         [](kernel_edit& k) { add_section(k, {0, SHT_REL, 0, 0, 0, 0, 10, 0, 4, 8}); }},
        // A string table the kernel loads (an allocated .dynstr) is its memory like any other.
        {"a symbol of an allocated string table",
         [](kernel_edit& k) {
             const elf32_section_header rodata = k.sh(".rodata");
             const int dynstr =
                 add_section(k, {0, SHT_STRTAB, SHF_ALLOC, rodata.sh_addr, rodata.sh_offset, rodata.sh_size, 0, 0, 1, 0});
             k.symbol("_start").st_shndx = static_cast<uint16_t>(dynstr);
         }},
        // R_386_NONE applies nothing, whatever it names.
        {"NONE of a symbol of the symbol table",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_NONE, "helper");
             k.symbol("helper").st_shndx = 10;
         }},
        {"NONE of a symbol of the section name table",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_NONE, "helper");
             k.symbol("helper").st_shndx = 12;
         }},
        {"NONE of a common symbol",
         [](kernel_edit& k) {
             k.relocate(".rel.data", 1, R_386_NONE, "helper");
             k.symbol("helper").st_shndx = SHN_COMMON;
         }},
        {"NONE of a symbol past its table", [](kernel_edit& k) { k.relocation(".rel.data", 1).r_info = 50u << 8; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_edit k;
        c.edit(k);
        const prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
        EXPECT_EQ(relocation_list(p), expected);
        EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    }
}

// The mistakes a kernel developer makes in a first hour, each linked as a user would link
// it: the builder says what is wrong and where on one line and what to change on the next,
// or takes a kernel that runs right (with a warning where it may not).
TEST(MkimageProgram, FirstHourMistakesAreToldTheirFix) {
    const std::string dir = scratch_dir("first_hour");
    const struct {
        const char* kernel;
        int status;
        std::vector<std::string> said;  // in this order; nothing at all when empty
    } cases[] = {
        {"first-hour-plain-bfd", 0, {}},
        {"first-hour-plain-gold", 0, {}},
        {"first-hour-plain-lld", 0, {}},
        // ld.bfd and ld.lld keep a section placed `:NONE` allocated, at an address no segment loads.
        {"first-hour-none-section-bfd", 1,
         {"(R_386_32) refers to .s_x, a symbol of section .s_x, which the kernel does not load (it is allocated at ",
          " but no PT_LOAD segment holds its bytes: `:NONE` in the link script, say)",
          "\n  fix: put the input section into one of the kernel's loaded output sections (`.text : { *(.text) "
          "*(.s_x) }`), or give its output section a loaded segment (`:data`, not `:NONE`)"}},
        {"first-hour-none-section-lld", 1, {"refers to .s_x, a symbol of section .s_x, which the kernel does not load"}},
        // `tsym = 0x4000;` inside .data: ld.bfd counts it from .data's start; the others make it a number.
        {"first-hour-number-in-section-bfd", 0,
         {"quarn-mkimage: warning: ", "2 references to tsym, a symbol of section .data of value 0xc1005000, the first "
          "at ", "outside .data (0xc1001000-0xc1001008) and outside the kernel's memory 0xc1000000-0xc1002000",
          "a linker counts a number assigned inside an output section (`tsym = 0x4000;` within `.data : { ... }`) "
          "from the section's start",
          "\n  fix: assign a number at the link script's top level, outside every output section"}},
        {"first-hour-number-in-section-gold", 0, {}},
        {"first-hour-number-in-section-lld", 0, {}},
        // `_end` after `. = ALIGN(0x200000);`: a symbol of .bss with ld.bfd and ld.lld, relocated;
        // absolute with ld.gold, its word warned of and its GOTOFF taken, as the kernel lies at a
        // multiple of 2 MiB.
        {"first-hour-aligned-end-bfd", 0, {}},
        {"first-hour-aligned-end-gold", 0,
         {"2 words of aligned_end, an absolute symbol (SHN_ABS) of value 0xc1200000, the first at ",
          "inside the kernel's virtual range 0xc1000000-0xc1200000"}},
        {"first-hour-aligned-end-lld", 0, {}},
        {"first-hour-tls-bfd", 1,
         {"unsupported relocation type R_386_TLS_LE at ", " in .text of tvar: thread-local storage, which the image "
          "sets up none of", "\n  fix: make the variable an ordinary one (drop `__thread` or `thread_local`)"}},
        {"first-hour-missing-weak-word-bfd", 1,
         {"in .data (R_386_PC32) refers to missing_weak, an undefined symbol (SHN_UNDEF) of value 0x0: a relative",
          "\n  fix: a word that stands for missing_weak's address holds the address itself (`.long missing_weak`)"}},
        {"first-hour-missing-weak-word-gold", 1, {"refers to missing_weak, an undefined symbol (SHN_UNDEF)"}},
        {"first-hour-missing-weak-word-lld", 1, {"refers to missing_weak, an undefined symbol (SHN_UNDEF)"}},
        // A PHDRS segment that no section goes into: ld.bfd writes one of no bytes at address 0.
        {"first-hour-empty-segment-bfd", 0, {}},
        {"first-hour-empty-segment-gold", 0, {}},
        {"first-hour-empty-segment-lld", 0, {}},
        {"first-hour-bss-first-bfd", 1,
         {" in .data lies past relocation_limit 0x1000 (0xc1001000), the start of the kernel's zero-initialised data",
          "\n  fix: place the zero-initialised data (.bss, COMMON) last in the link script, after every section of "
          "file bytes"}},
        {"first-hour-pie-bfd", 1,
         {"relocation section .rel.dyn names no section it applies to (sh_info 0): it holds dynamic relocations, so "
          "the kernel was linked position-independent",
          "\n  fix: link it as a plain executable: through the compiler driver with -static -no-pie"}},
        {"first-hour-pie-lld", 1,
         {"not an ELF executable: it is linked position-independent (ET_DYN)", "\n  fix: link it as a plain "
          "executable"}},
        // -fpie code reads an extern's address through the GOT: ld.bfd relaxes the load into an
        // absolute word, ld.gold rewrites it into a lea of the GOT offset, ld.lld keeps it.
        {"got-loads-kvar-bfd", 0, {}},
        {"got-loads-kvar-gold", 0, {}},
        {"got-loads-kvar-lld", 1,
         {"(R_386_GOT32X) reaches kvar through the GOT, whose entry holds its address",
          "\n  fix: declare kvar hidden"}},
        // A number's entry holds the number; ld.gold's lea gives the number plus the move.
        {"got-loads-stack-size-bfd", 0, {}},
        {"got-loads-stack-size-gold", 1,
         {"(R_386_GOT32X, made a lea of the GOT offset by the linker) refers to STACK_SIZE, an absolute symbol "
          "(SHN_ABS) of value 0x4000: a relative reference",
          "\n  fix: make STACK_SIZE a constant in the code (`#define` or `enum`) rather than the link script"}},
        {"got-loads-stack-size-lld", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        const std::string kernel = fixture(std::string(c.kernel) + ".elf");
        tool_run r = run_mkimage({kernel, "-o", dir + "/quarn.img", "--ld", LD_PROGRAM});
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.said.empty()) {
            EXPECT_EQ(r.output, "");
            continue;
        }
        size_t at = 0;
        for (const std::string& said : c.said) {
            const size_t found = r.output.find(said, at);
            EXPECT_NE(found, std::string::npos) << "\"" << said << "\" in:\n" << r.output;
            if (found != std::string::npos) at = found + said.size();
        }
        // One message: what and where on its first line, the fix on the second.
        EXPECT_EQ(r.output.rfind("quarn-mkimage: " + std::string(c.status ? "" : "warning: ") + kernel + ": ", 0), 0u)
            << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
        EXPECT_NE(r.output.find(FIX_LINE), std::string::npos) << r.output;
    }
}

// What each linker made of the GOT loads above, so that the rows stand for what they say.
TEST(MkimageProgram, GotLoadsAreJudgedByWhatTheLinkerMadeOfThem) {
    auto instruction = [](const std::vector<uint8_t>& bytes, uint32_t where) {
        kernel_edit k{bytes};
        const elf32_section_header text = k.sh(".text");
        return bytes[text.sh_offset + (where - text.sh_addr) - 2];
    };
    constexpr uint8_t MOV = 0x8b, LEA = 0x8d;
    for (const char* linker : {"gold", "lld"}) {
        SCOPED_TRACE(linker);
        const bool gold = std::string(linker) == "gold";
        for (const char* symbol : {"kvar", "STACK_SIZE"}) {
            const std::string variant = std::string(symbol) == "kvar" ? "kvar" : "stack-size";
            const std::vector<uint8_t> bytes = read_file(fixture("got-loads-" + variant + "-" + linker + ".elf"));
            const named_relocation load = relocation_naming(bytes, symbol);
            EXPECT_EQ(load.type, R_386_GOT32X) << symbol;
            EXPECT_EQ(instruction(bytes, load.where), gold ? LEA : MOV) << symbol;
        }
    }
    // ld.gold's lea of kvar is a GOT offset: nothing to adjust, as for a GOTOFF.
    const std::vector<uint8_t> gold = read_file(fixture("got-loads-kvar-gold.elf"));
    const std::vector<uint32_t> list = relocation_list(prepare_kernel(gold, "kernel.elf", nullptr));
    EXPECT_EQ(std::count(list.begin(), list.end(), relocation_naming(gold, "kvar").where), 0);
    // ld.lld's entry of STACK_SIZE holds the number, which needs nothing.
    const std::vector<uint8_t> lld = read_file(fixture("got-loads-stack-size-lld.elf"));
    kernel_edit k{lld};
    const named_relocation load = relocation_naming(lld, "STACK_SIZE");
    const elf32_section_header text = k.sh(".text"), got = k.sh(".got");
    const uint32_t entry = symbol(lld, "_GLOBAL_OFFSET_TABLE_") + read_u32(&lld[text.sh_offset + (load.where - text.sh_addr)]);
    EXPECT_EQ(read_u32(&lld[got.sh_offset + (entry - got.sh_addr)]), 0x4000u);
    // A number inside the kernel's ranges is warned of, as a word of it is.
    write_u32(&k.bytes[got.sh_offset + (entry - got.sh_addr)], 0xc1000040);
    k.symbol("STACK_SIZE").st_value = 0xc1000040;
    const prepared_kernel p = prepare_kernel(k.bytes, "kernel.elf", nullptr);
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0].rfind("kernel.elf: the GOT load at " + hex(load.where) + " in .text (R_386_GOT32X) of "
                                  "STACK_SIZE, an absolute symbol (SHN_ABS) of value 0xc1000040, whose entry holds "
                                  "that value, inside the kernel's virtual range",
                                  0),
              0u)
        << p.warnings[0];
    // An entry that holds anything else is an address left unadjusted.
    write_u32(&k.bytes[got.sh_offset + (entry - got.sh_addr)], 0xc1000044);
    EXPECT_THROW(prepare_kernel(k.bytes, "kernel.elf", nullptr), mkimage_error);
}

// A PHDRS segment that no section goes into loads nothing: the image carries only the others.
TEST(KernelInput, ASegmentOfNoBytesIsLeftOut) {
    const std::vector<uint8_t> bytes = read_file(fixture("first-hour-empty-segment-bfd.elf"));
    const std::vector<elf32_program_header> all = elf_file(bytes).program_headers();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].p_type, PT_LOAD);
    EXPECT_EQ(all[1].p_paddr, 0u);
    EXPECT_EQ(all[1].p_memsz, 0u);
    const prepared_kernel p = prepare_kernel(bytes, "kernel.elf", nullptr);
    const elf32_header& carried = *reinterpret_cast<const elf32_header*>(p.unpacked.data());
    EXPECT_EQ(carried.e_phnum, 2u);
}

// Offsets and lengths that the header gives are added up without wrapping around: a
// payload_offset of 0xffffc000 would name the file's first bytes, and extracting them
// would look like success. Such an image is refused in either mode, with nothing written.
TEST(MkimageProgram, APayloadNamedOutsideTheFileIsRefusedInEitherMode) {
    const std::string dir = scratch_dir("payload_outside"), img = dir + "/bad.img", out = dir + "/payload.lzma";
    const std::string good = dir + "/quarn.img";
    ASSERT_EQ(run_mkimage({fixture("kernel.elf"), "-o", good, "--ld", LD_PROGRAM}).status, 0);
    const std::vector<uint8_t> image = read_file(good);
    const uint32_t length = read_u32(&image[BOOT_HEADER_OFFSET + offsetof(boot_header, payload_length)]);
    const std::string file_size = hex(image.size());
    const struct {
        const char* name;
        uint32_t field;  // of boot_header
        uint32_t value;
        std::string extract_problem;
        std::string inspect_problem = extract_problem;
    } cases[] = {
        {"an offset that wraps around to the file's start", offsetof(boot_header, payload_offset), 0xffffc000,
         "the payload named by payload_offset and payload_length (" + hex(length) +
             " bytes at 0xffffc000 from the protected-mode part, file offset 0x100000000) lies outside the file (" +
             file_size + " bytes)",
         "payload_offset: 0xffffc000, expected 0x94"},
        {"an offset that wraps around into the setup part", offsetof(boot_header, payload_offset), 0xffffffff,
         "the payload named by payload_offset and payload_length (" + hex(length) +
             " bytes at 0xffffffff from the protected-mode part, file offset 0x100003fff) lies outside the file (" +
             file_size + " bytes)",
         "payload_offset: 0xffffffff, expected 0x94"},
        {"a length that would wrap around", offsetof(boot_header, payload_length), 0xffffffff,
         "the payload named by payload_offset and payload_length (0xffffffff bytes at 0x94 from the protected-mode "
         "part, file offset 0x4094) lies outside the file (" + file_size + " bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = image;
        write_u32(&b[BOOT_HEADER_OFFSET + c.field], c.value);
        write_bytes(img, b);
        expect_failure_message(run_mkimage({"--extract-payload", img, out}), img + ": " + c.extract_problem);
        EXPECT_FALSE(file_exists(out));
        // The listing up to the field comes first.
        expect_failure_message(run_mkimage({"--inspect", img}), img + ": " + c.inspect_problem, true);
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
    // A listing that cannot be written is a failure, not a success.
    expect_failure_message(run_mkimage({"--inspect", img}, {"", [] {
                                             int fd = open("/dev/full", O_WRONLY);
                                             if (fd >= 0) dup2(fd, 1);
                                         }}),
                            "standard output: cannot write: No space left on device");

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
