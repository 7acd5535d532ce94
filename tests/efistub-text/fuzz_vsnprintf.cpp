// Formats fuzzed format texts into buffers of fuzzed size (exactly that size on the
// heap, or none for 0). Every value is a pointer to a text that ends in NUL bytes, so
// string conversions stay in bounds and integer conversions read pointer bits. Checks:
// the length does not depend on the size, and the stored text is a prefix of the whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/printf.h"

namespace {

constexpr size_t MAX_VALUES_TAKEN = 30;  // each conversion takes at most 3 ("%*.*d")

template <typename... T>
int32_t run(char* buffer, uint32_t size, const char* format, T... values) {
    return quarn::snprintf(buffer, size, format, values...);
}

int32_t format_with(char* buffer, uint32_t size, const char* format, const char* t) {
    const char* z = nullptr;
    return run(buffer, size, format, t, t, t, z, t, t, t, t, z, t, t, t, t, t, z, t, t, t, t, t,
               t, z, t, t, t, t, t, t, t, t, t, t, t, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t out_size = data[0] | (data[1] & 1u) << 8;
    data += 2;
    size -= 2;
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t format_length = split ? static_cast<size_t>(split - data) : size;
    std::string format(reinterpret_cast<const char*>(data), format_length);
    size_t taken = 0;
    for (char c : format) taken += c == '%' || c == '*';
    if (taken > MAX_VALUES_TAKEN) return 0;

    // The value text: what follows the format, ending in enough NUL bytes to end both
    // an 8-bit and a UTF-16 text whatever its length.
    std::vector<char> text;
    if (split) text.assign(reinterpret_cast<const char*>(split + 1), reinterpret_cast<const char*>(data + size));
    text.insert(text.end(), 3, 0);

    char whole[4096];
    int32_t n = format_with(whole, sizeof whole, format.c_str(), text.data());
    std::vector<char> buffer(out_size);
    char* out = out_size ? buffer.data() : nullptr;
    if (format_with(out, out_size, format.c_str(), text.data()) != n) __builtin_trap();
    if (out_size != 0 && n >= 0 && n < static_cast<int32_t>(sizeof whole)) {
        size_t stored = strnlen(out, out_size);
        if (stored >= out_size) __builtin_trap();  // always terminated
        if (std::memcmp(out, whole, stored) != 0) __builtin_trap();
    }
    return 0;
}
