// quarn-mkimage: makes the boot image from an ELF32 kernel, and inspects images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::mkimage {

inline constexpr uint32_t KERNEL_LOAD_ADDRESS = 0x1000000;
inline constexpr uint32_t KERNEL_VIRTUAL_LOAD_ADDRESS = 0xC1000000;
// A kernel is linked for its physical addresses plus this.
inline constexpr uint32_t KERNEL_VIRTUAL_OFFSET = KERNEL_VIRTUAL_LOAD_ADDRESS - KERNEL_LOAD_ADDRESS;
// Every path places the kernel at a multiple of this, so the addresses up to its end
// rounded up to it are the kernel's own wherever it lies.
inline constexpr uint32_t KERNEL_ALIGNMENT = 0x200000;
// The UEFI stub places the kernel between 16 MiB and this address.
inline constexpr uint32_t KERNEL_WINDOW_END = 0x1fffffff;
inline constexpr uint32_t KERNEL_WINDOW_SIZE = KERNEL_WINDOW_END - KERNEL_LOAD_ADDRESS + 1;
inline constexpr uint32_t PAGE_SIZE = 0x1000;
// Bytes added to the exact in-place decoding distance, for decoders that read their
// input a little later than the one followed here.
inline constexpr uint32_t IN_PLACE_MARGIN = 64;
inline constexpr uint32_t LZMA_PROPERTIES = 0x5d;
inline constexpr uint32_t LZMA_DICTIONARY_SIZE = 64u << 20;
inline constexpr uint32_t LZMA_HEADER_SIZE = 13;
inline constexpr uint32_t PAYLOAD_TRAILER_SIZE = 4;

// "0x" and lower-case hex digits, for messages and the inspection listing.
inline std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// "0xC1000000": an address as a link script spells it, for the examples messages give.
inline std::string script_hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

