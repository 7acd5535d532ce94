// Makes the unpacked kernel's executable regions read-only and executable, where the
// firmware offers the memory attribute protocol.
#include "efistub/console.h"
#include "efistub/stub.h"

namespace quarn {

// Rounds the range out to whole pages: start 0x1234 with size 0x100 gives base 0x1000 and end
// 0x2000, one page. Without the saved protocol nothing changes and EFI_SUCCESS comes back, the
// same as a completed change.
EFI_STATUS unprotect_memory_range(uint32_t start, uint32_t size) {
    uint32_t base = start & ~(EFI_PAGE_SIZE - 1);
    uint32_t end = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol = memory_attribute_protocol;
    if (protocol == nullptr) return EFI_SUCCESS;

    // Read-only is set first; if that fails, XP is left as it was and the failing status is
    // returned after a warning.
    EFI_STATUS status = protocol->SetMemoryAttributes(protocol, base, end - base, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "4WARNING: Failed to set EFI_MEMORY_RO attribute\n");
        return status;
    }
    status = protocol->ClearMemoryAttributes(protocol, base, end - base, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "4WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

// Code read-only, and either code executable or data non-executable, for a whole loaded
// image. Lengths are used as given, not rounded to pages.
void remap_image_protection(uint32_t image_base, uint32_t allocated_size, uint32_t code_size) {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol = nullptr;
    // The protocol is looked up here rather than taken from the saved global, and only the
    // returned pointer decides whether to go on.
    boot_services()->LocateProtocol(efi_guid_arg(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), nullptr,
                                    reinterpret_cast<void **>(&protocol));
    if (protocol == nullptr) return;

    uint64_t attributes = 0;
    EFI_STATUS status = protocol->GetMemoryAttributes(protocol, image_base, allocated_size,
                                                      &attributes);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                    status);
        return;
    }
    status = protocol->SetMemoryAttributes(protocol, image_base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "4WARNING: Failed to remap code region read-only\n");
        return;
    }
    // The attributes read for the whole allocation choose the branch. With image_base 0x100000,
    // allocated_size 0x30000 and code_size 0x10000: if XP is set, it is cleared on 0x100000 to
    // 0x110000; otherwise it is set on the 0x20000 bytes from 0x110000.
    if (attributes & EFI_MEMORY_XP) {
        status = protocol->ClearMemoryAttributes(protocol, image_base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS)
            stub_printf("\x01" "4WARNING: Failed to remap code region executable\n");
    } else {
        // The start is summed in 64 bits, so it cannot wrap past 32 bits.
        status = protocol->SetMemoryAttributes(protocol, uint64_t(image_base) + code_size,
                                               allocated_size - code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS)
            stub_printf("\x01" "4WARNING: Failed to remap data region non-executable\n");
    }
}

}  // namespace quarn
