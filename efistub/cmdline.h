// The kernel command line from the loaded image's load options: UTF-16 to UTF-8, at
// most 2047 bytes, cut at white space outside double quotes when it is longer.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

inline constexpr uint32_t COMMAND_LINE_LIMIT = 2047;

// Once-only warnings about firmware that passes a whole EFI_LOAD_OPTION.
extern uint8_t load_option_warned;
extern uint8_t optional_data_warned;

// When *options/*size hold an EFI_LOAD_OPTION, replaces them by its OptionalData (null
// and 0 when there is none); otherwise leaves both alone.
void unwrap_load_options(const void** options, uint32_t* size);

// Steps after the measurement: unwrap, count, allocate (EfiLoaderData, length + 1) and
// convert. Null when the allocation failed.
char* command_line_from_load_options(const void* options, uint32_t size);

// Measures the raw load options (event "LOADED_IMAGE::LoadOptions") and converts them.
char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image);

}  // namespace quarn
