// Fuzzed command lines through the option parser (its copy comes from an exact-size
// heap block and must be freed), and the same text through the video option grammar
// and the integer-list helpers, whose array is exactly as long as it claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "efistub/intlist.h"
#include "efistub/options.h"
#include "efistub/video_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (quarn::parse_options(text.c_str()) != quarn::EFI_SUCCESS) __builtin_trap();
    quarn::parse_video_option(text.c_str());

    int32_t n = size != 0 ? data[0] % 8 : 0;
    std::vector<int32_t> ints(n > 0 ? n : 1);
    const char* end = quarn::parse_int_list(text.c_str(), n, ints.data());
    if (end < text.c_str() || end > text.c_str() + text.size()) __builtin_trap();
    const char* size_end = nullptr;
    quarn::parse_size_suffix(text.c_str(), &size_end);
    if (size_end < text.c_str() || size_end > text.c_str() + text.size()) __builtin_trap();
    return 0;
}
