// The firmware services that the stub's portable text code needs, behind small seams:
// the portable sources call only these, so they also build and fuzz as 64-bit host
// code, where a harness supplies them. text_firmware.cpp implements them in the image.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

namespace quarn {

// ConOut->OutputString of the saved system table; its status, unexamined by callers.
EFI_STATUS console_write_utf16(const CHAR16* text);

// AllocatePool(EfiLoaderData, size): the block type of every buffer of the text side.
EFI_STATUS allocate_loader_pool(UINTN size, void** block);
// FreePool through the stub's common release step; a null block is left alone.
void release_pool(void* block);

}  // namespace quarn
