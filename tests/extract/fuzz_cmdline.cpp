// Fuzzes the two command-line scanners against a plain model of their rules, over a
// line that may or may not end inside its 64 KiB window. The window is the only memory
// phys_ptr maps, so any read outside it traps.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/cmdline.h"
#include "extract/platform.h"

namespace {

constexpr uint32_t LINE_PAGE = 0x100000;
uint8_t window[quarn::CMDLINE_WINDOW];
size_t window_size;
uint32_t window_start;
size_t furthest_read;  // offset of the furthest byte read, plus one

bool is_word_byte(uint8_t c) { return c > 0x20; }

struct word {
    size_t start, end;
};

// The words before the NUL or the window end, and whether the window ended the line.
std::vector<word> words_of(const std::string& line) {
    std::vector<word> words;
    for (size_t i = 0; i < line.size();) {
        if (!is_word_byte(static_cast<uint8_t>(line[i]))) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < line.size() && is_word_byte(static_cast<uint8_t>(line[i]))) ++i;
        words.push_back({start, i});
    }
    return words;
}

}  // namespace

namespace quarn {
volatile uint8_t* phys_ptr(uint32_t address) {
    if (address < window_start || address - window_start >= window_size) __builtin_trap();
    furthest_read = std::max<size_t>(furthest_read, address - window_start + 1);
    return window + (address - window_start);
}
[[noreturn]] void halt_forever() { __builtin_trap(); }
}  // namespace quarn

// Input: [flags: low nibble the line's offset, 0x10 an unterminated line] [buffer size]
// [option length] option bytes, then the line. An unterminated line is repeated to the
// window's end; otherwise a NUL follows it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t offset = data[0] & 0xf;
    const int32_t buffer_size = static_cast<int32_t>(data[1] >> 2) - 1;  // -1 .. 62
    const size_t option_length = data[2] % 24;
    if (size < 3 + option_length) return 0;
    std::string option(reinterpret_cast<const char*>(data + 3), option_length);
    option = option.c_str();  // the option ends at its first NUL
    const uint8_t* line_bytes = data + 3 + option_length;
    const size_t line_length = size - 3 - option_length;

    window_start = LINE_PAGE + offset;
    window_size = quarn::CMDLINE_WINDOW - offset;
    furthest_read = 0;
    const size_t copied = std::min(line_length, window_size);
    memcpy(window, line_bytes, copied);
    if ((data[0] & 0x10) == 0 || line_length == 0) {
        if (copied < window_size) window[copied] = 0;
    } else {
        for (size_t i = copied; i < window_size; ++i) {
            window[i] = line_bytes[i % line_length];
            if (window[i] == 0) window[i] = 'w';  // the first copy's NUL, if any, ends it
        }
    }
    const std::string line(reinterpret_cast<const char*>(window),
                           strnlen(reinterpret_cast<const char*>(window), window_size));
    const bool window_ended = line.size() == window_size;

    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    const int32_t word = quarn::cmdline_find_word_at(window_start, option.c_str());
    const int32_t value = quarn::cmdline_find_value_at(window_start, option.c_str(), buffer, buffer_size);

    // The model holds for options without separators, which is every real caller.
    for (char c : option) {
        if (!is_word_byte(static_cast<uint8_t>(c))) return 0;
    }
    int32_t expected_word = 0;
    int32_t expected_value = -1;
    std::string last_value;
    for (const auto& w : words_of(line)) {
        const std::string text = line.substr(w.start, w.end - w.start);
        const bool followed_inside = w.end < line.size() || !window_ended;
        if (expected_word == 0 && !option.empty() && text == option && followed_inside) {
            expected_word = static_cast<int32_t>(w.start + 1);
        }
        if (text.size() > option.size() && text.compare(0, option.size(), option) == 0 &&
            text[option.size()] == '=') {
            last_value = text.substr(option.size() + 1);
            expected_value = static_cast<int32_t>(last_value.size());
        }
    }
    // Nothing past the terminating NUL is read.
    if (furthest_read > line.size() + 1) abort();
    if (word != expected_word || value != expected_value) abort();
    if (buffer_size > 0) {
        const size_t kept = std::min(last_value.size(), static_cast<size_t>(buffer_size - 1));
        if (last_value.compare(0, kept, buffer, kept) != 0 || buffer[kept] != 0) abort();
    } else if (buffer[0] != '#') {
        abort();
    }
    if (quarn::cmdline_find_word_at(0, option.c_str()) != -1) abort();
    return 0;
}
