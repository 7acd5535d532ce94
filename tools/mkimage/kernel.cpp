// Turning the kernel's ELF file into the unpacked image: a stripped ELF file laid out
// so that placing its segments in table order never overwrites bytes still to be
// moved, followed by the relocation list.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "elf32.h"
#include "kernel_rules.h"
#include "mkimage.h"

namespace quarn::mkimage {
namespace {

[[noreturn]] void fail(const std::string& name, const std::string& problem) {
    throw mkimage_error(name + ": " + problem);
}

// A segment's place from the kernel's start.
uint32_t kernel_offset(const elf32_program_header& ph) { return ph.p_paddr - KERNEL_LOAD_ADDRESS; }

const char* relocation_type_name(uint32_t type) {
    switch (type) {
    case R_386_PC32: return "R_386_PC32";
    case R_386_PLT32: return "R_386_PLT32";
    case R_386_GOTOFF: return "R_386_GOTOFF";
    case R_386_PC16: return "R_386_PC16";
    case R_386_PC8: return "R_386_PC8";
    case R_386_16: return "R_386_16";
    case R_386_8: return "R_386_8";
    case R_386_GOT32: return "R_386_GOT32";
    case R_386_GOT32X: return "R_386_GOT32X";
    case R_386_COPY: return "R_386_COPY";
    case R_386_GLOB_DAT: return "R_386_GLOB_DAT";
    case R_386_JMP_SLOT: return "R_386_JMP_SLOT";
    case R_386_RELATIVE: return "R_386_RELATIVE";
    case R_386_IRELATIVE: return "R_386_IRELATIVE";
    default: return nullptr;
    }
}

// The relative types that compute a value from their target's: the code reaches the
// target from its own place (PC) or from the GOT's (GOTOFF), both of which move with it.
bool is_relative_value(uint32_t type) {
    return type == R_386_PC32 || type == R_386_PLT32 || type == R_386_PC16 || type == R_386_PC8 ||
           type == R_386_GOTOFF;
}

// Bytes of a relative type's field.
uint32_t field_size(uint32_t type) { return type == R_386_PC16 ? 2 : type == R_386_PC8 ? 1 : 4; }

// The kernel's ranges from its start to its end rounded up to the page, in its link map
// and where it is loaded: a relative reference to either moves with the kernel, and a
// word of an absolute symbol in either is most likely an address.
struct kernel_range {
    const char* name;
    uint32_t start;
};
constexpr kernel_range VIRTUAL_RANGE{"virtual", KERNEL_VIRTUAL_LOAD_ADDRESS};
constexpr kernel_range PHYSICAL_RANGE{"physical", KERNEL_LOAD_ADDRESS};
constexpr kernel_range KERNEL_RANGES[] = {VIRTUAL_RANGE, PHYSICAL_RANGE};

// What a section that the kernel does not load holds, when it is one of the file's own
// tables (symbols, names, extended section indexes, relocations); nullptr otherwise.
const char* table_kind(uint32_t type) {
    switch (type) {
    case SHT_SYMTAB:
    case SHT_DYNSYM: return "a symbol table";
    case SHT_STRTAB: return "a string table";
    case SHT_SYMTAB_SHNDX: return "an extended section index table";
    case SHT_REL:
    case SHT_RELA: return "a relocation section";
    default: return nullptr;
    }
}

// A section's name for messages, or its number when it has none.
std::string section_label(const elf_file& elf, const std::vector<elf32_section_header>& sections, uint32_t i) {
    std::string n = elf.section_name(sections, i);
    return n.empty() ? "#" + std::to_string(i) : n;
}

// Kernel-virtual addresses of the words that hold absolute addresses, from the
// relocation sections that apply to loaded sections. `kernel_end` is the end of the
// kernel's memory from its start; a word of an absolute symbol inside the kernel, up to
// that end rounded up to the page, is a warning.
std::vector<named_word> collect_relocations(const elf_file& elf, const std::string& name, uint64_t kernel_end,
                                            std::vector<std::string>* warnings) {
    std::vector<elf32_section_header> sections = elf.section_headers();
    if (sections.empty()) {
        std::string problem = elf.section_headers_problem();
        fail(name, !problem.empty() ? problem
                                    : "has no section headers, so no relocation sections (link it with "
                                      "--emit-relocs, or give --relocs FILE)");
    }
    bool any_relocation_section = false;
    std::vector<named_word> out;
    // Each symbol table is checked, and its SHT_SYMTAB_SHNDX section found, once for all
    // the relocation sections that use it; its symbols are then read in place.
    struct symbol_table {
        bool is_one;        // sh_link names an SHT_SYMTAB section
        uint32_t count;     // its symbols
        uint32_t extended;  // its SHT_SYMTAB_SHNDX section, 0 when none
    };
    std::unordered_map<uint32_t, symbol_table> tables;
    const uint32_t range_size = round_up(kernel_end, PAGE_SIZE);
    auto inside = [&](const kernel_range& range, uint32_t value) {
        return value >= range.start && value - range.start <= range_size;
    };
    auto range_bounds = [&](const kernel_range& range) {
        return hex(range.start) + "-" + hex(range.start + range_size);
    };
    auto range_text = [&](const kernel_range& range) {
        return std::string("the kernel's ") + range.name + " range " + range_bounds(range);
    };
    auto moves = [&](uint32_t value) { return inside(VIRTUAL_RANGE, value) || inside(PHYSICAL_RANGE, value); };
    // Why a relative reference to `target` is wrong, for a refusal.
    auto relative_rule = [&](uint32_t type, uint32_t target) {
        return std::string("a relative reference, which the image leaves as it is, holds only for a target that "
                           "moves with the kernel (a symbol of a loaded section, or an address in ") +
               range_text(VIRTUAL_RANGE) + " or its " + PHYSICAL_RANGE.name + " range " + range_bounds(PHYSICAL_RANGE) +
               "): the kernel " +
               (type == R_386_GOTOFF ? "computes " : "reaches ") + hex(target) +
               " plus the distance between the addresses it runs at and those it is linked for, which is not 0 at "
               "its physical addresses or once it is moved";
    };
    // What works for a call of a fixed address: a relative call reaches it only where the
    // kernel runs at its link addresses, and a compiler folds a pointer whose value it sees
    // back into one.
    auto fixed_call_fix = [](uint32_t address) {
        return "call it through a pointer whose value the compiler cannot see (a volatile one, or one set by "
               "inline assembly, `asm(\"\" : \"=r\"(f) : \"0\"(" + hex(address) +
               "))`), which makes the call an absolute one (in assembly, `movl $" + hex(address) +
               ", %eax` and `call *%eax`)";
    };
    // The GOT's address, from a symbol table's _GLOBAL_OFFSET_TABLE_, once per table.
    std::unordered_map<uint32_t, std::optional<uint32_t>> got_addresses;
    auto got_address = [&](uint32_t link) {
        auto found = got_addresses.find(link);
        if (found == got_addresses.end()) {
            std::optional<uint32_t> got;
            if (link < sections.size() && sections[link].sh_type == SHT_SYMTAB)
                for (const elf32_symbol& s : elf.symbols(sections, link))
                    if (s.st_shndx != SHN_UNDEF && elf.symbol_name(sections, link, s) == "_GLOBAL_OFFSET_TABLE_") {
                        got = s.st_value;
                        break;
                    }
            found = got_addresses.emplace(link, got).first;
        }
        return found->second;
    };
    auto table_at = [&](uint32_t link) -> symbol_table {
        auto found = tables.find(link);
        if (found != tables.end()) return found->second;
        symbol_table t{false, 0, 0};
        if (link < sections.size() && sections[link].sh_type == SHT_SYMTAB) {
            const std::string problem = elf.symbol_table_problem(sections, link);
            if (!problem.empty()) fail(name, "symbol table " + section_label(elf, sections, link) + " " + problem);
            t = {true, sections[link].sh_size / SYMBOL_SIZE, elf.extended_index_section(sections, link)};
        }
        return tables[link] = t;
    };
    for (uint32_t i = 0; i < sections.size(); ++i) {
        const elf32_section_header& rs = sections[i];
        if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA) continue;
        any_relocation_section = true;
        std::string rs_name = section_label(elf, sections, i);
        // Index 0 is the null section: a relocation section that names it applies to nothing
        // the image could place, and its entries would be lost without a word.
        if (rs.sh_info >= sections.size() || (rs.sh_info == 0 && rs.sh_size != 0))
            fail(name, "relocation section " + rs_name + " names no section it applies to (sh_info " +
                           std::to_string(rs.sh_info) + ")");
        const elf32_section_header& target = sections[rs.sh_info];
        if (!(target.sh_flags & SHF_ALLOC)) {
            // No linker relocates the file's own tables: a relocation section of one is a
            // damaged one, whose entries would be lost without a word.
            if (const char* kind = table_kind(target.sh_type))
                fail(name, "relocation section " + rs_name + " names section " + std::to_string(rs.sh_info) + " (" +
                               section_label(elf, sections, rs.sh_info) + "), " + kind +
                               ", as the section it applies to (sh_info), where no word that code refers to lies");
            continue;  // debugging information and the like
        }
        uint32_t entry_size = rs.sh_type == SHT_REL ? 8 : 12;
        if (rs.sh_size % entry_size)
            fail(name, "relocation section " + rs_name + " holds " + hex(rs.sh_size) +
                           " bytes, not a whole number of " + std::to_string(entry_size) + "-byte " +
                           (rs.sh_type == SHT_REL ? "SHT_REL" : "SHT_RELA") + " entries");
        if (!elf.range_ok(rs.sh_offset, rs.sh_size))
            fail(name, "relocation section " + rs_name + " lies outside the file");
        const symbol_table symbols = table_at(rs.sh_link);
        std::string target_name = section_label(elf, sections, rs.sh_info);
        for (uint32_t off = 0; off < rs.sh_size; off += entry_size) {
            const uint8_t* p = elf.bytes().data() + rs.sh_offset + off;
            uint32_t where = read_u32(p), info = read_u32(p + 4);
            uint32_t type = info & 0xff, sym = info >> 8;
            const bool absolute_kind = is_absolute_relocation(type);
            const bool relative_value = is_relative_value(type);
            // Those that stay as they are when the whole kernel moves: NONE and the GOT's
            // distance from the code (GOTPC) besides.
            const bool relative_kind = relative_value || type == R_386_NONE || type == R_386_GOTPC;
            const bool got_entry = type == R_386_GOT32 || type == R_386_GOT32X;
            if (!absolute_kind && !relative_kind && !got_entry) {
                const char* tn = relocation_type_name(type);
                fail(name, std::string("unsupported relocation type ") +
                               (tn ? tn : std::to_string(type)) + " at " + hex(where) + " in " +
                               target_name);
            }
            const std::string at = "relocation at " + hex(where) + " in " + target_name;
            // The `size` bytes at `where` lie in the section the relocation applies to.
            auto check_in_section = [&](uint32_t size) {
                if (target.sh_type == SHT_NOBITS || where < target.sh_addr ||
                    uint64_t(where) + size > uint64_t(target.sh_addr) + target.sh_size)
                    fail(name, "relocation target " + hex(where) + " lies outside its section " + target_name);
            };
            // The GOT's entries hold addresses that no relocation names, so the image cannot
            // adjust them. -fpie code reaches a symbol that is not hidden through the GOT, and
            // a weak one's address test too, hidden or not.
            // An empty `symbol` is symbol 0, an absolute value. `weak_test`: the symbol is one
            // a weak declaration's address test reaches (declaring it hidden does not help).
            auto refuse_got_entry = [&](const std::string& symbol, bool weak, bool weak_test) {
                const std::string fix =
                    symbol.empty() ? "take the value itself, an immediate, not a GOT entry that holds it"
                    : weak_test ? "-fpie code tests a weak symbol's address through the GOT even when it is declared "
                                  "hidden: compile the file that tests it without -fpie"
                           : "-fpie code reaches a symbol that is not declared hidden through the GOT: declare " +
                                 symbol + " hidden (`__attribute__((visibility(\"hidden\")))` on its declaration, or "
                                 "`#pragma GCC visibility push(hidden)` before it; -fvisibility=hidden hides "
                                 "definitions only), or compile the file without -fpie";
                fail(name, at + " (" + relocation_type_name(type) + ") reaches " +
                               (symbol.empty() ? "an absolute value of no symbol" : symbol) +
                               (weak ? ", a weak symbol," : "") +
                               " through the GOT, whose entries hold addresses that no relocation names and the "
                               "image leaves as they are, wrong once the kernel is moved; " + fix);
            };
            // Symbol 0 is the absolute section: the field holds a value, or for a relative type
            // its target's distance from the field's place (from the GOT's for GOTOFF).
            if (sym == 0) {
                if (got_entry) refuse_got_entry("", false, false);
                if (!relative_value) continue;
                const uint32_t size = field_size(type);
                check_in_section(size);
                if (!elf.range_ok(uint64_t(target.sh_offset) + (where - target.sh_addr), size))
                    fail(name, "relocation target " + hex(where) + " lies outside its section " + target_name);
                const uint8_t* field = elf.bytes().data() + target.sh_offset + (where - target.sh_addr);
                uint32_t reached;
                std::string how;
                if (type == R_386_GOTOFF) {
                    const std::optional<uint32_t> got = got_address(rs.sh_link);
                    if (!got)
                        fail(name, at + " (R_386_GOTOFF) names no symbol, so its target is the GOT's address plus "
                                        "the offset it holds, and its symbol table defines no "
                                        "_GLOBAL_OFFSET_TABLE_ to tell the GOT's address");
                    reached = *got + read_u32(field);
                    how = "the GOT's address " + hex(*got) + " plus the offset it holds";
                } else {
                    const int32_t displacement = size == 4   ? int32_t(read_u32(field))
                                                 : size == 2 ? int16_t(read_u16(field))
                                                             : int8_t(field[0]);
                    // A call or jump counts its displacement from the end of its field.
                    reached = where + size + uint32_t(displacement);
                    how = "as a call or jump counts it: the end of its field plus the displacement it holds";
                }
                if (moves(reached)) continue;
                fail(name, at + " (" + relocation_type_name(type) + ") names no symbol and reaches " + hex(reached) +
                               " (" + how + "): " + relative_rule(type, reached) + "; " +
                               (type == R_386_GOTOFF ? "take the value itself, an immediate (`movl $" +
                                                           hex(reached) + ", %eax`), not its offset from the GOT"
                                                     : "to call a fixed address, " + fixed_call_fix(reached)));
            }
            if (!symbols.is_one)
                fail(name, "relocation section " + rs_name + " names section " + std::to_string(rs.sh_link) +
                               (rs.sh_link < sections.size() ? " (" + section_label(elf, sections, rs.sh_link) + ")"
                                                             : std::string()) +
                               " as its symbol table (sh_link), which is none (its entry at " + hex(where) +
                               " names symbol " + std::to_string(sym) + ")");
            if (sym >= symbols.count)
                fail(name, at + " names symbol " + std::to_string(sym) + ", which does not exist: symbol table " +
                               section_label(elf, sections, rs.sh_link) + " holds " + std::to_string(symbols.count));
            const elf32_symbol symbol = elf.symbol_at(sections[rs.sh_link], sym);
            auto symbol_label = [&] {
                std::string n = elf.symbol_name(sections, rs.sh_link, symbol);
                return n.empty() ? "#" + std::to_string(sym) : n;
            };
            uint32_t shndx = 0;
            std::string unknown;
            if (!elf.symbol_section(sections, symbols.extended, sym, symbol, &shndx, &unknown))
                fail(name, at + " names symbol " + symbol_label() + ", whose section is unknown: " + unknown);
            const bool extended = symbol.st_shndx == SHN_XINDEX;
            const uint32_t value = symbol.st_value;
            // A value: an absolute or undefined symbol, or one of a section the kernel does not
            // load (debugging information and the like).
            bool is_value = !extended && (shndx == SHN_UNDEF || shndx == SHN_ABS);
            if (is_value) {
                // An absolute symbol is a value, and its word stays as it is. One whose value lies
                // in the kernel, virtual or physical, up to its end rounded up to the page, is
                // most likely an address that the link script defined outside any output section
                // (`name = _start - 0xC0000000;` with ld.bfd, `. = ALIGN(0x1000); name = .;` with
                // ld.gold): a word that the image should have relocated. It may also be a number
                // that happens to lie there, so this is a warning.
                if (shndx == SHN_ABS && (type == R_386_32 || type == R_386_32PLT))
                    for (const kernel_range& range : KERNEL_RANGES) {
                        if (!inside(range, value)) continue;
                        warnings->push_back(
                            name + ": the word at " + hex(where) + " in " + target_name + " refers to " +
                            symbol_label() + ", an absolute symbol (SHN_ABS) of value " + hex(value) + ", inside " +
                            range_text(range) +
                            " (from the kernel's start to its end rounded up to the page): the word is left as it "
                            "is; if " + symbol_label() + " stands for an address of the kernel, the word is wrong "
                            "wherever the kernel is placed above " + hex(KERNEL_LOAD_ADDRESS) + " and " +
                            symbol_label() +
                            " should be defined inside an output section of the link script to be relative; a "
                            "number needs nothing");
                        break;
                    }
                // A relative reference stays as it is, so it holds only where its target moves with
                // the kernel: a loaded section's symbol, or an absolute one inside the kernel's
                // ranges (ld.gold makes `_end = .;` at the top level one, ld.bfd
                // `name = _start - 0xC0000000;`). Value 0 is a missing weak function, whose
                // guarded call is never taken; GOTOFF of 0 is a missing symbol's address test,
                // which would give the distance moved instead of 0.
                if (relative_value) {
                    const bool zero_call = value == 0 && (type == R_386_PC32 || type == R_386_PLT32);
                    const bool refused = shndx == SHN_ABS ? !moves(value) && !zero_call
                                                          : value != 0 || type == R_386_GOTOFF;
                    if (refused) {
                        const std::string s = symbol_label();
                        const std::string fix =
                            type == R_386_GOTOFF
                                ? "make " + s + " a constant in the code rather than the link script, define it "
                                  "inside an output section if it stands for an address of the kernel, or compile "
                                  "the file without -fpie, which makes the reference an absolute word"
                                : "if " + s + " is a fixed address to call, " + fixed_call_fix(value) +
                                      "; if it stands for an address of the kernel, define it inside an output "
                                      "section of the link script";
                        const char* kind =
                            shndx == SHN_ABS ? "an absolute symbol (SHN_ABS)" : "an undefined symbol (SHN_UNDEF)";
                        fail(name, at + " (" + relocation_type_name(type) + ") refers to " + s + ", " + kind +
                                       " of value " + hex(value) + ": " + relative_rule(type, value) + "; " + fix);
                    }
                }
                // An undefined symbol's value is 0 (an undefined weak one's, say): any other is a
                // place the word would be taken to hold, yet left unrelocated.
                if (shndx == SHN_UNDEF && value != 0)
                    fail(name, at + " names symbol " + symbol_label() + ", an undefined symbol (SHN_UNDEF) of value " +
                                   hex(value) + ", not 0, which names no section it could be relocated with");
            } else {
                // Any other reserved index names no section of the kernel: the word would be
                // taken as a value and left unrelocated.
                if (!extended && shndx >= SHN_LORESERVE)
                    fail(name, at + " names symbol " + symbol_label() + " of the reserved section index " +
                                   hex(shndx) + (shndx == SHN_COMMON ? " (SHN_COMMON)" : "") +
                                   ", which names no section it could be relocated with");
                if (extended && shndx == SHN_UNDEF)
                    fail(name, at + " names symbol " + symbol_label() +
                                   " whose extended section index (st_shndx SHN_XINDEX) is 0, which names no section");
                if (shndx >= sections.size())
                    fail(name, at + " names symbol " + symbol_label() + " of section " + std::to_string(shndx) +
                                   ", which does not exist");
                if (!(sections[shndx].sh_flags & SHF_ALLOC)) {
                    // No linker puts a symbol that code refers to in the file's own tables: a
                    // symbol there is a damaged one, and its word would go unrelocated.
                    if (const char* kind = table_kind(sections[shndx].sh_type))
                        fail(name, at + " names symbol " + symbol_label() + " of section " + std::to_string(shndx) +
                                       " (" + section_label(elf, sections, shndx) + "), " + kind +
                                       ", where no symbol that code refers to lies");
                    is_value = true;
                }
            }
            // A weak symbol keeps its binding only with some linkers: ld.lld makes a hidden one
            // local, missing or not. Only a weak declaration's address test reaches an undefined
            // symbol or a hidden one through the GOT.
            if (got_entry) {
                const bool weak = (symbol.st_info >> 4) == STB_WEAK;
                const uint8_t visibility = symbol.st_other & 3;
                refuse_got_entry(symbol_label(), weak,
                                 weak || (!extended && shndx == SHN_UNDEF) || visibility == STV_HIDDEN ||
                                     visibility == STV_INTERNAL);
            }
            if (is_value || relative_kind) continue;  // a value, or unchanged when the whole kernel moves
            if (type == R_386_16 || type == R_386_8)
                fail(name, std::string("unsupported relocation type ") + relocation_type_name(type) +
                               " of an address at " + hex(where) + " in " + target_name +
                               " (only 32-bit words can be relocated)");
            check_in_section(4);
            out.push_back({where, i, off / entry_size});
        }
    }
    if (!any_relocation_section)
        fail(name, "has no relocation sections (link it with --emit-relocs, or give --relocs FILE)");
    return out;
}

}  // namespace

