// The two scanners, shared with the 16-bit setup program. Each walks the line once;
// there is no quoting, and every byte from 0x01 to 0x20 separates words.
#include "extract/cmdline.h"

namespace quarn {

namespace {

// What the reader answers at the end of the line: the terminating NUL, or the end of
// the window (which ends the scan like the NUL, but is not a byte that follows a word).
constexpr int LINE_END = 0;
constexpr int WINDOW_END = -1;

bool is_separator(int c) { return c >= 0x01 && c <= 0x20; }
bool is_word_byte(int c) { return c > 0x20; }

// The bytes of the command line, never reading at or past the window's end nor past
// the terminating NUL.
class cmdline_reader {
public:
    explicit cmdline_reader(uint32_t address)
        : address_(address), remaining_(CMDLINE_WINDOW - (address & 0xf)) {}

    int next() {
        if (at_nul_) return LINE_END;
        if (remaining_ == 0) return WINDOW_END;
        const uint8_t c = QUARN_HELPER(cmdline_read_byte)(address_);
        if (c == 0) {
            at_nul_ = true;
            return LINE_END;
        }
        ++address_;
        --remaining_;
        ++position_;
        return c;
    }
    // Position (1-based) of the byte most recently returned by next().
    int32_t position() const { return position_; }

private:
    uint32_t address_;
    uint32_t remaining_;
    int32_t position_ = 0;
    bool at_nul_ = false;
};

}  // namespace

int32_t QUARN_HELPER(cmdline_find_word_at)(uint32_t address, const char* option) {
    if (address == 0) return -1;
    const uint8_t* want = reinterpret_cast<const uint8_t*>(option);
    if (want[0] == 0) return 0;

    cmdline_reader line(address);
    int c = line.next();
    while (c > 0) {
        if (is_separator(c)) {
            c = line.next();
            continue;
        }
        // At the first byte of a word: compare it with the option.
        const int32_t start = line.position();
        uint32_t i = 0;
        while (want[i] != 0 && c == static_cast<int>(want[i])) {
            ++i;
            c = line.next();
        }
        // The byte after the word must be inside the window.
        if (want[i] == 0 && (c == LINE_END || is_separator(c))) return start;
        // Not equal: pass over the rest of this word.
        while (is_word_byte(c)) c = line.next();
    }
    return 0;
}

int32_t QUARN_HELPER(cmdline_find_value_at)(uint32_t address, const char* option, char* buffer,
                                            int32_t size) {
    if (address == 0) return -1;
    const uint8_t* want = reinterpret_cast<const uint8_t*>(option);
    char* out = buffer;
    int32_t result = -1;

    cmdline_reader line(address);
    int c = line.next();
    while (c > 0) {
        if (is_separator(c)) {
            c = line.next();
            continue;
        }
        uint32_t i = 0;
        while (want[i] != 0 && c == static_cast<int>(want[i])) {
            ++i;
            c = line.next();
        }
        if (want[i] == 0 && c == '=') {
            // A later occurrence replaces an earlier one.
            out = buffer;
            result = 0;
            for (c = line.next(); is_word_byte(c); c = line.next()) {
                if (size > 0 && result < size - 1) *out++ = static_cast<char>(c);
                ++result;
            }
            continue;
        }
        while (is_word_byte(c)) c = line.next();
    }
    // A size below 1 leaves no room even for the NUL.
    if (size > 0) *out = 0;
    return result;
}

}  // namespace quarn
