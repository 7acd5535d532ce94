// Files named by an option of the load options ("initrd=NAME"), loaded back to back into
// one block of pages. A name is either a device path text that the firmware can turn
// into a file on some volume, or a path on the volume this image was loaded from.
#include "efistub/cmdline.h"
#include "efistub/console.h"
#include "efistub/initrd.h"
#include "efistub/options.h"
#include "efistub/stub.h"
#include "efistub/utf16.h"
#include "extract/string.h"

namespace quarn {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text_protocol;

namespace {

constexpr uint32_t NAME_MAX_UNITS = OPTION_FILE_NAME_UNITS - 1;
constexpr uint32_t DEVICE_PATH_HEADER_BYTES = 4;
// Highest total whose page-rounded size still fits the 32-bit counts.
constexpr uint32_t MAX_TOTAL_BYTES = 0xfffff000;

constexpr CHAR16 UNIT_SLASH = u'/';
constexpr CHAR16 UNIT_BACKSLASH = u'\\';
constexpr CHAR16 UNIT_SPACE = u' ';
constexpr CHAR16 UNIT_LINE_FEED = u'\n';

uint32_t page_count(uint32_t bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0); }

uint8_t *block_bytes(uint32_t address) {
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

// Copies the PathName of a file path node (within its Length) into the name buffer.
void copy_node_path(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(node);
    uint32_t length = uint32_t(node->Length[0]) | uint32_t(node->Length[1]) << 8;
    uint32_t units = length > DEVICE_PATH_HEADER_BYTES ? (length - DEVICE_PATH_HEADER_BYTES) / 2 : 0;
    if (units > NAME_MAX_UNITS) units = NAME_MAX_UNITS;
    uint32_t n = 0;
    for (; n < units; n++) {
        uint32_t unit = utf16_unit_at(bytes + DEVICE_PATH_HEADER_BYTES, n);
        if (unit == 0) break;
        name[n] = static_cast<CHAR16>(unit);
    }
    name[n] = 0;
}

// Opens the volume that holds the named file: the one a device path text names, else
// the image's own. On success name holds the path to open on that volume.
EFI_STATUS open_named_volume(EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 *name,
                             EFI_FILE_PROTOCOL **volume) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_STATUS status;
    if (device_path_from_text_protocol == nullptr) {
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
        status = bs->LocateProtocol(efi_guid_arg(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID), nullptr,
                                    reinterpret_cast<void **>(&found));
        if (status == EFI_SUCCESS) device_path_from_text_protocol = found;
    }
    if (device_path_from_text_protocol != nullptr) {
        EFI_DEVICE_PATH_PROTOCOL *path = device_path_from_text_protocol->ConvertTextToDevicePath(name);
        EFI_HANDLE handle = nullptr;
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        if (path != nullptr &&
            bs->LocateDevicePath(efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), &path, &handle) ==
                EFI_SUCCESS &&
            bs->HandleProtocol(handle, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                               reinterpret_cast<void **>(&fs)) == EFI_SUCCESS) {
            if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
                stub_printf(QUARN_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                            path->Type, path->SubType);
                return EFI_LOAD_ERROR;
            }
            copy_node_path(path, name);
            status = fs->OpenVolume(fs, volume);
            if (status == EFI_SUCCESS) return EFI_SUCCESS;
            stub_printf(QUARN_LOG_ERROR "ERROR: Failed to open volume\n");
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;
        }
    }

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    status = bs->HandleProtocol(image->DeviceHandle, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                                reinterpret_cast<void **>(&fs));
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = fs->OpenVolume(fs, volume);
    if (status != EFI_SUCCESS) stub_printf(QUARN_LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// The block of files loaded so far: always exactly total bytes at address.
struct file_block {
    uint32_t address;
    uint32_t total;
};

// Room for new_total bytes, moving the bytes so far when a page boundary is crossed.
EFI_STATUS grow_block(file_block *block, uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit) {
    if (page_count(new_total) <= page_count(block->total)) return EFI_SUCCESS;
    uint32_t address = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(new_total, &address, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(new_total, &address, hard_limit);
    } else {
        status = alloc_pages_below(new_total, &address, hard_limit);
    }
    if (status != EFI_SUCCESS) return status;
    if (block->total != 0) {
        memcpy(block_bytes(address), block_bytes(block->address), block->total);
        release_pages(block->total, block->address);
    }
    block->address = address;
    return EFI_SUCCESS;
}

// Reads size bytes of file to the end of the block (which has room for them).
EFI_STATUS read_into_block(EFI_FILE_PROTOCOL *file, file_block *block, uint32_t size) {
    uint32_t chunk = nochunk_flag ? OPTION_FILE_NO_CHUNK : OPTION_FILE_READ_CHUNK;
    uint8_t *out = block_bytes(block->address) + block->total;
    uint32_t remaining = size;
    while (remaining != 0) {
        uint32_t request = remaining < chunk ? remaining : chunk;
        UINTN count = request;
        EFI_STATUS status = file->Read(file, &count, out);
        // A read that brings nothing (or claims more than asked) would never finish.
        if (status == EFI_SUCCESS && (count == 0 || count > request)) status = EFI_DEVICE_ERROR;
        if (status != EFI_SUCCESS) return status;
        out += count;
        remaining -= static_cast<uint32_t>(count);
    }
    return EFI_SUCCESS;
}

// Opens the named file, appends it to the block and closes it again.
EFI_STATUS load_one_file(EFI_LOADED_IMAGE_PROTOCOL *image, uint8_t *info_buffer, file_block *block,
                         uint32_t soft_limit, uint32_t hard_limit) {
    CHAR16 *name = reinterpret_cast<CHAR16 *>(info_buffer + EFI_FILE_INFO_NAME_OFFSET);
    EFI_FILE_PROTOCOL *volume = nullptr;
    EFI_STATUS status = open_named_volume(image, name, &volume);
    if (status != EFI_SUCCESS) return status;

    for (CHAR16 *p = name; *p != 0; p++)
        if (*p == UNIT_SLASH) *p = UNIT_BACKSLASH;
    EFI_FILE_PROTOCOL *file = nullptr;
    status = volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
        volume->Close(volume);
        return status;
    }

    UINTN info_size = OPTION_FILE_INFO_BYTES;
    status = file->GetInfo(file, efi_guid_arg(EFI_FILE_INFO_ID), &info_size, info_buffer);
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to get file info\n");
    } else {
        uint64_t file_size = reinterpret_cast<EFI_FILE_INFO *>(info_buffer)->FileSize;
        uint64_t new_total = uint64_t(block->total) + file_size;
        // A total beyond the 32-bit counts cannot be placed below 4 GiB anyway.
        status = new_total > MAX_TOTAL_BYTES
                     ? EFI_OUT_OF_RESOURCES
                     : grow_block(block, static_cast<uint32_t>(new_total), soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            stub_printf(QUARN_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        } else {
            status = read_into_block(file, block, static_cast<uint32_t>(file_size));
            // The block now covers the new total, whether or not the read completed.
            block->total = static_cast<uint32_t>(new_total);
            if (status != EFI_SUCCESS) stub_printf(QUARN_LOG_ERROR "ERROR: Failed to read file\n");
        }
    }
    file->Close(file);
    volume->Close(volume);
    return status;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                             uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *address_out, uint32_t *size_out) {
    if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;

    const void *options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    unwrap_load_options(&options, &options_size);
    const uint8_t *text = static_cast<const uint8_t *>(options);
    uint32_t units = text != nullptr ? options_size / 2 : 0;
    uint32_t option_units = option_bytes / 2;

    alignas(8) uint8_t info_buffer[OPTION_FILE_INFO_BYTES];
    CHAR16 *name = reinterpret_cast<CHAR16 *>(info_buffer + EFI_FILE_INFO_NAME_OFFSET);
    file_block block = {0, 0};
    uint32_t position = 0;

    for (;;) {
        // The option counts only where at least one unit follows it.
        bool found = false;
        for (; option_units < units && position < units - option_units; position++) {
            if (memcmp(text + 2 * position, option, 2 * option_units) == 0) {
                found = true;
                break;
            }
        }
        if (!found) break;
        position += option_units;

        while (position < units && (utf16_unit_at(text, position) == UNIT_SLASH ||
                                    utf16_unit_at(text, position) == UNIT_BACKSLASH))
            position++;
        uint32_t length = 0;
        while (length < NAME_MAX_UNITS && position < units) {
            uint32_t unit = utf16_unit_at(text, position++);
            if (unit == 0 || unit == UNIT_SPACE || unit == UNIT_LINE_FEED) break;
            name[length++] = static_cast<CHAR16>(unit);
        }
        name[length] = 0;

        EFI_STATUS status = load_one_file(image, info_buffer, &block, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            release_pages(block.total, block.address);
            return status;
        }
    }

    *address_out = block.address;
    *size_out = block.total;
    return block.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace quarn
