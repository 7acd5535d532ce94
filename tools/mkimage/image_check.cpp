// --inspect: the image's header values in each view, checked against each other and
// against the payload they describe.
#include <cstddef>
#include <cstdio>

#include "elf32.h"
#include "image_format.h"
#include "mkimage.h"
#include "quarn/boot_params.h"

namespace quarn::mkimage {
namespace {

struct image_view {
    const std::string& path;
    const std::vector<uint8_t>& b;
    uint32_t u32(uint64_t off) const {
        if (off + 4 > b.size()) fail("the file ends before offset " + hex(off + 4));
        return read_u32(&b[off]);
    }
    uint16_t u16(uint64_t off) const {
        if (off + 2 > b.size()) fail("the file ends before offset " + hex(off + 2));
        return read_u16(&b[off]);
    }
    [[noreturn]] void fail(const std::string& problem) const { throw mkimage_error(path + ": " + problem); }
    void expect(bool ok, const std::string& problem) const {
        if (!ok) fail(problem);
    }
};

void line(std::ostream& out, const char* name, uint64_t value) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "  %-28s %s\n", name, hex(value).c_str());
    out << buf;
}

const std::vector<uint8_t>& payload_stream_bounds(const image_view& v, uint32_t* start, uint32_t* length) {
    const uint32_t h = BOOT_HEADER_OFFSET;
    *start = SETUP_PART_SIZE + v.u32(h + offsetof(boot_header, payload_offset));
    *length = v.u32(h + offsetof(boot_header, payload_length));
    v.expect(*length > LZMA_HEADER_SIZE + PAYLOAD_TRAILER_SIZE && uint64_t(*start) + *length <= v.b.size(),
             "the payload named by payload_offset and payload_length lies outside the file");
    return v.b;
}

}  // namespace

void extract_payload(const std::string& image_path, const std::string& output_path) {
    std::vector<uint8_t> b = read_file(image_path);
    image_view v{image_path, b};
    v.expect(b.size() > SETUP_PART_SIZE && v.u32(BOOT_HEADER_OFFSET + offsetof(boot_header, header)) ==
                                               BOOT_HEADER_MAGIC,
             "not a boot image (no boot header)");
    uint32_t start = 0, length = 0;
    payload_stream_bounds(v, &start, &length);
    write_file_atomically(output_path, std::vector<uint8_t>(b.begin() + start,
                                                            b.begin() + start + length - PAYLOAD_TRAILER_SIZE));
}

void inspect_image(const std::string& path, std::ostream& out) { inspect_image_bytes(read_file(path), path, out); }

