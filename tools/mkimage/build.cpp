// Assembling the image: the payload, the protected-mode part linked around it, the
// setup part, and every header value that follows from them.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <sstream>

#include "elf32.h"
#include "files.h"
#include "image_format.h"
#include "mkimage.h"
#include "quarn/boot_params.h"

namespace quarn::mkimage {
namespace {

// Looks the symbol up through find_symbol's return rather than its value, because 0 is a real
// answer here: entry32_move_image is required to be 0. A missing symbol throws with the file and
// the symbol named.
uint32_t symbol_or_fail(const elf_file& elf, const std::string& symbol, const std::string& file) {
    uint32_t v = 0;
    if (!elf.find_symbol(symbol, &v)) throw mkimage_error(file + ": symbol " + symbol + " is missing");
    return v;
}

// The allocated, file-backed sections of a linked part, as bytes from address 0.
std::vector<uint8_t> flatten(const elf_file& elf, uint32_t limit, const std::string& file,
                             const std::string& too_large) {
    // The result always has exactly limit bytes, all zero at first. Gaps between sections and
    // anything past the last section stay zero, and since the part is linked from address 0, each
    // section's address is its offset here.
    std::vector<uint8_t> out(limit, 0);
    std::vector<elf32_section_header> sections = elf.section_headers();
    for (uint32_t i = 0; i < sections.size(); ++i) {
        const elf32_section_header& s = sections[i];
        // Sections that are not loaded (symbol tables, debug data), NOBITS sections and empty
        // sections have no bytes to place.
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0) continue;
        // The end is summed in 64 bits so it cannot wrap: a section at 0xFFFFF000 with 0x2000
        // bytes would end at 0x1000 in 32 bits and pass.
        if (uint64_t(s.sh_addr) + s.sh_size > limit)
            throw mkimage_error(file + ": " + too_large + " (section " + elf.section_name(sections, i) +
                                " ends at " + hex(uint64_t(s.sh_addr) + s.sh_size) + ", the limit is " +
                                hex(limit) + ")");
        // The section's file bytes must lie inside the ELF before memcpy reads them.
        if (!elf.range_ok(s.sh_offset, s.sh_size)) throw mkimage_error(file + ": section lies outside the file");
        // Sections are copied in header order, so a later section overwrites any earlier one it
        // overlaps.
        std::memcpy(out.data() + s.sh_addr, elf.bytes().data() + s.sh_offset, s.sh_size);
    }
    return out;
}

// The protected-mode part must run wherever it is loaded: no dynamic relocations, no
// GOT entries beyond the reserved ones, no absolute address pointing into itself.
void check_position_independent(const elf_file& elf, const std::string& file) {
    std::vector<elf32_section_header> sections = elf.section_headers();
    for (uint32_t i = 0; i < sections.size(); ++i) {
        std::string name = elf.section_name(sections, i);
        const elf32_section_header& s = sections[i];
        // rfind with position 0 is a prefix test. Loaded .rel.* sections would need relocating at
        // run time, while unloaded ones are the --emit-relocs copies examined further down.
        if (name == ".dynamic" || name == ".interp" || name == ".rel.dyn" || name == ".dynsym" ||
            (name.rfind(".rel.", 0) == 0 && (s.sh_flags & SHF_ALLOC)))
            throw mkimage_error(file + ": the protected-mode part has dynamic relocation data (" + name + ")");
        if (name == ".got" && s.sh_size != 0)
            throw mkimage_error(file + ": the protected-mode part has GOT entries (" + hex(s.sh_size) +
                                " bytes): code that is not position-independent");
        // On i386, 12 bytes are the three reserved 4-byte .got.plt entries. Any more means PLT
        // slots.
        if (name == ".got.plt" && s.sh_size > 12)
            throw mkimage_error(file + ": the protected-mode part has PLT entries in its GOT");
        // Only SHT_REL sections whose target section (sh_info) is loaded can put an address into
        // the image. An sh_info past the section table is skipped rather than indexed.
        if (s.sh_type != SHT_REL || s.sh_info >= sections.size() ||
            !(sections[s.sh_info].sh_flags & SHF_ALLOC))
            continue;
        if (!elf.range_ok(s.sh_offset, s.sh_size))
            throw mkimage_error(file + ": relocation section " + name + " of the linked part lies outside the "
                                "linker's output (offset " + hex(s.sh_offset) + ", " + hex(s.sh_size) +
                                " bytes, the output has " + hex(elf.bytes().size()) + ")");
        // The relocation's symbols come from the table named by sh_link.
        std::vector<elf32_symbol> symbols = elf.symbols(sections, s.sh_link);
        // Each Elf32_Rel entry is 8 bytes: r_offset, then r_info, whose low 8 bits are the type
        // and whose upper 24 bits are the symbol index. For example, info 0x00000301 gives type 1
        // and symbol 3. A trailing partial entry is not read.
        for (uint32_t off = 0; off + 8 <= s.sh_size; off += 8) {
            const uint8_t* p = elf.bytes().data() + s.sh_offset + off;
            uint32_t where = read_u32(p), info = read_u32(p + 4);
            uint32_t type = info & 0xff, sym = info >> 8;
            if (!is_absolute_relocation(type)) continue;
            // An SHN_ABS symbol is a constant rather than a location in the part, so storing it
            // does not tie the code to its load address.
            if (sym < symbols.size() && symbols[sym].st_shndx == SHN_ABS) continue;  // a value
            // Section symbols usually have no name, so the message falls back to the name of the
            // section the symbol refers to. If neither is known, the name stays empty.
            std::string what = sym < symbols.size() ? elf.symbol_name(sections, s.sh_link, symbols[sym]) : "";
            if (what.empty() && sym < symbols.size() && symbols[sym].st_shndx < sections.size())
                what = elf.section_name(sections, symbols[sym].st_shndx);
            // The first absolute relocation found ends the build.
            throw mkimage_error(file + ": absolute address of " + what + " stored at image offset " + hex(where) +
                                " in " + elf.section_name(sections, s.sh_info) +
                                ": the protected-mode part must be position-independent");
        }
    }
}

// There is no bounds check here: callers keep off + 4 within b.
void put32(std::vector<uint8_t>& b, uint32_t off, uint32_t v) { write_u32(b.data() + off, v); }

// The protected-mode part links with GNU ld alone (ld.gold and ld.lld fail on its options
// and its link script): after a failed link, what the linker says of itself with -v tells
// whether that is why. Nothing when it cannot say.
std::string not_gnu_ld(const std::string& program, temp_dir& tmp) {
    // Every failure (the linker not running, or its output unreadable) returns an empty string, so
    // the link error message is simply not extended.
    const std::string said = tmp.file("linker-version.txt");
    if (!run_program({program, "-v"}, said).ok) return "";
    std::vector<uint8_t> text;
    try {
        text = read_file(said);
    } catch (const mkimage_error&) {
        return "";
    }
    // Only the first line is compared, or all of the text if it has no newline.
    const std::string first(text.begin(), std::find(text.begin(), text.end(), '\n'));
    if (first.rfind("GNU ld", 0) == 0) return "";
    // The leading "; " lets the result be appended directly to the link failure message.
    return "; " + program + " is not GNU ld (its -v says \"" + first +
           "\"): the image's protected-mode part links with GNU ld (ld.bfd) only";
}

struct image_parts {
    std::string object, script, setup;
};

image_parts parts_in(const build_options& options) {
    const std::string& d = options.parts_dir;
    // The three part files have fixed names under parts_dir.
    return {d + "/protected_mode.o", d + "/protected_mode.ld", d + "/setup.elf"};
}

}  // namespace

