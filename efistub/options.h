// The stub's own settings from the kernel command line, and the small text tools that
// the option parser and its neighbours share.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

// Class bits of character_class_table (Latin-1 classes); only white space is tested.
inline constexpr uint8_t CHARACTER_CLASS_UPPER = 0x01;
inline constexpr uint8_t CHARACTER_CLASS_LOWER = 0x02;
inline constexpr uint8_t CHARACTER_CLASS_DIGIT = 0x04;
inline constexpr uint8_t CHARACTER_CLASS_CONTROL = 0x08;
inline constexpr uint8_t CHARACTER_CLASS_PUNCTUATION = 0x10;
inline constexpr uint8_t CHARACTER_CLASS_SPACE = 0x20;
inline constexpr uint8_t CHARACTER_CLASS_HEX_LETTER = 0x40;
inline constexpr uint8_t CHARACTER_CLASS_BLANK = 0x80;
struct character_classes {
    uint8_t bits[256];
    constexpr uint8_t operator[](uint32_t byte) const { return bits[byte]; }
};
extern const character_classes character_class_table;

// Settings, written only by parse_options (stub_log_level lives with the console).
extern uint8_t noinitrd_flag;
extern int32_t mem_encrypt_setting;  // 1 "on", -1 "off", 0 not given
extern uint8_t nochunk_flag;
extern uint8_t disable_early_pci_dma_flag;
extern uint8_t efi_option_flag;

// Reads a private copy of the command line (at most 2047 bytes; null is fine). Fails
// only with the status of the copy's allocation.
EFI_STATUS parse_options(const char* command_line);

// First byte at or after text that is not white space.
char* skip_whitespace(char* text);
// Cuts the token at text (not white space) in place: NUL bytes end the name and the
// value, quotes at the token's start, the value's start and the token's end go. The
// value is null for a token without "=". Returns the next token's start.
char* split_next_param(char* text, char** name, char** value);
// Whether the comma-separated list holds an item equal to word.
bool option_list_has(const char* list, const char* word);
bool efi_option_flag_unset();

}  // namespace quarn
