// Turning the kernel's ELF file into the unpacked image: a stripped ELF file laid out
// so that placing its segments in table order never overwrites bytes still to be
// moved, followed by the relocation list.
#include <algorithm>
#include <cstdio>

#include "elf32.h"
#include "kernel_rules.h"
#include "mkimage.h"
#include "relocation_rules.h"

namespace quarn::mkimage {
namespace {

// A segment's place from the kernel's start.
uint32_t kernel_offset(const elf32_program_header& ph) { return ph.p_paddr - KERNEL_LOAD_ADDRESS; }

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
        relocs = collect_relocations(elf, name, segs, &out.warnings);
        std::sort(relocs.begin(), relocs.end(), named_before);
        sources = {false, [&elf, &sections](uint32_t i) { return elf.section_label(sections, i); }, false,
                   [&elf, &sections](uint32_t i) { return elf.section_label(sections, sections[i].sh_info); }};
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
