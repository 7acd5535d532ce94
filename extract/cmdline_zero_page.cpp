// The core's side of the command-line search: the bytes through phys_ptr, and the
// wrappers on the current zero_page's cmd_line_ptr (ext_cmd_line_ptr is never read).
#include "extract/cmdline.h"
#include "extract/core.h"
#include "extract/platform.h"

namespace quarn {

uint8_t cmdline_read_byte(uint32_t linear_address) { return *phys_ptr(linear_address); }

uint32_t cmdline_address() { return saved_zero_page->hdr.cmd_line_ptr; }

int32_t cmdline_find_word(const char* option) {
    return cmdline_find_word_at(cmdline_address(), option);
}

int32_t cmdline_find_value(const char* option, char* buffer, int32_t size) {
    return cmdline_find_value_at(cmdline_address(), option, buffer, size);
}

}  // namespace quarn
