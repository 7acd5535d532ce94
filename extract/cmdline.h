// Whole-word and name=value search in the raw kernel command line, read byte by byte
// at its physical (linear) address inside a 64 KiB window.
#pragma once

#include <stdint.h>

#include "quarn/helper_name.h"

namespace quarn {

// The scan never reads at or beyond (address rounded down to 16) + 0x10000.
inline constexpr uint32_t CMDLINE_WINDOW = 0x10000;

// The scanners' only access to the command line: the core reads through phys_ptr,
// the setup program through FS.
uint8_t QUARN_HELPER(cmdline_read_byte)(uint32_t linear_address);

// 1-based position of the first word equal to option; 0 when none; -1 without a
// command line (address 0).
int32_t QUARN_HELPER(cmdline_find_word_at)(uint32_t address, const char* option);
// Length of the value of the last word option=value (the buffer gets it cut to size - 1
// bytes and NUL-terminated); -1 when there is none or no command line.
int32_t QUARN_HELPER(cmdline_find_value_at)(uint32_t address, const char* option, char* buffer,
                                            int32_t size);

#ifndef QUARN_SETUP16
// The same on the command line of the current zero_page (saved_zero_page).
uint32_t cmdline_address();
int32_t cmdline_find_word(const char* option);
int32_t cmdline_find_value(const char* option, char* buffer, int32_t size);
#endif

}  // namespace quarn
