// GUIDs for the tests, written in their published text form and parsed here, never taken
// from the image's constants: a fake built from these finds a slip in a constant.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn/efi_guid.h"

namespace quarn::test {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in the UEFI byte layout: the first three
// fields little-endian, the last two as bytes in text order. A malformed text aborts.
inline EFI_GUID guid_from_text(const char *text) {
    auto malformed = [text] {
        fprintf(stderr, "malformed GUID text \"%s\"\n", text);
        abort();
    };
    if (strlen(text) != 36) malformed();
    uint8_t bytes[16] = {};
    int nibbles = 0;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') malformed();
            continue;
        }
        char c = text[i];
        unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                : 16;
        if (digit == 16) malformed();
        bytes[nibbles / 2] = uint8_t(bytes[nibbles / 2] << 4 | digit);
        nibbles++;
    }
    EFI_GUID guid;
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

// The GUIDs of tables, variables and devices whose values the image's behaviour rests on.
namespace published {
inline const EFI_GUID acpi_20_table = guid_from_text("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline const EFI_GUID acpi_table = guid_from_text("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline const EFI_GUID console_out_device_tag = guid_from_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");
inline const EFI_GUID mok_variable_vendor = guid_from_text("605dab50-e046-4300-abb6-3dd810dd8b23");
inline const EFI_GUID memory_map_table = guid_from_text("800f683f-d08b-423a-a293-965c3c6fe2b4");
inline const EFI_GUID tpm_log_table = guid_from_text("b7799cb0-eca2-4943-9667-1fae07b747fa");
inline const EFI_GUID seed_table = guid_from_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
inline const EFI_GUID initrd_media = guid_from_text("5568e427-68fc-4f3d-ac74-ca555231cc68");
}  // namespace published

}  // namespace quarn::test
