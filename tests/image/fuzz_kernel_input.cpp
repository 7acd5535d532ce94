// Fuzz target: quarn-mkimage's reading of a kernel file. Any input either is refused
// with an error or gives an unpacked image whose segments can be placed in table order
// without overwriting bytes still to be moved, no more of them than the image's heap
// holds, with a relocation list inside the kernel that names each word once.
//
// The input is the kernel's ELF file. libFuzzer makes no input longer than its largest
// seed, so the seeds include kernels of the most PT_LOAD segments the image takes and of
// one more (83 KiB, their program header tables alone 64 KiB): inputs of that length
// reach the program header limit from both sides.
#include <cstdlib>
#include <cstring>

#include "elf32.h"
#include "kernel_rules.h"
#include "mkimage.h"

using namespace quarn::mkimage;

static void check(bool ok) {
    if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    prepared_kernel k;
    try {
        k = prepare_kernel(bytes, "fuzz", nullptr);
    } catch (const mkimage_error&) {
        return 0;
    }
    const std::vector<uint8_t>& u = k.unpacked;
    check(u.size() >= k.elf_size + 4 && (u.size() - k.elf_size) % 4 == 0);
    check(read_u32(&u[k.elf_size]) == 0);
    elf32_header eh;
    std::memcpy(&eh, u.data(), sizeof eh);
    check(eh.e_phnum <= MAX_PROGRAM_HEADERS);
    check(uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * PROGRAM_HEADER_SIZE <= k.elf_size);
    std::vector<elf32_program_header> phs(eh.e_phnum);
    std::memcpy(phs.data(), u.data() + eh.e_phoff, phs.size() * PROGRAM_HEADER_SIZE);
    for (size_t i = 0; i < phs.size(); ++i) {
        const elf32_program_header& ph = phs[i];
        uint64_t dest = ph.p_paddr - KERNEL_LOAD_ADDRESS;
        check(ph.p_type == PT_LOAD && dest <= ph.p_offset);
        check(uint64_t(ph.p_offset) + ph.p_filesz <= k.elf_size);
        check(dest + ph.p_memsz <= k.memory_need);
        for (size_t j = i + 1; j < phs.size(); ++j)
            check(dest + ph.p_filesz <= phs[j].p_offset);
    }
    // The list from relocation sections is in address order, and no two of its words
    // share a byte: the image would adjust such a word twice.
    for (size_t p = k.elf_size + 4; p < u.size(); p += 4) {
        uint32_t w = read_u32(&u[p]);
        check(w >= KERNEL_VIRTUAL_LOAD_ADDRESS && w - KERNEL_VIRTUAL_LOAD_ADDRESS <= k.relocation_limit);
        if (p > k.elf_size + 4) check(w - read_u32(&u[p - 4]) >= 4 && w > read_u32(&u[p - 4]));
    }
    return 0;
}
