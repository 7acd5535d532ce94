#include "relocation_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

namespace quarn::mkimage {
namespace {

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

// Bytes of a type's field.
uint32_t field_size(uint32_t type) {
    switch (type) {
    case R_386_16:
    case R_386_PC16: return 2;
    case R_386_8:
    case R_386_PC8: return 1;
    default: return 4;
    }
}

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

// The kernel's ranges from its start to its end rounded up to KERNEL_ALIGNMENT, in its link
// map and where it is loaded: every path places the kernel at a multiple of that, so a
// relative reference to either moves with the kernel, and a word of a value in either is
// most likely an address.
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
    bool is_symtab;     // sh_link names an SHT_SYMTAB section, one a linker writes
    uint32_t count;     // its symbols
    uint32_t extended;  // its SHT_SYMTAB_SHNDX section, 0 when none
};

// A warning for every place that refers to one symbol or target: the first place is named
// and the rest counted, so that a symbol read a thousand times warns once.
struct warning_group {
    std::string singular, plural;  // "the word", "words"
    std::string first_place;       // "at 0x... in .data (R_386_32)"
    std::string subject;           // "of sym, an absolute symbol (SHN_ABS) of value 0x..."
    std::string rest;              // ", inside ...: ...", with the fix line
    uint32_t count;
};

// The kernel as the rules see it, with what they look up once for all its entries.
struct kernel_view {
    const elf_file& elf;
    const std::vector<elf32_section_header>& sections;
    const std::string& name;
    std::vector<elf32_program_header> segments;  // the PT_LOAD segments, in virtual order
    uint32_t range_size;  // from a range's start to the kernel's end rounded up to KERNEL_ALIGNMENT
    uint64_t kernel_end;  // the kernel's end from its start
    uint32_t page_end;    // the same rounded up to the page
    std::unordered_map<uint32_t, symbol_table> tables = {};
    std::unordered_map<uint32_t, uint32_t> extended_tables = {};  // symbol table -> its SHT_SYMTAB_SHNDX
    std::unordered_map<uint32_t, std::optional<uint32_t>> got_addresses = {};
    std::vector<int8_t> held = {};  // per section: -1 not known yet, else whether a segment holds it
    std::vector<std::string> warning_order = {};
    std::map<std::string, warning_group> warnings = {};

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
            auto extended = extended_tables.find(link);
            t = {true, sections[link].sh_size / SYMBOL_SIZE, extended == extended_tables.end() ? 0 : extended->second};
        }
        return tables[link] = t;
    }

    // The GOT's address, from a symbol table's _GLOBAL_OFFSET_TABLE_, defined.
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

    // The segment whose memory holds kernel-virtual `address`, or nullptr.
    const elf32_program_header* segment_at(uint32_t address) const {
        auto after = std::upper_bound(segments.begin(), segments.end(), address,
                                      [](uint32_t a, const elf32_program_header& ph) { return a < ph.p_vaddr; });
        if (after == segments.begin()) return nullptr;
        const elf32_program_header& ph = *(after - 1);
        return uint64_t(address) < uint64_t(ph.p_vaddr) + ph.p_memsz ? &ph : nullptr;
    }

    // The word at kernel-virtual `address` as the kernel finds it loaded: in a segment's
    // file bytes (the image places nothing else).
    std::optional<uint32_t> loaded_word(uint32_t address) const {
        const elf32_program_header* ph = segment_at(address);
        if (!ph || uint64_t(address) + 4 > uint64_t(ph->p_vaddr) + ph->p_filesz) return std::nullopt;
        return read_u32(elf.bytes().data() + ph->p_offset + (address - ph->p_vaddr));
    }

    // Whether PT_LOAD segments hold the section: its file bytes in theirs, or its memory in
    // theirs for one of no file bytes, across neighbouring segments where it spans them.
    // ld.bfd keeps a section placed `:NONE` allocated, with an address no segment loads.
    bool segment_holds(uint32_t index) {
        if (held.empty()) held.assign(sections.size(), -1);
        if (held[index] >= 0) return held[index];
        const elf32_section_header& s = sections[index];
        const bool file_bytes = s.sh_type != SHT_NOBITS;
        const uint64_t end = uint64_t(s.sh_addr) + s.sh_size;
        bool in = (s.sh_flags & SHF_ALLOC) != 0;
        if (in && s.sh_size == 0) {
            // An empty section may end a segment.
            in = segment_at(s.sh_addr) || (s.sh_addr > 0 && segment_at(s.sh_addr - 1));
        }
        for (uint64_t at = s.sh_addr; in && at < end;) {
            const elf32_program_header* ph = segment_at(uint32_t(at));
            const uint64_t held_end = ph ? uint64_t(ph->p_vaddr) + (file_bytes ? ph->p_filesz : ph->p_memsz) : 0;
            in = ph && at < held_end &&
                 (!file_bytes || uint64_t(s.sh_offset) + (at - s.sh_addr) == uint64_t(ph->p_offset) + (at - ph->p_vaddr));
            at = held_end;
        }
        held[index] = in;
        return in;
    }

    void warn(const std::string& key, warning_group group) {
        auto [at, added] = warnings.emplace(key, std::move(group));
        if (added)
            warning_order.push_back(key);
        else
            ++at->second.count;
    }
    void flush_warnings(std::vector<std::string>* out) const {
        for (const std::string& key : warning_order) {
            const warning_group& g = warnings.at(key);
            out->push_back(name + ": " +
                           (g.count == 1 ? g.singular + " " + g.first_place + " " + g.subject
                                         : std::to_string(g.count) + " " + g.plural + " " + g.subject +
                                               ", the first " + g.first_place) +
                           g.rest);
        }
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
    std::string at;          // "relocation at 0x... in .data", for messages
    std::string type_label;  // "R_386_PC32", for messages
    bool got_relative;       // the field holds the target's offset from the GOT
    bool executable() const { return (target.sh_flags & SHF_EXECINSTR) != 0; }
    // "at 0x... in .text (R_386_PC32)", the place a warning names first.
    std::string place() const {
        return "at " + hex(where) + " in " + target_name + " (" + type_label + ")";
    }
};