// These are the same paths build_image reads, through the same parts_in. The relocation list is
// included only when one was named, and the temporary files the build writes are not included.
std::vector<std::string> build_inputs(const std::string& kernel_path, const build_options& options) {
    image_parts parts = parts_in(options);
    std::vector<std::string> inputs = {kernel_path, parts.object, parts.script, parts.setup};
    if (!options.relocs_file.empty()) inputs.push_back(options.relocs_file);
    return inputs;
}

// The kernel is read and prepared, then compressed into the payload. The payload is linked with
// the protected-mode object into an ELF, whose symbols are checked against the layout and whose
// flat bytes receive the computed constants. The setup part is then flattened, its boot header and
// PE fields are filled from the same values, and the protected-mode bytes are appended after it.
// Each inconsistency throws mkimage_error.
build_result build_image(const std::string& kernel_path, const build_options& options) {
    // Not an ELF file is refused before reading on: it may be a device that never ends.
    std::vector<uint8_t> kernel_bytes =
        read_file(kernel_path, KERNEL_FILE_LIMIT, ELF_HEADER_SIZE,
                  [&](const std::vector<uint8_t>& start) {
                      // check_kernel_ident throws on a start that is not an acceptable ELF.
                      // Otherwise a default start_bound is returned.
                      check_kernel_ident(start, kernel_path);
                      return start_bound{};
                  });
    relocation_file relocs;
    if (!options.relocs_file.empty())
        relocs = {read_file(options.relocs_file, RELOCATION_LIST_LIMIT), options.relocs_file};
    prepared_kernel kernel =
        prepare_kernel(kernel_bytes, kernel_path, options.relocs_file.empty() ? nullptr : &relocs);
    // Warnings are passed on only when a callback was set.
    if (options.warn)
        for (const std::string& w : kernel.warnings) options.warn(w);

    build_result r;
    std::vector<uint8_t> stream = compress_payload(kernel.unpacked);
    std::vector<uint8_t> payload = stream;
    // The payload is the compressed stream followed by a zero-filled trailer. Its first 4 bytes
    // hold the unpacked size: a 0x1000-byte stream gets that size at offsets 0x1000 to 0x1003.
    payload.resize(stream.size() + PAYLOAD_TRAILER_SIZE);
    put32(payload, static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(kernel.unpacked.size()));
    // The distance is measured on the stream alone, without the trailer.
    r.in_place_distance = in_place_distance(stream.data(), stream.size());
    r.kernel_memory_need = kernel.memory_need;

    // Link the protected-mode part around the payload.
    const image_parts parts = parts_in(options);
    const std::string& pm_object = parts.object;
    const std::string& pm_script = parts.script;
    const std::string& setup_elf = parts.setup;
    // Checking readability first reports a missing part as missing, rather than as a link failure.
    for (const std::string& f : {pm_object, pm_script, setup_elf})
        if (access(f.c_str(), R_OK) != 0) throw mkimage_error(f + ": image part missing (see --parts)");
    temp_dir tmp;
    const std::string payload_file = tmp.file("quarn-payload.bin");
    const std::string pm_elf = tmp.file("protected_mode.elf");
    // Failures name the directory the temporary was made in: the temporary itself is
    // gone by the time the message is read.
    if (!write_new_file(payload_file, payload))
        throw mkimage_error(tmp.base() + ": cannot write the payload for the linker into a temporary file: " +
                            system_reason());
    // -b binary applies to the inputs after it, so pm_object is read as ELF and payload_file as
    // raw bytes that the script places. --emit-relocs keeps the relocation sections that
    // check_position_independent reads.
    std::vector<std::string> ld = {options.ld_program, "-m", "elf_i386", "-T", pm_script,
                                   "--emit-relocs", "-z", "noexecstack", "--no-warn-rwx-segments",
                                   "-o", pm_elf, pm_object, "-b", "binary", payload_file};
    program_end linked = run_program(ld);
    // The linker's problem text is used when there is one. Otherwise the message points to the
    // linker's own output, and not_gnu_ld may add why.
    if (!linked.ok)
        throw mkimage_error(pm_object + ": linking the protected-mode part with " + options.ld_program + " failed" +
                            (linked.problem.empty() ? " (see its message above)" : ": " + linked.problem) +
                            not_gnu_ld(options.ld_program, tmp));
    std::vector<uint8_t> pm_bytes;
    try {
        pm_bytes = read_file(pm_elf);
    } catch (const mkimage_error&) {
        throw mkimage_error(pm_object + ": linking with " + options.ld_program + " left no readable output");
    }
    // check_ident returns an empty string when the bytes pass.
    if (!elf_file::check_ident(pm_bytes, ET_EXEC).empty())
        throw mkimage_error(pm_object + ": linking with " + options.ld_program +
                            " did not produce an i386 executable");
    elf_file pm(pm_bytes);
    check_position_independent(pm, pm_object);

    // The part is linked from address 0 (flatten uses addresses as offsets), so these symbol
    // values are also offsets into its flat bytes.
    const uint32_t image_size = symbol_or_fail(pm, "IMAGE_SIZE", pm_object);
    const uint32_t copy_size = symbol_or_fail(pm, "IMAGE_COPY_SIZE", pm_object);
    const uint32_t data_start = symbol_or_fail(pm, "entry_gdt", pm_object);
    const uint32_t payload_offset = symbol_or_fail(pm, "compressed_payload", pm_object);
    const uint32_t payload_end = symbol_or_fail(pm, "compressed_payload_end", pm_object);
    const uint32_t kernel_info = symbol_or_fail(pm, "quarn_kernel_info", pm_object);
    const uint32_t layout_index = symbol_or_fail(pm, "quarn_layout_index", pm_object);
    const uint32_t pe_entry = symbol_or_fail(pm, "pe_entry_point", pm_object);
    // The entry must start the part, the init-size field must sit at its fixed place, the payload
    // must follow the entry directly, and the linked payload must be exactly as long as the bytes
    // written, trailer included.
    if (symbol_or_fail(pm, "entry32_move_image", pm_object) != 0 ||
        symbol_or_fail(pm, "entry32_init_size", pm_object) != ENTRY32_INIT_SIZE_FIELD ||
        payload_offset != ENTRY32_SIZE ||
        payload_end - payload_offset != payload.size())
        throw mkimage_error(pm_object + ": the entry and the payload are not where the layout puts them");
    // copy_size must be a multiple of 16 because syssize is written as copy_size / 16, which would
    // otherwise drop the remainder.
    if (copy_size % 16 || data_start % PAGE_SIZE || image_size % PAGE_SIZE || image_size < copy_size)
        throw mkimage_error(pm_object + ": the protected-mode part is not page-aligned as the layout needs");
    // Every value below indexes the part's bytes, or sizes them: none may lie outside them.
    if (image_size > KERNEL_WINDOW_SIZE)
        throw mkimage_error(pm_object + ": IMAGE_SIZE " + hex(image_size) + " is larger than any image can be (" +
                            hex(KERNEL_WINDOW_SIZE) + " bytes, the room from " + hex(KERNEL_LOAD_ADDRESS) + " to " +
                            hex(KERNEL_WINDOW_END) + ")");
    // Together with the checks above, this keeps payload_end <= data_start <= copy_size <=
    // image_size, so every later offset below data_start lies within pm_flat.
    if (data_start > copy_size || data_start < payload_end)
        throw mkimage_error(pm_object + ": entry_gdt " + hex(data_start) + " lies outside the copied area from the "
                            "payload's end " + hex(payload_end) + " to " + hex(copy_size));
    if (pe_entry < payload_end || pe_entry >= data_start)
        throw mkimage_error(pm_object + ": pe_entry_point " + hex(pe_entry) + " lies outside the code, between " +
                            hex(payload_end) + " and " + hex(data_start));
    // The kernel info block and the layout index that follows it must fit between the payload and
    // the data, with the end summed in 64 bits.
    if (kernel_info < payload_end || uint64_t(kernel_info) + KERNEL_INFO_SIZE + LAYOUT_INDEX_SIZE > data_start)
        throw mkimage_error(pm_object + ": quarn_kernel_info " + hex(kernel_info) +
                            " lies outside the read-only data, between " + hex(payload_end) + " and " +
                            hex(data_start));
    if (layout_index != kernel_info + KERNEL_INFO_SIZE)
        throw mkimage_error(pm_object + ": quarn_layout_index " + hex(layout_index) +
                            " does not follow quarn_kernel_info " + hex(kernel_info));
    // Only the first copy_size bytes go into the file, so initialised data past them is refused.
    std::vector<uint8_t> pm_flat = flatten(pm, copy_size, pm_object, "initialised data past the copied area");
    // Zero-initialised sections belong between the copied bytes and the image end; one
    // placed elsewhere would be neither cleared by the entry nor covered by SizeOfImage.
    std::vector<elf32_section_header> pm_sections = pm.section_headers();
    for (uint32_t i = 0; i < pm_sections.size(); ++i) {
        const elf32_section_header& s = pm_sections[i];
        if ((s.sh_flags & SHF_ALLOC) && s.sh_type == SHT_NOBITS && s.sh_size &&
            (s.sh_addr < copy_size || uint64_t(s.sh_addr) + s.sh_size > image_size))
            throw mkimage_error(pm_object + ": zero-initialised section " + pm.section_name(pm_sections, i) +
                                " lies outside the image's zero-initialised area");
    }

    // init_size: the kernel's own need, the image's memory size, and room enough that
    // decoding in place never reaches payload bytes not yet read (nor the code after them).
    uint64_t in_place = uint64_t(r.in_place_distance) + IN_PLACE_MARGIN + image_size - payload_offset;
    // The largest of the three needs is rounded up to whole pages: a need of 5 pages plus one byte
    // becomes 6 pages.
    uint32_t init_size =
        round_up(std::max<uint64_t>({kernel.memory_need, image_size, in_place}), PAGE_SIZE);
    // The unpacked kernel may still exceed init_size, so the window check covers the larger of the
    // two.
    uint64_t need = std::max<uint64_t>(init_size, kernel.unpacked.size());
    // The "- 1" tests the last byte used, so a need that exactly fills the window up to
    // KERNEL_WINDOW_END is accepted.
    if (uint64_t(KERNEL_LOAD_ADDRESS) + need - 1 > KERNEL_WINDOW_END)
        throw mkimage_error(kernel_path + ": kernel too large: the image needs " + hex(need) +
                            " bytes from " + hex(KERNEL_LOAD_ADDRESS) + ", beyond " + hex(KERNEL_WINDOW_END));

    // compressed_payload_length is the payload with its trailer, the same value the boot header
    // receives.
    r.layout = {init_size,
                kernel.init_text_size,
                kernel.init_text_offset,
                kernel.text_size,
                static_cast<uint32_t>(payload.size()),
                static_cast<uint32_t>(kernel.unpacked.size())};
    r.relocation_limit = kernel.relocation_limit;
    r.image_memory_size = image_size;
    r.payload_offset = payload_offset;

    // Build-time values of the extraction core, found by name.
    uint32_t layout_at = 0, limit_at = 0;
    if (!pm.find_symbol("kernel_layout", &layout_at) || !pm.find_symbol("relocation_limit", &limit_at))
        throw mkimage_error(pm_object + ": kernel_layout or relocation_limit is missing from the image's parts");
    // Both values must lie in the read-only data between the payload's end and data_start, which
    // also keeps the writes below inside pm_flat.
    if (uint64_t(layout_at) + sizeof(layout_constants) > data_start || uint64_t(limit_at) + 4 > data_start ||
        layout_at < payload_end || limit_at < payload_end)
        throw mkimage_error(pm_object + ": kernel_layout and relocation_limit must be read-only data of the image");
    std::memcpy(pm_flat.data() + layout_at, &r.layout, sizeof r.layout);
    put32(pm_flat, limit_at, r.relocation_limit);
    // The 32-bit entry moves the image by this init_size, not by the record's.
    put32(pm_flat, ENTRY32_INIT_SIZE_FIELD, init_size);
    // The layout index, which lies inside the checked kernel info block, records where these
    // values were placed in the part.
    put32(pm_flat, layout_index + LAYOUT_INDEX_LAYOUT, layout_at);
    put32(pm_flat, layout_index + LAYOUT_INDEX_LIMIT, limit_at);
    // --inspect holds AddressOfEntryPoint to it.
    put32(pm_flat, layout_index + LAYOUT_INDEX_PE_ENTRY, pe_entry);

    // The setup part.
    std::vector<uint8_t> setup_bytes = read_file(setup_elf);
    if (!elf_file::check_ident(setup_bytes, ET_EXEC).empty())
        throw mkimage_error(setup_elf + ": not an i386 executable");
    elf_file setup(setup_bytes);
    // The image starts as exactly SETUP_PART_SIZE bytes of setup, which is why every PE address
    // below adds SETUP_PART_SIZE to an offset in the protected-mode part.
    std::vector<uint8_t> image = flatten(setup, SETUP_PART_SIZE, setup_elf, "the setup part outgrows its 32 sectors");
    uint32_t signature = symbol_or_fail(setup, "setup_signature", setup_elf);
    uint32_t header_at = symbol_or_fail(setup, "setup_header", setup_elf);
    if (header_at != BOOT_HEADER_OFFSET)
        throw mkimage_error(setup_elf + ": setup_header " + hex(header_at) + " is not at the boot header's offset " +
                            hex(BOOT_HEADER_OFFSET));
    if (uint64_t(signature) + 4 > SETUP_PART_SIZE)
        throw mkimage_error(setup_elf + ": setup_signature " + hex(signature) + " lies outside the setup part (" +
                            hex(SETUP_PART_SIZE) + " bytes)");
    // The signature is read from the flattened bytes, so it has to come from the setup part's own
    // loaded data.
    if (read_u32(&image[signature]) != SETUP_SIGNATURE_VALUE)
        throw mkimage_error(setup_elf + ": setup_signature " + hex(signature) + " does not hold " +
                            hex(SETUP_SIGNATURE_VALUE));
    // The signature must end the setup part's content: every byte after it must be zero.
    for (uint32_t i = signature + 4; i < SETUP_PART_SIZE; ++i)
        if (image[i] != 0) throw mkimage_error(setup_elf + ": setup data follows setup_signature");

    // Header values.
    auto hdr = [&](size_t field) { return static_cast<uint32_t>(BOOT_HEADER_OFFSET + field); };
    // syssize counts 16-byte units: a copy_size of 0x48000 gives 0x4800.
    put32(image, hdr(offsetof(boot_header, syssize)), copy_size / 16);
    put32(image, hdr(offsetof(boot_header, payload_offset)), payload_offset);
    put32(image, hdr(offsetof(boot_header, payload_length)), r.layout.compressed_payload_length);
    put32(image, hdr(offsetof(boot_header, init_size)), init_size);
    put32(image, hdr(offsetof(boot_header, kernel_info_offset)), kernel_info);

    // The text entry follows the first entry of the section table, and the data entry follows the
    // text entry. The first entry is not changed here.
    const uint32_t text = SECTION_TABLE + SECTION_ENTRY_SIZE, data = text + SECTION_ENTRY_SIZE;
    // The code section counts every protected-mode byte before data_start, the payload included.
    put32(image, OPT_SIZE_OF_CODE, data_start);
    put32(image, OPT_SIZE_OF_INITIALIZED_DATA, image_size - data_start);
    // The entry is the part's offset moved past the setup bytes, so a pe_entry of 0x5000 becomes
    // SETUP_PART_SIZE + 0x5000.
    put32(image, OPT_ENTRY_POINT, SETUP_PART_SIZE + pe_entry);
    put32(image, OPT_SIZE_OF_IMAGE, SETUP_PART_SIZE + image_size);
    put32(image, text + SEC_VIRTUAL_SIZE, data_start);
    put32(image, text + SEC_RAW_SIZE, data_start);
    // The data section's virtual size reaches image_size and covers the zero-initialised area,
    // while its raw size stops at copy_size, the bytes actually in the file.
    put32(image, data + SEC_VIRTUAL_SIZE, image_size - data_start);
    put32(image, data + SEC_VIRTUAL_ADDRESS, SETUP_PART_SIZE + data_start);
    put32(image, data + SEC_RAW_SIZE, copy_size - data_start);
    put32(image, data + SEC_RAW_POINTER, SETUP_PART_SIZE + data_start);

    // The protected-mode bytes start right at offset SETUP_PART_SIZE, matching the raw pointer
    // written above.
    image.insert(image.end(), pm_flat.begin(), pm_flat.end());
    // The image must pass its own inspection before anyone sees it.
    std::ostringstream report;
    // The report text written into the stream is discarded, and the image is returned only after
    // the call.
    inspect_image_bytes(image, kernel_path + " (image made from it)", report);
    r.image = std::move(image);
    return r;
}

}  // namespace quarn::mkimage
