// --inspect: the image's header values in each view, checked against each other and
// against the payload they describe.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "elf32.h"
#include "image_format.h"
#include "kernel_rules.h"
#include "mkimage.h"
#include "quarn/boot_params.h"
// Last: its macros stand for some of the constants declared above, with the same values.
#include "image/image_layout.h"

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

// A header value that every image carries as built, whatever its kernel.
struct fixed_value {
    std::string name;
    uint32_t offset;
    uint32_t width;
    uint64_t value;
};

constexpr uint64_t section_name(const char* name) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < SEC_NAME_SIZE && name[i]; ++i) v |= uint64_t(uint8_t(name[i])) << (8 * i);
    return v;
}

#define QUARN_FIXED_BH(field, value)                                                       \
    fixed_value {                                                                           \
        #field, static_cast<uint32_t>(BOOT_HEADER_OFFSET + offsetof(boot_header, field)), \
            sizeof(boot_header::field), value                                               \
    }

// The short jump at 0x200 that lands on the 16-bit entry right after the header.
constexpr uint16_t SETUP_JUMP = 0xeb | (SETUP_ENTRY16_OFFSET - offsetof(boot_header, header) - BOOT_HEADER_OFFSET) << 8;

const std::vector<fixed_value>& fixed_values() {
    static const std::vector<fixed_value> values = [] {
        std::vector<fixed_value> f = {
            {"mz_tag", MZ_TAG_OFFSET, 4, MZ_TAG},
            {"PE header offset", MZ_PE_OFFSET, 4, PE_OFFSET},
            {"PE signature", PE_OFFSET, 4, PE_SIGNATURE},
            {"Machine", COFF_MACHINE, 2, 0x14c},
            {"NumberOfSections", COFF_SECTIONS, 2, PE_SECTION_COUNT},
            {"TimeDateStamp", COFF_TIME_DATE_STAMP, 4, 0},
            {"PointerToSymbolTable", COFF_SYMBOL_TABLE, 4, 0},
            {"NumberOfSymbols", COFF_SYMBOL_COUNT, 4, 1},
            {"SizeOfOptionalHeader", COFF_OPTIONAL_SIZE, 2, OPT_DIRECTORIES + PE_DIRECTORY_COUNT * 8 - OPT_MAGIC},
            {"Characteristics", COFF_CHARACTERISTICS, 2, 0x306},
            {"Magic", OPT_MAGIC, 2, 0x10b},
            {"MajorLinkerVersion", OPT_LINKER_MAJOR, 1, 2},
            {"MinorLinkerVersion", OPT_LINKER_MINOR, 1, 20},
            {"SizeOfUninitializedData", OPT_SIZE_OF_UNINITIALIZED_DATA, 4, 0},
            {"BaseOfCode", OPT_BASE_OF_CODE, 4, SETUP_PART_SIZE},
            {"BaseOfData", OPT_BASE_OF_DATA, 4, 0},
            {"ImageBase", OPT_IMAGE_BASE, 4, 0},
            {"SectionAlignment", OPT_SECTION_ALIGNMENT, 4, PE_SECTION_ALIGNMENT},
            {"FileAlignment", OPT_FILE_ALIGNMENT, 4, PE_FILE_ALIGNMENT},
            {"MajorOperatingSystemVersion", OPT_OS_VERSION_MAJOR, 2, 0},
            {"MinorOperatingSystemVersion", OPT_OS_VERSION_MINOR, 2, 0},
            {"MajorImageVersion", OPT_IMAGE_VERSION_MAJOR, 2, 3},
            {"MinorImageVersion", OPT_IMAGE_VERSION_MINOR, 2, 0},
            {"MajorSubsystemVersion", OPT_SUBSYSTEM_VERSION_MAJOR, 2, 0},
            {"MinorSubsystemVersion", OPT_SUBSYSTEM_VERSION_MINOR, 2, 0},
            {"Win32VersionValue", OPT_WIN32_VERSION, 4, 0},
            {"SizeOfHeaders", OPT_SIZE_OF_HEADERS, 4, PE_SIZE_OF_HEADERS},
            // CheckSum is 0 as built; signing may store the file's checksum (checked below).
            {"Subsystem", OPT_SUBSYSTEM, 2, 10},
            {"DllCharacteristics", OPT_DLL_CHARACTERISTICS, 2, 0x100},
            {"SizeOfStackReserve", OPT_STACK_RESERVE, 4, 0},
            {"SizeOfStackCommit", OPT_STACK_COMMIT, 4, 0},
            {"SizeOfHeapReserve", OPT_HEAP_RESERVE, 4, 0},
            {"SizeOfHeapCommit", OPT_HEAP_COMMIT, 4, 0},
            {"LoaderFlags", OPT_LOADER_FLAGS, 4, 0},
            {"NumberOfRvaAndSizes", OPT_DIRECTORY_COUNT, 4, PE_DIRECTORY_COUNT},
        };
        const struct {
            const char* name;
            uint32_t characteristics;
        } sections[PE_SECTION_COUNT] = {{".setup", 0x42000040}, {".text", 0x60000020}, {".data", 0xc0000040}};
        for (uint32_t i = 0; i < PE_SECTION_COUNT; ++i) {
            const std::string n = sections[i].name;
            const uint32_t e = SECTION_TABLE + i * SECTION_ENTRY_SIZE;
            f.push_back({n + " Name", e, SEC_NAME_SIZE, section_name(sections[i].name)});
            f.push_back({n + " PointerToRelocations", e + SEC_RELOCATIONS, 4, 0});
            f.push_back({n + " PointerToLinenumbers", e + SEC_LINE_NUMBERS, 4, 0});
            f.push_back({n + " NumberOfRelocations", e + SEC_RELOCATION_COUNT, 2, 0});
            f.push_back({n + " NumberOfLinenumbers", e + SEC_LINE_NUMBER_COUNT, 2, 0});
            f.push_back({n + " Characteristics", e + SEC_CHARACTERISTICS, 4, sections[i].characteristics});
        }
        // .setup is the setup part after the headers; .text starts the protected-mode part.
        f.push_back({".setup VirtualSize", SECTION_TABLE + SEC_VIRTUAL_SIZE, 4, SETUP_PART_SIZE - PE_SIZE_OF_HEADERS});
        f.push_back({".setup VirtualAddress", SECTION_TABLE + SEC_VIRTUAL_ADDRESS, 4, PE_SIZE_OF_HEADERS});
        f.push_back({".setup SizeOfRawData", SECTION_TABLE + SEC_RAW_SIZE, 4, SETUP_PART_SIZE - PE_SIZE_OF_HEADERS});
        f.push_back({".setup PointerToRawData", SECTION_TABLE + SEC_RAW_POINTER, 4, PE_SIZE_OF_HEADERS});
        f.push_back({".text VirtualAddress", SECTION_TABLE + SECTION_ENTRY_SIZE + SEC_VIRTUAL_ADDRESS, 4,
                     SETUP_PART_SIZE});
        f.push_back({".text PointerToRawData", SECTION_TABLE + SECTION_ENTRY_SIZE + SEC_RAW_POINTER, 4,
                     SETUP_PART_SIZE});
        const fixed_value boot[] = {
            QUARN_FIXED_BH(setup_sects, SETUP_SECTS),
            QUARN_FIXED_BH(root_flags, 1),
            QUARN_FIXED_BH(ram_size, 0),
            QUARN_FIXED_BH(vid_mode, 0xffff),
            QUARN_FIXED_BH(root_dev, 0),
            QUARN_FIXED_BH(boot_flag, BOOT_FLAG),
            QUARN_FIXED_BH(jump, SETUP_JUMP),
            QUARN_FIXED_BH(version, BOOT_PROTOCOL_VERSION),
            QUARN_FIXED_BH(realmode_swtch, 0),
            QUARN_FIXED_BH(start_sys_seg, 0x1000),
            QUARN_FIXED_BH(type_of_loader, 0),
            // Bit 0: the protected-mode part is loaded high. Without it loaders refuse or
            // load it where it cannot run.
            QUARN_FIXED_BH(loadflags, LOADED_HIGH),
            QUARN_FIXED_BH(setup_move_size, 0x8000),
            QUARN_FIXED_BH(code32_start, 0x100000),
            QUARN_FIXED_BH(ramdisk_image, 0),
            QUARN_FIXED_BH(ramdisk_size, 0),
            QUARN_FIXED_BH(bootsect_kludge, 0),
            QUARN_FIXED_BH(ext_loader_ver, 0),
            QUARN_FIXED_BH(ext_loader_type, 0),
            QUARN_FIXED_BH(cmd_line_ptr, 0),
            QUARN_FIXED_BH(initrd_addr_max, 0x7fffffff),
            QUARN_FIXED_BH(kernel_alignment, KERNEL_ALIGNMENT),
            QUARN_FIXED_BH(relocatable_kernel, 1),
            QUARN_FIXED_BH(min_alignment, MIN_ALIGNMENT_LOG2),
            QUARN_FIXED_BH(xloadflags, 0),
            QUARN_FIXED_BH(cmdline_size, 0x7ff),
            QUARN_FIXED_BH(hardware_subarch, 0),
            QUARN_FIXED_BH(hardware_subarch_data, 0),
            QUARN_FIXED_BH(payload_offset, ENTRY32_SIZE),
            QUARN_FIXED_BH(setup_data, 0),
            QUARN_FIXED_BH(pref_address, KERNEL_LOAD_ADDRESS),
            QUARN_FIXED_BH(handover_offset, 0),
        };
        f.insert(f.end(), std::begin(boot), std::end(boot));
        return f;
    }();
    return values;
}
#undef QUARN_FIXED_BH

