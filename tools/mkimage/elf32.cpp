/*
 * Reads an ELF32 image held in memory through the elf_file view, reporting structures that do not
 * fit in the file instead of reading past it. check_ident must accept the bytes before an elf_file
 * is built, since header() reads the first 52 bytes with no check of its own. Callers then take
 * section_headers() once and pass that vector to every later lookup; string, symbol and section
 * indexes are checked against it and against range_ok, which compares 64-bit sums so that 32-bit
 * offsets cannot wrap around.
 */
#include "elf32.h"

#include <algorithm>

#include "mkimage.h"

namespace quarn::mkimage {

// Types 14 to 41 are matched by number, since only some of them have constants, and any unnamed
// type comes back as its decimal number, so 12 gives "12".
std::string relocation_type_name(uint32_t type) {
    switch (type) {
    case R_386_NONE: return "R_386_NONE";
    case R_386_32: return "R_386_32";
    case R_386_PC32: return "R_386_PC32";
    case R_386_GOT32: return "R_386_GOT32";
    case R_386_PLT32: return "R_386_PLT32";
    case R_386_COPY: return "R_386_COPY";
    case R_386_GLOB_DAT: return "R_386_GLOB_DAT";
    case R_386_JMP_SLOT: return "R_386_JMP_SLOT";
    case R_386_RELATIVE: return "R_386_RELATIVE";
    case R_386_GOTOFF: return "R_386_GOTOFF";
    case R_386_GOTPC: return "R_386_GOTPC";
    case R_386_32PLT: return "R_386_32PLT";
    case 14: return "R_386_TLS_TPOFF";
    case 15: return "R_386_TLS_IE";
    case 16: return "R_386_TLS_GOTIE";
    case 17: return "R_386_TLS_LE";
    case 18: return "R_386_TLS_GD";
    case 19: return "R_386_TLS_LDM";
    case 24: return "R_386_TLS_GD_32";
    case 25: return "R_386_TLS_GD_PUSH";
    case 26: return "R_386_TLS_GD_CALL";
    case 27: return "R_386_TLS_GD_POP";
    case 28: return "R_386_TLS_LDM_32";
    case 29: return "R_386_TLS_LDM_PUSH";
    case 30: return "R_386_TLS_LDM_CALL";
    case 31: return "R_386_TLS_LDM_POP";
    case 32: return "R_386_TLS_LDO_32";
    case 33: return "R_386_TLS_IE_32";
    case 34: return "R_386_TLS_LE_32";
    case 35: return "R_386_TLS_DTPMOD32";
    case 36: return "R_386_TLS_DTPOFF32";
    case 37: return "R_386_TLS_TPOFF32";
    case 38: return "R_386_SIZE32";
    case 39: return "R_386_TLS_GOTDESC";
    case 40: return "R_386_TLS_DESC_CALL";
    case 41: return "R_386_TLS_DESC";
    case R_386_16: return "R_386_16";
    case R_386_PC16: return "R_386_PC16";
    case R_386_8: return "R_386_8";
    case R_386_PC8: return "R_386_PC8";
    case R_386_IRELATIVE: return "R_386_IRELATIVE";
    case R_386_GOT32X: return "R_386_GOT32X";
    default: return std::to_string(type);
    }
}

std::string elf_file::check_ident(const std::vector<uint8_t>& bytes, uint16_t type) {
    // The size test must come first: the memcpy below copies a whole 52-byte header.
    if (bytes.size() < ELF_HEADER_SIZE || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    elf32_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // Byte 4 is the class and byte 5 the data encoding, and each must be 1; the file's own byte
    // order is not looked at further.
    if (h.e_ident[4] != 1) return "not an ELF32 file";
    if (h.e_ident[5] != 1) return "not a little-endian ELF file";
    if (h.e_machine != EM_386) return "not an i386 ELF file";
    // A type of 0 skips this test, so any e_type passes.
    if (type != 0 && h.e_type != type)
        return type == ET_EXEC ? "not an ELF executable" : "not an ELF file of the expected type";
    return {};
}

std::vector<elf32_program_header> elf_file::program_headers() const {
    const elf32_header& h = header();
    std::vector<elf32_program_header> out;
    // Any other entry size is refused rather than rescaled, so the copy can be one memcpy into the
    // packed structs; with e_phoff 52 and 3 entries the file must hold 52 + 96 = 148 bytes.
    if (h.e_phnum == 0 || h.e_phentsize != PROGRAM_HEADER_SIZE ||
        !range_ok(h.e_phoff, uint64_t(h.e_phnum) * PROGRAM_HEADER_SIZE))
        return out;
    out.resize(h.e_phnum);
    std::memcpy(out.data(), bytes_.data() + h.e_phoff, out.size() * PROGRAM_HEADER_SIZE);
    return out;
}

uint32_t elf_file::section_count() const {
    const elf32_header& h = header();
    // A nonzero e_shnum is taken as it stands; only 0 sends the count to section 0's sh_size,
    // which then needs e_shoff nonzero and the first entry inside the file.
    if (h.e_shnum != 0) return h.e_shnum;
    if (h.e_shoff == 0 || h.e_shentsize != SECTION_HEADER_SIZE || !range_ok(h.e_shoff, SECTION_HEADER_SIZE)) return 0;
    elf32_section_header first;
    std::memcpy(&first, bytes_.data() + h.e_shoff, sizeof first);
    return first.sh_size;
}

std::vector<elf32_section_header> elf_file::section_headers() const {
    const elf32_header& h = header();
    std::vector<elf32_section_header> out;
    const uint32_t n = section_count();
    // The count and the range are checked again because section_count only proves the first entry
    // readable; the product is widened so a huge count cannot wrap past the file-size test.
    if (n == 0 || h.e_shoff == 0 || h.e_shentsize != SECTION_HEADER_SIZE ||
        !range_ok(h.e_shoff, uint64_t(n) * SECTION_HEADER_SIZE))
        return out;
    out.resize(n);
    std::memcpy(out.data(), bytes_.data() + h.e_shoff, out.size() * SECTION_HEADER_SIZE);
    return out;
}

std::string elf_file::section_headers_problem() const {
    const elf32_header& h = header();
    // The tests run in order, so a file with no table at all gives "" before the size and range
    // tests are reached.
    if (h.e_shnum == 0 && h.e_shoff == 0) return {};
    if (h.e_shoff == 0)
        return "e_shnum is " + std::to_string(h.e_shnum) + " but e_shoff is 0: the file has no section header table";
    if (h.e_shentsize != SECTION_HEADER_SIZE) return "section headers are not 40 bytes each";
    // With e_shnum 0 the count lies in the first entry, which must be there to be read.
    const uint64_t bytes = std::max<uint64_t>(section_count(), 1) * SECTION_HEADER_SIZE;
    // With e_shoff 0x1000 and 10 sections this asks for 0x190 bytes, so the file must be at least
    // 0x1190 bytes long.
    if (!range_ok(h.e_shoff, bytes))
        return "section header table lies outside the file (" + hex(bytes) + " bytes at " + hex(h.e_shoff) +
               ", the file has " + hex(bytes_.size()) + ")";
    return {};
}

uint32_t elf_file::string_table_index(const std::vector<elf32_section_header>& sections) const {
    const uint16_t index = header().e_shstrndx;
    if (index != SHN_XINDEX) return index;
    // With no sections there is no section 0 to hold the index, and 0 is returned.
    return sections.empty() ? 0 : sections[0].sh_link;
}

static std::string string_at(const std::vector<uint8_t>& bytes, const elf32_section_header& table,
                             uint32_t offset) {
    // A NOBITS table has no bytes in the file, and an offset at or past sh_size names nothing;
    // both give "", as a name that is really empty does.
    if (table.sh_type == SHT_NOBITS || offset >= table.sh_size ||
        uint64_t(table.sh_offset) + table.sh_size > bytes.size())
        return {};
    const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + offset);
    // The scan stops at the table's end, so a name with no terminating zero is cut there instead
    // of running on into the next bytes.
    size_t limit = table.sh_size - offset;
    size_t n = 0;
    while (n < limit && start[n] != 0) ++n;
    return std::string(start, n);
}

std::string elf_file::section_name(const std::vector<elf32_section_header>& sections,
                                   uint32_t index) const {
    uint32_t names = string_table_index(sections);
    // Either index out of the vector gives "", which label then turns into "#index".
    if (index >= sections.size() || names >= sections.size()) return {};
    return string_at(bytes_, sections[names], sections[index].sh_name);
}

namespace {
std::string label(std::string name, uint32_t index) {
    return name.empty() ? "#" + std::to_string(index) : name;
}
}  // namespace

std::string elf_file::section_label(const std::vector<elf32_section_header>& sections, uint32_t index) const {
    return label(section_name(sections, index), index);
}

std::string elf_file::symbol_label(const std::vector<elf32_section_header>& sections, uint32_t symtab,
                                   const elf32_symbol& symbol, uint32_t index) const {
    return label(symbol_name(sections, symtab, symbol), index);
}

const elf32_section_header* elf_file::find_section(const std::vector<elf32_section_header>& sections,
                                                   const std::string& name) const {
    // The first section with the name wins, and the pointer points into the caller's vector, so it
    // is only good while that vector is.
    for (uint32_t i = 0; i < sections.size(); ++i)
        if (section_name(sections, i) == name) return &sections[i];
    return nullptr;
}

std::vector<elf32_symbol> elf_file::symbols(const std::vector<elf32_section_header>& sections,
                                            uint32_t index) const {
    std::vector<elf32_symbol> out;
    if (index >= sections.size()) return out;
    const elf32_section_header& s = sections[index];
    // Only SHT_SYMTAB is read; an SHT_DYNSYM section gives no symbols here.
    if (s.sh_type != SHT_SYMTAB || !range_ok(s.sh_offset, s.sh_size)) return out;
    // A partial trailing entry is dropped: 40 bytes give 2 symbols.
    out.resize(s.sh_size / SYMBOL_SIZE);
    if (!out.empty())
        std::memcpy(out.data(), bytes_.data() + s.sh_offset, out.size() * SYMBOL_SIZE);
    return out;
}

std::string elf_file::symbol_name(const std::vector<elf32_section_header>& sections, uint32_t symtab,
                                  const elf32_symbol& symbol) const {
    // The string table is whatever section sh_link names; its type is not checked here, so
    // symbol_table_problem is the place that requires SHT_STRTAB.
    if (symtab >= sections.size() || sections[symtab].sh_link >= sections.size()) return {};
    return string_at(bytes_, sections[sections[symtab].sh_link], symbol.st_name);
}

std::string elf_file::symbol_table_problem(const std::vector<elf32_section_header>& sections,
                                           uint32_t index) const {
    // The caller keeps index within the vector; nothing here checks it.
    const elf32_section_header& s = sections[index];
    if (!range_ok(s.sh_offset, s.sh_size)) return "lies outside the file";
    // The range test comes first, so the entries counted and read below all lie inside the file.
    if (s.sh_size % SYMBOL_SIZE)
        return "holds " + hex(s.sh_size) + " bytes, not a whole number of " + std::to_string(SYMBOL_SIZE) +
               "-byte symbols";
    const uint32_t count = s.sh_size / SYMBOL_SIZE;
    // The ELF rules reserve entry 0 as the undefined symbol, all zeros: anything else
    // there means sh_offset points at other bytes.
    if (count != 0) {
        const uint8_t* first = bytes_.data() + s.sh_offset;
        if (std::any_of(first, first + SYMBOL_SIZE, [](uint8_t b) { return b != 0; }))
            return "starts with an entry 0 that is not all zeros, as the null symbol is";
    }
    // sh_info equal to count is allowed: a table with only local symbols has its first global one
    // just past the end.
    if (s.sh_info > count)
        return "gives sh_info " + std::to_string(s.sh_info) + " as its first global symbol, past its " +
               std::to_string(count) + " symbols";
    if (s.sh_link >= sections.size() || sections[s.sh_link].sh_type != SHT_STRTAB)
        return "names section " + std::to_string(s.sh_link) + " as its string table (sh_link), which is none";
    const elf32_section_header& names = sections[s.sh_link];
    if (!range_ok(names.sh_offset, names.sh_size)) return "has a string table that lies outside the file";
    for (uint32_t i = 0; i < count; ++i) {
        // symbol_at may read in place because the table was shown to lie in the file in whole
        // entries.
        const uint32_t name = symbol_at(s, i).st_name;
        // Offset 0 is always accepted, as the empty name, even when the string table is empty.
        if (name != 0 && name >= names.sh_size)
            return "gives symbol " + std::to_string(i) + " the name offset " + hex(name) +
                   ", outside its string table of " + hex(names.sh_size) + " bytes";
    }
    return {};
}

elf32_symbol elf_file::symbol_at(const elf32_section_header& symtab, uint32_t index) const {
    elf32_symbol symbol;
    // The offset is summed in 64 bits, but the caller alone keeps index within the table.
    std::memcpy(&symbol, bytes_.data() + symtab.sh_offset + uint64_t(index) * SYMBOL_SIZE, sizeof symbol);
    return symbol;
}

bool elf_file::symbol_section(const std::vector<elf32_section_header>& sections, uint32_t extended, uint32_t index,
                              const elf32_symbol& symbol, uint32_t* section, std::string* problem) const {
    if (symbol.st_shndx != SHN_XINDEX) {
        *section = symbol.st_shndx;
        return true;
    }
    if (extended == 0) {
        *problem = "st_shndx is SHN_XINDEX and no SHT_SYMTAB_SHNDX section gives its section";
        return false;
    }
    // The caller keeps extended within the vector; only its bytes are checked here.
    const elf32_section_header& s = sections[extended];
    auto fail = [&](const std::string& what) {
        *problem = "st_shndx is SHN_XINDEX and its SHT_SYMTAB_SHNDX section " + section_label(sections, extended) +
                   " " + what;
        return false;
    };
    if (!range_ok(s.sh_offset, s.sh_size)) return fail("lies outside the file");
    // Each symbol has one 4-byte word, so symbol 5 needs a section of at least 24 bytes.
    if ((uint64_t(index) + 1) * 4 > s.sh_size) return fail("holds no entry for symbol " + std::to_string(index));
    *section = read_u32(bytes_.data() + s.sh_offset + uint64_t(index) * 4);
    return true;
}

bool elf_file::find_symbol(const std::string& name, uint32_t* value) const {
    // The section table is read afresh on each call, so many lookups repeat that work.
    std::vector<elf32_section_header> sections = section_headers();
    for (uint32_t i = 0; i < sections.size(); ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        for (const elf32_symbol& s : symbols(sections, i)) {
            // Unnamed symbols are skipped; the first match in section order wins, whatever its
            // section or binding.
            if (s.st_name != 0 && symbol_name(sections, i, s) == name) {
                *value = s.st_value;
                return true;
            }
        }
    }
    return false;
}

}  // namespace quarn::mkimage
