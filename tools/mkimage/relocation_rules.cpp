#include "relocation_rules.h"

#include <optional>
#include <unordered_map>

namespace quarn::mkimage {
namespace {

constexpr uint32_t VIRTUAL_OFFSET = KERNEL_VIRTUAL_LOAD_ADDRESS - KERNEL_LOAD_ADDRESS;

// What a relocation's field holds, as far as moving the kernel goes.
enum class relocation_kind {
    absolute,   // the target's value itself: an address moves, a number does not
    relative,   // the target's distance from the field's place, or from the GOT's
    unchanged,  // nothing (NONE), or the GOT's distance from the code (GOTPC): both move with it
    got_entry,  // a GOT entry's place, whose entry holds the target's value
};

std::optional<relocation_kind> kind_of(uint32_t type) {
    if (is_absolute_relocation(type)) return relocation_kind::absolute;
    switch (type) {
    case R_386_PC32:
    case R_386_PLT32:
    case R_386_PC16:
    case R_386_PC8:
    case R_386_GOTOFF: return relocation_kind::relative;
    case R_386_NONE:
    case R_386_GOTPC: return relocation_kind::unchanged;
    case R_386_GOT32:
    case R_386_GOT32X: return relocation_kind::got_entry;
    default: return std::nullopt;
    }
}

// Bytes of a relative type's field.
uint32_t field_size(uint32_t type) { return type == R_386_PC16 ? 2 : type == R_386_PC8 ? 1 : 4; }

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

// The kernel's ranges from its start to its end rounded up to the page, in its link map
// and where it is loaded: a relative reference to either moves with the kernel, and a
// word of a value in either is most likely an address.
struct kernel_range {
    const char* name;
    uint32_t start;
};
constexpr kernel_range VIRTUAL_RANGE{"virtual", KERNEL_VIRTUAL_LOAD_ADDRESS};
constexpr kernel_range PHYSICAL_RANGE{"physical", KERNEL_LOAD_ADDRESS};
constexpr kernel_range KERNEL_RANGES[] = {VIRTUAL_RANGE, PHYSICAL_RANGE};

// Each symbol table is checked, and its SHT_SYMTAB_SHNDX section found, once for all the
// relocation sections that use it; its symbols are then read in place.
struct symbol_table {
    bool is_one;        // sh_link names an SHT_SYMTAB section
    uint32_t count;     // its symbols
    uint32_t extended;  // its SHT_SYMTAB_SHNDX section, 0 when none
};

// The kernel as the rules see it, with what they look up once for all its entries.
struct kernel_view {
    const elf_file& elf;
    const std::vector<elf32_section_header>& sections;
    const std::string& name;
    uint32_t range_size;  // from a range's start to the kernel's end rounded up to the page
    std::vector<std::string>* warnings;
    std::unordered_map<uint32_t, symbol_table> tables = {};
    std::unordered_map<uint32_t, std::optional<uint32_t>> got_addresses = {};

    std::string label(uint32_t section) const { return elf.section_label(sections, section); }
    bool inside(const kernel_range& range, uint32_t value) const {
        return value >= range.start && value - range.start <= range_size;
    }
    // The range that holds `value`, or nullptr.
    const kernel_range* range_of(uint32_t value) const {
        for (const kernel_range& range : KERNEL_RANGES)
            if (inside(range, value)) return &range;
        return nullptr;
    }
    std::string range_bounds(const kernel_range& range) const {
        return hex(range.start) + "-" + hex(range.start + range_size);
    }
    std::string range_text(const kernel_range& range) const {
        return std::string("the kernel's ") + range.name + " range " + range_bounds(range);
    }

    symbol_table table_at(uint32_t link) {
        auto found = tables.find(link);
        if (found != tables.end()) return found->second;
        symbol_table t{false, 0, 0};
        if (link < sections.size() && sections[link].sh_type == SHT_SYMTAB) {
            const std::string problem = elf.symbol_table_problem(sections, link);
            if (!problem.empty()) fail(name, "symbol table " + label(link) + " " + problem);
            t = {true, sections[link].sh_size / SYMBOL_SIZE, elf.extended_index_section(sections, link)};
        }
        return tables[link] = t;
    }

