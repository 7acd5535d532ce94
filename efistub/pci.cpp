// Stops PCI DMA before the kernel starts: detaches the firmware's drivers from devices
// behind bridges (display controllers excepted), then clears Bus Master Enable in every
// PCI-to-PCI bridge.
#include "efistub/console.h"
#include "efistub/stub.h"

namespace quarn {

namespace {

// The device's PCI I/O protocol, or null when the handle has none.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(
        handle, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), reinterpret_cast<void **>(&pci));
    return status == EFI_SUCCESS ? pci : nullptr;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

}  // namespace

void disable_pci_bus_mastering() {
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    // One buffer of all handles with PCI I/O serves both passes below and is freed at the end.
    EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID),
                                               nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "3ERROR: Failed to locate PCI I/O handles\n");
        free_pool_ptr(&handles);
        return;
    }

    // First pass: every device that is neither on bus 0 nor of the display class loses its
    // drivers, before any bridge is touched. A device whose location or class cannot be read stays
    // connected, and a failed disconnect is ignored.
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (pci == nullptr) continue;
        UINTN segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
        uint16_t class_word;
        if (!read_config_word(pci, PCI_CLASS_WORD, &class_word)) continue;
        if (bus == 0 || class_word == PCI_CLASS_DISPLAY_VGA) continue;
        bs->DisconnectController(handles[i], nullptr, nullptr);
    }

    // Second pass: only PCI-to-PCI bridges whose command word has Bus Master Enable set are
    // written.
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (pci == nullptr) continue;
        uint16_t class_word, command;
        if (!read_config_word(pci, PCI_CLASS_WORD, &class_word) ||
            class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (!read_config_word(pci, PCI_COMMAND_REGISTER, &command) ||
            !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        // Only the bus master bit is cleared, and the other command bits are kept. The cast is
        // needed because ~ yields an int. A failed write is logged and the pass goes on.
        command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_REGISTER, 1, &command) !=
            EFI_SUCCESS)
            stub_printf("\x01" "3ERROR: Failed to disable PCI busmastering\n");
    }

    free_pool_ptr(&handles);
}

}  // namespace quarn
