#include "kernel_rules.h"

#include <algorithm>

#include "mkimage.h"

namespace quarn::mkimage {
namespace {


// "entries 0 and 2 of .rel.data", "words 1 and 3 of relocs.bin", or
// "entry 0 of .rel.text and entry 2 of .rel.data".
std::string entries_label(const word_sources& sources, const named_word& a, const named_word& b) {
    if (a.source == b.source)
        return std::string(sources.lists ? "words " : "entries ") + std::to_string(a.index) + " and " +
               std::to_string(b.index) + " of " + sources.name(a.source);
    const char* unit = sources.lists ? "word " : "entry ";
    return unit + std::to_string(a.index) + " of " + sources.name(a.source) + " and " + unit +
           std::to_string(b.index) + " of " + sources.name(b.source);
}

// The linker that made the file, where its output says so: ld.gold writes its version in a
// note of its own, ld.lld in .comment; ld.bfd writes neither, and a link script may discard
// both. Empty when unknown.
std::string linker_name(const elf_file& elf, const std::vector<elf32_section_header>& sections) {
    if (elf.find_section(sections, ".note.gnu.gold-version")) return "ld.gold";
    const elf32_section_header* comment = elf.find_section(sections, ".comment");
    if (!comment || comment->sh_type == SHT_NOBITS || !elf.range_ok(comment->sh_offset, comment->sh_size)) return "";
    const std::string text(reinterpret_cast<const char*>(elf.bytes().data() + comment->sh_offset), comment->sh_size);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 8, "Linker: ") == 0 && text.substr(at, end - at).find("LLD") != std::string::npos)
            return "ld.lld";
        at = end + 1;
    }
    return "";
}

// The allocated sections that lie in the segment, so that a refusal shows which
// one is stray (an orphan note, say): the indexes of the first SECTIONS_NAMED, and in
// `count` how many there are; nothing when the file has no section headers.
constexpr size_t SECTIONS_NAMED = 8;
std::vector<uint32_t> sections_in(const std::vector<elf32_section_header>& sections, const elf32_program_header& ph,
                                  size_t* count) {
    std::vector<uint32_t> held;
    *count = 0;
    for (uint32_t i = 1; i < sections.size(); ++i) {
        const elf32_section_header& s = sections[i];
        if (!(s.sh_flags & SHF_ALLOC)) continue;
        if (s.sh_addr < ph.p_vaddr || uint64_t(s.sh_addr) + s.sh_size > uint64_t(ph.p_vaddr) + ph.p_memsz) continue;
        // A section of file bytes lies in the segment's file bytes too, as linkers map them.
        if (s.sh_type != SHT_NOBITS &&
            (s.sh_offset < ph.p_offset || uint64_t(s.sh_offset) + s.sh_size > uint64_t(ph.p_offset) + ph.p_filesz))
            continue;
        if (++*count <= SECTIONS_NAMED) held.push_back(i);
    }
    return held;
}

// A segment of the ELF header and the program header table and nothing else: linkers load
// them in a segment of their own with some link scripts.
bool holds_only_headers(const elf32_header& eh, const std::vector<elf32_section_header>& sections,
                        const elf32_program_header& ph) {
    // A segment of no file bytes (ld.bfd gives a .bss-only one offset 0) holds no headers.
    if (ph.p_offset != 0 || ph.p_filesz == 0) return false;
    const uint64_t headers_end = eh.e_phoff == ELF_HEADER_SIZE
                                     ? ELF_HEADER_SIZE + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE
                                     : ELF_HEADER_SIZE;
    if (ph.p_filesz <= headers_end) return true;
    // Past them lies room the linker left for more program headers than it wrote (ld.lld
    // counts those of output sections that turn out empty): the segment is the headers'
    // where no section lies in it.
    if (eh.e_phoff != ELF_HEADER_SIZE || sections.empty()) return false;
    size_t count = 0;
    sections_in(sections, ph, &count);
    return count == 0;
}

// The section an AT() example of the segment names: its first named one, else .text.
std::string example_section(const elf_file& elf, const std::vector<elf32_section_header>& sections,
                            const elf32_program_header& ph) {
    size_t count = 0;
    for (uint32_t i : sections_in(sections, ph, &count))
        if (std::string n = elf.section_name(sections, i); !n.empty()) return n;
    return ".text";
}