void check_fixed_values(const image_view& v) {
    for (const fixed_value& f : fixed_values()) {
        uint64_t got = 0;
        std::memcpy(&got, &v.b[f.offset], f.width);
        v.expect(got == f.value, f.name + ": " + hex(got) + ", expected " + hex(f.value));
    }
    for (uint32_t i = 2; i < MZ_TAG_OFFSET; ++i)
        v.expect(v.b[i] == 0, "MZ header byte " + hex(i) + ": " + hex(v.b[i]) + ", expected " + hex(0));
    for (uint32_t i = HEADER_FILL_START; i < BOOT_HEADER_OFFSET; ++i)
        v.expect(v.b[i] == HEADER_FILL, "fill byte " + hex(i) + ": " + hex(v.b[i]) + ", expected " + hex(HEADER_FILL));
    for (uint32_t d = 0; d < PE_DIRECTORY_COUNT; ++d) {
        if (d == PE_CERTIFICATE_DIRECTORY) continue;
        pe_data_directory dir;
        std::memcpy(&dir, &v.b[OPT_DIRECTORIES + d * sizeof dir], sizeof dir);
        v.expect(dir.address == 0 && dir.size == 0, "data directory " + std::to_string(d) + ": " + hex(dir.size) +
                                                        " bytes at " + hex(dir.address) + ", expected none");
    }
}