inline uint32_t round_up(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Every failure: the message names the file and the problem.
struct mkimage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The six values of kernel_layout_constants, in their order in the image.
struct layout_constants {
    uint32_t kernel_init_size = 0;
    uint32_t kernel_init_text_size = 0;
    uint32_t kernel_init_text_offset = 0;
    uint32_t kernel_text_size = 0;
    uint32_t compressed_payload_length = 0;
    uint32_t unpacked_image_length = 0;
};

// The kernel as the image carries it, before compression.
struct prepared_kernel {
    std::vector<uint8_t> unpacked;     // stripped ELF file followed by relocation_list
    uint32_t elf_size = 0;             // bytes of the stripped ELF file
    uint32_t relocation_count = 0;     // entries, without the terminator
    uint32_t relocation_limit = 0;
    uint32_t memory_need = 0;          // bytes from the load address the kernel occupies
    uint32_t text_size = 0;
    uint32_t init_text_offset = 0;
    uint32_t init_text_size = 0;
    // What the kernel builds with but probably should not: each names the kernel.
    std::vector<std::string> warnings;
};

// Refuses (mkimage_error naming `name`) bytes that do not start as an ELF32 i386 executable;
// the first ELF header's worth of a file is enough.
void check_kernel_ident(const std::vector<uint8_t>& start, const std::string& name);

// A ready relocation_list (terminator first) and the file it came from, which messages
// about its words name.
struct relocation_file {
    std::vector<uint8_t> bytes;
    std::string name;
};

// Reads an ELF32 i386 kernel (named `name` in messages) and makes its unpacked image.
// `prepared_relocations`, when given, is used instead of the kernel's relocation sections.
prepared_kernel prepare_kernel(const std::vector<uint8_t>& elf, const std::string& name,
                               const relocation_file* prepared_relocations);

// LZMA-alone stream (no unpacked_length trailer) of `data`, as the image carries it.
std::vector<uint8_t> compress_payload(const std::vector<uint8_t>& data);

// Decodes an LZMA-alone stream; throws mkimage_error (naming `name`) when it is bad.
std::vector<uint8_t> decode_payload(const uint8_t* stream, size_t size, const std::string& name);

// Follows the decoder through the stream and returns the least distance between the
// output address and the stream's first byte that keeps every write below the input
// not yet read: the maximum over the stream of (bytes written - bytes read).
uint32_t in_place_distance(const uint8_t* stream, size_t size);

struct build_options {
    std::string parts_dir;
    std::string ld_program;
    std::string relocs_file;  // empty: take the relocations from the kernel
    std::function<void(const std::string&)> warn = {};  // told each of the kernel's warnings
};

struct build_result {
    std::vector<uint8_t> image;
    layout_constants layout;
    uint32_t relocation_limit = 0;
    uint32_t image_memory_size = 0;   // the protected-mode part in memory
    uint32_t payload_offset = 0;      // from the start of the protected-mode part
    uint32_t in_place_distance = 0;
    uint32_t kernel_memory_need = 0;
};

// Makes the whole image file from the kernel at `kernel_path`.
build_result build_image(const std::string& kernel_path, const build_options& options);
// The files build_image reads, which the output must not be.
std::vector<std::string> build_inputs(const std::string& kernel_path, const build_options& options);

// Prints the header values of the image at `path` and checks it; throws mkimage_error
// on the first inconsistency.
void inspect_image(const std::string& path, std::ostream& out);
// The same for an image held in memory, named `name` in messages.
void inspect_image_bytes(const std::vector<uint8_t>& image, const std::string& name, std::ostream& out);

// Writes the image's payload stream (without its length trailer) as an LZMA-alone file.
void extract_payload(const std::string& image_path, const std::string& output_path);

// The most bytes read_file takes from one file, and why no good input of its kind is larger.
struct read_limit {
    uint64_t bytes;
    const char* kind;  // "larger than any KIND can be (BYTES bytes: WHY); HINT"
    const char* why;
    const char* hint = nullptr;  // how such a file comes about, where that is known
};
inline constexpr read_limit ANY_INPUT_LIMIT{uint64_t(1) << 32, "input",
                                            "ELF32 and PE32 files place their contents at 32-bit offsets"};
// A kernel file holds more than the image carries of it (symbols, debugging information),
// so only the format bounds it; its loaded segments are held to the kernel window.
// A linker writes one that large where a section lies at address 0 beside the kernel's
// 0xC1000000: ld.bfd fills the 3 GiB between them in the file.
inline constexpr read_limit KERNEL_FILE_LIMIT{
    uint64_t(1) << 32, "ELF32 file", "it places its contents at 32-bit offsets",
    "a linker writes such a file where the link script leaves a section at address 0 beside the kernel's (a note "
    "that no output section places, such as ld.bfd's .note.gnu.build-id): link with --build-id=none "
    "(-Wl,--build-id=none through the compiler driver) or discard notes with `/DISCARD/ : { *(.note*) }`"};
// Every entry names a word of its own in the loaded kernel, and the unpacked kernel with
// its list must fit in the UEFI stub's kernel buffer.
inline constexpr read_limit RELOCATION_LIST_LIMIT{
    KERNEL_WINDOW_SIZE, "relocation list",
    "the unpacked kernel and its list must fit between 0x1000000 and 0x1fffffff, where the UEFI stub puts them"};

// What the start of a file says of the whole: it holds at most `bytes` bytes, the most
// that `what` can hold ("PATH: 0x... bytes, more than WHAT"), and, when `look_again` is
// given, the rest is judged as it comes: the bytes from `look_again_at` on are not taken
// before `look_again` has seen the file's first `look_again_at` bytes, and it returns
// where to look next (0: the rest is read without another look). Each look carries on
// from where the one before stopped, so a file costs the same however many looks it needs.
struct start_bound {
    uint64_t bytes = UINT64_MAX;  // no bound besides the read_limit
    std::string what;
    uint64_t look_again_at = 0;
    std::function<uint64_t(const std::vector<uint8_t>&)> look_again = {};
};

// Reads a whole file, in large steps; throws mkimage_error naming it and the system's
// reason, naming the limit when the file is larger, and refusing a regular file whose
// size or modification time changed while it was read. `check_start`, when given, sees
// the first `start_size` bytes (all of a shorter file) before the rest is taken, and
// throws to refuse the file; what it returns bounds the rest, which is then read no
// further than one byte past it, and may ask to look at the bytes again as more come
// (look_again). Memory that runs out on the way is reported with the file, the bytes read
// and the bound that asked for more.
std::vector<uint8_t> read_file(const std::string& path, const read_limit& limit = ANY_INPUT_LIMIT,
                               size_t start_size = 0,
                               const std::function<start_bound(const std::vector<uint8_t>&)>& check_start = {});
// An image for --inspect and --extract-payload, refused by its first bytes when they are
// no boot image's and read no further than its header says the image and its certificate
// table reach; each certificate is judged once, when its header has come.
// `certificates_judged`, when given, counts them.
std::vector<uint8_t> read_image(const std::string& path, uint64_t* certificates_judged = nullptr);
// Writes the output. A new or regular file (also one reached through a symbolic link) is
// replaced through a fresh temporary beside it and a rename, so no partial file is ever
// left; an existing FIFO or character device is written into as it is; anything else is
// refused. Throws mkimage_error naming `path` and the system's reason.
void write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace quarn::mkimage
