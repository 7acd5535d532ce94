// Copies the option ROM images that the firmware keeps for PCI devices into setup_data
// nodes, so the kernel has them (and their device's identity) after boot services are
// gone. Best effort: a device that fails is skipped and leaves nothing allocated.
#include "efistub/pci_rom.h"

#include "efistub/console.h"
#include "efistub/steps.h"
#include "efistub/stub.h"

namespace quarn {

namespace {

constexpr uint32_t PCI_VENDOR_ID_WORD = 0x00;
constexpr uint32_t PCI_DEVICE_ID_WORD = 0x02;

// A node for one device, or NULL (with the reason printed where there is one).
pci_rom_node *copy_option_rom(EFI_PCI_IO_PROTOCOL *pci) {
    uint64_t size = pci->RomSize;
    if (pci->RomImage == nullptr || size == 0 || size > PCI_ROM_MAX_SIZE) return nullptr;

    pci_rom_node *node = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, static_cast<UINTN>(size) + PCI_ROM_NODE_HEADER,
                                      reinterpret_cast<void **>(&node)) != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    uint8_t *header = reinterpret_cast<uint8_t *>(node);
    for (uint32_t i = 0; i < PCI_ROM_NODE_HEADER; i++) header[i] = 0;
    node->type = SETUP_DATA_PCI_ROM;
    node->len = static_cast<uint32_t>(size) + PCI_ROM_NODE_HEADER - sizeof(setup_data_node);
    node->rom_size = size;

    // Members of a packed record take no pointer: read into a local first.
    uint16_t word = 0;
    if (pci->Pci.Read(pci, EfiPciIoWidthUint16, PCI_VENDOR_ID_WORD, 1, &word) != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
        free_pool_ptr(&node);
        return nullptr;
    }
    node->vendor = word;
    if (pci->Pci.Read(pci, EfiPciIoWidthUint16, PCI_DEVICE_ID_WORD, 1, &word) != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Failed to read rom->devid\n");
        free_pool_ptr(&node);
        return nullptr;
    }
    node->devid = word;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        free_pool_ptr(&node);
        return nullptr;
    }
    node->segment_number = segment;
    node->bus_number = bus;
    node->device_number = device;
    node->function_number = function;

    const uint8_t *rom = static_cast<const uint8_t *>(pci->RomImage);
    uint8_t *copy = pci_rom_image(node);
    for (uint32_t i = 0; i < static_cast<uint32_t>(size); i++) copy[i] = rom[i];
    return node;
}

}  // namespace

void record_pci_option_roms(zero_page *boot_params) {
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (bs->LocateHandleBuffer(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), nullptr, &count,
                               &handles) != EFI_SUCCESS) {
        free_pool_ptr(&handles);
        return;
    }

    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = nullptr;
        if (bs->HandleProtocol(handles[i], efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID),
                               reinterpret_cast<void **>(&pci)) != EFI_SUCCESS ||
            pci == nullptr)
            continue;
        pci_rom_node *node = copy_option_rom(pci);
        if (node == nullptr) continue;
        append_setup_data(boot_params, reinterpret_cast<setup_data_node *>(node));
    }

    free_pool_ptr(&handles);
}

}  // namespace quarn