// The `size` bytes at `offset` from the entry's place lie in the file bytes of the section
// it applies to.
const uint8_t* bytes_at(const kernel_view& v, const relocation_entry& e, int32_t offset, uint32_t size) {
    const uint64_t start = uint64_t(e.where) + offset;
    if (e.target.sh_type == SHT_NOBITS)
        fail(v.name, "relocation target " + hex(e.where) + " lies in " + e.target_name +
                         ", which has no file bytes (SHT_NOBITS: zero-initialised, or NOLOAD in the link script), so "
                         "it holds no word to adjust",
             "a section whose words refer to addresses holds file bytes: drop NOLOAD from " + e.target_name +
                 ", or move the word into the kernel's initialised data");
    if (start < e.target.sh_addr || start + size > uint64_t(e.target.sh_addr) + e.target.sh_size ||
        !v.elf.range_ok(uint64_t(e.target.sh_offset) + (start - e.target.sh_addr), size))
        fail(v.name, "relocation target " + hex(e.where) + " lies outside its section " + e.target_name + " (" +
                         hex(e.target.sh_addr) + "-" + hex(uint64_t(e.target.sh_addr) + e.target.sh_size) + ")");
    return v.elf.bytes().data() + e.target.sh_offset + (start - e.target.sh_addr);
}
const uint8_t* field_of(const kernel_view& v, const relocation_entry& e) {
    return bytes_at(v, e, 0, field_size(e.type));
}