// The PE checksum that signing tools store: the file's 16-bit words summed with each
// carry folded back in, the CheckSum field left out, plus the file's length.
uint32_t pe_checksum(const std::vector<uint8_t>& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        if (i == OPT_CHECKSUM || i == OPT_CHECKSUM + 2) continue;
        sum += b[i] | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return ((sum & 0xffff) + (sum >> 16)) + static_cast<uint32_t>(b.size());
}

// The bytes of the image as setup_sects and syssize give them.
uint64_t header_image_size(const boot_header& bh) {
    return uint64_t(bh.setup_sects + 1) * 512 + uint64_t(bh.syssize) * 16;
}

// The attribute certificate table that data directory 4 names, for messages.
std::string certificate_table_label(const pe_data_directory& dir) {
    return "the certificate table (data directory 4: " + hex(dir.size) + " bytes at " + hex(dir.address) + ")";
}

// A walk through the certificate table [at, end), carried on from where it stopped as
// more of the file comes: each certificate is judged once.
struct certificate_walk {
    uint64_t at;
    uint64_t end;
    std::string table;           // its label in messages
    uint64_t* judged = nullptr;  // when given, counts every certificate judged
    uint64_t count = 0;          // certificates of this table judged
    // Where the next header ends, the place to look again; 0 once the walk is through.
    uint64_t next_look() const { return at < end ? at + sizeof(attribute_certificate) : 0; }
};

// Judges the certificates of the walk whose headers lie in the bytes at hand, each on the
// 8-byte boundary after the one before, and lists them on `listing` when given.
void walk_certificates(const image_view& v, certificate_walk& w, std::ostream* listing) {
    while (w.at < w.end && w.at + sizeof(attribute_certificate) <= v.b.size()) {
        attribute_certificate c;
        std::memcpy(&c, &v.b[w.at], sizeof c);
        ++w.count;
        if (w.judged) ++*w.judged;
        if (c.length < sizeof c || c.length > w.end - w.at)
            v.fail("certificate " + std::to_string(w.count) + " at " + hex(w.at) + ": length " + hex(c.length) +
                   " does not fit " + w.table);
        if (listing) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "  %-28s 0x%x bytes, revision 0x%x, type 0x%x\n",
                          ("certificate " + std::to_string(w.count)).c_str(), c.length, c.revision,
                          c.certificate_type);
            *listing << buf;
        }
        w.at += (uint64_t(c.length) + CERTIFICATE_ALIGNMENT - 1) / CERTIFICATE_ALIGNMENT * CERTIFICATE_ALIGNMENT;
    }
}