    // The GOT's address, from a symbol table's _GLOBAL_OFFSET_TABLE_.
    std::optional<uint32_t> got_address(uint32_t link) {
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
    }

    // The word at kernel-virtual `address` in the file bytes of a loaded section.
    std::optional<uint32_t> loaded_word(uint32_t address) const {
        for (const elf32_section_header& s : sections)
            if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && address >= s.sh_addr &&
                uint64_t(address) + 4 <= uint64_t(s.sh_addr) + s.sh_size &&
                elf.range_ok(uint64_t(s.sh_offset) + (address - s.sh_addr), 4))
                return read_u32(elf.bytes().data() + s.sh_offset + (address - s.sh_addr));
        return std::nullopt;
    }
};

// One entry of a relocation section that applies to a loaded section.
struct relocation_entry {
    uint32_t section;  // the relocation section
    uint32_t index;    // the entry in it
    const elf32_section_header& rel;
    const elf32_section_header& target;  // the section it applies to
    const std::string& target_name;
    uint32_t where, type, sym;
    relocation_kind kind;
    std::string at;  // "relocation at 0x... in .data", for messages
};

// The `size` bytes at the entry's place lie in the file bytes of the section it applies to.
const uint8_t* field_of(const kernel_view& v, const relocation_entry& e, uint32_t size) {
    if (e.target.sh_type == SHT_NOBITS || e.where < e.target.sh_addr ||
        uint64_t(e.where) + size > uint64_t(e.target.sh_addr) + e.target.sh_size ||
        !v.elf.range_ok(uint64_t(e.target.sh_offset) + (e.where - e.target.sh_addr), size))
        fail(v.name, "relocation target " + hex(e.where) + " lies outside its section " + e.target_name);
    return v.elf.bytes().data() + e.target.sh_offset + (e.where - e.target.sh_addr);
}

// Why a relative reference to `target` is wrong, for a refusal.
std::string relative_rule(const kernel_view& v, uint32_t type, uint32_t target) {
    return std::string("a relative reference, which the image leaves as it is, holds only for a target that "
                       "moves with the kernel (a symbol of a loaded section, or an address in ") +
           v.range_text(VIRTUAL_RANGE) + " or its " + PHYSICAL_RANGE.name + " range " + v.range_bounds(PHYSICAL_RANGE) +
           "): the kernel " + (type == R_386_GOTOFF ? "computes " : "reaches ") + hex(target) +
           " plus the distance between the addresses it runs at and those it is linked for, which is not 0 at "
           "its physical addresses or once it is moved";
}

// What works for a call of a fixed address: a relative call reaches it only where the
// kernel runs at its link addresses, and a compiler folds a pointer whose value it sees
// back into one.
std::string fixed_call_fix(uint32_t address) {
    return "call it through a pointer whose value the compiler cannot see (a volatile one, or one set by "
           "inline assembly, `asm(\"\" : \"=r\"(f) : \"0\"(" + hex(address) +
           "))`), which makes the call an absolute one (in assembly, `movl $" + hex(address) +
           ", %eax` and `call *%eax`)";
}

// A relative reference to the physical range is taken, as it moves with the kernel, but
// gives the address only where the kernel runs at its virtual addresses: code linked for
// those and run at the physical ones (as the kernel is entered, before paging) gets
// 0xC0000000 less. `what` says what the reference reaches.
void warn_of_physical_target(const kernel_view& v, const relocation_entry& e, const std::string& what,
                             uint32_t target) {
    const uint32_t before_paging = target - VIRTUAL_OFFSET;
    constexpr uint32_t MOVED_TO_20_MIB = 0x400000;
    v.warnings->push_back(
        v.name + ": the relative reference at " + hex(e.where) + " in " + e.target_name + " (" +
        relocation_type_name(e.type) + ") " + what + ", in " + v.range_text(PHYSICAL_RANGE) +
        ": the image leaves it as it is, so the kernel gets " + hex(target) +
        " plus the distance between the addresses it runs at and those it is linked for (virtual, from " +
        hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + "): at its physical addresses, as it is entered and before paging, " +
        hex(before_paging) + " plus the distance it is moved from " + hex(KERNEL_LOAD_ADDRESS) + " (" +
        hex(before_paging) + " at 16 MiB, " + hex(before_paging + MOVED_TO_20_MIB) + " at 20 MiB), and " +
        hex(target) + " plus that distance only at its virtual addresses, mapped at the physical ones plus " +
        hex(VIRTUAL_OFFSET) + "; to have the address before paging, refer to a kernel symbol instead (`&_start` for "
        "the kernel's start), which -fpie code gets where it lies");
}

// A word that holds a value stays as it is; one whose value lies in the kernel is most
// likely an address that should have been relocated, yet may be a number that happens to
// lie there, so this is a warning. `word` says which word holds `value` and where the value
// comes from, `fix` what makes it relative.
void warn_of_value_in_kernel(const kernel_view& v, const std::string& word, uint32_t value, const std::string& fix) {
    const kernel_range* range = v.range_of(value);
    if (!range) return;
    v.warnings->push_back(v.name + ": " + word + ", inside " + v.range_text(*range) +
                          " (from the kernel's start to its end rounded up to the page): the word is left as it "
                          "is; " + fix + "; a number needs nothing");
}

// Where the entry's GOT entry lies: the GOT's address plus the offset its field holds, as
// the code computes it from its GOT pointer.
std::optional<uint32_t> got_entry_place(kernel_view& v, const relocation_entry& e) {
    const std::optional<uint32_t> got = v.got_address(e.rel.sh_link);
    if (!got) return std::nullopt;
    return *got + read_u32(field_of(v, e, 4));
}

// The GOT's entries hold values that no relocation names, which the image leaves as they
// are: an address there is wrong once the kernel is moved. -fpie code reaches a symbol that
// is not hidden through the GOT, and a weak one's address test too, hidden or not.
// `weak_test`: the symbol is one a weak declaration's address test reaches (declaring it
// hidden does not help).
[[noreturn]] void refuse_got_entry(const kernel_view& v, const relocation_entry& e, const std::string& symbol,
                                   bool weak, bool weak_test) {
    const std::string fix =
        weak_test ? "-fpie code tests a weak symbol's address through the GOT even when it is declared hidden: "
                    "compile the file that tests it without -fpie"
                  : "-fpie code reaches a symbol that is not declared hidden through the GOT: declare " + symbol +
                        " hidden (`__attribute__((visibility(\"hidden\")))` on its declaration, or "
                        "`#pragma GCC visibility push(hidden)` before it; -fvisibility=hidden hides "
                        "definitions only), or compile the file without -fpie";
    fail(v.name, e.at + " (" + relocation_type_name(e.type) + ") reaches " + symbol +
                     (weak ? ", a weak symbol," : "") +
                     " through the GOT, whose entries hold addresses that no relocation names and the "
                     "image leaves as they are, wrong once the kernel is moved; " + fix);
}

// Symbol 0 is the absolute section: the field holds a value, or for a relative type its
// target's distance from the field's place (from the GOT's for GOTOFF), or for a GOT load
// the place of an entry that holds a number.
void judge_reference_of_no_symbol(kernel_view& v, const relocation_entry& e) {
    switch (e.kind) {
    case relocation_kind::unchanged: return;
    case relocation_kind::absolute:
        if (e.type == R_386_32 || e.type == R_386_32PLT) {
            const uint32_t value = read_u32(field_of(v, e, 4));
            warn_of_value_in_kernel(v, "the word at " + hex(e.where) + " in " + e.target_name +
                                           " names no symbol and holds the number " + hex(value),
                                    value,
                                    "if it stands for an address of the kernel, the word is wrong wherever the "
                                    "kernel is placed above " + hex(KERNEL_LOAD_ADDRESS) +
                                        " and should refer to a kernel symbol (`.long _start + 0x10`) to be relative");
        }
        return;
    case relocation_kind::got_entry: {
        const std::string type = relocation_type_name(e.type);
        const std::optional<uint32_t> place = got_entry_place(v, e);
        if (!place)
            fail(v.name, e.at + " (" + type + ") names no symbol, so its GOT entry lies at the GOT's address plus the "
                                "offset it holds, and its symbol table defines no _GLOBAL_OFFSET_TABLE_ to tell the "
                                "GOT's address");
        const std::optional<uint32_t> entry = v.loaded_word(*place);
        if (!entry)
            fail(v.name, e.at + " (" + type + ") names no symbol, and its GOT entry at " + hex(*place) +
                             " (the GOT's address plus the offset it holds) lies outside the kernel's loaded data");
        warn_of_value_in_kernel(v, "the GOT entry at " + hex(*place) + ", read by " + e.at + " (" + type +
                                       ") of no symbol, holds the number " + hex(*entry),
                                *entry,
                                "if it stands for an address of the kernel, the entry is wrong wherever the kernel "
                                "is placed above " + hex(KERNEL_LOAD_ADDRESS) +
                                    ", and the code should take the address of a kernel symbol instead");
        return;
    }
    case relocation_kind::relative: break;
    }
    const uint32_t size = field_size(e.type);
    const uint8_t* field = field_of(v, e, size);
    uint32_t reached;
    std::string how;
    bool data_word = false;
    if (e.type == R_386_GOTOFF) {
        const std::optional<uint32_t> got = v.got_address(e.rel.sh_link);
        if (!got)
            fail(v.name, e.at + " (R_386_GOTOFF) names no symbol, so its target is the GOT's address plus "
                                "the offset it holds, and its symbol table defines no "
                                "_GLOBAL_OFFSET_TABLE_ to tell the GOT's address");
        reached = *got + read_u32(field);
        how = "the GOT's address " + hex(*got) + " plus the offset it holds";
    } else {
        const int32_t displacement = size == 4   ? int32_t(read_u32(field))
                                     : size == 2 ? int16_t(read_u16(field))
                                                 : int8_t(field[0]);
        // A call or jump counts its displacement from the end of its field; a word of data
        // (`.long X - .`) is the distance from its own place.
        data_word = e.type != R_386_PLT32 && !(e.target.sh_flags & SHF_EXECINSTR);
        if (data_word) {
            reached = e.where + uint32_t(displacement);
            how = "as a word of data counts it: its own place plus the distance it holds";
        } else {
            reached = e.where + size + uint32_t(displacement);
            how = "as a call or jump counts it: the end of its field plus the displacement it holds";
        }
    }
    if (v.inside(PHYSICAL_RANGE, reached))
        warn_of_physical_target(v, e, "names no symbol and reaches " + hex(reached) + " (" + how + ")", reached);
    if (v.range_of(reached)) return;
    const std::string fix =
        e.type == R_386_GOTOFF
            ? "take the value itself, an immediate (`movl $" + hex(reached) + ", %eax`), not its offset from the GOT"
        : data_word ? "a word that stands for a fixed address holds the address itself (`.long " + hex(reached) +
                          "`), not its distance from the word"
                    : "to call a fixed address, " + fixed_call_fix(reached);
    fail(v.name, e.at + " (" + relocation_type_name(e.type) + ") names no symbol and reaches " + hex(reached) + " (" +
                     how + "): " + relative_rule(v, e.type, reached) + "; " + fix);
}

// A relocation's symbol, with the section it lies in.
struct resolved_symbol {
    elf32_symbol symbol;
    uint32_t shndx;      // the section index, read from the extended table where st_shndx says so
    bool extended;       // st_shndx is SHN_XINDEX
    bool value;          // absolute or undefined: the symbol is a value, not a place in a section
    bool loaded;         // it lies in a section the kernel loads
    std::string label;   // its name, or "#index"
};

// The symbol must be one of its table's, in a section that exists or of SHN_ABS or SHN_UNDEF,
// and not in the file's own tables: a word of any other would be taken as a value and go
// unrelocated.
resolved_symbol resolve_symbol(kernel_view& v, const relocation_entry& e) {
    const symbol_table symbols = v.table_at(e.rel.sh_link);
    const std::vector<elf32_section_header>& sections = v.sections;
    if (!symbols.is_one)
        fail(v.name, "relocation section " + v.label(e.section) + " names section " + std::to_string(e.rel.sh_link) +
                         (e.rel.sh_link < sections.size() ? " (" + v.label(e.rel.sh_link) + ")" : std::string()) +
                         " as its symbol table (sh_link), which is none (its entry at " + hex(e.where) +
                         " names symbol " + std::to_string(e.sym) + ")");
    if (e.sym >= symbols.count)
        fail(v.name, e.at + " names symbol " + std::to_string(e.sym) + ", which does not exist: symbol table " +
                         v.label(e.rel.sh_link) + " holds " + std::to_string(symbols.count));
    resolved_symbol s{};
    s.symbol = v.elf.symbol_at(sections[e.rel.sh_link], e.sym);
    s.label = v.elf.symbol_label(sections, e.rel.sh_link, s.symbol, e.sym);
    std::string unknown;
    if (!v.elf.symbol_section(sections, symbols.extended, e.sym, s.symbol, &s.shndx, &unknown))
        fail(v.name, e.at + " names symbol " + s.label + ", whose section is unknown: " + unknown);
    s.extended = s.symbol.st_shndx == SHN_XINDEX;
    s.value = !s.extended && (s.shndx == SHN_UNDEF || s.shndx == SHN_ABS);
    if (s.value) return s;
    if (!s.extended && s.shndx >= SHN_LORESERVE)
        fail(v.name, e.at + " names symbol " + s.label + " of the reserved section index " + hex(s.shndx) +
                         (s.shndx == SHN_COMMON ? " (SHN_COMMON)" : "") +
                         ", which names no section it could be relocated with");
    if (s.extended && s.shndx == SHN_UNDEF)
        fail(v.name, e.at + " names symbol " + s.label +
                         " whose extended section index (st_shndx SHN_XINDEX) is 0, which names no section");
    if (s.shndx >= sections.size())
        fail(v.name, e.at + " names symbol " + s.label + " of section " + std::to_string(s.shndx) +
                         ", which does not exist");
    // No linker puts a symbol that code refers to in the file's own tables: a symbol there
    // is a damaged one.
    if (const char* kind = table_kind(sections[s.shndx].sh_type); kind && !(sections[s.shndx].sh_flags & SHF_ALLOC))
        fail(v.name, e.at + " names symbol " + s.label + " of section " + std::to_string(s.shndx) + " (" +
                         v.label(s.shndx) + "), " + kind + ", where no symbol that code refers to lies");
    s.loaded = (sections[s.shndx].sh_flags & SHF_ALLOC) != 0;
    return s;
}

// A section that is not allocated is not loaded (gas gives a `.section` of a name it does
// not know no flags, and the linkers place it at address 0, outside every segment): a
// reference from loaded code or data to a symbol there reaches nothing the kernel has.
[[noreturn]] void refuse_reference_to_unloaded(const kernel_view& v, const relocation_entry& e,
                                               const resolved_symbol& s) {
    const std::string section = v.label(s.shndx);
    fail(v.name, e.at + " (" + relocation_type_name(e.type) + ") refers to " + s.label + ", a symbol of section " +
                     section + ", which the kernel does not load (it is not allocated: no SHF_ALLOC flag), so the "
                     "reference reaches nothing the kernel has; give the section its flags (`.section " + section +
                     ", \"ax\"` for code, `\"aw\"` for data) or place it in an output section of the link script");
}

// A relative reference to a value stays as it is, so it holds only where its target moves
// with the kernel: an absolute symbol inside the kernel's ranges (ld.gold makes `_end = .;`
// at the top level one, ld.bfd `name = _start - 0xC0000000;`). Value 0 is a missing weak
// function, whose guarded call is never taken; GOTOFF of 0 is a missing symbol's address
// test, which would give the distance moved instead of 0.
void judge_relative_reference_to_value(const kernel_view& v, const relocation_entry& e, const resolved_symbol& s) {
    const uint32_t value = s.symbol.st_value;
    const bool absolute = s.shndx == SHN_ABS;
    const char* kind = absolute ? "an absolute symbol (SHN_ABS)" : "an undefined symbol (SHN_UNDEF)";
    const bool zero_call = value == 0 && (e.type == R_386_PC32 || e.type == R_386_PLT32);
    const bool refused = absolute ? !v.range_of(value) && !zero_call : value != 0 || e.type == R_386_GOTOFF;
    if (!refused) return;
    const std::string fix =
        e.type == R_386_GOTOFF
            ? "make " + s.label + " a constant in the code rather than the link script, define it inside an output "
              "section if it stands for an address of the kernel, or compile the file without -fpie, which makes the "
              "reference an absolute word"
            : "if " + s.label + " is a fixed address to call, " + fixed_call_fix(value) +
                  "; if it stands for an address of the kernel, define it inside an output section of the link script";
    fail(v.name, e.at + " (" + relocation_type_name(e.type) + ") refers to " + s.label + ", " + kind + " of value " +
                     hex(value) + ": " + relative_rule(v, e.type, value) + "; " + fix);
}

// A GOT load is taken where its entry needs nothing: a missing symbol's entry (undefined, or
// of value 0, as ld.lld makes a hidden weak one local) holds 0 wherever the kernel lies, so
// a weak declaration's address test reads NULL. An entry of an address is refused.
void judge_got_load(kernel_view& v, const relocation_entry& e, const resolved_symbol& s) {
    const bool missing = (s.value && s.shndx == SHN_UNDEF) || s.symbol.st_value == 0;
    if (missing) {
        const std::optional<uint32_t> place = got_entry_place(v, e);
        if (place && v.loaded_word(*place) == 0u) return;
    }
    // A weak symbol keeps its binding only with some linkers: ld.lld makes a hidden one
    // local, missing or not. Only a weak declaration's address test reaches an undefined
    // symbol or a hidden one through the GOT.
    const bool weak = (s.symbol.st_info >> 4) == STB_WEAK;
    const uint8_t visibility = s.symbol.st_other & 3;
    refuse_got_entry(v, e, s.label, weak,
                     weak || (s.value && s.shndx == SHN_UNDEF) || visibility == STV_HIDDEN ||
                         visibility == STV_INTERNAL);
}

// Holds one entry to the rules; a word to adjust goes to `out`.
void judge_entry(kernel_view& v, const relocation_entry& e, std::vector<named_word>* out) {
    if (e.sym == 0) return judge_reference_of_no_symbol(v, e);
    const resolved_symbol s = resolve_symbol(v, e);
    // NONE applies nothing, whatever its symbol.
    if (!s.value && !s.loaded && e.type != R_386_NONE) refuse_reference_to_unloaded(v, e, s);
    if (s.value) {
        if (s.shndx == SHN_ABS && (e.type == R_386_32 || e.type == R_386_32PLT))
            warn_of_value_in_kernel(v, "the word at " + hex(e.where) + " in " + e.target_name + " refers to " +
                                           s.label + ", an absolute symbol (SHN_ABS) of value " +
                                           hex(s.symbol.st_value),
                                    s.symbol.st_value,
                                    "if " + s.label + " stands for an address of the kernel, the word is wrong "
                                    "wherever the kernel is placed above " + hex(KERNEL_LOAD_ADDRESS) + " and " +
                                        s.label + " should be defined inside an output section of the link script "
                                        "to be relative");
        if (e.kind == relocation_kind::relative) judge_relative_reference_to_value(v, e, s);
        // An undefined symbol's value is 0 (an undefined weak one's, say): any other is a
        // place the word would be taken to hold, yet left unrelocated.
        if (s.shndx == SHN_UNDEF && s.symbol.st_value != 0)
            fail(v.name, e.at + " names symbol " + s.label + ", an undefined symbol (SHN_UNDEF) of value " +
                             hex(s.symbol.st_value) + ", not 0, which names no section it could be relocated with");
    }
    // Absolute with ld.bfd, `name = _start - 0xC0000000;` is relative to a section with
    // ld.gold and ld.lld, of the physical value all the same. (An undefined symbol of a
    // value is refused above.)
    if (e.kind == relocation_kind::relative && v.inside(PHYSICAL_RANGE, s.symbol.st_value))
        warn_of_physical_target(v, e,
                                "to " + s.label + ", " +
                                    (s.value ? std::string("an absolute symbol (SHN_ABS)")
                                             : "a symbol of section " + v.label(s.shndx)) +
                                    " of value " + hex(s.symbol.st_value),
                                s.symbol.st_value);
    if (e.kind == relocation_kind::got_entry) return judge_got_load(v, e, s);
    // A value stays as it is, and so does a relative reference when the whole kernel moves.
    if (s.value || e.kind != relocation_kind::absolute) return;
    if (e.type == R_386_16 || e.type == R_386_8)
        fail(v.name, "unsupported relocation type " + relocation_type_name(e.type) + " of an address at " +
                         hex(e.where) + " in " + e.target_name + " (only 32-bit words can be relocated)");
    field_of(v, e, 4);
    out->push_back({e.where, e.section, e.index});
}

}  // namespace