void inspect_image_bytes(const std::vector<uint8_t>& b, const std::string& path, std::ostream& out) {
    image_view v{path, b};
    v.expect(b.size() > SETUP_PART_SIZE, "the file is shorter than the setup part");
    v.expect(b[0] == 'M' && b[1] == 'Z', "no MZ header");
    const uint32_t h = BOOT_HEADER_OFFSET;
    auto hb = [&](size_t field) { return h + field; };
    v.expect(v.u32(hb(offsetof(boot_header, header))) == BOOT_HEADER_MAGIC, "no boot header (magic HdrS)");

    // Boot-protocol view.
    boot_header bh;
    std::memcpy(&bh, &b[h], sizeof bh);
    out << "boot protocol header (file offset 0x1f1):\n";
    line(out, "setup_sects", bh.setup_sects);
    line(out, "root_flags", bh.root_flags);
    line(out, "syssize", bh.syssize);
    line(out, "vid_mode", bh.vid_mode);
    line(out, "boot_flag", bh.boot_flag);
    line(out, "jump", bh.jump);
    line(out, "version", bh.version);
    line(out, "kernel_version", bh.kernel_version);
    line(out, "loadflags", bh.loadflags);
    line(out, "setup_move_size", bh.setup_move_size);
    line(out, "code32_start", bh.code32_start);
    line(out, "heap_end_ptr", bh.heap_end_ptr);
    line(out, "initrd_addr_max", bh.initrd_addr_max);
    line(out, "kernel_alignment", bh.kernel_alignment);
    line(out, "relocatable_kernel", bh.relocatable_kernel);
    line(out, "min_alignment", bh.min_alignment);
    line(out, "cmdline_size", bh.cmdline_size);
    line(out, "payload_offset", bh.payload_offset);
    line(out, "payload_length", bh.payload_length);
    line(out, "pref_address", bh.pref_address);
    line(out, "init_size", bh.init_size);
    line(out, "handover_offset", bh.handover_offset);
    line(out, "kernel_info_offset", bh.kernel_info_offset);

    v.expect(bh.setup_sects == SETUP_SECTS, "setup_sects is not 0x1f");
    v.expect(bh.boot_flag == 0xaa55, "boot_flag is not 0xaa55");
    v.expect(bh.version == BOOT_PROTOCOL_VERSION, "the protocol version is not 0x020f");
    v.expect((bh.jump & 0xff) == 0xeb && 0x202 + (bh.jump >> 8) == 0x26c,
             "the jump at 0x200 does not reach the 16-bit entry at 0x26c");
    const uint64_t file_from_header = uint64_t(bh.setup_sects + 1) * 512 + uint64_t(bh.syssize) * 16;
    v.expect(file_from_header == b.size(), "setup_sects and syssize cover " + hex(file_from_header) +
                                               " bytes, the file has " + hex(b.size()));

    // Setup part: the signature is the last non-zero word, and the version text lies in it.
    uint32_t last = SETUP_PART_SIZE;
    while (last > 0 && b[last - 1] == 0) --last;
    v.expect(last >= 4 && read_u32(&b[last - 4]) == SETUP_SIGNATURE_VALUE,
             "setup_signature is not the last word of the setup part's data");
    const uint32_t setup_data_end = last;
    out << "setup part:\n";
    line(out, "setup_signature at", setup_data_end - 4);
    line(out, "free space (bytes)", SETUP_PART_SIZE - setup_data_end);
    uint32_t version_at = bh.kernel_version + 0x200u;
    v.expect(version_at < setup_data_end, "kernel_version points outside the setup data");
    std::string version;
    for (uint32_t i = version_at; i < setup_data_end && b[i]; ++i) version += char(b[i]);
    v.expect(version_at + version.size() < setup_data_end, "the version text is not NUL-terminated");
    out << "  version text                 \"" << version << "\"\n";
    v.expect(bh.heap_end_ptr + 0x200u >= setup_data_end, "heap_end_ptr lies inside the setup data");

    // PE view.
    v.expect(v.u32(MZ_TAG_OFFSET) == MZ_TAG, "mz_tag is not in place");
    v.expect(v.u32(0x3c) == PE_OFFSET && v.u32(PE_OFFSET) == 0x4550, "no PE header at 0x40");
    const uint32_t code_size = v.u32(OPT_SIZE_OF_CODE), init_data = v.u32(OPT_SIZE_OF_INITIALIZED_DATA);
    const uint32_t entry = v.u32(OPT_ENTRY_POINT), size_of_image = v.u32(OPT_SIZE_OF_IMAGE);
    out << "PE/COFF view:\n";
    line(out, "Machine", v.u16(COFF_MACHINE));
    line(out, "NumberOfSections", v.u16(COFF_SECTIONS));
    line(out, "SizeOfCode", code_size);
    line(out, "SizeOfInitializedData", init_data);
    line(out, "AddressOfEntryPoint", entry);
    line(out, "BaseOfCode", v.u32(OPT_BASE_OF_CODE));
    line(out, "SizeOfImage", size_of_image);
    line(out, "SizeOfHeaders", v.u32(OPT_SIZE_OF_HEADERS));
    line(out, "Subsystem", v.u16(OPT_SUBSYSTEM));
    v.expect(v.u16(COFF_MACHINE) == 0x14c && v.u16(COFF_SECTIONS) == 3 && v.u16(COFF_OPTIONAL_SIZE) == 0x90 &&
                 v.u16(OPT_MAGIC) == 0x10b && v.u32(OPT_DIRECTORY_COUNT) == 6,
             "the COFF or PE32 optional header is not the image's");
    for (uint32_t d = 0; d < 6 * 8; d += 4)
        v.expect(v.u32(OPT_DIRECTORIES + d) == 0, "a PE data directory is not empty");
    struct pe_section { std::string name; uint32_t vsize, vaddr, raw, ptr; };
    std::vector<pe_section> secs;
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t e = SECTION_TABLE + i * SECTION_ENTRY_SIZE;
        pe_section s{std::string(reinterpret_cast<const char*>(&b[e]), strnlen(reinterpret_cast<const char*>(&b[e]), 8)),
                     v.u32(e + SEC_VIRTUAL_SIZE), v.u32(e + SEC_VIRTUAL_ADDRESS), v.u32(e + SEC_RAW_SIZE),
                     v.u32(e + SEC_RAW_POINTER)};
        char buf[128];
        std::snprintf(buf, sizeof buf, "  section %-8s VirtualSize 0x%x VirtualAddress 0x%x RawSize 0x%x RawPointer 0x%x\n",
                      s.name.c_str(), s.vsize, s.vaddr, s.raw, s.ptr);
        out << buf;
        v.expect(s.vaddr == s.ptr, "section " + s.name + ": virtual address and file offset differ");
        v.expect(s.ptr % PE_FILE_ALIGNMENT == 0 && s.raw % PE_FILE_ALIGNMENT == 0,
                 "section " + s.name + " is not aligned to the file alignment");
        secs.push_back(s);
    }
    v.expect(secs[0].name == ".setup" && secs[1].name == ".text" && secs[2].name == ".data",
             "the sections are not .setup, .text and .data");
    v.expect(secs[0].ptr == PE_SIZE_OF_HEADERS && secs[0].ptr + secs[0].raw == SETUP_PART_SIZE,
             ".setup does not cover the setup part after the headers");
    v.expect(secs[1].ptr == SETUP_PART_SIZE && secs[1].ptr + secs[1].raw == secs[2].ptr,
             ".text does not run from the protected-mode part to .data");
    v.expect(uint64_t(secs[2].ptr) + secs[2].raw == b.size(), ".data does not end with the file");
    v.expect(secs[1].vsize == secs[1].raw && secs[2].vsize >= secs[2].raw, "section virtual sizes are inconsistent");
    v.expect(code_size == secs[1].vsize, "SizeOfCode differs from the size of .text");
    v.expect(init_data == secs[2].vsize, "SizeOfInitializedData differs from the virtual size of .data");
    v.expect(size_of_image == secs[2].vaddr + secs[2].vsize && size_of_image % PAGE_SIZE == 0,
             "SizeOfImage is not the page-aligned end of .data");
    v.expect(entry >= secs[1].vaddr && entry < secs[1].vaddr + secs[1].vsize, "the entry point lies outside .text");
    v.expect(SETUP_PART_SIZE + uint64_t(bh.syssize) * 16 == b.size(), "the two views disagree on the file size");

    // kernel_info and the layout constants.
    const uint64_t ki = SETUP_PART_SIZE + uint64_t(bh.kernel_info_offset);
    v.expect(ki + 32 <= secs[2].ptr, "kernel_info_offset points outside .text");
    out << "kernel_info (file offset " << hex(ki) << "):\n";
    line(out, "size", v.u32(ki + 4));
    line(out, "size_total", v.u32(ki + 8));
    line(out, "setup_type_max", v.u32(ki + 12));
    v.expect(v.u32(ki) == KERNEL_INFO_MAGIC && v.u32(ki + 4) == 16 && v.u32(ki + 8) == 16 &&
                 v.u32(ki + 12) == KERNEL_INFO_SETUP_TYPE_MAX,
             "kernel_info is not QToP, 16, 16, 0x8000000a");
    v.expect(v.u32(ki + 16) == LAYOUT_INDEX_MAGIC, "the layout index does not follow kernel_info");
    const uint64_t layout_at = SETUP_PART_SIZE + uint64_t(v.u32(ki + 20));
    const uint64_t limit_at = SETUP_PART_SIZE + uint64_t(v.u32(ki + 24));
    v.expect(layout_at + 24 <= secs[2].ptr && limit_at + 4 <= secs[2].ptr, "the layout constants lie outside .text");
    layout_constants lc;
    std::memcpy(&lc, &b[layout_at], sizeof lc);
    const uint32_t relocation_limit = v.u32(limit_at);
    out << "kernel_layout (file offset " << hex(layout_at) << "):\n";
    line(out, "kernel_init_size", lc.kernel_init_size);
    line(out, "kernel_init_text_size", lc.kernel_init_text_size);
    line(out, "kernel_init_text_offset", lc.kernel_init_text_offset);
    line(out, "kernel_text_size", lc.kernel_text_size);
    line(out, "compressed_payload_length", lc.compressed_payload_length);
    line(out, "unpacked_image_length", lc.unpacked_image_length);
    line(out, "relocation_limit", relocation_limit);
    v.expect(lc.kernel_init_size == bh.init_size, "kernel_init_size differs from init_size");
    v.expect(lc.compressed_payload_length == bh.payload_length, "compressed_payload_length differs from payload_length");

    // The payload: it decodes to an ELF file with a consistent relocation list.
    uint32_t start = 0, length = 0;
    payload_stream_bounds(v, &start, &length);
    v.expect(bh.payload_offset == ENTRY32_SIZE, "the payload does not follow the 32-bit entry");
    const uint8_t* stream = &b[start];
    v.expect(stream[0] == LZMA_PROPERTIES && read_u32(stream + 1) == LZMA_DICTIONARY_SIZE &&
                 read_u32(stream + 5) == 0xffffffffu && read_u32(stream + 9) == 0xffffffffu,
             "the payload header is not properties 0x5d, a 64 MiB dictionary and no declared size");
    const uint32_t trailer = read_u32(stream + length - PAYLOAD_TRAILER_SIZE);
    std::vector<uint8_t> unpacked = decode_payload(stream, length - PAYLOAD_TRAILER_SIZE, path);
    out << "payload:\n";
    line(out, "stream bytes", length - PAYLOAD_TRAILER_SIZE);
    line(out, "unpacked_length (trailer)", trailer);
    line(out, "decoded bytes", unpacked.size());
    v.expect(trailer == unpacked.size() && lc.unpacked_image_length == unpacked.size(),
             "the decoded payload length differs from unpacked_length or unpacked_image_length");
    v.expect(unpacked.size() >= ELF_HEADER_SIZE && std::memcmp(unpacked.data(), "\x7f" "ELF", 4) == 0,
             "the payload does not decode to an ELF file");
    elf32_header eh;
    std::memcpy(&eh, unpacked.data(), sizeof eh);
    v.expect(uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE <= unpacked.size(),
             "the unpacked ELF file's program headers lie outside it");
    uint64_t elf_end = uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE;
    uint64_t memory_end = 0;
    std::vector<elf32_program_header> loads;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        elf32_program_header ph;
        std::memcpy(&ph, &unpacked[eh.e_phoff + i * PROGRAM_HEADER_SIZE], sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        v.expect(ph.p_paddr >= KERNEL_LOAD_ADDRESS, "a segment lies below the load address");
        elf_end = std::max<uint64_t>(elf_end, uint64_t(ph.p_offset) + ph.p_filesz);
        memory_end = std::max<uint64_t>(memory_end, uint64_t(ph.p_paddr) + ph.p_memsz - KERNEL_LOAD_ADDRESS);
        loads.push_back(ph);
    }
    v.expect(elf_end + 4 <= unpacked.size() && (unpacked.size() - elf_end) % 4 == 0,
             "no room for relocation_list after the ELF file");
    // Placement in table order must never overwrite bytes still to be moved.
    for (size_t i = 0; i < loads.size(); ++i) {
        uint64_t dest = loads[i].p_paddr - KERNEL_LOAD_ADDRESS;
        v.expect(dest <= loads[i].p_offset, "a segment's destination lies above its source");
        for (size_t j = i + 1; j < loads.size(); ++j)
            v.expect(dest + loads[i].p_filesz <= loads[j].p_offset,
                     "placing a segment overwrites a later segment's source");
        v.expect(dest + loads[i].p_filesz <= elf_end, "placing a segment overwrites relocation_list");
    }
    v.expect(read_u32(&unpacked[elf_end]) == 0, "relocation_list does not start with its 0 terminator");
    uint32_t entries = 0;
    for (uint64_t p = elf_end + 4; p < unpacked.size(); p += 4, ++entries) {
        uint32_t w = read_u32(&unpacked[p]);
        v.expect(w != 0, "relocation_list holds a 0 entry after its terminator");
        v.expect(w >= KERNEL_VIRTUAL_LOAD_ADDRESS && w - KERNEL_VIRTUAL_LOAD_ADDRESS <= relocation_limit,
                 "relocation entry " + hex(w) + " lies outside the kernel");
    }
    line(out, "ELF file bytes", elf_end);
    line(out, "relocation entries", entries);
    line(out, "entry offset", uint32_t(eh.e_entry - KERNEL_LOAD_ADDRESS));

    // In-place decoding: with the moved image ending at output + init_size, the writes
    // must stay below the input not yet read, with the stated margin.
    const uint32_t image_memory = size_of_image - SETUP_PART_SIZE;
    const uint32_t distance = in_place_distance(stream, length - PAYLOAD_TRAILER_SIZE);
    const int64_t room = int64_t(bh.init_size) - image_memory + bh.payload_offset;
    out << "in-place decoding:\n";
    line(out, "image memory size", image_memory);
    line(out, "kernel memory need", memory_end);
    line(out, "least distance", distance);
    line(out, "distance given by init_size", uint64_t(room));
    v.expect(bh.init_size >= image_memory, "init_size is below the image's memory size");
    v.expect(bh.init_size >= memory_end, "init_size is below the kernel's own memory need");
    v.expect(room >= int64_t(distance) + IN_PLACE_MARGIN,
             "init_size is too small for decoding in place (needs a distance of " +
                 hex(distance + IN_PLACE_MARGIN) + ")");
    out << "costs of the image:\n";
    line(out, "file size - payload", b.size() - bh.payload_length);
    line(out, "init_size - kernel need", bh.init_size - memory_end);
    out << "image is consistent\n";
}

}  // namespace quarn::mkimage
