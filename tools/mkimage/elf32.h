// The parts of the ELF32 format that quarn-mkimage reads and writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarn::mkimage {

inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t EM_386 = 3;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PF_X = 1;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_DYNSYM = 11;
// The section indexes of symbols whose st_shndx is SHN_XINDEX, one word per symbol.
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr uint32_t SHF_WRITE = 1;
inline constexpr uint32_t SHF_ALLOC = 2;
inline constexpr uint32_t SHF_EXECINSTR = 4;
inline constexpr uint32_t SHF_TLS = 0x400;
inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_LORESERVE = 0xff00;
inline constexpr uint16_t SHN_ABS = 0xfff1;
inline constexpr uint16_t SHN_COMMON = 0xfff2;
// The real index lies elsewhere: e_shstrndx's in section 0's sh_link, a symbol's in the
// SHT_SYMTAB_SHNDX section of its symbol table.
inline constexpr uint16_t SHN_XINDEX = 0xffff;
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_SECTION = 3;
// Visibility, the low bits of st_other.
inline constexpr uint8_t STV_INTERNAL = 1;
inline constexpr uint8_t STV_HIDDEN = 2;

// i386 relocation types that the tool tells apart.
inline constexpr uint32_t R_386_NONE = 0;
inline constexpr uint32_t R_386_32 = 1;
inline constexpr uint32_t R_386_PC32 = 2;
inline constexpr uint32_t R_386_GOT32 = 3;
inline constexpr uint32_t R_386_PLT32 = 4;
inline constexpr uint32_t R_386_COPY = 5;
inline constexpr uint32_t R_386_GLOB_DAT = 6;
inline constexpr uint32_t R_386_JMP_SLOT = 7;
inline constexpr uint32_t R_386_RELATIVE = 8;
inline constexpr uint32_t R_386_GOTOFF = 9;
inline constexpr uint32_t R_386_GOTPC = 10;
inline constexpr uint32_t R_386_32PLT = 11;
// Thread-local storage: 14 to 19 and 24 to 41.
inline constexpr uint32_t R_386_TLS_TPOFF = 14;
inline constexpr uint32_t R_386_TLS_LDM = 19;
inline constexpr uint32_t R_386_TLS_GD_32 = 24;
inline constexpr uint32_t R_386_TLS_DESC = 41;
inline constexpr uint32_t R_386_SIZE32 = 38;  // among them, but a symbol's size
inline constexpr uint32_t R_386_16 = 20;
inline constexpr uint32_t R_386_PC16 = 21;
inline constexpr uint32_t R_386_8 = 22;
inline constexpr uint32_t R_386_PC8 = 23;
inline constexpr uint32_t R_386_IRELATIVE = 42;
inline constexpr uint32_t R_386_GOT32X = 43;

// The type's name ("R_386_PC32"), or its number for a type the tool does not name.
std::string relocation_type_name(uint32_t type);

// The types whose field holds the symbol's value itself (32, 16 or 8 bits of it): an
// address there must be adjusted when the code moves, a number must not.
inline bool is_absolute_relocation(uint32_t type) {
    return type == R_386_32 || type == R_386_32PLT || type == R_386_16 || type == R_386_8;
}

inline constexpr uint32_t ELF_HEADER_SIZE = 52;
inline constexpr uint32_t PROGRAM_HEADER_SIZE = 32;
inline constexpr uint32_t SECTION_HEADER_SIZE = 40;
inline constexpr uint32_t SYMBOL_SIZE = 16;

struct __attribute__((packed)) elf32_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(sizeof(elf32_header) == ELF_HEADER_SIZE);

struct __attribute__((packed)) elf32_program_header {
    uint32_t p_type;
    uint32_t p_offset;
    uint32_t p_vaddr;
    uint32_t p_paddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
    uint32_t p_flags;
    uint32_t p_align;
};
static_assert(sizeof(elf32_program_header) == PROGRAM_HEADER_SIZE);

