#include "kernel_rules.h"

#include <algorithm>

#include "mkimage.h"

namespace quarn::mkimage {
namespace {

constexpr uint32_t VIRTUAL_OFFSET = KERNEL_VIRTUAL_LOAD_ADDRESS - KERNEL_LOAD_ADDRESS;

[[noreturn]] void fail(const std::string& name, const std::string& problem) {
    throw mkimage_error(name + ": " + problem);
}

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

// ld.gold, when the link script has no PHDRS, loads the ELF header and the program header
// table in a segment of their own: a refusal of that segment says so, and how to avoid it.
std::string headers_only_note(const elf32_header& eh, const elf32_program_header& ph) {
    const uint64_t headers_end = eh.e_phoff == ELF_HEADER_SIZE
                                     ? ELF_HEADER_SIZE + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE
                                     : ELF_HEADER_SIZE;
    if (ph.p_offset != 0 || ph.p_filesz > headers_end) return "";
    return "; it holds only the ELF file's headers (file offset 0, " + hex(ph.p_filesz) +
           " bytes: no more than the ELF header and the program header table), which ld.gold loads in a segment of "
           "their own when the link script has no PHDRS: a PHDRS command naming the kernel's own segments, with "
           ":name after each output section, keeps them out";
}

}  // namespace

void check_kernel_ident(const std::vector<uint8_t>& start, const std::string& name) {
    std::string why = elf_file::check_ident(start, ET_EXEC);
    if (!why.empty()) fail(name, why + " (expected an ELF32 i386 executable)");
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

    std::vector<elf32_program_header> segs;
    for (const elf32_program_header& ph : phs)
        if (ph.p_type == PT_LOAD) segs.push_back(ph);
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

    for (size_t i = 0; i < segs.size(); ++i) {
        const elf32_program_header& ph = segs[i];
        const std::string what = "PT_LOAD segment at physical " + hex(ph.p_paddr);
        auto refuse = [&](const std::string& problem) { fail(name, what + problem + headers_only_note(eh, ph)); };
        if (!elf.range_ok(ph.p_offset, ph.p_filesz)) refuse(" lies outside the file");
        if (ph.p_filesz > ph.p_memsz) refuse(" has more file bytes than memory bytes");
        if (ph.p_paddr < KERNEL_LOAD_ADDRESS) refuse(" lies below the load address " + hex(KERNEL_LOAD_ADDRESS));
        if (ph.p_vaddr - ph.p_paddr != VIRTUAL_OFFSET) {
            const std::string linked = " is linked for virtual " + hex(ph.p_vaddr);
            // A higher-half address with no AT() in the link script is the usual cause: the
            // physical address follows from the virtual one. Below that, the virtual one
            // follows from the physical, unless the sum passes 4 GiB.
            if (ph.p_vaddr >= VIRTUAL_OFFSET)
                refuse(linked + ": its physical address should be " + hex(ph.p_vaddr - VIRTUAL_OFFSET) +
                       " (the virtual one less " + hex(VIRTUAL_OFFSET) +
                       "), which the link script gives with AT(), e.g. `.text : AT(ADDR(.text) - 0xC0000000)`");
            if (uint64_t(ph.p_paddr) + VIRTUAL_OFFSET <= UINT32_MAX)
                refuse(linked + ", expected " + hex(ph.p_paddr + VIRTUAL_OFFSET) + " (virtual base " +
                       hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + ")");
            refuse(linked + ", but a segment's virtual address is its physical address plus " + hex(VIRTUAL_OFFSET) +
                   " (virtual base " + hex(KERNEL_VIRTUAL_LOAD_ADDRESS) + "), which for this one passes 4 GiB");
        }
        if (i > 0) {
            const elf32_program_header& prev = segs[i - 1];
            if (uint64_t(prev.p_paddr) + prev.p_memsz > ph.p_paddr)
                fail(name, "PT_LOAD segments overlap in physical memory at " + hex(ph.p_paddr));
        }
    }
    if (segs.front().p_paddr != KERNEL_LOAD_ADDRESS)
        fail(name, "segments are based at " + hex(segs.front().p_paddr) + ", not at the load address " +
                       hex(KERNEL_LOAD_ADDRESS) + headers_only_note(eh, segs.front()));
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
    if (!entry_ok)
        fail(name, "entry point " + hex(eh.e_entry) + " is not a physical address inside a PT_LOAD segment");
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
        if (w - KERNEL_VIRTUAL_LOAD_ADDRESS > relocation_limit)
            fail(name, target + " lies past relocation_limit " + hex(relocation_limit) +
                           ", the start of the kernel's zero-initialised data, above which the image relocates "
                           "nothing");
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