// Why a relative reference to `target` is wrong, for a refusal.
std::string relative_rule(const kernel_view& v, bool got_relative, uint32_t target) {
    return std::string("a relative reference, which the image leaves as it is, holds only for a target that "
                       "moves with the kernel (a symbol of a loaded section, or an address in ") +
           v.range_text(VIRTUAL_RANGE) + " or its " + PHYSICAL_RANGE.name + " range " + v.range_bounds(PHYSICAL_RANGE) +
           "): the kernel " + (got_relative ? "computes " : "reaches ") + hex(target) +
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

// What -fno-pie gives instead: absolute words, which the image relocates to the virtual
// addresses, so they are right only once the kernel runs with paging on.
std::string fno_pie_note() {
    return "; compiled without -fpie, its references become absolute words, which the image relocates to virtual "
           "addresses: right only once paging maps the kernel at its physical addresses plus " +
           script_hex(KERNEL_VIRTUAL_OFFSET) + ", not before";
}

// A relative reference to the physical range is taken, as it moves with the kernel, but
// gives the address only where the kernel runs at its virtual addresses: code linked for
// those and run at the physical ones (as the kernel is entered, before paging) gets
// 0xC0000000 less. `subject` says what the reference reaches; one warning per target.
void warn_of_physical_target(kernel_view& v, const relocation_entry& e, const std::string& key,
                             const std::string& subject, uint32_t target) {
    const uint32_t before_paging = target - KERNEL_VIRTUAL_OFFSET;
    constexpr uint32_t MOVED_TO_20_MIB = 0x400000;
    v.warn("physical:" + key,
           {"the relative reference", "relative references", e.place(), subject,
            ", in " + v.range_text(PHYSICAL_RANGE) + ": the image leaves it as it is, so the kernel gets " +
                hex(target) + " plus the distance it is moved from its link addresses: before paging, at its "
                "physical addresses, " + hex(before_paging) + " (" + hex(before_paging) + " at 16 MiB, " +
                hex(before_paging + MOVED_TO_20_MIB) + " at 20 MiB), and " + hex(target) +
                " plus the move only once it runs at its virtual addresses (physical plus " +
                hex(KERNEL_VIRTUAL_OFFSET) + ")" +
                with_fix("", "to have the address before paging, refer to a kernel symbol instead (`&_start` for the "
                             "kernel's start), which -fpie code gets where it lies"),
            1});
}

// A word that holds a value stays as it is; one whose value lies in the kernel is most
// likely an address that should have been relocated, yet may be a number that happens to
// lie there, so this is a warning, one per value's source. `singular`/`plural` and `subject`
// say which words hold `value` and where it comes from, `fix` what makes it relative.
void warn_of_value_in_kernel(kernel_view& v, const std::string& key, const std::string& singular,
                             const std::string& plural, const std::string& place, const std::string& subject,
                             uint32_t value, const std::string& fix) {
    const kernel_range* range = v.range_of(value);
    if (!range) return;
    v.warn("value:" + key,
           {singular, plural, place, subject,
            ", inside " + v.range_text(*range) + " (from the kernel's start to its end rounded up to " +
                hex(KERNEL_ALIGNMENT) + "): it is left as it is, right for a number, wrong for an address of the "
                "kernel wherever the kernel is placed above " + hex(KERNEL_LOAD_ADDRESS) +
                with_fix("", fix + "; a number needs nothing"),
            1});
}

// Where the entry's GOT entry lies: the GOT's address plus the offset its field holds, as
// the code computes it from its GOT pointer.
std::optional<uint32_t> got_entry_place(kernel_view& v, const relocation_entry& e) {
    const std::optional<uint32_t> got = v.got_address(e.rel.sh_link);
    if (!got) return std::nullopt;
    return *got + read_u32(field_of(v, e));
}

// The fix for a symbol that -fpie code reaches through the GOT: hidden, it is reached
// relative to the code, which is right before paging too.
std::string hide_fix(const std::string& symbol) {
    return "declare " + symbol + " hidden (`__attribute__((visibility(\"hidden\")))` on its declaration, or "
           "`#pragma GCC visibility push(hidden)` before it; -fvisibility=hidden hides definitions only), so that "
           "-fpie code reaches it relative to its own place, right before paging and after" + fno_pie_note();
}

// The GOT's entries hold values that no relocation names, which the image leaves as they
// are: an address there is wrong once the kernel is moved. -fpie code reaches a symbol that
// is not hidden through the GOT, and a weak one's address test too, hidden or not.
// `weak_test`: the symbol is one a weak declaration's address test reaches (declaring it
// hidden does not help).
[[noreturn]] void refuse_got_entry(const kernel_view& v, const relocation_entry& e, const std::string& symbol,
                                   bool weak, bool weak_test) {
    const std::string fix =
        weak_test ? "-fpie code tests a weak symbol's address through the GOT even when it is declared hidden: where "
                    "the symbol is always defined, drop `weak` from its declaration and declare it hidden, so that "
                    "the code reaches it relative to its own place; or compile the file that tests it without -fpie" +
                        fno_pie_note()
                  : hide_fix(symbol);
    fail(v.name,
         e.at + " (" + e.type_label + ") reaches " + symbol + (weak ? ", a weak symbol," : "") +
             " through the GOT, whose entry holds its address, which no relocation names and the image leaves as it "
             "is: wrong once the kernel is moved",
         fix);
}

// Symbol 0 is the absolute section: the field holds a value, or for a relative type its
// target's distance from the field's place (from the GOT's for GOTOFF), or for a GOT load
// the place of an entry that holds a number.
void judge_reference_of_no_symbol(kernel_view& v, const relocation_entry& e) {
    switch (e.kind) {
    case relocation_kind::unchanged: return;
    case relocation_kind::absolute:
        if (e.type == R_386_32 || e.type == R_386_32PLT) {
            const uint32_t value = read_u32(field_of(v, e));
            warn_of_value_in_kernel(v, "number:" + hex(value), "the word", "words", e.place(),
                                    "of no symbol, holding the number " + hex(value), value,
                                    "a word of a kernel address refers to a kernel symbol (`.long _start + 0x10`), "
                                    "which the image relocates");
        }
        return;
    case relocation_kind::got_entry: {
        const std::string& type = e.type_label;
        const std::optional<uint32_t> place = got_entry_place(v, e);
        if (!place)
            fail(v.name, e.at + " (" + type + ") names no symbol, so its GOT entry lies at the GOT's address plus the "
                                "offset it holds, and its symbol table defines no _GLOBAL_OFFSET_TABLE_ to tell the "
                                "GOT's address");
        const std::optional<uint32_t> entry = v.loaded_word(*place);
        if (!entry)
            fail(v.name, e.at + " (" + type + ") names no symbol, and its GOT entry at " + hex(*place) +
                             " (the GOT's address plus the offset it holds) lies outside the kernel's loaded data");
        warn_of_value_in_kernel(v, "got:" + hex(*place), "the GOT load", "GOT loads", e.place(),
                                "of no symbol, whose entry at " + hex(*place) + " holds the number " + hex(*entry),
                                *entry, "an address of the kernel is taken from a kernel symbol (`&_start`)");
        return;
    }
    case relocation_kind::relative: break;
    }
    const uint32_t size = field_size(e.type);
    const uint8_t* field = field_of(v, e);
    uint32_t reached;
    std::string how;
    bool data_word = false;
    if (e.got_relative) {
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
        data_word = e.type != R_386_PLT32 && !e.executable();
        if (data_word) {
            reached = e.where + uint32_t(displacement);
            how = "as a word of data counts it: its own place plus the distance it holds";
        } else {
            reached = e.where + size + uint32_t(displacement);
            how = "as a call or jump counts it: the end of its field plus the displacement it holds";
        }
    }
    if (v.inside(PHYSICAL_RANGE, reached))
        warn_of_physical_target(v, e, hex(reached), "of no symbol, reaching " + hex(reached) + " (" + how + ")",
                                reached);
    if (v.range_of(reached)) return;
    const std::string fix =
        e.got_relative
            ? "take the value itself, an immediate (`movl $" + hex(reached) + ", %eax`), not its offset from the GOT"
        : data_word ? "a word that stands for a fixed address holds the address itself (`.long " + hex(reached) +
                          "`), not its distance from the word"
                    : "to call a fixed address, " + fixed_call_fix(reached);
    fail(v.name,
         e.at + " (" + e.type_label + ") names no symbol and reaches " + hex(reached) + " (" + how +
             "): " + relative_rule(v, e.got_relative, reached),
         fix);
}

// A relocation's symbol, with the section it lies in.
struct resolved_symbol {
    elf32_symbol symbol;
    uint32_t shndx;            // the section index, read from the extended table where st_shndx says so
    bool extended;             // st_shndx is SHN_XINDEX
    bool absolute_or_undefined;  // a value, not a place in a section
    bool loaded;               // it lies in a section that a PT_LOAD segment holds
    std::string label;         // its name, or "#index"
    bool absolute() const { return absolute_or_undefined && shndx == SHN_ABS; }
    bool undefined() const { return absolute_or_undefined && shndx == SHN_UNDEF; }
};

// The symbol must be one of its table's, in a section that exists or of SHN_ABS or SHN_UNDEF,
// and not in the file's own tables: a word of any other would be taken as a value and go
// unrelocated.
resolved_symbol resolve_symbol(kernel_view& v, const relocation_entry& e) {
    const symbol_table symbols = v.table_at(e.rel.sh_link);
    const std::vector<elf32_section_header>& sections = v.sections;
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
    s.absolute_or_undefined = !s.extended && (s.shndx == SHN_UNDEF || s.shndx == SHN_ABS);
    if (s.absolute_or_undefined) return s;
    if (!s.extended && s.shndx >= SHN_LORESERVE)
        fail(v.name, e.at + " (" + e.type_label + ") names symbol " + s.label +
                         " of the reserved section index " + hex(s.shndx) +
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
    s.loaded = v.segment_holds(s.shndx);
    // An assembler refers to a local label through its section's symbol, which has no name.
    if ((s.symbol.st_info & 0xf) == STT_SECTION && s.symbol.st_name == 0) s.label = v.label(s.shndx);
    return s;
}

// A section that no PT_LOAD segment holds is not loaded: gas gives a `.section` of a name
// it does not know no flags, and the linkers place it at address 0, outside every segment;
// ld.bfd keeps one placed `:NONE` allocated, with an address and no file bytes. A reference
// from loaded code or data to a symbol there reaches nothing the kernel has.
[[noreturn]] void refuse_reference_to_unloaded(const kernel_view& v, const relocation_entry& e,
                                               const resolved_symbol& s) {
    const std::string section = v.label(s.shndx);
    const bool allocated = v.sections[s.shndx].sh_flags & SHF_ALLOC;
    const std::string loaded_output = "put the input section into one of the kernel's loaded output sections "
                                      "(`.text : { *(.text) *(" + section + ") }`)";
    fail(v.name,
         e.at + " (" + e.type_label + ") refers to " + s.label + ", a symbol of section " + section +
             ", which the kernel does not load (" +
             (allocated ? "it is allocated at " + hex(v.sections[s.shndx].sh_addr) +
                              " but no PT_LOAD segment holds its bytes: `:NONE` in the link script, say"
                        : std::string("it is not allocated: no SHF_ALLOC flag")) +
             "), so the reference reaches nothing the kernel has",
         allocated ? loaded_output + ", or give its output section a loaded segment (`:data`, not `:NONE`)"
                   : loaded_output + ", or give the section its flags (`.section " + section +
                         ", \"ax\"` for code, `\"aw\"` for data); an output section of its own stays unallocated");
}

// A relative reference to a value stays as it is, so it holds only where its target moves
// with the kernel: an absolute symbol inside the kernel's ranges (ld.gold makes `_end = .;`
// at the top level one, ld.bfd `name = _start - 0xC0000000;`). Value 0 is a missing weak
// function, whose guarded call or jump is never taken; a word of data of it, or GOTOFF of
// it (a missing symbol's address test), would give the distance moved instead of 0.
void judge_relative_reference_to_value(const kernel_view& v, const relocation_entry& e, const resolved_symbol& s) {
    const uint32_t value = s.symbol.st_value;
    const char* kind = s.absolute() ? "an absolute symbol (SHN_ABS)" : "an undefined symbol (SHN_UNDEF)";
    const bool zero_call =
        value == 0 && (e.type == R_386_PLT32 || (!e.got_relative && e.executable()));
    const bool refused = s.absolute() ? !v.range_of(value) && !zero_call : !zero_call;
    if (!refused) return;
    std::string fix;
    if (e.got_relative)
        fix = "make " + s.label + " a constant in the code (`#define` or `enum`) rather than the link script, or, "
              "if it stands for an address of the kernel, define it inside an output section" + fno_pie_note();
    else if (!e.executable())
        fix = "a word that stands for " + s.label + "'s address holds the address itself (`.long " + s.label +
              "`), not its distance from the word";
    else
        fix = "if " + s.label + " is a fixed address to call, " + fixed_call_fix(value) +
              "; if it stands for an address of the kernel, define it inside an output section of the link script";
    fail(v.name,
         e.at + " (" + e.type_label + ") refers to " + s.label + ", " + kind + " of value " +
             hex(value) + ": " + relative_rule(v, e.got_relative, value),
         fix);
}

// ld.gold turns -fpie code's `movl sym@GOT(%reg), %r` of a defined symbol into
// `leal sym@GOTOFF(%reg), %r` and keeps the type: the field is then the symbol's offset
// from the GOT, as a GOTOFF's is.
constexpr uint8_t LEA_OPCODE = 0x8d;
bool rewritten_into_lea(const kernel_view& v, const relocation_entry& e) {
    // The opcode and its ModRM byte come before the displacement.
    return e.type == R_386_GOT32X && e.executable() && e.where - e.target.sh_addr >= 2 &&
           bytes_at(v, e, -2, 1)[0] == LEA_OPCODE;
}

// A GOT load is taken where its entry needs nothing: a missing symbol's entry (undefined, or
// of value 0, as ld.lld makes a hidden weak one local) holds 0 wherever the kernel lies, so
// a weak declaration's address test reads NULL; an absolute symbol's holds its number. An
// entry of an address is refused.
void judge_got_load(kernel_view& v, const relocation_entry& e, const resolved_symbol& s) {
    const bool missing = s.undefined() || s.symbol.st_value == 0;
    if (missing || s.absolute()) {
        const std::optional<uint32_t> place = got_entry_place(v, e);
        if (!place)
            fail(v.name, e.at + " (" + e.type_label + ") reaches " + s.label + " through its GOT entry, which lies at "
                         "the GOT's address plus the offset it holds, and its symbol table defines no "
                         "_GLOBAL_OFFSET_TABLE_ to tell the GOT's address");
        const std::optional<uint32_t> entry = v.loaded_word(*place);
        if (!entry)
            fail(v.name, e.at + " (" + e.type_label + ") reaches " + s.label + " through its GOT entry at " +
                             hex(*place) + " (the GOT's address plus the offset it holds), which lies outside the "
                             "kernel's loaded data");
        if (missing && *entry == 0) return;
        if (s.absolute() && *entry == s.symbol.st_value)
            return warn_of_value_in_kernel(v, "symbol:" + s.label, "the GOT load", "GOT loads", e.place(),
                                           "of " + s.label + ", an absolute symbol (SHN_ABS) of value " +
                                               hex(s.symbol.st_value) + ", whose entry holds that value",
                                           s.symbol.st_value,
                                           "if " + s.label + " stands for an address of the kernel, define it inside "
                                           "an output section of the link script and declare it hidden");
    }
    // A weak symbol keeps its binding only with some linkers: ld.lld makes a hidden one
    // local, missing or not. Only a weak declaration's address test reaches an undefined
    // symbol or a hidden one through the GOT.
    const bool weak = (s.symbol.st_info >> 4) == STB_WEAK;
    const uint8_t visibility = s.symbol.st_other & 3;
    refuse_got_entry(v, e, s.label, weak,
                     weak || s.undefined() || visibility == STV_HIDDEN || visibility == STV_INTERNAL);
}

// A symbol of a loaded section is an address there, relocated as one. ld.bfd makes a number
// assigned inside an output section (`tsym = 0x4000;` within `.data : { }`) such a symbol,
// counted from the section's start: a value outside its section and outside the kernel's
// memory (to its end rounded up to the page) is then no address the kernel has, unless it is
// the kernel's end: a top-level `_end` after `. = ALIGN(0x200000);` is a symbol of the last
// section with ld.bfd and ld.lld, right up to the end rounded up to KERNEL_ALIGNMENT. The
// kernel's physical addresses are its own too (`name = _start - 0xC0000000;` is a symbol of
// a section with ld.gold and ld.lld).
void warn_of_value_outside_section(kernel_view& v, const relocation_entry& e, const resolved_symbol& s) {
    const elf32_section_header& section = v.sections[s.shndx];
    const uint32_t value = s.symbol.st_value;
    const uint64_t section_end = uint64_t(section.sh_addr) + section.sh_size;
    auto in_memory = [&](uint32_t start) { return value >= start && value - start <= v.page_end; };
    // Past the section that ends the kernel, up to the end rounded up to where the next
    // kernel could lie, is the end itself.
    const bool end_of_kernel = section_end >= uint64_t(KERNEL_VIRTUAL_LOAD_ADDRESS) + v.kernel_end &&
                               value >= section_end && v.inside(VIRTUAL_RANGE, value);
    if ((value >= section.sh_addr && value <= section_end) || end_of_kernel || in_memory(KERNEL_VIRTUAL_LOAD_ADDRESS) ||
        in_memory(KERNEL_LOAD_ADDRESS))
        return;
    const std::string name = v.label(s.shndx);
    v.warn("outside:" + s.label,
           {"the reference", "references", e.place(),
            "to " + s.label + ", a symbol of section " + name + " of value " + hex(value),
            ", outside " + name + " (" + hex(section.sh_addr) + "-" + hex(section_end) +
                ") and outside the kernel's memory " + hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + "-" +
                hex(KERNEL_VIRTUAL_LOAD_ADDRESS + v.page_end) + ": the kernel gets " + hex(value) +
                " plus the distance it is moved, no address it has; a linker counts a number assigned inside an "
                "output section (`" + s.label + " = 0x4000;` within `" + name + " : { ... }`) from the section's "
                "start" +
                with_fix("", "assign a number at the link script's top level, outside every output section, or give "
                             "an address a label inside its section"),
            1});
}

// Holds one entry to the rules; a word to adjust goes to `out`.
void judge_entry(kernel_view& v, relocation_entry e, std::vector<named_word>* out) {
    // NONE applies nothing, whatever its symbol and its field.
    if (e.type == R_386_NONE) return;
    field_of(v, e);
    if (e.sym == 0) return judge_reference_of_no_symbol(v, e);
    const resolved_symbol s = resolve_symbol(v, e);
    if (!s.absolute_or_undefined && !s.loaded) refuse_reference_to_unloaded(v, e, s);
    if (e.kind == relocation_kind::got_entry && rewritten_into_lea(v, e)) {
        // Judged as the GOT-relative reference it now is.
        e.kind = relocation_kind::relative;
        e.got_relative = true;
        e.type_label += ", made a lea of the GOT offset by the linker";
    }
    if (s.absolute_or_undefined) {
        if (s.absolute() && (e.type == R_386_32 || e.type == R_386_32PLT))
            warn_of_value_in_kernel(v, "symbol:" + s.label, "the word", "words", e.place(),
                                    "of " + s.label + ", an absolute symbol (SHN_ABS) of value " +
                                        hex(s.symbol.st_value),
                                    s.symbol.st_value,
                                    "if " + s.label + " stands for an address of the kernel, define it inside an "
                                    "output section of the link script, which makes it relative to that section");
        if (e.kind == relocation_kind::relative) judge_relative_reference_to_value(v, e, s);
        // An undefined symbol's value is 0 (an undefined weak one's, say): any other is a
        // place the word would be taken to hold, yet left unrelocated.
        if (s.undefined() && s.symbol.st_value != 0)
            fail(v.name, e.at + " names symbol " + s.label + ", an undefined symbol (SHN_UNDEF) of value " +
                             hex(s.symbol.st_value) + ", not 0, which names no section it could be relocated with");
    } else {
        warn_of_value_outside_section(v, e, s);
    }
    // Absolute with ld.bfd, `name = _start - 0xC0000000;` is relative to a section with
    // ld.gold and ld.lld, of the physical value all the same. (An undefined symbol of a
    // value is refused above.)
    if (e.kind == relocation_kind::relative && v.inside(PHYSICAL_RANGE, s.symbol.st_value))
        warn_of_physical_target(v, e, s.label,
                                "to " + s.label + ", " +
                                    (s.absolute_or_undefined ? std::string("an absolute symbol (SHN_ABS)")
                                                             : "a symbol of section " + v.label(s.shndx)) +
                                    " of value " + hex(s.symbol.st_value),
                                s.symbol.st_value);
    if (e.kind == relocation_kind::got_entry) return judge_got_load(v, e, s);
    // A value stays as it is, and so does a relative reference when the whole kernel moves.
    if (s.absolute_or_undefined || e.kind != relocation_kind::absolute) return;
    if (e.type == R_386_16 || e.type == R_386_8)
        fail(v.name, "unsupported relocation type " + e.type_label + " of an address at " + hex(e.where) + " in " +
                         e.target_name + " (only 32-bit words can be relocated)",
             "hold the address in a 32-bit word (`.long " + s.label + "`)");
    out->push_back({e.where, e.section, e.index});
}

// The thread-local storage types: the image sets up no thread-local storage.
bool is_tls_relocation(uint32_t type) {
    return (type >= R_386_TLS_TPOFF && type <= R_386_TLS_LDM) ||
           (type >= R_386_TLS_GD_32 && type <= R_386_TLS_DESC && type != R_386_SIZE32);
}

// A type the image cannot apply, named with its symbol where the table gives one.
[[noreturn]] void refuse_type(kernel_view& v, const relocation_entry& e) {
    std::string symbol;
    const symbol_table table = v.table_at(e.rel.sh_link);
    if (e.sym != 0 && e.sym < table.count)
        symbol = " of " + v.elf.symbol_label(v.sections, e.rel.sh_link,
                                             v.elf.symbol_at(v.sections[e.rel.sh_link], e.sym), e.sym);
    const std::string problem = "unsupported relocation type " + e.type_label + " at " + hex(e.where) + " in " +
                                e.target_name + symbol;
    if (is_tls_relocation(e.type))
        fail(v.name, problem + ": thread-local storage, which the image sets up none of",
             "make the variable an ordinary one (drop `__thread` or `thread_local`), or keep one per processor "
             "in a structure of the kernel's own");
    if (e.type == R_386_COPY || e.type == R_386_GLOB_DAT || e.type == R_386_JMP_SLOT || e.type == R_386_RELATIVE ||
        e.type == R_386_IRELATIVE)
        fail(v.name, problem + ": a dynamic relocation, which only a position-independent link writes",
             POSITION_DEPENDENT_LINK);
    fail(v.name, problem);
}

}  // namespace

std::vector<named_word> collect_relocations(const elf_file& elf, const std::string& name,
                                            const std::vector<elf32_program_header>& segments,
                                            std::vector<std::string>* warnings) {
    const std::vector<elf32_section_header> sections = elf.section_headers();
    if (sections.empty()) {
        std::string problem = elf.section_headers_problem();
        if (!problem.empty()) fail(name, problem);
        fail(name, "has no section headers, so no relocation sections", EMIT_RELOCS);
    }
    const uint64_t end = kernel_memory_end(segments);
    kernel_view view{elf, sections, name, segments, round_up(end, KERNEL_ALIGNMENT), end, round_up(end, PAGE_SIZE)};
    std::sort(view.segments.begin(), view.segments.end(),
              [](const elf32_program_header& a, const elf32_program_header& b) { return a.p_vaddr < b.p_vaddr; });
    // Each symbol table's extended index table, found in one pass.
    for (uint32_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_SYMTAB_SHNDX) view.extended_tables.emplace(sections[i].sh_link, i);
    bool any_relocation_section = false;
    std::vector<named_word> out;
    for (uint32_t i = 0; i < sections.size(); ++i) {
        const elf32_section_header& rs = sections[i];
        if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA) continue;
        any_relocation_section = true;
        const std::string rs_name = view.label(i);
        // Index 0 is the null section: a relocation section that names it applies to nothing
        // the image could place, and its entries would be lost without a word. A linker
        // writes one only for the dynamic relocations of a position-independent link.
        if (rs.sh_info >= sections.size() || (rs.sh_info == 0 && rs.sh_size != 0)) {
            const bool dynamic = (rs.sh_flags & SHF_ALLOC) ||
                                 (rs.sh_link < sections.size() && sections[rs.sh_link].sh_type == SHT_DYNSYM);
            const std::string problem = "relocation section " + rs_name + " names no section it applies to (sh_info " +
                                        std::to_string(rs.sh_info) + ")";
            if (dynamic)
                fail(name, problem + ": it holds dynamic relocations, so the kernel was linked position-independent",
                     POSITION_DEPENDENT_LINK);
            fail(name, problem);
        }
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
        if (rs.sh_size == 0) continue;
        // Checked once for the section, whatever its entries name: a table that is none, or
        // a damaged one, means the entries are not what they seem.
        if (!view.table_at(rs.sh_link).is_symtab)
            fail(name, "relocation section " + rs_name + " names section " + std::to_string(rs.sh_link) +
                           (rs.sh_link < sections.size() ? " (" + view.label(rs.sh_link) + ")" : std::string()) +
                           " as its symbol table (sh_link), which is none");
        const std::string target_name = view.label(rs.sh_info);
        for (uint32_t off = 0; off < rs.sh_size; off += entry_size) {
            const uint8_t* p = elf.bytes().data() + rs.sh_offset + off;
            const uint32_t where = read_u32(p), info = read_u32(p + 4);
            const uint32_t type = info & 0xff;
            const std::optional<relocation_kind> kind = kind_of(type);
            relocation_entry e{i, off / entry_size, rs, target, target_name, where, type, info >> 8,
                               kind.value_or(relocation_kind::unchanged), "relocation at " + hex(where) + " in " +
                               target_name, relocation_type_name(type), type == R_386_GOTOFF};
            if (!kind) refuse_type(view, e);
            judge_entry(view, e, &out);
        }
    }
    if (!any_relocation_section) fail(name, "has no relocation sections", EMIT_RELOCS);
    view.flush_warnings(warnings);
    return out;
}

}  // namespace quarn::mkimage