// A problem and the change to the link script that puts it right.
struct refusal {
    std::string problem, fix;
};

// The link script's start that every kernel needs, as messages spell it.
std::string script_start() { return "`. = " + script_hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + ";`"; }
std::string at_example(const std::string& section) {
    return "`" + section + " : AT(ADDR(" + section + ") - " + script_hex(KERNEL_VIRTUAL_OFFSET) + ")`";
}

// A refusal of that segment says so, and the link script that keeps them out with any
// linker; empty when the segment is no headers' segment.
refusal headers_only_note(const elf_file& elf, const std::vector<elf32_section_header>& sections,
                          const elf32_program_header& ph) {
    if (!holds_only_headers(elf.header(), sections, ph)) return {};
    const std::string linker = linker_name(elf, sections);
    const std::string plus_headers = "`" + script_hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + " + SIZEOF_HEADERS`";
    std::string cause;
    if (linker == "ld.gold")
        cause = "ld.gold loads in a segment of their own when the link script has no PHDRS command";
    else if (linker == "ld.lld")
        cause = "ld.lld loads in a segment of their own when the link script has no PHDRS command and starts at " +
                plus_headers;
    else
        cause = "a linker loads in a segment of their own when the link script has no PHDRS command (some only "
                "when it starts at " + plus_headers + ")";
    return {"; it holds only the ELF file's headers (file offset 0, " + hex(ph.p_filesz) +
                " bytes: the ELF header, the program header table and no section), which " + cause,
            "start the link script at " + script_start() + " itself, not " + plus_headers +
                ", and name the kernel's own segments in a PHDRS command, with :name after each output section"};
}

// "section .text", "sections .data, .bss", "no section"; empty when the file has no section
// headers to tell.
std::string sections_held(const elf_file& elf, const std::vector<elf32_section_header>& sections,
                          const elf32_program_header& ph) {
    if (sections.empty()) return "";
    size_t count = 0;
    const std::vector<uint32_t> indexes = sections_in(sections, ph, &count);
    if (indexes.empty()) return "no section";
    std::string held = indexes.size() == 1 ? "section " : "sections ";
    for (size_t i = 0; i < indexes.size(); ++i) held += (i ? ", " : "") + elf.section_label(sections, indexes[i]);
    if (count > indexes.size()) held += " and " + std::to_string(count - indexes.size()) + " more";
    return held;
}

// What is wrong with a segment whose virtual address is not its physical one plus
// KERNEL_VIRTUAL_OFFSET, and the changes to the link script that put it right. A link
// script without AT() gives both addresses alike; AT() alone fixes that only where the
// virtual address is one the kernel may have (0xC1000000 up, the lowest segment there):
// added to a script linked at 0x1000000 it gives physical 0x41000000.
refusal address_mismatch(const elf32_program_header& ph, uint32_t lowest_vaddr, uint32_t lowest_paddr,
                         const std::string& first_section) {
    const std::string linked = " is linked for virtual " + hex(ph.p_vaddr);
    const std::string both = "start the link script at " + script_start() + " and give each output section AT(), e.g. " +
                             at_example(first_section);
    if (ph.p_vaddr >= KERNEL_VIRTUAL_LOAD_ADDRESS && lowest_vaddr == KERNEL_VIRTUAL_LOAD_ADDRESS)
        return {linked + ": its physical address should be " + hex(ph.p_vaddr - KERNEL_VIRTUAL_OFFSET) +
                    " (the virtual one less " + hex(KERNEL_VIRTUAL_OFFSET) + ")",
                "give each output section AT(), e.g. " + at_example(first_section)};
    if (uint64_t(ph.p_paddr) + KERNEL_VIRTUAL_OFFSET <= UINT32_MAX && lowest_paddr == KERNEL_LOAD_ADDRESS) {
        const std::string problem = linked + ", expected " + hex(ph.p_paddr + KERNEL_VIRTUAL_OFFSET) +
                                    " (its physical address plus " + hex(KERNEL_VIRTUAL_OFFSET) + ", virtual base " +
                                    hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + ")";
        // Linked with no AT(): moving the virtual address alone would move the physical one too.
        if (ph.p_vaddr == ph.p_paddr)
            return {problem, "make both changes: " + both + "; either alone is refused again"};
        return {problem, "start the link script at " + script_start() + ", keeping each output section's AT(), e.g. " +
                             at_example(first_section)};
    }
    return {linked + " and physical " + hex(ph.p_paddr) + ", and neither is right: a kernel is linked for virtual " +
                hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + " and up, each segment at physical its virtual address less " +
                hex(KERNEL_VIRTUAL_OFFSET),
            both};
}

}  // namespace