// The file is the image, `image_size` bytes as setup_sects and syssize give it, and
// nothing more, unless data directory 4 names the attribute certificate table that
// signing appends. That table must be what the PE format makes of it: 8-byte aligned,
// right after the image (which check_image_start holds it to), ending at the end of the
// file, filled with whole certificates. Returns the number of certificate bytes.
uint32_t check_certificate_table(const image_view& v, uint64_t image_size, std::ostream& out) {
    pe_data_directory dir;
    std::memcpy(&dir, &v.b[OPT_CERTIFICATE_DIRECTORY], sizeof dir);
    const uint32_t checksum = v.u32(OPT_CHECKSUM);
    // Signing stores the file's checksum, and removing the signature again keeps it.
    auto expect_checksum = [&] {
        const uint32_t expected = pe_checksum(v.b);
        v.expect(checksum == 0 || checksum == expected,
                 "CheckSum: " + hex(checksum) + ", expected " + hex(0) + " or the file's checksum " + hex(expected));
    };
    if (dir.address == 0 && dir.size == 0) {
        expect_checksum();
        v.expect(image_size == v.b.size(),
                 "setup_sects and syssize cover " + hex(image_size) + " bytes, the file has " + hex(v.b.size()));
        out << "signature: none\n";
        return 0;
    }
    const std::string table = certificate_table_label(dir);
    const uint64_t end = uint64_t(dir.address) + dir.size;
    v.expect(end <= v.b.size(), table + " lies outside the file");
    v.expect(end == v.b.size(), table + " does not end at the end of the file (" + hex(v.b.size()) + ")");
    out << "signature: " << dir.size << " bytes of certificates at " << hex(dir.address) << "\n";
    certificate_walk walk{dir.address, end, table};
    walk_certificates(v, walk, &out);
    expect_checksum();
    return dir.size;
}

// Where the payload lies in the file, from payload_offset and payload_length; in 64 bits,
// since the sum of two 32-bit fields can wrap around to the file's first bytes.
void payload_stream_bounds(const image_view& v, uint64_t* start, uint32_t* length) {
    const uint32_t h = BOOT_HEADER_OFFSET;
    const uint32_t offset = v.u32(h + offsetof(boot_header, payload_offset));
    *start = SETUP_PART_SIZE + uint64_t(offset);
    *length = v.u32(h + offsetof(boot_header, payload_length));
    v.expect(*length > LZMA_HEADER_SIZE + PAYLOAD_TRAILER_SIZE && *start + *length <= v.b.size(),
             "the payload named by payload_offset and payload_length (" + hex(*length) + " bytes at " + hex(offset) +
                 " from the protected-mode part, file offset " + hex(*start) + ") lies outside the file (" +
                 hex(v.b.size()) + " bytes)");
}

// The MZ header, the boot flag and the boot header lie in the first bytes of the file.
constexpr uint32_t IMAGE_START_SIZE = BOOT_HEADER_OFFSET + sizeof(boot_header);

