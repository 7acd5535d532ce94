// The memory the kernel takes on the BIOS and 32-bit paths, and the loader's data that
// must lie outside it. A loader that knows nothing of where the image will put the
// kernel (QEMU's own puts the initrd at the top of RAM) may place its data there; the
// move and the decoder would then write over it before the kernel ever reads it.
//
// The setup program checks the initrd, and that the kernel's memory is RAM, before
// anything is moved; the core checks all of the loader's data, for 32-bit loaders too,
// which enter it without the setup program. The core takes the kernel's memory from its
// own build: a record inside it may already be overwritten, init_size and all.
#pragma once

#include <stdint.h>

#include "extract/core.h"
#include "quarn/boot_params.h"

namespace quarn {

// The output address the 32-bit entry chooses for a protected-mode part that starts at
// `start`: rounded up to `alignment` (a power of two), and at least kernel_load_address.
constexpr uint32_t kernel_output_address(uint32_t start, uint32_t alignment) {
    const uint32_t mask = alignment - 1;
    const uint32_t output = (start + mask) & ~mask;
    return output < kernel_load_address ? kernel_load_address : output;
}

// Whether [a, a + a_size) and [b, b + b_size) share a byte. With paging off addresses
// are 32 bits wide, so a range whose end passes 4 GiB goes on from 0. Two such ranges
// meet exactly when one holds the other's start; an empty range meets nothing.
constexpr bool ranges_overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    return b - a < a_size || a - b < b_size;
}

// The longest command line the kernel takes, without its NUL.
inline constexpr uint32_t KERNEL_CMDLINE_MAX = 2047;

// The setup program's refusal of an initrd (its printf takes the four addresses), in the
// words of kernel_memory_conflict.
inline constexpr char KERNEL_MEMORY_INITRD_FORMAT[] = "initrd 0x%x-0x%x lies inside the kernel's memory 0x%x-0x%x\n";

// The setup program's refusal of a kernel's memory that is not all RAM by the BIOS's
// map: the kernel's memory, then where the RAM that holds the output address ends, or
// that none does. Either second part takes the output address, and the first also that
// end (a printf ignores an argument its format does not name).
inline constexpr char KERNEL_MEMORY_RAM_FORMAT[] = "the kernel's memory 0x%x-0x%x is not all RAM (";
inline constexpr char KERNEL_MEMORY_RAM_END_FORMAT[] = "RAM at 0x%x ends at 0x%x)\n";
inline constexpr char KERNEL_MEMORY_NO_RAM_FORMAT[] = "no RAM at 0x%x)\n";

// Room for the longest refusal: the longest name, four 10-character numbers, the NUL.
inline constexpr uint32_t KERNEL_MEMORY_MESSAGE_SIZE = 112;

// Whether the boot parameter record at `record` lies inside [output, output + size), judged
// by its address alone: the move may have written over its contents. When it does,
// `message` (KERNEL_MEMORY_MESSAGE_SIZE bytes) names both ranges and the result is true.
bool kernel_memory_record_conflict(uint32_t record, uint32_t output, uint32_t size, char* message);

// The first of the loader's data that the record names and that lies inside [output,
// output + size): the initrd (ramdisk_image, ramdisk_size), then the command line
// (cmd_line_ptr, up to its NUL and at most KERNEL_CMDLINE_MAX bytes before it); named
// in `message` as above.
bool kernel_memory_conflict(const zero_page& zp, uint32_t output, uint32_t size, char* message);

}  // namespace quarn
