// Turning the kernel's ELF file into the unpacked image: a stripped ELF file laid out
// so that placing its segments in table order never overwrites bytes still to be
// moved, followed by the relocation list.
#include <algorithm>
#include <cstdio>

#include "elf32.h"
#include "mkimage.h"

namespace quarn::mkimage {
namespace {

constexpr uint32_t VIRTUAL_OFFSET = KERNEL_VIRTUAL_LOAD_ADDRESS - KERNEL_LOAD_ADDRESS;

[[noreturn]] void fail(const std::string& name, const std::string& problem) {
    throw mkimage_error(name + ": " + problem);
}

struct segment {
    elf32_program_header ph;
    uint32_t offset() const { return ph.p_paddr - KERNEL_LOAD_ADDRESS; }  // from the kernel start
};

const char* relocation_type_name(uint32_t type) {
    switch (type) {
    case R_386_16: return "R_386_16";
    case R_386_8: return "R_386_8";
    case 3: return "R_386_GOT32";
    case 43: return "R_386_GOT32X";
    case 5: return "R_386_COPY";
    case 6: return "R_386_GLOB_DAT";
    case 7: return "R_386_JMP_SLOT";
    case 8: return "R_386_RELATIVE";
    case 42: return "R_386_IRELATIVE";
    default: return nullptr;
    }
}

// A section's name for messages, or its number when it has none.
std::string section_label(const elf_file& elf, const std::vector<elf32_section_header>& sections, uint32_t i) {
    std::string n = elf.section_name(sections, i);
    return n.empty() ? "#" + std::to_string(i) : n;
}

// A word the relocation list names, with the entry that named it, so that a refusal can
// point at both entries of a word named twice.
constexpr uint32_t PREPARED_LIST = UINT32_MAX;  // `section` of an entry of the --relocs list
struct named_word {
    uint32_t where;    // kernel-virtual address
    uint32_t section;  // relocation section index, or PREPARED_LIST
    uint32_t index;    // entry in that section, or word in the list (the terminator is word 0)
};

// "entries 0 and 2 of .rel.data", "words 1 and 3 of the prepared relocation list", or
// "entry 0 of .rel.text and entry 2 of .rel.data".
std::string entries_label(const elf_file& elf, const std::vector<elf32_section_header>& sections,
                          const named_word& a, const named_word& b) {
    auto source = [&](const named_word& w) {
        return w.section == PREPARED_LIST ? std::string("the prepared relocation list")
                                          : section_label(elf, sections, w.section);
    };
    const bool prepared = a.section == PREPARED_LIST;  // then both are: there is one source
    if (a.section == b.section)
        return std::string(prepared ? "words " : "entries ") + std::to_string(a.index) + " and " +
               std::to_string(b.index) + " of " + source(a);
    return "entry " + std::to_string(a.index) + " of " + source(a) + " and entry " + std::to_string(b.index) +
           " of " + source(b);
}

// Kernel-virtual addresses of the words that hold absolute addresses, from the
// relocation sections that apply to loaded sections.
std::vector<named_word> collect_relocations(const elf_file& elf, const std::string& name) {
    std::vector<elf32_section_header> sections = elf.section_headers();
    if (sections.empty())
        fail(name, "has no section headers, so no relocation sections (link it with --emit-relocs, "
                   "or give --relocs FILE)");
    bool any_relocation_section = false;
    std::vector<named_word> out;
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
        if (!(target.sh_flags & SHF_ALLOC)) continue;  // debugging information and the like
        uint32_t entry_size = rs.sh_type == SHT_REL ? 8 : 12;
        if (!elf.range_ok(rs.sh_offset, rs.sh_size) || rs.sh_size % entry_size)
            fail(name, "relocation section " + rs_name + " lies outside the file");
        std::vector<elf32_symbol> symbols = elf.symbols(sections, rs.sh_link);
        std::string target_name = section_label(elf, sections, rs.sh_info);
        for (uint32_t off = 0; off < rs.sh_size; off += entry_size) {
            const uint8_t* p = elf.bytes().data() + rs.sh_offset + off;
            uint32_t where = read_u32(p), info = read_u32(p + 4);
            uint32_t type = info & 0xff, sym = info >> 8;
            bool absolute_kind = type == R_386_32 || type == R_386_32PLT || type == R_386_16 ||
                                 type == R_386_8;
            bool relative_kind = type == R_386_NONE || type == R_386_PC32 || type == R_386_PLT32 ||
                                 type == R_386_GOTPC || type == R_386_GOTOFF ||
                                 type == R_386_PC16 || type == R_386_PC8;
            if (relative_kind) continue;  // unchanged when the whole kernel moves
            if (!absolute_kind) {
                const char* tn = relocation_type_name(type);
                fail(name, std::string("unsupported relocation type ") +
                               (tn ? tn : std::to_string(type)) + " at " + hex(where) + " in " +
                               target_name);
            }
            if (sym >= symbols.size() && sym != 0)
                fail(name, "relocation at " + hex(where) + " names a symbol that does not exist");
            // A reference to an absolute or undefined symbol is a value, not an address.
            if (sym == 0) continue;
            uint16_t shndx = symbols[sym].st_shndx;
            if (shndx == SHN_UNDEF || shndx >= SHN_LORESERVE) continue;
            if (shndx >= sections.size()) {
                std::string sym_name = elf.symbol_name(sections, rs.sh_link, symbols[sym]);
                fail(name, "relocation at " + hex(where) + " in " + target_name + " names symbol " +
                               (sym_name.empty() ? "#" + std::to_string(sym) : sym_name) + " of section " +
                               std::to_string(shndx) + ", which does not exist");
            }
            if (!(sections[shndx].sh_flags & SHF_ALLOC)) continue;
            if (type == R_386_16 || type == R_386_8)
                fail(name, std::string("unsupported relocation type ") + relocation_type_name(type) +
                               " of an address at " + hex(where) + " in " + target_name +
                               " (only 32-bit words can be relocated)");
            if (target.sh_type == SHT_NOBITS || where < target.sh_addr ||
                uint64_t(where) + 4 > uint64_t(target.sh_addr) + target.sh_size)
                fail(name, "relocation target " + hex(where) + " lies outside its section " + target_name);
            out.push_back({where, i, off / entry_size});
        }
    }
    if (!any_relocation_section)
        fail(name, "has no relocation sections (link it with --emit-relocs, or give --relocs FILE)");
    return out;
}

}  // namespace