void check_kernel_ident(const std::vector<uint8_t>& start, const std::string& name) {
    std::string why = elf_file::check_ident(start, ET_EXEC);
    if (why.empty()) return;
    // ld.lld -pie (and -shared) writes ET_DYN.
    if (elf_file::check_ident(start, ET_DYN).empty())
        fail(name, "not an ELF executable: it is linked position-independent (ET_DYN)", POSITION_DEPENDENT_LINK);
    fail(name, why + " (expected an ELF32 i386 executable)");
}

void check_program_header_count(uint64_t count, const std::string& what, const std::string& name) {
    if (count <= MAX_PROGRAM_HEADERS) return;
    fail(name, std::to_string(count) + " " + what + ", more than the image can take: it copies their program "
               "headers (" + std::to_string(PROGRAM_HEADER_SIZE) + " bytes each) into its " + hex(quarn::HEAP_SIZE) +
               "-byte decompressor heap, which holds at most " + std::to_string(MAX_PROGRAM_HEADERS));
}

std::vector<elf32_program_header> check_kernel_segments(const elf_file& elf, const std::string& name) {
    const elf32_header& eh = elf.header();
    if (eh.e_phnum != 0 && eh.e_phentsize != PROGRAM_HEADER_SIZE)
        fail(name, "program headers are not 32 bytes each");
    std::vector<elf32_program_header> phs = elf.program_headers();
    if (eh.e_phnum != 0 && phs.empty()) fail(name, "program header table lies outside the file");

    // A segment of no bytes loads nothing: ld.bfd writes one at address 0 for a PHDRS
    // segment that no section goes into. The image leaves it out.
    std::vector<elf32_program_header> segs;
    for (const elf32_program_header& ph : phs)
        if (ph.p_type == PT_LOAD && (ph.p_memsz != 0 || ph.p_filesz != 0)) segs.push_back(ph);
    if (segs.empty()) fail(name, "has no PT_LOAD segment");
    // The image carries these program headers and no others.
    check_program_header_count(segs.size(), "PT_LOAD segments", name);
    // In physical order; segments of one address keep the table's order (a sort of their
    // indexes: std::stable_sort's temporary buffer is warned of, see named_before).
    std::vector<size_t> order(segs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return segs[a].p_paddr != segs[b].p_paddr ? segs[a].p_paddr < segs[b].p_paddr : a < b;
    });
    std::vector<elf32_program_header> in_order;
    for (size_t i : order) in_order.push_back(segs[i]);
    segs.swap(in_order);

    uint32_t lowest_vaddr = UINT32_MAX;
    for (const elf32_program_header& ph : segs) lowest_vaddr = std::min(lowest_vaddr, ph.p_vaddr);
    const uint32_t lowest_paddr = segs.front().p_paddr;
    // Read only for a refusal: a kernel may have tens of thousands of sections. The headers'
    // own segment is told how to keep them out instead of the fix given.
    auto refuse_segment = [&](const elf32_program_header& ph, const std::string& problem, const std::string& fix) {
        const std::vector<elf32_section_header> sections = elf.section_headers();
        const std::string held = sections_held(elf, sections, ph);
        const refusal note = headers_only_note(elf, sections, ph);
        const std::string what = "PT_LOAD segment at physical " + hex(ph.p_paddr) +
                                 (held.empty() ? "" : " (" + held + ")") + problem + note.problem;
        const std::string& to_do = note.fix.empty() ? fix : note.fix;
        if (to_do.empty()) fail(name, what);
        fail(name, what, to_do);
    };
    for (size_t i = 0; i < segs.size(); ++i) {
        const elf32_program_header& ph = segs[i];
        auto refuse = [&](const std::string& problem, const std::string& fix = {}) { refuse_segment(ph, problem, fix); };
        if (!elf.range_ok(ph.p_offset, ph.p_filesz)) refuse(" lies outside the file");
        if (ph.p_filesz > ph.p_memsz) refuse(" has more file bytes than memory bytes");
        const bool linked_right = ph.p_vaddr - ph.p_paddr == KERNEL_VIRTUAL_OFFSET;
        if (ph.p_paddr < KERNEL_LOAD_ADDRESS) {
            const std::vector<elf32_section_header> sections = elf.section_headers();
            refuse(" lies below the load address " + hex(KERNEL_LOAD_ADDRESS) + ": a kernel is linked for virtual " +
                       hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + " and physical " + hex(KERNEL_LOAD_ADDRESS) +
                       " up, each section at physical its virtual address less " + hex(KERNEL_VIRTUAL_OFFSET),
                   "start the link script at " + script_start() +
                       (linked_right ? std::string()
                                     : " and give each output section AT(), e.g. " +
                                           at_example(example_section(elf, sections, ph))));
        }
        if (!linked_right) {
            const std::vector<elf32_section_header> sections = elf.section_headers();
            // The ELF file's headers are placed by no output section: no AT() moves them.
            if (holds_only_headers(eh, sections, ph))
                refuse(" is linked for virtual " + hex(ph.p_vaddr) + ", not its physical address plus " +
                       hex(KERNEL_VIRTUAL_OFFSET));
            const refusal mismatch = address_mismatch(ph, lowest_vaddr, lowest_paddr, example_section(elf, sections, ph));
            refuse(mismatch.problem, mismatch.fix);
        }
        if (i > 0) {
            const elf32_program_header& prev = segs[i - 1];
            if (uint64_t(prev.p_paddr) + prev.p_memsz > ph.p_paddr)
                fail(name, "PT_LOAD segments overlap in physical memory at " + hex(ph.p_paddr));
        }
    }
    if (segs.front().p_paddr != KERNEL_LOAD_ADDRESS) {
        const std::vector<elf32_section_header> sections = elf.section_headers();
        std::string held_by_lowest = sections_held(elf, sections, segs.front());
        if (!held_by_lowest.empty()) held_by_lowest = " (the lowest segment holds " + held_by_lowest + ")";
        // Every segment is linked for its physical address plus KERNEL_VIRTUAL_OFFSET by now,
        // so the link script starts past 0xC1000000; the headers' own segment is told how to
        // keep them out instead.
        const refusal note = headers_only_note(elf, sections, segs.front());
        const std::string problem = "segments are based at " + hex(segs.front().p_paddr) +
                                    ", not at the load address " + hex(KERNEL_LOAD_ADDRESS) + held_by_lowest;
        if (!note.fix.empty()) fail(name, problem + note.problem, note.fix);
        fail(name, problem + ": the kernel's first segment starts at virtual " + hex(KERNEL_VIRTUAL_LOAD_ADDRESS) +
                       ", physical " + hex(KERNEL_LOAD_ADDRESS),
             "start the link script at " + script_start() + " itself, not `" + script_hex(KERNEL_VIRTUAL_LOAD_ADDRESS) +
                 " + SIZEOF_HEADERS` or past it");
    }
    const uint64_t end = KERNEL_LOAD_ADDRESS + kernel_memory_end(segs);
    if (end - 1 > KERNEL_WINDOW_END)
        fail(name, "kernel too large: it ends at " + hex(end) + ", beyond " + hex(KERNEL_WINDOW_END));

    // The image places only the file bytes and never clears a segment's tail, so the entry
    // must lie in bytes the file provides.
    bool entry_ok = false;
    for (const elf32_program_header& s : segs) {
        if (eh.e_entry < s.p_paddr || uint64_t(eh.e_entry) >= uint64_t(s.p_paddr) + s.p_memsz) continue;
        if (uint64_t(eh.e_entry) >= uint64_t(s.p_paddr) + s.p_filesz)
            fail(name, "entry point " + hex(eh.e_entry) + " lies in the zero-initialised tail of the PT_LOAD segment "
                       "at physical " + hex(s.p_paddr) + " (past its file bytes), which the image never clears");
        entry_ok = true;
    }
    if (!entry_ok) {
        // The kernel is entered at its physical addresses: ENTRY() of a label gives its
        // virtual one.
        bool virtual_entry = false;
        for (const elf32_program_header& s : segs)
            if (eh.e_entry >= s.p_vaddr && uint64_t(eh.e_entry) < uint64_t(s.p_vaddr) + s.p_filesz) virtual_entry = true;
        const std::string problem = "entry point " + hex(eh.e_entry) + " is not a physical address inside a PT_LOAD "
                                    "segment" +
                                    (virtual_entry ? ": it is a virtual one, where the kernel runs only once paging "
                                                     "maps it there, and the image enters it at its physical addresses"
                                                   : std::string());
        fail(name, problem,
             "name a physical entry: `ENTRY(start_physical)` with `start_physical = _start - " +
                 script_hex(KERNEL_VIRTUAL_OFFSET) + ";` at the link script's top level (outside SECTIONS)");
    }
    return segs;
}

