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

// Names [start, start + length) as `what` when it shares a byte with the kernel's memory.
bool refusal(const char* what, uint32_t start, uint32_t length, uint32_t output, uint32_t size, char* message) {
    if (!ranges_overlap(output, size, start, length)) return false;
    char* out = append(message, what);
    out = append_hex(append(out, " "), start);
    out = append_hex(append(out, "-"), start + length);
    out = append_hex(append(out, " lies inside the kernel's memory "), output);
    out = append_hex(append(out, "-"), output + size);
    *out = 0;
    return true;
}

}  // namespace

bool kernel_memory_record_conflict(uint32_t record, uint32_t output, uint32_t size, char* message) {
    return refusal("boot parameter record", record, ZERO_PAGE_SIZE, output, size, message);
}

bool kernel_memory_conflict(const zero_page& zp, uint32_t output, uint32_t size, char* message) {
    const boot_header& hdr = zp.hdr;
    if (refusal("initrd", hdr.ramdisk_image, hdr.ramdisk_size, output, size, message)) return true;
    const uint32_t line = hdr.cmd_line_ptr;
    return refusal("command line", line, line != 0 ? cmdline_extent(line) : 0, output, size, message);
}

}  // namespace quarn
