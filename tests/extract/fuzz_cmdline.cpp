// Fuzzes the two command-line scanners against a plain model of their rules, over a
// line that may or may not end inside its 64 KiB window. phys_ptr maps the window only
// up to the line's terminating NUL (or to the window's end), so any read past either
// traps.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "extract/cmdline.h"
#include "extract/platform.h"
#include "tests/fuzz_rare_mode.h"

namespace {

constexpr uint32_t LINE_PAGE = 0x100000;
uint8_t window[quarn::CMDLINE_WINDOW];
uint8_t unit[quarn::CMDLINE_WINDOW];  // the part of an unterminated line that repeats
uint32_t window_start;
size_t readable;  // bytes from window_start that may be read

bool is_word_byte(uint8_t c) { return c > 0x20; }

// Fills window[from, end) with the pattern repeated, starting at its first byte.
void repeat(size_t from, size_t end, const uint8_t* pattern, size_t length) {
    const size_t first = std::min(length, end - from);
    memcpy(window + from, pattern, first);
    // Doubling copies of what is already there: a few memcpy calls for the whole window.
    for (size_t have = first; from + have < end; have *= 2) {
        memcpy(window + from + have, window + from, std::min(have, end - from - have));
    }
}

}  // namespace

namespace quarn {
// Called for every byte scanned: kept out of the coverage feedback, which is the
// scanners' own.
__attribute__((no_sanitize("coverage"))) volatile uint8_t* phys_ptr(uint32_t address) {
    if (address - window_start >= readable) __builtin_trap();
    return window + (address - window_start);
}
[[noreturn]] void halt_forever() { __builtin_trap(); }
}  // namespace quarn

// Scanning a line to its window's end costs far more than the usual short line: every
// byte of the 64 KiB is read, twice.
constexpr uint8_t UNTERMINATED = 0x10;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    return quarn::fuzz::mutate_keeping_flag_rare(data, size, max_size, seed, 0, UNTERMINATED);
}

// Input: [flags: low nibble the line's offset, 0x10 an unterminated line] [buffer size]
// [option length] option bytes, then the line. An unterminated line is repeated to the
// window's end; otherwise a NUL follows it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t offset = data[0] & 0xf;
    const int32_t buffer_size = static_cast<int32_t>(data[1] >> 2) - 1;  // -1 .. 62
    const size_t option_length = data[2] % 24;
    if (size < 3 + option_length) return 0;
    char option[24];
    memcpy(option, data + 3, option_length);
    option[option_length] = 0;  // the option ends at its first NUL, too
    const uint8_t* line_bytes = data + 3 + option_length;
    const size_t line_length = size - 3 - option_length;

    window_start = LINE_PAGE + offset;
    const size_t window_size = quarn::CMDLINE_WINDOW - offset;
    const size_t copied = std::min(line_length, window_size);
    memcpy(window, line_bytes, copied);
    if ((data[0] & UNTERMINATED) == 0 || line_length == 0) {
        if (copied < window_size) window[copied] = 0;
    } else if (copied < window_size) {
        // The first copy's NUL, if any, ends the line; later copies have none.
        for (size_t i = 0; i < copied; ++i) unit[i] = line_bytes[i] != 0 ? line_bytes[i] : 'w';
        repeat(copied, window_size, unit, copied);
    }
    const std::string_view line(reinterpret_cast<const char*>(window),
                                strnlen(reinterpret_cast<const char*>(window), window_size));
    const bool window_ended = line.size() == window_size;
    readable = window_ended ? window_size : line.size() + 1;

    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    const int32_t word = quarn::cmdline_find_word_at(window_start, option);
    const int32_t value = quarn::cmdline_find_value_at(window_start, option, buffer, buffer_size);

    // The model holds for options without separators, which is every real caller.
    const std::string_view want(option);
    for (char c : want) {
        if (!is_word_byte(static_cast<uint8_t>(c))) return 0;
    }
    int32_t expected_word = 0;
    int32_t expected_value = -1;
    std::string_view last_value;
    for (size_t i = 0; i < line.size();) {
        if (!is_word_byte(static_cast<uint8_t>(line[i]))) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < line.size() && is_word_byte(static_cast<uint8_t>(line[i]))) ++i;
        const std::string_view text = line.substr(start, i - start);
        const bool followed_inside = i < line.size() || !window_ended;
        if (expected_word == 0 && !want.empty() && text == want && followed_inside) {
            expected_word = static_cast<int32_t>(start + 1);
        }
        if (text.size() > want.size() && text.substr(0, want.size()) == want && text[want.size()] == '=') {
            last_value = text.substr(want.size() + 1);
            expected_value = static_cast<int32_t>(last_value.size());
        }
    }
    if (word != expected_word || value != expected_value) abort();
    if (buffer_size > 0) {
        const size_t kept = std::min(last_value.size(), static_cast<size_t>(buffer_size - 1));
        if (last_value.substr(0, kept) != std::string_view(buffer, kept) || buffer[kept] != 0) abort();
    } else if (buffer[0] != '#') {
        abort();
    }
    if (quarn::cmdline_find_word_at(0, option) != -1) abort();
    return 0;
}