uint64_t kernel_memory_end(const std::vector<elf32_program_header>& segments) {
    uint64_t end = 0;
    for (const elf32_program_header& ph : segments)
        end = std::max<uint64_t>(end, uint64_t(ph.p_paddr) + ph.p_memsz - KERNEL_LOAD_ADDRESS);
    return end;
}

std::vector<named_word> read_relocation_list(const uint8_t* list, uint64_t size, const std::string& name,
                                             const std::string& list_name) {
    if (size < 4 || size % 4 || read_u32(list) != 0)
        fail(name, list_name + " is not a list of 32-bit words starting with the 0 terminator");
    std::vector<named_word> words;
    for (uint64_t i = 4; i < size; i += 4) {
        uint32_t w = read_u32(list + i);
        if (w == 0) fail(name, list_name + " holds a 0 entry after its terminator");
        words.push_back({w, 0, static_cast<uint32_t>(i / 4)});
    }
    return words;
}

void check_relocation_words(const std::vector<named_word>& words, const word_sources& sources,
                            const std::vector<elf32_program_header>& segments, uint32_t relocation_limit,
                            const std::string& name) {
    for (const named_word& r : words) {
        const uint32_t w = r.where;
        std::string target = "relocation target " + hex(w);
        if (sources.name_each_word)
            target += std::string(sources.lists ? " (word " : " (entry ") + std::to_string(r.index) + " of " +
                      sources.name(r.source) + ")";
        bool inside = false;
        for (const elf32_program_header& s : segments)
            if (w >= s.p_vaddr && uint64_t(w) + 4 <= uint64_t(s.p_vaddr) + s.p_filesz) inside = true;
        if (!inside) fail(name, target + " lies outside the kernel's loaded data");
        // The image refuses to adjust any word above the limit, wherever it lies.
        if (w - KERNEL_VIRTUAL_LOAD_ADDRESS > relocation_limit) {
            const std::string problem =
                target + (sources.section ? " in " + sources.section(r.source) : std::string()) +
                " lies past relocation_limit " + hex(relocation_limit) + " (" +
                hex(KERNEL_VIRTUAL_LOAD_ADDRESS + relocation_limit) +
                "), the start of the kernel's zero-initialised data, above which the image relocates nothing";
            if (!sources.section) fail(name, problem);
            fail(name, problem,
                 "place the zero-initialised data (.bss, COMMON) last in the link script, after every section of file "
                 "bytes");
        }
    }
    // A word named twice gets the offset twice, and of two overlapping words the second
    // adjustment lands in the middle of the first.
    std::vector<named_word> by_address = words;
    std::sort(by_address.begin(), by_address.end(), named_before);
    for (size_t i = 1; i < by_address.size(); ++i) {
        const named_word& a = by_address[i - 1];
        const named_word& b = by_address[i];
        if (b.where - a.where >= 4) continue;
        std::string entries = entries_label(sources, a, b);
        if (a.where == b.where) fail(name, "relocation word " + hex(a.where) + " is named twice, by " + entries);
        fail(name, "relocation words " + hex(a.where) + " and " + hex(b.where) + " overlap (named by " + entries +
                       ")");
    }
}

}  // namespace quarn::mkimage