prepared_kernel prepare_kernel(const std::vector<uint8_t>& bytes, const std::string& name,
                               const relocation_file* prepared_relocations) {
    check_kernel_ident(bytes, name);
    elf_file elf(bytes);
    const elf32_header& eh = elf.header();
    const std::vector<elf32_program_header> segs = check_kernel_segments(elf, name);
    const uint64_t end = kernel_memory_end(segs);

    prepared_kernel out;
    out.memory_need = round_up(end, PAGE_SIZE);

    // Zero-initialised data starts at the lowest loaded NOBITS section, or, without
    // section headers, where the first segment's file bytes end short of its memory.
    uint64_t zero_start = end;
    std::vector<elf32_section_header> sections = elf.section_headers();
    bool have_nobits = false;
    for (const elf32_section_header& s : sections)
        if (s.sh_type == SHT_NOBITS && (s.sh_flags & SHF_ALLOC) && !(s.sh_flags & SHF_TLS) && s.sh_size) {
            zero_start = std::min<uint64_t>(zero_start, uint32_t(s.sh_addr - KERNEL_VIRTUAL_LOAD_ADDRESS));
            have_nobits = true;
        }
    if (!have_nobits)
        for (const elf32_program_header& s : segs)
            if (s.p_memsz > s.p_filesz) {
                zero_start = std::min<uint64_t>(zero_start, kernel_offset(s) + s.p_filesz);
                break;
            }
    out.relocation_limit = static_cast<uint32_t>(zero_start);

    // Executable regions: runs of neighbouring executable segments, in 4 KiB pages.
    std::vector<std::pair<uint32_t, uint32_t>> regions;  // [start, end) from the kernel start
    for (const elf32_program_header& s : segs) {
        if (!(s.p_flags & PF_X) || s.p_memsz == 0) continue;
        uint32_t start = kernel_offset(s) / PAGE_SIZE * PAGE_SIZE;
        uint32_t stop = round_up(uint64_t(kernel_offset(s)) + s.p_memsz, PAGE_SIZE);
        if (!regions.empty() && start <= regions.back().second)
            regions.back().second = std::max(regions.back().second, stop);
        else
            regions.push_back({start, stop});
    }
    if (!regions.empty() && regions[0].first == 0) {
        out.text_size = regions[0].second;
        if (regions.size() > 1) {
            out.init_text_offset = regions[1].first;
            out.init_text_size = regions[1].second - regions[1].first;
        }
    } else if (!regions.empty()) {
        // No executable region at the kernel start: the first one counts as the second.
        out.init_text_offset = regions[0].first;
        out.init_text_size = regions[0].second - regions[0].first;
    }

    // The relocation list: a prepared one as given, the one from relocation sections in
    // address order.
    std::vector<named_word> relocs;
    word_sources sources;
    if (prepared_relocations) {
        const relocation_file& r = *prepared_relocations;
        relocs = read_relocation_list(r.bytes.data(), r.bytes.size(), r.name, "prepared relocation list");
        sources = {true, [&r](uint32_t) { return r.name; }, true};
    } else {
        relocs = collect_relocations(elf, name, end, &out.warnings);
        std::sort(relocs.begin(), relocs.end(), named_before);
        sources = {false, [&elf, sections](uint32_t i) { return section_label(elf, sections, i); }};
    }
    check_relocation_words(relocs, sources, segs, out.relocation_limit, name);
    out.relocation_count = static_cast<uint32_t>(relocs.size());

    // Stripped ELF: header, the PT_LOAD program headers, then each segment's bytes at a
    // file offset at or above its destination offset (and congruent to it modulo the
    // page, as an ELF loader would want), in physical order.
    uint64_t offset = ELF_HEADER_SIZE + uint64_t(segs.size()) * PROGRAM_HEADER_SIZE;
    std::vector<elf32_program_header> out_phs;
    for (const elf32_program_header& s : segs) {
        elf32_program_header ph = s;
        uint64_t dest = kernel_offset(s);
        uint64_t src = std::max(offset, dest);
        src += (dest - src) % PAGE_SIZE;  // unsigned wrap gives the congruence
        ph.p_offset = static_cast<uint32_t>(src);
        out_phs.push_back(ph);
        offset = src + ph.p_filesz;
    }
    if (offset > KERNEL_WINDOW_END) fail(name, "kernel too large for the image");
    out.elf_size = static_cast<uint32_t>(offset);
    out.unpacked.assign(offset + 4 * (relocs.size() + 1), 0);

    elf32_header oh = eh;
    oh.e_phoff = ELF_HEADER_SIZE;
    oh.e_phentsize = PROGRAM_HEADER_SIZE;
    oh.e_phnum = static_cast<uint16_t>(out_phs.size());
    oh.e_shoff = 0;
    oh.e_shentsize = SECTION_HEADER_SIZE;
    oh.e_shnum = 0;
    oh.e_shstrndx = 0;
    oh.e_ehsize = ELF_HEADER_SIZE;
    std::memcpy(out.unpacked.data(), &oh, sizeof oh);
    std::memcpy(out.unpacked.data() + ELF_HEADER_SIZE, out_phs.data(), out_phs.size() * PROGRAM_HEADER_SIZE);
    for (size_t i = 0; i < segs.size(); ++i)
        if (segs[i].p_filesz)
            std::memcpy(out.unpacked.data() + out_phs[i].p_offset, bytes.data() + segs[i].p_offset,
                        segs[i].p_filesz);
    uint8_t* list = out.unpacked.data() + out.elf_size;
    write_u32(list, 0);
    for (size_t i = 0; i < relocs.size(); ++i) write_u32(list + 4 * (i + 1), relocs[i].where);
    return out;
}

}  // namespace quarn::mkimage