// Refuses, from its first IMAGE_START_SIZE bytes, a file that is no boot image, and
// bounds the rest: the image that setup_sects and syssize cover, and the certificate
// table that data directory 4 names, refused by where it lies before any of it is read.
// Of the table's certificates it judges those at hand, and asks to look again when the
// next one's header is there, carrying on from there: a stream of bytes that are no
// certificates is refused by its first eight, however much the table declares.
// `judged`, when given, is increased by each certificate judged.
start_bound check_image_start(const std::vector<uint8_t>& b, const std::string& path, uint64_t* judged = nullptr) {
    image_view v{path, b};
    v.expect(b.size() >= IMAGE_START_SIZE, "the file is shorter than the setup part");
    v.expect(b[0] == 'M' && b[1] == 'Z', "no MZ header");
    const uint16_t boot_flag = v.u16(BOOT_HEADER_OFFSET + offsetof(boot_header, boot_flag));
    v.expect(boot_flag == BOOT_FLAG, "boot_flag: " + hex(boot_flag) + ", expected " + hex(BOOT_FLAG));
    v.expect(v.u32(BOOT_HEADER_OFFSET + offsetof(boot_header, header)) == BOOT_HEADER_MAGIC,
             "no boot header (magic HdrS)");
    boot_header bh;
    std::memcpy(&bh, &b[BOOT_HEADER_OFFSET], sizeof bh);
    // The protected-mode part lies in memory within init_size, which the kernel window
    // bounds; an image that declares more is refused before any of it is read.
    const uint64_t part_size = uint64_t(bh.syssize) * 16;
    v.expect(part_size <= KERNEL_WINDOW_SIZE,
             "syssize: " + hex(bh.syssize) + " paragraphs (" + hex(part_size) + " bytes), more than any image "
             "can hold: its protected-mode part must fit in init_size, at most " + hex(KERNEL_WINDOW_SIZE) +
             " bytes (" + hex(KERNEL_LOAD_ADDRESS) + " to " + hex(KERNEL_WINDOW_END) + ")");
    const uint64_t image_size = header_image_size(bh);
    pe_data_directory dir;
    std::memcpy(&dir, &b[OPT_CERTIFICATE_DIRECTORY], sizeof dir);
    const uint64_t table_end = uint64_t(dir.address) + dir.size;
    const std::string covered = "the boot image holds (setup_sects and syssize cover " + hex(image_size) + " bytes";
    if (dir.address == 0 && dir.size == 0) return {image_size, covered + ", and no certificate table follows)"};
    const std::string table = certificate_table_label(dir);
    v.expect(dir.address % CERTIFICATE_ALIGNMENT == 0 && dir.size % CERTIFICATE_ALIGNMENT == 0,
             table + " is not aligned to " + std::to_string(CERTIFICATE_ALIGNMENT) + " bytes");
    v.expect(dir.address == image_size, "setup_sects and syssize cover " + hex(image_size) +
                                            " bytes, the certificate table starts at " + hex(dir.address));
    v.expect(table_end <= ANY_INPUT_LIMIT.bytes,
             "data directory 4: the certificate table (" + hex(dir.size) + " bytes at " + hex(dir.address) +
                 ") ends at " + hex(table_end) + ", beyond " + hex(ANY_INPUT_LIMIT.bytes) +
                 ", where no PE32 file reaches: it places its contents at 32-bit offsets");
    v.expect(dir.size >= sizeof(attribute_certificate), table + " holds no certificate");
    auto walk = std::make_shared<certificate_walk>(certificate_walk{dir.address, table_end, table, judged});
    walk_certificates(v, *walk, nullptr);
    return {table_end, covered + ", and the certificate table of data directory 4 ends at " + hex(table_end) + ")",
            walk->next_look(), [walk, path](const std::vector<uint8_t>& bytes) {
                walk_certificates(image_view{path, bytes}, *walk, nullptr);
                return walk->next_look();
            }};
}

}  // namespace

std::vector<uint8_t> read_image(const std::string& path, uint64_t* certificates_judged) {
    if (certificates_judged) *certificates_judged = 0;
    return read_file(path, ANY_INPUT_LIMIT, IMAGE_START_SIZE, [&](const std::vector<uint8_t>& start) {
        return check_image_start(start, path, certificates_judged);
    });
}

void extract_payload(const std::string& image_path, const std::string& output_path) {
    std::vector<uint8_t> b = read_image(image_path);
    image_view v{image_path, b};
    v.expect(b.size() > SETUP_PART_SIZE, "the file is shorter than the setup part");
    uint64_t start = 0;
    uint32_t length = 0;
    payload_stream_bounds(v, &start, &length);
    write_file_atomically(output_path, std::vector<uint8_t>(b.begin() + start,
                                                            b.begin() + start + length - PAYLOAD_TRAILER_SIZE));
}

void inspect_image(const std::string& path, std::ostream& out) { inspect_image_bytes(read_image(path), path, out); }