void check_kernel_ident(const std::vector<uint8_t>& start, const std::string& name) {
    std::string why = elf_file::check_ident(start, ET_EXEC);
    if (!why.empty()) fail(name, why + " (expected an ELF32 i386 executable)");
}

prepared_kernel prepare_kernel(const std::vector<uint8_t>& bytes, const std::string& name,
                               const std::vector<uint8_t>* prepared_relocations) {
    check_kernel_ident(bytes, name);
    elf_file elf(bytes);
    const elf32_header& eh = elf.header();

    if (eh.e_phnum != 0 && eh.e_phentsize != PROGRAM_HEADER_SIZE)
        fail(name, "program headers are not 32 bytes each");
    std::vector<elf32_program_header> phs = elf.program_headers();
    if (eh.e_phnum != 0 && phs.empty()) fail(name, "program header table lies outside the file");

    std::vector<segment> segs;
    for (const elf32_program_header& ph : phs)
        if (ph.p_type == PT_LOAD) segs.push_back({ph});
    if (segs.empty()) fail(name, "has no PT_LOAD segment");
    std::stable_sort(segs.begin(), segs.end(),
                     [](const segment& a, const segment& b) { return a.ph.p_paddr < b.ph.p_paddr; });

    uint64_t end = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        const elf32_program_header& ph = segs[i].ph;
        std::string what = "PT_LOAD segment at physical " + hex(ph.p_paddr);
        if (!elf.range_ok(ph.p_offset, ph.p_filesz)) fail(name, what + " lies outside the file");
        if (ph.p_filesz > ph.p_memsz) fail(name, what + " has more file bytes than memory bytes");
        if (ph.p_paddr < KERNEL_LOAD_ADDRESS)
            fail(name, what + " lies below the load address " + hex(KERNEL_LOAD_ADDRESS));
        if (ph.p_vaddr - ph.p_paddr != VIRTUAL_OFFSET)
            fail(name, what + " is linked for virtual " + hex(ph.p_vaddr) + ", expected " +
                           hex(uint32_t(ph.p_paddr + VIRTUAL_OFFSET)) + " (virtual base " +
                           hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + ")");
        if (i > 0) {
            const elf32_program_header& prev = segs[i - 1].ph;
            if (uint64_t(prev.p_paddr) + prev.p_memsz > ph.p_paddr)
                fail(name, "PT_LOAD segments overlap in physical memory at " + hex(ph.p_paddr));
        }
        end = std::max<uint64_t>(end, uint64_t(ph.p_paddr) + ph.p_memsz);
    }
    if (segs.front().ph.p_paddr != KERNEL_LOAD_ADDRESS)
        fail(name, "segments are based at " + hex(segs.front().ph.p_paddr) + ", not at the load address " +
                       hex(KERNEL_LOAD_ADDRESS));
    if (end - 1 > KERNEL_WINDOW_END)
        fail(name, "kernel too large: it ends at " + hex(end) + ", beyond " + hex(KERNEL_WINDOW_END));

    // The image places only the file bytes and never clears a segment's tail, so the entry
    // must lie in bytes the file provides.
    bool entry_ok = false;
    for (const segment& s : segs) {
        if (eh.e_entry < s.ph.p_paddr || uint64_t(eh.e_entry) >= uint64_t(s.ph.p_paddr) + s.ph.p_memsz) continue;
        if (uint64_t(eh.e_entry) >= uint64_t(s.ph.p_paddr) + s.ph.p_filesz)
            fail(name, "entry point " + hex(eh.e_entry) + " lies in the zero-initialised tail of the PT_LOAD segment "
                       "at physical " + hex(s.ph.p_paddr) + " (past its file bytes), which the image never clears");
        entry_ok = true;
    }
    if (!entry_ok)
        fail(name, "entry point " + hex(eh.e_entry) + " is not a physical address inside a PT_LOAD segment");

    prepared_kernel out;
    out.memory_need = round_up(end - KERNEL_LOAD_ADDRESS, PAGE_SIZE);

    // Zero-initialised data starts at the lowest loaded NOBITS section, or, without
    // section headers, where the first segment's file bytes end short of its memory.
    uint64_t zero_start = end - KERNEL_LOAD_ADDRESS;
    std::vector<elf32_section_header> sections = elf.section_headers();
    bool have_nobits = false;
    for (const elf32_section_header& s : sections)
        if (s.sh_type == SHT_NOBITS && (s.sh_flags & SHF_ALLOC) && !(s.sh_flags & SHF_TLS) && s.sh_size) {
            zero_start = std::min<uint64_t>(zero_start, uint32_t(s.sh_addr - KERNEL_VIRTUAL_LOAD_ADDRESS));
            have_nobits = true;
        }
    if (!have_nobits)
        for (const segment& s : segs)
            if (s.ph.p_memsz > s.ph.p_filesz) {
                zero_start = std::min<uint64_t>(zero_start, s.offset() + s.ph.p_filesz);
                break;
            }
    out.relocation_limit = static_cast<uint32_t>(zero_start);

    // Executable regions: runs of neighbouring executable segments, in 4 KiB pages.
    std::vector<std::pair<uint32_t, uint32_t>> regions;  // [start, end) from the kernel start
    for (const segment& s : segs) {
        if (!(s.ph.p_flags & PF_X) || s.ph.p_memsz == 0) continue;
        uint32_t start = s.offset() / PAGE_SIZE * PAGE_SIZE;
        uint32_t stop = round_up(uint64_t(s.offset()) + s.ph.p_memsz, PAGE_SIZE);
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

    // The relocation list.
    std::vector<named_word> relocs;
    if (prepared_relocations) {
        const std::vector<uint8_t>& r = *prepared_relocations;
        if (r.size() < 4 || r.size() % 4 || read_u32(r.data()) != 0)
            fail(name, "prepared relocation list is not a list of 32-bit words starting with the 0 terminator");
        for (size_t i = 4; i < r.size(); i += 4) {
            uint32_t w = read_u32(r.data() + i);
            if (w == 0) fail(name, "prepared relocation list holds a 0 entry after its terminator");
            relocs.push_back({w, PREPARED_LIST, static_cast<uint32_t>(i / 4)});
        }
    } else {
        relocs = collect_relocations(elf, name);
    }
    // The list from relocation sections is written in address order; a prepared one as given.
    std::vector<named_word> by_address = relocs;
    std::stable_sort(by_address.begin(), by_address.end(),
                     [](const named_word& a, const named_word& b) { return a.where < b.where; });
    if (!prepared_relocations) relocs = by_address;
    for (const named_word& r : relocs) {
        uint32_t w = r.where;
        bool inside = false;
        for (const segment& s : segs)
            if (w >= s.ph.p_vaddr && uint64_t(w) + 4 <= uint64_t(s.ph.p_vaddr) + s.ph.p_filesz)
                inside = true;
        if (!inside) fail(name, "relocation target " + hex(w) + " lies outside the kernel's loaded data");
        // The image refuses to adjust any word above the limit, wherever it lies.
        if (w - KERNEL_VIRTUAL_LOAD_ADDRESS > out.relocation_limit)
            fail(name, "relocation target " + hex(w) + " lies past relocation_limit " + hex(out.relocation_limit) +
                           ", the start of the kernel's zero-initialised data, above which the image relocates "
                           "nothing");
    }
    // The image adds the load offset once per entry: a word named twice gets it twice, and
    // of two overlapping words the second adjustment lands in the middle of the first.
    for (size_t i = 1; i < by_address.size(); ++i) {
        const named_word& a = by_address[i - 1];
        const named_word& b = by_address[i];
        if (b.where - a.where >= 4) continue;
        std::string entries = entries_label(elf, sections, a, b);
        if (a.where == b.where) fail(name, "relocation word " + hex(a.where) + " is named twice, by " + entries);
        fail(name, "relocation words " + hex(a.where) + " and " + hex(b.where) + " overlap (named by " + entries +
                       ")");
    }
    out.relocation_count = static_cast<uint32_t>(relocs.size());

    // Stripped ELF: header, the PT_LOAD program headers, then each segment's bytes at a
    // file offset at or above its destination offset (and congruent to it modulo the
    // page, as an ELF loader would want), in physical order.
    uint64_t offset = ELF_HEADER_SIZE + uint64_t(segs.size()) * PROGRAM_HEADER_SIZE;
    std::vector<elf32_program_header> out_phs;
    for (const segment& s : segs) {
        elf32_program_header ph = s.ph;
        uint64_t dest = s.offset();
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
        if (segs[i].ph.p_filesz)
            std::memcpy(out.unpacked.data() + out_phs[i].p_offset, bytes.data() + segs[i].ph.p_offset,
                        segs[i].ph.p_filesz);
    uint8_t* list = out.unpacked.data() + out.elf_size;
    write_u32(list, 0);
    for (size_t i = 0; i < relocs.size(); ++i) write_u32(list + 4 * (i + 1), relocs[i].where);
    return out;
}

}  // namespace quarn::mkimage
