// The rules every kernel that the image carries obeys: the builder applies them to the
// ELF file it reads, and --inspect to the ELF file and relocation_list that an image's
// payload decodes to, so that an image passes only with a kernel the builder would take.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "elf32.h"
#include "extract/core.h"
#include "mkimage.h"

namespace quarn::mkimage {

// Every refusal of a kernel names its file first.
[[noreturn]] inline void fail(const std::string& name, const std::string& problem) {
    throw mkimage_error(name + ": " + problem);
}

// A message that says what to change: what is wrong and where on the first line, the fix
// on the next, so that the fix is what the eye lands on.
inline std::string with_fix(const std::string& problem, const std::string& fix) {
    return problem + "\n  fix: " + fix;
}
[[noreturn]] inline void fail(const std::string& name, const std::string& problem, const std::string& fix) {
    fail(name, with_fix(problem, fix));
}

// The fixes for a kernel linked without its relocation sections, and for one linked
// position-independent: the image needs a plain executable with its static relocations.
inline constexpr const char* EMIT_RELOCS =
    "link it with --emit-relocs (-Wl,--emit-relocs through the compiler driver), or give --relocs FILE";
inline constexpr const char* POSITION_DEPENDENT_LINK =
    "link it as a plain executable: through the compiler driver with -static -no-pie (Debian's gcc links "
    "position-independent unless told otherwise), ld without -pie";

// The image copies the program header table of the kernel it carries into its
// decompressor heap before it places the segments, on every path. By then the heap is
// empty: the decoder has freed its probability block, and the UEFI stub takes nothing
// from this heap. So the block starts at the heap's 8-byte aligned start and, by the
// heap's rule, must end strictly below its end.
inline constexpr uint32_t MAX_PROGRAM_HEADERS = (quarn::HEAP_SIZE - 1) / PROGRAM_HEADER_SIZE;
static_assert(MAX_PROGRAM_HEADERS == 2047);

// Refuses (naming `name`) a kernel whose table of `count` program headers (`what`:
// "PT_LOAD segments" as the builder keeps them, "program headers" as a payload holds
// them) would not fit there: every path would halt before placing it.
void check_program_header_count(uint64_t count, const std::string& what, const std::string& name);

// A word a relocation list names, with the entry that named it, so that a refusal can
// point at both entries of a word named twice.
struct named_word {
    uint32_t where;   // kernel-virtual address
    uint32_t source;  // the relocation section (or list) that named it
    uint32_t index;   // entry in that section, or word in the list (the terminator is word 0)
};

// Address order, and for one address the order the entries were named in: what a stable
// sort by address gives the words as they are collected, without std::stable_sort, whose
// temporary buffer some compilers warn of as deprecated in the library they build against.
inline bool named_before(const named_word& a, const named_word& b) {
    if (a.where != b.where) return a.where < b.where;
    return a.source != b.source ? a.source < b.source : a.index < b.index;
}

// What named the words, for messages: relocation sections of entries ("entries 0 and 2 of
// .rel.data") or a list of words ("words 1 and 3 of relocs.bin").
struct word_sources {
    bool lists;
    std::function<std::string(uint32_t source)> name;
    // A word refused on its own (outside the loaded data, past the limit) is named by its
    // place too: a list the user gave is fixed by its word.
    bool name_each_word = false;
    // The section a source's words lie in, where it tells (a relocation section's sh_info).
    std::function<std::string(uint32_t source)> section = {};
};

// The program headers and the entry point: the PT_LOAD segments lie in the file, each
// with no more file bytes than memory bytes, linked for physical 0x1000000 and up and
// kernel-virtual 0xC0000000 above that, without overlapping, based at the load address
// and ending in the UEFI stub's window; the entry lies in a segment's file bytes.
// Returns the PT_LOAD segments in physical order; throws mkimage_error naming `name`.
std::vector<elf32_program_header> check_kernel_segments(const elf_file& elf, const std::string& name);

// The byte after the segments' ends, from the kernel's start.
uint64_t kernel_memory_end(const std::vector<elf32_program_header>& segments);

// A relocation list (`size` bytes at `list`: the 0 terminator, then kernel-virtual
// addresses), refused as `list_name` in the messages when it is not one.
std::vector<named_word> read_relocation_list(const uint8_t* list, uint64_t size, const std::string& name,
                                             const std::string& list_name);

// Each word lies in a segment's file bytes and at most `relocation_limit` from the
// kernel's start, and no two share a byte: the image adds the load offset once per entry.
void check_relocation_words(const std::vector<named_word>& words, const word_sources& sources,
                            const std::vector<elf32_program_header>& segments, uint32_t relocation_limit,
                            const std::string& name);

}  // namespace quarn::mkimage