void inspect_image_bytes(const std::vector<uint8_t>& b, const std::string& path, std::ostream& out) {
    image_view v{path, b};
    v.expect(b.size() > SETUP_PART_SIZE, "the file is shorter than the setup part");
    check_image_start(b, path);
    const uint32_t h = BOOT_HEADER_OFFSET;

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

    // Every value that does not depend on the kernel, before anything is derived from them.
    check_fixed_values(v);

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
    // heap_end_ptr is the end of the zero-initialised data, which follows the setup
    // data, plus the setup program's stack.
    v.expect(bh.heap_end_ptr + 0x200u >= setup_data_end + SETUP_STACK_SIZE,
             "heap_end_ptr: " + hex(bh.heap_end_ptr) + ", leaves no room for the " + hex(SETUP_STACK_SIZE) +
                 "-byte setup stack after the setup data (which ends at " + hex(setup_data_end) + ")");

    // PE view.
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
        v.expect(s.vaddr % PE_SECTION_ALIGNMENT == 0, s.name + " VirtualAddress: " + hex(s.vaddr) +
                                                         ", not a multiple of the section alignment " +
                                                         hex(PE_SECTION_ALIGNMENT));
        secs.push_back(s);
    }
    // Signing appends a certificate table; no other bytes may follow the image.
    const uint64_t image_end = b.size() - check_certificate_table(v, header_image_size(bh), out);
    // Sums of the section table's fields are taken in 64 bits: wrapped around, a huge size
    // would pass for a small one.
    v.expect(secs[0].ptr == PE_SIZE_OF_HEADERS && uint64_t(secs[0].ptr) + secs[0].raw == SETUP_PART_SIZE,
             ".setup does not cover the setup part after the headers");
    v.expect(secs[1].ptr == SETUP_PART_SIZE && uint64_t(secs[1].ptr) + secs[1].raw == secs[2].ptr,
             ".text does not run from the protected-mode part to .data");
    v.expect(uint64_t(secs[2].ptr) + secs[2].raw == image_end, ".data does not end with the image");
    v.expect(secs[1].vsize == secs[1].raw && secs[2].vsize >= secs[2].raw, "section virtual sizes are inconsistent");
    v.expect(code_size == secs[1].vsize, "SizeOfCode differs from the size of .text");
    v.expect(init_data == secs[2].vsize, "SizeOfInitializedData differs from the virtual size of .data");
    v.expect(size_of_image == uint64_t(secs[2].vaddr) + secs[2].vsize && size_of_image % PAGE_SIZE == 0,
             "SizeOfImage is not the page-aligned end of .data");
    v.expect(entry >= secs[1].vaddr && entry < uint64_t(secs[1].vaddr) + secs[1].vsize,
             "the entry point lies outside .text");
    v.expect(SETUP_PART_SIZE + uint64_t(bh.syssize) * 16 == image_end, "the two views disagree on the image size");

    // The 32-bit code follows the payload: the PE entry, kernel_info and the layout
    // constants lie in it, never in the entry or the payload the image decodes. The
    // payload's end says where that is only when it lies in the file.
    uint64_t payload_start = 0;
    uint32_t payload_length = 0;
    payload_stream_bounds(v, &payload_start, &payload_length);
    const uint64_t payload_end = payload_start + payload_length;
    v.expect(entry >= payload_end, "AddressOfEntryPoint: " + hex(entry) +
                                       ", in the 32-bit entry or the payload, which ends at " + hex(payload_end));

    // kernel_info and the layout constants.
    const uint64_t ki = SETUP_PART_SIZE + uint64_t(bh.kernel_info_offset);
    v.expect(ki + 32 <= secs[2].ptr, "kernel_info_offset points outside .text");
    v.expect(ki >= payload_end, "kernel_info_offset: " + hex(bh.kernel_info_offset) +
                                    ", in the 32-bit entry or the payload");
    kernel_info info;
    std::memcpy(&info, &b[ki], sizeof info);
    out << "kernel_info (file offset " << hex(ki) << "):\n";
    line(out, "size", info.size);
    line(out, "size_total", info.size_total);
    line(out, "setup_type_max", info.setup_type_max);
    const struct {
        const char* name;
        uint32_t got, expected;
    } info_values[] = {{"header", info.header, KERNEL_INFO_MAGIC},
                       {"size", info.size, sizeof info},
                       {"size_total", info.size_total, sizeof info},
                       {"setup_type_max", info.setup_type_max, KERNEL_INFO_SETUP_TYPE_MAX}};
    for (const auto& f : info_values)
        v.expect(f.got == f.expected,
                 std::string("kernel_info ") + f.name + ": " + hex(f.got) + ", expected " + hex(f.expected));
    const uint64_t index = ki + KERNEL_INFO_SIZE;
    v.expect(v.u32(index) == LAYOUT_INDEX_MAGIC, "the layout index does not follow kernel_info");
    const uint64_t layout_at = SETUP_PART_SIZE + uint64_t(v.u32(index + LAYOUT_INDEX_LAYOUT));
    const uint64_t limit_at = SETUP_PART_SIZE + uint64_t(v.u32(index + LAYOUT_INDEX_LIMIT));
    // Past the payload the entry may land on any byte of the code: only the builder's
    // record of where pe_entry_point lies tells the right one.
    const uint64_t pe_entry_at = SETUP_PART_SIZE + uint64_t(v.u32(index + LAYOUT_INDEX_PE_ENTRY));
    v.expect(pe_entry_at >= payload_end, "the layout index after kernel_info places pe_entry_point at " +
                                             hex(pe_entry_at) + ", in the 32-bit entry or the payload");
    v.expect(entry == pe_entry_at, "AddressOfEntryPoint: " + hex(entry) + ", expected " + hex(pe_entry_at) +
                                       " (pe_entry_point, as the layout index after kernel_info places it)");
    v.expect(layout_at + 24 <= secs[2].ptr && limit_at + 4 <= secs[2].ptr, "the layout constants lie outside .text");
    v.expect(layout_at >= payload_end && limit_at >= payload_end,
             "the layout constants lie in the 32-bit entry or the payload");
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
    // The UEFI stub makes the kernel's executable regions read-only and executable by
    // whole pages; the 32-bit entry puts the moved image at output + init_size, which
    // keeps the image's pages aligned only when init_size is whole pages too.
    const struct {
        const char* name;
        uint32_t value;
    } page_values[] = {{"kernel_init_text_size", lc.kernel_init_text_size},
                       {"kernel_init_text_offset", lc.kernel_init_text_offset},
                       {"kernel_text_size", lc.kernel_text_size},
                       {"init_size", bh.init_size}};
    for (const auto& f : page_values)
        v.expect(f.value % PAGE_SIZE == 0,
                 std::string(f.name) + ": " + hex(f.value) + ", not a multiple of " + hex(PAGE_SIZE));
    v.expect(lc.kernel_text_size <= bh.init_size, "kernel_text_size: " + hex(lc.kernel_text_size) +
                                                     ", beyond init_size " + hex(bh.init_size));
    v.expect(uint64_t(lc.kernel_init_text_offset) + lc.kernel_init_text_size <= bh.init_size,
             "kernel_init_text_offset and kernel_init_text_size: the region " + hex(lc.kernel_init_text_offset) +
                 "-" + hex(uint64_t(lc.kernel_init_text_offset) + lc.kernel_init_text_size) +
                 " ends beyond init_size " + hex(bh.init_size));
    // The UEFI stub's kernel buffer lies in its window above the load address.
    const uint64_t buffer = std::max(bh.init_size, lc.unpacked_image_length);
    v.expect(uint64_t(KERNEL_LOAD_ADDRESS) + buffer - 1 <= KERNEL_WINDOW_END,
             "init_size and unpacked_image_length: the kernel needs " + hex(buffer) + " bytes from " +
                 hex(KERNEL_LOAD_ADDRESS) + ", beyond " + hex(KERNEL_WINDOW_END));

    // The payload: it decodes to an ELF file with a consistent relocation list.
    v.expect(bh.payload_offset == ENTRY32_SIZE, "the payload does not follow the 32-bit entry");
    const uint8_t* stream = &b[payload_start];
    v.expect(stream[0] == LZMA_PROPERTIES && read_u32(stream + 1) == LZMA_DICTIONARY_SIZE &&
                 read_u32(stream + 5) == 0xffffffffu && read_u32(stream + 9) == 0xffffffffu,
             "the payload header is not properties 0x5d, a 64 MiB dictionary and no declared size");
    const uint32_t trailer = read_u32(stream + payload_length - PAYLOAD_TRAILER_SIZE);
    std::vector<uint8_t> unpacked = decode_payload(stream, payload_length - PAYLOAD_TRAILER_SIZE, path);
    out << "payload:\n";
    line(out, "stream bytes", payload_length - PAYLOAD_TRAILER_SIZE);
    line(out, "unpacked_length (trailer)", trailer);
    line(out, "decoded bytes", unpacked.size());
    v.expect(trailer == unpacked.size() && lc.unpacked_image_length == unpacked.size(),
             "the decoded payload length differs from unpacked_length or unpacked_image_length");
    // The kernel must be one the builder would take: its rules hold for the decoded ELF
    // file and relocation_list as they hold for the kernel it reads.
    const std::string kernel = path + ": the payload's kernel";
    check_kernel_ident(unpacked, kernel);
    const elf_file elf(unpacked);
    const elf32_header& eh = elf.header();
    // The image copies every program header, whatever its type.
    check_program_header_count(eh.e_phnum, "program headers", kernel);
    const std::vector<elf32_program_header> segments = check_kernel_segments(elf, kernel);
    const uint64_t memory_end = kernel_memory_end(segments);
    // The image places the PT_LOAD segments in table order; the list starts after the last
    // byte of the file's headers and segments.
    std::vector<elf32_program_header> loads;
    uint64_t elf_end = uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE;
    for (const elf32_program_header& ph : elf.program_headers()) {
        if (ph.p_type != PT_LOAD) continue;
        elf_end = std::max<uint64_t>(elf_end, uint64_t(ph.p_offset) + ph.p_filesz);
        loads.push_back(ph);
    }
    elf_end = std::max<uint64_t>(elf_end, ELF_HEADER_SIZE);
    // Every executable segment lies in one of the two regions the UEFI stub makes
    // executable; outside them its code would fault on firmware that protects memory.
    for (const elf32_program_header& ph : loads) {
        if (!(ph.p_flags & PF_X) || ph.p_memsz == 0) continue;
        const uint64_t start = ph.p_paddr - KERNEL_LOAD_ADDRESS, stop = start + ph.p_memsz;
        const bool in_text = stop <= lc.kernel_text_size;
        const bool in_init_text =
            start >= lc.kernel_init_text_offset && stop <= uint64_t(lc.kernel_init_text_offset) + lc.kernel_init_text_size;
        v.expect(in_text || in_init_text, "the executable segment at kernel offset " + hex(start) + "-" + hex(stop) +
                                              " lies outside kernel_text_size and the kernel_init_text region");
    }
    // The image checks each relocation target in 32-bit arithmetic: output +
    // (entry - 0xc1000000) must lie in [output, output + relocation_limit]. An entry below
    // 0xc1000000 wraps to an offset of at least 0x3f000000, so a limit that high would
    // let such entries through; the limit must also lie inside the kernel, which init_size
    // (checked below) keeps inside the image's own region, where output + limit cannot wrap.
    const uint32_t wrap_offset = 0u - KERNEL_VIRTUAL_LOAD_ADDRESS;
    v.expect(relocation_limit < wrap_offset,
             "relocation_limit: " + hex(relocation_limit) + ", at or above " + hex(wrap_offset) +
                 ", where the image's 32-bit check wraps around and passes entries below " +
                 hex(KERNEL_VIRTUAL_LOAD_ADDRESS));
    v.expect(relocation_limit <= memory_end, "relocation_limit: " + hex(relocation_limit) +
                                                 ", beyond the end of the kernel at " + hex(memory_end));
    // Placement in table order must never overwrite bytes still to be moved.
    for (size_t i = 0; i < loads.size(); ++i) {
        uint64_t dest = loads[i].p_paddr - KERNEL_LOAD_ADDRESS;
        v.expect(dest <= loads[i].p_offset, "a segment's destination lies above its source");
        for (size_t j = i + 1; j < loads.size(); ++j)
            v.expect(dest + loads[i].p_filesz <= loads[j].p_offset,
                     "placing a segment overwrites a later segment's source");
        v.expect(dest + loads[i].p_filesz <= elf_end, "placing a segment overwrites relocation_list");
    }
    // The words lie in the placed bytes of a segment, so that no adjustment lands past the
    // kernel's data or on relocation_list itself while it is being read.
    const std::vector<named_word> words =
        read_relocation_list(&unpacked[elf_end], unpacked.size() - elf_end, kernel, "relocation_list");
    check_relocation_words(words, {true, [](uint32_t) { return std::string("relocation_list"); }}, segments,
                           relocation_limit, kernel);
    const uint32_t entries = static_cast<uint32_t>(words.size());
    line(out, "ELF file bytes", elf_end);
    line(out, "relocation entries", entries);
    line(out, "entry offset", uint32_t(eh.e_entry - KERNEL_LOAD_ADDRESS));

    // In-place decoding: with the moved image ending at output + init_size, the writes
    // must stay below the input not yet read, with the stated margin.
    const uint32_t image_memory = size_of_image - SETUP_PART_SIZE;
    const uint32_t distance = in_place_distance(stream, payload_length - PAYLOAD_TRAILER_SIZE);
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
    // The 32-bit entry moves the image by the init_size it carries in its own code.
    const uint32_t entry_init_size = v.u32(SETUP_PART_SIZE + ENTRY32_INIT_SIZE_FIELD);
    line(out, "32-bit entry's init_size", entry_init_size);
    v.expect(entry_init_size == bh.init_size, "the 32-bit entry's init_size: " + hex(entry_init_size) +
                                                  ", expected init_size " + hex(bh.init_size));
    out << "costs of the image:\n";
    line(out, "file size - payload", b.size() - bh.payload_length);
    line(out, "init_size - kernel need", bh.init_size - memory_end);
    out << "image is consistent\n";
}

}  // namespace quarn::mkimage
