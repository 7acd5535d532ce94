// Fuzzed load options (in a heap block of exactly their size, so reading one byte too
// many is caught) to the command line: at most 2047 bytes, NUL-terminated inside its
// block, and never ending in part of a UTF-8 character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efistub/cmdline.h"
#include "fuzz_seams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> options(data, data + size);
    const void* p = size != 0 ? options.data() : nullptr;
    char* line = quarn::command_line_from_load_options(p, static_cast<uint32_t>(size));
    if (line == nullptr) __builtin_trap();
    size_t block = quarn::fuzz::last_pool_size;
    size_t length = strnlen(line, block);
    if (length >= block || length > quarn::COMMAND_LINE_LIMIT) __builtin_trap();
    // The last character is complete.
    if (length != 0 && (static_cast<uint8_t>(line[length - 1]) & 0x80)) {
        size_t lead = length - 1;
        while (lead > 0 && (static_cast<uint8_t>(line[lead]) & 0xc0) == 0x80) --lead;
        uint8_t b = static_cast<uint8_t>(line[lead]);
        size_t want = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
        if (length - lead != want) __builtin_trap();
    }
    std::free(line);
    return 0;
}