struct __attribute__((packed)) elf32_section_header {
    uint32_t sh_name;
    uint32_t sh_type;
    uint32_t sh_flags;
    uint32_t sh_addr;
    uint32_t sh_offset;
    uint32_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint32_t sh_addralign;
    uint32_t sh_entsize;
};
static_assert(sizeof(elf32_section_header) == SECTION_HEADER_SIZE);

struct __attribute__((packed)) elf32_symbol {
    uint32_t st_name;
    uint32_t st_value;
    uint32_t st_size;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
};
static_assert(sizeof(elf32_symbol) == SYMBOL_SIZE);

struct __attribute__((packed)) elf32_rel {
    uint32_t r_offset;
    uint32_t r_info;
};

// A bounds-checked view of an ELF32 file held in memory. Any structure that does not
// fit in the file is reported through the error text, never read.
class elf_file {
public:
    // Returns an empty string when the file is an ELF32 little-endian i386 file of
    // the given type (0: any type), else the reason it is not.
    static std::string check_ident(const std::vector<uint8_t>& bytes, uint16_t type);

    explicit elf_file(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    const elf32_header& header() const { return *reinterpret_cast<const elf32_header*>(bytes_.data()); }
    bool range_ok(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }

    std::vector<elf32_program_header> program_headers() const;  // empty if out of range
    // The section header table; with 0xff00 sections or more, e_shnum is 0 and section 0's
    // sh_size holds the count. Empty when there is none or it is out of range.
    std::vector<elf32_section_header> section_headers() const;
    // Why section_headers() is empty: "" when the file has no section header table (e_shoff
    // and e_shnum 0). A table at offset 0 is none: the file header lies there.
    std::string section_headers_problem() const;
    std::string section_name(const std::vector<elf32_section_header>& sections, uint32_t index) const;
    // The name for messages, or "#index" for a section or symbol that has none.
    std::string section_label(const std::vector<elf32_section_header>& sections, uint32_t index) const;
    std::string symbol_label(const std::vector<elf32_section_header>& sections, uint32_t symtab,
                             const elf32_symbol& symbol, uint32_t index) const;
    const elf32_section_header* find_section(const std::vector<elf32_section_header>& sections,
                                             const std::string& name) const;
    // Symbols of the symbol table section at `index` (out-of-range tables give none).
    std::vector<elf32_symbol> symbols(const std::vector<elf32_section_header>& sections,
                                      uint32_t index) const;
    std::string symbol_name(const std::vector<elf32_section_header>& sections, uint32_t symtab,
                            const elf32_symbol& symbol) const;
    // Why the section at `index` is no symbol table a linker writes ("" when it is one):
    // it lies in the file in whole 16-byte entries, entry 0 is all zeros, its sh_info
    // (the first global symbol) lies within it, sh_link names a string table in the file
    // and every symbol's name lies inside that table.
    std::string symbol_table_problem(const std::vector<elf32_section_header>& sections, uint32_t index) const;
    // Symbol `index` of the symbol table `symtab`, read in place; the caller keeps
    // `index` below sh_size / 16 of a table that lies in the file.
    elf32_symbol symbol_at(const elf32_section_header& symtab, uint32_t index) const;
    // The section index of symbol `index`, read from the SHT_SYMTAB_SHNDX section
    // `extended` (0: none) when st_shndx is SHN_XINDEX. False, with the reason in
    // `problem`, when that index cannot be read.
    bool symbol_section(const std::vector<elf32_section_header>& sections, uint32_t extended, uint32_t index,
                        const elf32_symbol& symbol, uint32_t* section, std::string* problem) const;
    // Looks a symbol up by name in every symbol table, in order; false when absent.
    bool find_symbol(const std::string& name, uint32_t* value) const;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    uint32_t section_count() const;  // 0 when the table's first entry cannot be read
    uint32_t string_table_index(const std::vector<elf32_section_header>& sections) const;

    const std::vector<uint8_t>& bytes_;
};

inline uint32_t read_u32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t read_u16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline void write_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace quarn::mkimage
