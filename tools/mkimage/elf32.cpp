#include "elf32.h"

namespace quarn::mkimage {

std::string elf_file::check_ident(const std::vector<uint8_t>& bytes, uint16_t type) {
    if (bytes.size() < ELF_HEADER_SIZE || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    elf32_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.e_ident[4] != 1) return "not an ELF32 file";
    if (h.e_ident[5] != 1) return "not a little-endian ELF file";
    if (h.e_machine != EM_386) return "not an i386 ELF file";
    if (type != 0 && h.e_type != type)
        return type == ET_EXEC ? "not an ELF executable" : "not an ELF file of the expected type";
    return {};
}

std::vector<elf32_program_header> elf_file::program_headers() const {
    const elf32_header& h = header();
    std::vector<elf32_program_header> out;
    if (h.e_phnum == 0 || h.e_phentsize != PROGRAM_HEADER_SIZE ||
        !range_ok(h.e_phoff, uint64_t(h.e_phnum) * PROGRAM_HEADER_SIZE))
        return out;
    out.resize(h.e_phnum);
    std::memcpy(out.data(), bytes_.data() + h.e_phoff, out.size() * PROGRAM_HEADER_SIZE);
    return out;
}

std::vector<elf32_section_header> elf_file::section_headers() const {
    const elf32_header& h = header();
    std::vector<elf32_section_header> out;
    if (h.e_shnum == 0 || h.e_shentsize != SECTION_HEADER_SIZE ||
        !range_ok(h.e_shoff, uint64_t(h.e_shnum) * SECTION_HEADER_SIZE))
        return out;
    out.resize(h.e_shnum);
    std::memcpy(out.data(), bytes_.data() + h.e_shoff, out.size() * SECTION_HEADER_SIZE);
    return out;
}

static std::string string_at(const std::vector<uint8_t>& bytes, const elf32_section_header& table,
                             uint32_t offset) {
    if (table.sh_type == SHT_NOBITS || offset >= table.sh_size ||
        uint64_t(table.sh_offset) + table.sh_size > bytes.size())
        return {};
    const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + offset);
    size_t limit = table.sh_size - offset;
    size_t n = 0;
    while (n < limit && start[n] != 0) ++n;
    return std::string(start, n);
}

std::string elf_file::section_name(const std::vector<elf32_section_header>& sections,
                                   uint32_t index) const {
    uint16_t names = header().e_shstrndx;
    if (index >= sections.size() || names >= sections.size()) return {};
    return string_at(bytes_, sections[names], sections[index].sh_name);
}

const elf32_section_header* elf_file::find_section(const std::vector<elf32_section_header>& sections,
                                                   const std::string& name) const {
    for (uint32_t i = 0; i < sections.size(); ++i)
        if (section_name(sections, i) == name) return &sections[i];
    return nullptr;
}

std::vector<elf32_symbol> elf_file::symbols(const std::vector<elf32_section_header>& sections,
                                            uint32_t index) const {
    std::vector<elf32_symbol> out;
    if (index >= sections.size()) return out;
    const elf32_section_header& s = sections[index];
    if (s.sh_type != SHT_SYMTAB || !range_ok(s.sh_offset, s.sh_size)) return out;
    out.resize(s.sh_size / SYMBOL_SIZE);
    if (!out.empty())
        std::memcpy(out.data(), bytes_.data() + s.sh_offset, out.size() * SYMBOL_SIZE);
    return out;
}

std::string elf_file::symbol_name(const std::vector<elf32_section_header>& sections, uint32_t symtab,
                                  const elf32_symbol& symbol) const {
    if (symtab >= sections.size() || sections[symtab].sh_link >= sections.size()) return {};
    return string_at(bytes_, sections[sections[symtab].sh_link], symbol.st_name);
}

bool elf_file::find_symbol(const std::string& name, uint32_t* value) const {
    std::vector<elf32_section_header> sections = section_headers();
    for (uint32_t i = 0; i < sections.size(); ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        for (const elf32_symbol& s : symbols(sections, i)) {
            if (s.st_name != 0 && symbol_name(sections, i, s) == name) {
                *value = s.st_value;
                return true;
            }
        }
    }
    return false;
}

}  // namespace quarn::mkimage
