// The text side's firmware seams in the image: console output through ConOut, pool
// blocks through boot services, and the command line taken from the loaded image.
#include "efistub/text_firmware.h"

#include "efistub/cmdline.h"
#include "efistub/stub.h"
#include "efistub/tpm.h"

namespace quarn {

EFI_STATUS console_write_utf16(const CHAR16* text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = stub_system_table->ConOut;
    return out->OutputString(out, const_cast<CHAR16*>(text));
}

EFI_STATUS allocate_loader_pool(UINTN size, void** block) {
    return boot_services()->AllocatePool(EfiLoaderData, size, block);
}

void release_pool(void* block) { free_pool_ptr(&block); }

char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image) {
    const void* options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    // The raw options, any EFI_LOAD_OPTION wrapping included; a failure only warns.
    if (size != 0 && options != nullptr) {
        measure_event_data(reinterpret_cast<uintptr_t>(options), size, LOAD_OPTIONS_EVENT);
    }
    return command_line_from_load_options(options, size);
}

}  // namespace quarn
