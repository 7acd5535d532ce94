// Unpacking of the kernel: decode the payload into the output buffer, move the ELF
// segments to their load positions within it, and apply the relocation list.
#include "extract/core.h"
#include "extract/lzma.h"
#include "extract/string.h"

namespace quarn {

namespace {

constexpr uint32_t PAYLOAD_TRAILER_SIZE = 4;  // the unpacked length, never read
constexpr uint32_t UNPACK_FAILED = 0xffffffff;

// The fields of the ELF32 file header and program header that are read.
constexpr uint32_t ELF_HEADER_SIZE = 52;
constexpr uint32_t ELF_ENTRY = 0x18;
constexpr uint32_t ELF_PHOFF = 0x1c;
constexpr uint32_t ELF_PHNUM = 0x2c;
constexpr uint32_t ELF_PHDR_SIZE = 32;
constexpr uint32_t PHDR_TYPE = 0;
constexpr uint32_t PHDR_OFFSET = 4;
constexpr uint32_t PHDR_PADDR = 0x0c;
constexpr uint32_t PHDR_FILESZ = 0x10;
constexpr uint32_t PT_LOAD = 1;
constexpr uint8_t ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};

// Words of the image need not be aligned.
uint32_t load_u32(uintptr_t address) {
    uint32_t value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void store_u32(uintptr_t address, uint32_t value) {
    __builtin_memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

uint32_t field_u32(const uint8_t* record, uint32_t offset) {
    return load_u32(reinterpret_cast<uintptr_t>(record + offset));
}

uint32_t field_u16(const uint8_t* record, uint32_t offset) {
    return static_cast<uint32_t>(record[offset]) | static_cast<uint32_t>(record[offset + 1]) << 8;
}

}  // namespace

// Every failure but a heap too small for the decoder goes to error, which may return
// (the UEFI stub's reporter): then so does this, with UNPACK_FAILED, and the caller
// releases the buffer, which may hold part of the kernel, placed and partly relocated.
uint32_t unpack_kernel_image(uintptr_t output, uint32_t, error_callback error, uintptr_t) {
    if (heap_start == 0) {
        heap_start = reinterpret_cast<uintptr_t>(heap_area);
        heap_end = heap_start + HEAP_SIZE;
    }

    // The kernel's layout relies on exactly unpacked_image_length bytes: a stream that
    // goes on past that bound (the decoder refuses it) or ends short of it (the
    // relocation list would be unwritten or cut) is corrupt.
    uint8_t* out = reinterpret_cast<uint8_t*>(output);
    uint32_t written = 0;
    if (!lzma_decode(compressed_payload_address(),
                     kernel_layout.compressed_payload_length - PAYLOAD_TRAILER_SIZE, out, error,
                     kernel_layout.unpacked_image_length, &written)) {
        return UNPACK_FAILED;
    }
    if (written != kernel_layout.unpacked_image_length) {
        error(LZMA_MESSAGE_CORRUPT);
        return UNPACK_FAILED;
    }

    // Aside, because placing the segments may overwrite the file header.
    uint8_t header[ELF_HEADER_SIZE];
    memmove(header, out, ELF_HEADER_SIZE);
    if (header[0] != ELF_MAGIC[0] || header[1] != ELF_MAGIC[1] || header[2] != ELF_MAGIC[2] ||
        header[3] != ELF_MAGIC[3]) {
        error("Kernel is not a valid ELF file");
        return UNPACK_FAILED;
    }

    uint32_t phnum = field_u16(header, ELF_PHNUM);
    uint8_t* phdrs = static_cast<uint8_t*>(malloc(static_cast<int32_t>(phnum * ELF_PHDR_SIZE)));
    if (phdrs == nullptr) {
        error("Failed to allocate space for phdrs");
        return UNPACK_FAILED;
    }
    memmove(phdrs, out + field_u32(header, ELF_PHOFF), phnum * ELF_PHDR_SIZE);

    // The build orders the segments so that none is overwritten before it has moved.
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint8_t* phdr = phdrs + i * ELF_PHDR_SIZE;
        if (field_u32(phdr, PHDR_TYPE) != PT_LOAD) {
            continue;
        }
        memmove(out + (field_u32(phdr, PHDR_PADDR) - kernel_load_address),
                out + field_u32(phdr, PHDR_OFFSET), field_u32(phdr, PHDR_FILESZ));
    }
    free(phdrs);

    uint32_t entry_offset = field_u32(header, ELF_ENTRY) - kernel_load_address;

    uint32_t delta = static_cast<uint32_t>(output) - kernel_load_address;
    if (delta == 0) {
        return entry_offset;
    }
    // The list runs backward from the image's last word down to its 0 terminator; each
    // entry is the kernel-virtual address of a word that holds an absolute address.
    uintptr_t entry = output + kernel_layout.unpacked_image_length - 4;
    for (uint32_t word = load_u32(entry); word != 0; word = load_u32(entry)) {
        uintptr_t target = output + (word - kernel_virtual_load_address);
        if (target < output || target > output + relocation_limit) {
            error("32-bit relocation outside of kernel!\n");
            return UNPACK_FAILED;
        }
        store_u32(target, load_u32(target) + delta);
        entry -= 4;
    }
    return entry_offset;
}

}  // namespace quarn
