// The loader's data against the kernel's memory, and the refusal's text.
#include "extract/kernel_memory.h"

#include "extract/cmdline.h"

namespace quarn {

namespace {

char* append(char* out, const char* text) {
    while (*text != 0) *out++ = *text++;
    return out;
}

char* append_hex(char* out, uint32_t value) {
    out = append(out, "0x");
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *out++ = "0123456789abcdef"[(value >> shift) & 0xf];
    return out;
}

// Bytes of the command line with its NUL; the kernel reads no further than that.
uint32_t cmdline_extent(uint32_t address) {
    uint32_t n = 0;
    while (n < KERNEL_CMDLINE_MAX && cmdline_read_byte(address + n) != 0) ++n;
    return n + 1;
}

}  // namespace

bool kernel_memory_conflict(const zero_page& zp, uint32_t record_address, uint32_t output, char* message) {
    const boot_header& hdr = zp.hdr;
    const uint32_t size = hdr.init_size;
    // The record first: its place is known whatever its contents, which a move over it
    // would have replaced; the other two are read from it.
    const char* what = "boot parameter record";
    uint32_t start = record_address;
    uint32_t length = ZERO_PAGE_SIZE;
    if (!ranges_overlap(output, size, start, length)) {
        what = "initrd";
        start = hdr.ramdisk_image;
        length = hdr.ramdisk_size;
        if (!ranges_overlap(output, size, start, length)) {
            what = "command line";
            start = hdr.cmd_line_ptr;
            length = start != 0 ? cmdline_extent(start) : 0;
            if (!ranges_overlap(output, size, start, length)) return false;
        }
    }
    char* out = append(message, what);
    out = append_hex(append(out, " "), start);
    out = append_hex(append(out, "-"), start + length);
    out = append_hex(append(out, " lies inside the kernel's memory "), output);
    out = append_hex(append(out, "-"), output + size);
    *out = 0;
    return true;
}

}  // namespace quarn