std::vector<named_word> collect_relocations(const elf_file& elf, const std::string& name, uint64_t kernel_end,
                                            std::vector<std::string>* warnings) {
    const std::vector<elf32_section_header> sections = elf.section_headers();
    if (sections.empty()) {
        std::string problem = elf.section_headers_problem();
        fail(name, !problem.empty() ? problem
                                    : "has no section headers, so no relocation sections (link it with "
                                      "--emit-relocs, or give --relocs FILE)");
    }
    kernel_view view{elf, sections, name, round_up(kernel_end, PAGE_SIZE), warnings};
    bool any_relocation_section = false;
    std::vector<named_word> out;
    for (uint32_t i = 0; i < sections.size(); ++i) {
        const elf32_section_header& rs = sections[i];
        if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA) continue;
        any_relocation_section = true;
        const std::string rs_name = view.label(i);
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
                               view.label(rs.sh_info) + "), " + kind +
                               ", as the section it applies to (sh_info), where no word that code refers to lies");
            continue;  // debugging information and the like
        }
        const uint32_t entry_size = rs.sh_type == SHT_REL ? 8 : 12;
        if (rs.sh_size % entry_size)
            fail(name, "relocation section " + rs_name + " holds " + hex(rs.sh_size) +
                           " bytes, not a whole number of " + std::to_string(entry_size) + "-byte " +
                           (rs.sh_type == SHT_REL ? "SHT_REL" : "SHT_RELA") + " entries");
        if (!elf.range_ok(rs.sh_offset, rs.sh_size))
            fail(name, "relocation section " + rs_name + " lies outside the file");
        // Checked once for the section, whether or not its entries name symbols.
        view.table_at(rs.sh_link);
        const std::string target_name = view.label(rs.sh_info);
        for (uint32_t off = 0; off < rs.sh_size; off += entry_size) {
            const uint8_t* p = elf.bytes().data() + rs.sh_offset + off;
            const uint32_t where = read_u32(p), info = read_u32(p + 4);
            const uint32_t type = info & 0xff;
            const std::optional<relocation_kind> kind = kind_of(type);
            if (!kind)
                fail(name, "unsupported relocation type " + relocation_type_name(type) + " at " + hex(where) + " in " +
                               target_name);
            judge_entry(view,
                        {i, off / entry_size, rs, target, target_name, where, type, info >> 8, *kind,
                         "relocation at " + hex(where) + " in " + target_name},
                        &out);
        }
    }
    if (!any_relocation_section)
        fail(name, "has no relocation sections (link it with --emit-relocs, or give --relocs FILE)");
    return out;
}

}  // namespace quarn::mkimage
