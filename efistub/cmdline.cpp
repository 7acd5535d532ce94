// Load options to the kernel command line. The length is counted first, with the same
// per-character sizes the formatter's "%ls" uses, so the block holds exactly the
// counted prefix and the formatter never reads a unit past it.
#include "efistub/cmdline.h"

#include "efistub/console.h"
#include "efistub/options.h"
#include "efistub/printf.h"
#include "efistub/text_firmware.h"
#include "efistub/utf16.h"

namespace quarn {

uint8_t load_option_warned;
uint8_t optional_data_warned;

namespace {

// EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), then the Description.
constexpr uint32_t LOAD_OPTION_HEADER = 6;
// ACTIVE, HIDDEN and the CATEGORY bits; FORCE_RECONNECT and anything else refuse it.
constexpr uint32_t LOAD_OPTION_REFUSED_ATTRIBUTES = 0xffffe0f6;
constexpr uint32_t DEVICE_PATH_NODE_HEADER = 4;

uint32_t read16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t read32(const uint8_t* p) { return read16(p) | read16(p + 2) << 16; }

uint32_t utf8_command_line_length(const uint8_t* text, uint32_t units) {
    uint32_t length = 0;
    uint32_t cut = 0;
    bool quoted = false;
    uint32_t i = 0;
    while (i < units) {
        uint32_t unit = utf16_unit_at(text, i);
        if (unit < 0x80) {
            if (unit == 0 || unit == '\n') break;
            if (unit == '"') {
                quoted = !quoted;
            } else if (!quoted && (character_class_table[unit] & CHARACTER_CLASS_SPACE)) {
                cut = length;
            }
            length += 1;
            i += 1;
        } else if (is_high_surrogate(unit)) {
            if (i + 1 >= units) break;  // a half character at the very end is dropped
            if (is_low_surrogate(utf16_unit_at(text, i + 1))) {
                length += 4;
                i += 2;
            } else {
                length += 3;
                i += 1;
            }
        } else {
            length += utf8_length_of_unit(unit);
            i += 1;
        }
        if (length > COMMAND_LINE_LIMIT) {
            stub_printf(QUARN_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                        static_cast<int>(cut));
            return cut;
        }
    }
    return length;
}

}  // namespace

void unwrap_load_options(const void** options, uint32_t* size) {
    const uint8_t* p = static_cast<const uint8_t*>(*options);
    uint32_t remaining = *size;
    if (p == nullptr || remaining < LOAD_OPTION_HEADER) return;
    if (read32(p) & LOAD_OPTION_REFUSED_ATTRIBUTES) return;
    uint32_t file_path_list_length = read16(p + 4);
    p += LOAD_OPTION_HEADER;
    remaining -= LOAD_OPTION_HEADER;

    for (;;) {  // the Description, up to its 0 unit
        if (remaining < 2) return;
        uint32_t unit = read16(p);
        p += 2;
        remaining -= 2;
        if (unit == 0) break;
    }

    const uint8_t* list = p;
    for (;;) {  // device path nodes up to the end of the entire path
        if (remaining < DEVICE_PATH_NODE_HEADER) return;
        uint8_t type = p[0];
        uint8_t subtype = p[1];
        uint32_t length = read16(p + 2);
        if (length < DEVICE_PATH_NODE_HEADER || length > remaining) return;
        p += length;
        remaining -= length;
        if ((type & 0x7f) == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    }
    if (static_cast<uint32_t>(p - list) != file_path_list_length) return;

    if (!load_option_warned) {
        stub_printf(QUARN_LOG_WARNING
                    "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
        load_option_warned = 1;
    }
    if (!optional_data_warned) {
        stub_printf(QUARN_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
        optional_data_warned = 1;
    }
    *options = remaining != 0 ? p : nullptr;
    *size = remaining;
}

char* command_line_from_load_options(const void* options, uint32_t size) {
    unwrap_load_options(&options, &size);
    const uint8_t* text = static_cast<const uint8_t*>(options);
    uint32_t length = text != nullptr ? utf8_command_line_length(text, size / 2) : 0;

    void* block = nullptr;
    if (allocate_loader_pool(length + 1, &block) != EFI_SUCCESS) return nullptr;
    char* line = static_cast<char*>(block);
    snprintf(line, length + 1, "%.*ls", static_cast<int>(length), options);
    return line;
}

}  // namespace quarn
