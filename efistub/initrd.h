// The initrd: from a boot loader's LoadFile2 device on a fixed vendor media device path
// (initrd.cpp), or from the files that options of the load options name, loaded back to
// back into one block of pages (initrd_files.cpp).
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

// The vendor media node with QUARN_EFI_INITRD_MEDIA_GUID, then the end node.
struct __attribute__((packed)) initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(__builtin_offsetof(initrd_device_path, end) == 20);
static_assert(sizeof(initrd_device_path) == 24);
extern const initrd_device_path initrd_media_device_path;

// Name buffer of the file loader: at most 255 units of name and a terminating 0 unit.
inline constexpr uint32_t OPTION_FILE_NAME_UNITS = 256;
// EFI_FILE_INFO header followed by the name buffer, which GetInfo overwrites.
inline constexpr uint32_t OPTION_FILE_INFO_BYTES = EFI_FILE_INFO_NAME_OFFSET + 2 * OPTION_FILE_NAME_UNITS;
static_assert(OPTION_FILE_INFO_BYTES == 592);
inline constexpr uint32_t OPTION_FILE_READ_CHUNK = 0x100000;
inline constexpr uint32_t OPTION_FILE_NO_CHUNK = 0xffffffff;

// Looked up on first need and kept; every file retries while it is null.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text_protocol;

// Loads every file that an occurrence of option (UTF-16, option_bytes long, no
// terminator) in the image's load options names, back to back into one block of
// EfiLoaderData pages, preferably at or below soft_limit, never above hard_limit.
// EFI_SUCCESS, or EFI_NOT_READY when nothing was loaded (both store the outputs);
// EFI_INVALID_PARAMETER for a null output; otherwise the failing step's status, with
// the block freed and the outputs untouched.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                             uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *address_out, uint32_t *size_out);

}  // namespace quarn
