// The stub's option parser. Names are compared one by one (no table of strings: the
// image may hold no address in its static data).
#include "efistub/options.h"

#include "efistub/cmdline.h"
#include "efistub/console.h"
#include "efistub/text_firmware.h"
#include "efistub/video_options.h"
#include "extract/string.h"

namespace quarn {

// Set to 1 by a "noinitrd" word; nothing in this file clears it.
uint8_t noinitrd_flag;
// Stays 0 unless a mem_encrypt value names "on" or "off"; a later such word overrides an earlier
// one.
int32_t mem_encrypt_setting;
// Rewritten by every "efi=" word, so the last such word decides whether "nochunk" holds.
uint8_t nochunk_flag;
uint8_t disable_early_pci_dma_flag;
// Cleared by every "efi=" word and read through efi_option_flag_unset.
uint8_t efi_option_flag;

namespace {

// Evaluated by the compiler: each range stores its class bits into the bytes first..last. The
// ranges cover all 256 byte values, with 0x80-0x9f given no class. The white-space bytes are
// 0x09-0x0d, 0x20 and 0xa0.
constexpr character_classes make_class_table() {
    struct range {
        uint32_t first, last;
        uint8_t bits;
    };
    constexpr uint8_t C = CHARACTER_CLASS_CONTROL, S = CHARACTER_CLASS_SPACE,
                      P = CHARACTER_CLASS_PUNCTUATION, D = CHARACTER_CLASS_DIGIT,
                      U = CHARACTER_CLASS_UPPER, L = CHARACTER_CLASS_LOWER,
                      X = CHARACTER_CLASS_HEX_LETTER, B = CHARACTER_CLASS_BLANK;
    const range ranges[] = {
        {0x00, 0x08, C},     {0x09, 0x0d, C | S}, {0x0e, 0x1f, C},     {0x20, 0x20, S | B},
        {0x21, 0x2f, P},     {0x30, 0x39, D},     {0x3a, 0x40, P},     {0x41, 0x46, U | X},
        {0x47, 0x5a, U},     {0x5b, 0x60, P},     {0x61, 0x66, L | X}, {0x67, 0x7a, L},
        {0x7b, 0x7e, P},     {0x7f, 0x7f, C},     {0x80, 0x9f, 0},     {0xa0, 0xa0, S | B},
        {0xa1, 0xbf, P},     {0xc0, 0xd6, U},     {0xd7, 0xd7, P},     {0xd8, 0xde, U},
        {0xdf, 0xf6, L},     {0xf7, 0xf7, P},     {0xf8, 0xff, L},
    };
    character_classes t{};
    for (const range& r : ranges) {
        for (uint32_t c = r.first; c <= r.last; ++c) t.bits[c] = r.bits;
    }
    return t;
}

// The byte is cast to unsigned, so a char above 0x7f indexes 128-255 rather than a negative slot.
// NUL is not space, so every scan stops at the terminator.
bool is_space(char c) { return character_class_table[static_cast<uint8_t>(c)] & CHARACTER_CLASS_SPACE; }

constexpr uint32_t VIDEO_PREFIX_LENGTH = 6;  // "efifb:"

// Reads the comma list of one "efi=" word. The opposite pair is tested in this order, so
// "efi=disable_early_pci_dma,no_disable_early_pci_dma" leaves the flag at 0. A list naming neither
// word keeps the earlier value.
void apply_efi_option(const char* list) {
    nochunk_flag = option_list_has(list, "nochunk");
    // "novamap" is accepted and has no effect in this image.
    efi_option_flag = 0;
    if (option_list_has(list, "disable_early_pci_dma")) disable_early_pci_dma_flag = 1;
    if (option_list_has(list, "no_disable_early_pci_dma")) disable_early_pci_dma_flag = 0;
    if (option_list_has(list, "debug")) stub_log_level = DEBUG_LOG_LEVEL;
}

}  // namespace

// Filled at compile time from the ranges above: plain bytes, no relocation.
constinit const character_classes character_class_table = make_class_table();

char* skip_whitespace(char* text) {
    while (is_space(*text)) ++text;
    return text;
}

// Scans to the first white space outside quotes, and each '"' toggles quoting, so an unclosed
// quote takes the rest of the line. Only the first '=' after the token's first byte splits name
// from value, so "=x" is a name with no value. Example: foo="a b" c stops at the space after the
// closing quote, giving name foo and value a b, and returns a pointer to c.
char* split_next_param(char* text, char** name, char** value) {
    bool quoted = false;
    bool began_with_quote = false;
    if (*text == '"') {
        ++text;
        quoted = true;
        began_with_quote = true;
    }
    char* separator = nullptr;
    uint32_t i = 0;
    for (; text[i] != 0; ++i) {
        char c = text[i];
        if (!quoted && is_space(c)) break;
        if (separator == nullptr && c == '=' && i > 0) {
            separator = text + i;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }
    char* stop = text + i;

    *name = text;
    *value = nullptr;
    if (separator != nullptr) {
        *separator = 0;
        char* v = separator + 1;
        if (*v == '"') {
            ++v;
            // A quoted value loses its closing quote only when that quote is the token's last
            // byte.
            if (stop[-1] == '"') stop[-1] = 0;
        }
        *value = v;
    }
    // For a token that began with a quote, its final quote is cut too: "foo=bar" yields name foo
    // and value bar.
    if (began_with_quote && i > 0 && stop[-1] == '"') stop[-1] = 0;

    char* rest = stop;
    // At the end of the text the NUL is left in place and returned, which ends the caller's loop.
    if (*stop != 0) {
        *stop = 0;
        rest = stop + 1;
    }
    return skip_whitespace(rest);
}

// Matches whole items only. In "onx,on" the word "on" fails on "onx", whose next byte is 'x', and
// then matches the second item. An empty list gives false.
bool option_list_has(const char* list, const char* word) {
    size_t length = strlen(word);
    while (*list != 0) {
        if (strncmp(list, word, length) == 0 && (list[length] == 0 || list[length] == ',')) {
            return true;
        }
        while (*list != 0 && *list != ',') ++list;
        if (*list == ',') ++list;
    }
    return false;
}

bool efi_option_flag_unset() { return efi_option_flag == 0; }

EFI_STATUS parse_options(const char* command_line) {
    if (command_line == nullptr) return EFI_SUCCESS;
    // The copy is cut at COMMAND_LINE_LIMIT bytes and always gets its own terminator. A copy is
    // needed because split_next_param writes NUL bytes into the text it splits.
    size_t length = strnlen(command_line, COMMAND_LINE_LIMIT);
    void* block = nullptr;
    EFI_STATUS status = allocate_loader_pool(length + 1, &block);
    if (status != EFI_SUCCESS) return status;
    char* copy = static_cast<char*>(block);
    for (size_t i = 0; i < length; ++i) copy[i] = command_line[i];
    copy[length] = 0;

    char* p = skip_whitespace(copy);
    while (*p != 0) {
        char* name;
        char* value;
        p = split_next_param(p, &name, &value);
        // A bare "--" ends option parsing, and the words after it are never read.
        if (strcmp(name, "--") == 0) {
            if (value == nullptr) break;
            continue;  // "--" with a value is just an unknown word
        }
        // These three match whether or not a value follows, since the name was already cut at '='.
        if (strcmp(name, "nokaslr") == 0) {
            // accepted; the image does not randomise its placement
        } else if (strcmp(name, "quiet") == 0) {
            stub_log_level = QUIET_LOG_LEVEL;
        } else if (strcmp(name, "noinitrd") == 0) {
            noinitrd_flag = 1;
        } else if (value == nullptr) {
            // the remaining options need a value
        } else if (strcmp(name, "mem_encrypt") == 0) {
            // "on" is checked first, so "mem_encrypt=on,off" gives 1.
            if (option_list_has(value, "on")) {
                mem_encrypt_setting = 1;
            } else if (option_list_has(value, "off")) {
                mem_encrypt_setting = -1;
            }
        } else if (strcmp(name, "efi") == 0) {
            apply_efi_option(value);
        } else if (strcmp(name, "video") == 0) {
            // Only values starting with "efifb:" count; the text after those six bytes is handed
            // on.
            if (strncmp(value, "efifb:", VIDEO_PREFIX_LENGTH) == 0) {
                parse_video_option(value + VIDEO_PREFIX_LENGTH);
            }
        }
    }
    // Every name and value points into this copy, so none of them is usable after it is freed.
    // Once the copy exists, the result is always success.
    release_pool(copy);
    return EFI_SUCCESS;
}

}  // namespace quarn
