// Leaves the firmware's boot services and hands the final memory map to the kernel: as
// e820 entries in the zero_page, with an extension node for what does not fit, and as
// the published memory map record that firmware_info points at.
#include "efistub/options.h"
#include "efistub/stub.h"
#include "extract/platform.h"

namespace quarn {

namespace {

// e820 type by UEFI memory type; rows 0..14.
const uint8_t translation_table[MEMORY_TYPE_TRANSLATION_ROWS] = {
    AddressRangeReserved,          // EfiReservedMemoryType
    AddressRangeMemory,            // EfiLoaderCode
    AddressRangeMemory,            // EfiLoaderData
    AddressRangeMemory,            // EfiBootServicesCode
    AddressRangeMemory,            // EfiBootServicesData
    AddressRangeReserved,          // EfiRuntimeServicesCode
    AddressRangeReserved,          // EfiRuntimeServicesData
    AddressRangeMemory,            // EfiConventionalMemory
    AddressRangeUnusable,          // EfiUnusableMemory
    AddressRangeACPI,              // EfiACPIReclaimMemory
    AddressRangeNVS,               // EfiACPIMemoryNVS
    AddressRangeReserved,          // EfiMemoryMappedIO
    AddressRangeReserved,          // EfiMemoryMappedIOPortSpace
    AddressRangeReserved,          // EfiPalCode
    AddressRangePersistentMemory,  // EfiPersistentMemory
};

// One e820 entry as it is stored, both in the zero_page table and in the payload of the extension
// node.
constexpr uint32_t E820_ENTRY_SIZE = sizeof(mem_range_entry);
// Size of the setup_data node header; the extension's entries begin at this offset from the node.
constexpr uint32_t SETUP_DATA_HEADER_SIZE = 16;

// Follows a 64-bit link by its low 32 bits only.
setup_data_node *node_at(uint64_t link) {
    return reinterpret_cast<setup_data_node *>(static_cast<uintptr_t>(static_cast<uint32_t>(link)));
}

}  // namespace

// Nodes lie below 4 GiB, so only the low halves of the links are followed.
void append_setup_data(zero_page *boot_params, setup_data_node *node) {
    // The new node is attached to the end of the chain by walking from the head. An empty chain is
    // one whose low half of hdr.setup_data is zero.
    uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node));
    if (static_cast<uint32_t>(boot_params->hdr.setup_data) == 0) {
        boot_params->hdr.setup_data = address;
        return;
    }
    setup_data_node *last = node_at(boot_params->hdr.setup_data);
    while (static_cast<uint32_t>(last->next) != 0) last = node_at(last->next);
    last->next = address;
}

uint32_t memory_type_translation(uint32_t efi_type) {
    // Types at or beyond the table's rows translate to 0, and convert_memory_map leaves any range
    // of that type out.
    return efi_type < MEMORY_TYPE_TRANSLATION_ROWS ? translation_table[efi_type] : 0;
}

// Run as the callback once for each memory map fetched, so firmware_info always describes the map
// whose key goes to ExitBootServices. Its memory_map field points into the map record itself, so
// that block stays allocated after a successful exit. The high halves are zero because every
// address here is 32-bit.
EFI_STATUS fill_firmware_info(memory_map_record *map, exit_boot_priv *priv) {
    firmware_info *fw = priv->firmware;
    fw->loader_signature = LOADER_SIGNATURE_EL32;
    fw->system_table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub_system_table));
    fw->descriptor_size = map->descriptor_size;
    fw->descriptor_version = map->descriptor_version;
    fw->memory_map = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory_map_descriptors(map)));
    fw->memory_map_size = map->memory_map_size;
    fw->system_table_high = 0;
    fw->memory_map_high = 0;
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, exit_boot_priv *priv,
                                         exit_boot_callback callback) {
    // Done first, while boot services can still be used and before the map is fetched.
    if (disable_early_pci_dma_flag) disable_pci_bus_mastering();

    memory_map_record *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, 1);
    if (status != EFI_SUCCESS) return status;

    EFI_BOOT_SERVICES *bs = boot_services();
    status = callback(map, priv);
    // Passing null to InstallConfigurationTable removes any table under that GUID, so a failed
    // callback leaves no stale map published.
    if (status != EFI_SUCCESS) {
        bs->InstallConfigurationTable(efi_guid_arg(QUARN_MEMORY_MAP_CONFIG_TABLE_GUID), nullptr);
        free_pool_ptr(&map);
        return status;
    }

    status = bs->ExitBootServices(image_handle, map->map_key);
    // Only EFI_INVALID_PARAMETER, the status for a stale map key, leads to the single retry;
    // success and any other error are returned as they are.
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was fetched. Fetch it again into the same block: from here
    // on nothing may allocate or free, or the key goes stale once more.
    map->memory_map_size = map->buffer_size;
    status = bs->GetMemoryMap(&map->memory_map_size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(memory_map_descriptors(map)),
                              &map->map_key, &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS) return status;
    // The callback is run again so that firmware_info matches the map just fetched. The second
    // ExitBootServices is final, and there is no further retry.
    status = callback(map, priv);
    if (status != EFI_SUCCESS) return status;
    return bs->ExitBootServices(image_handle, map->map_key);
}

EFI_STATUS convert_memory_map(zero_page *boot_params, setup_data_node *extension,
                              uint32_t extension_size) {
    const firmware_info &fw = boot_params->firmware_info;
    // The stride is descriptor_size, not the size of the struct, because firmware descriptors may
    // be larger than EFI_MEMORY_DESCRIPTOR.
    uint32_t count = fw.memory_map_size / fw.descriptor_size;
    const uint8_t *descriptors = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(fw.memory_map));

    mem_range_entry *out = boot_params->e820_table;
    mem_range_entry *previous = nullptr;
    uint32_t entries = 0;
    // Room the remaining descriptors would need unmerged, node header included.
    uint32_t need = E820_ENTRY_SIZE * count + SETUP_DATA_HEADER_SIZE;

    // need shrinks for every descriptor, including the ones skipped or merged, so it always covers
    // the worst case for what remains.
    for (uint32_t i = 0; i < count; i++, need -= E820_ENTRY_SIZE) {
        const EFI_MEMORY_DESCRIPTOR *d =
            reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(descriptors + i * fw.descriptor_size);
        uint32_t type = memory_type_translation(d->Type);
        if (type == 0) continue;
        // With 4 KiB UEFI pages, 256 pages give 1 MiB.
        uint64_t length = d->NumberOfPages << EFI_PAGE_SHIFT;
        // Adjacent ranges with the same e820 type become one entry. For example, conventional
        // memory at 0x100000 of 0x1000 bytes followed by loader code at 0x101000 both map to
        // Memory and merge into 0x2000 bytes. previous may already lie in the extension.
        if (previous != nullptr && previous->type == type &&
            previous->base + previous->length == d->PhysicalStart) {
            previous->length += length;
            continue;
        }
        // Hit only once, when the table has just filled; later entries carry on in the extension's
        // payload through out. The room check uses need, so the extension must fit every remaining
        // descriptor, unmerged.
        if (entries == E820_TABLE_ENTRIES) {
            if (extension == nullptr || extension_size < need) return EFI_BUFFER_TOO_SMALL;
            out = reinterpret_cast<mem_range_entry *>(reinterpret_cast<uint8_t *>(extension) +
                                                      SETUP_DATA_HEADER_SIZE);
        }
        out->base = d->PhysicalStart;
        out->length = length;
        out->type = type;
        previous = out;
        out++;
        entries++;
    }

    // The node is filled and linked only if it was used. Its len counts just the overflow entries,
    // and e820_entries is capped at the table's size.
    if (entries > E820_TABLE_ENTRIES) {
        extension->next = 0;
        extension->type = SETUP_DATA_E820_EXTENSION;
        extension->len = E820_ENTRY_SIZE * (entries - E820_TABLE_ENTRIES);
        append_setup_data(boot_params, extension);
        entries = E820_TABLE_ENTRIES;
    }
    boot_params->e820_entries = static_cast<uint8_t>(entries);
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE image_handle, zero_page *boot_params) {
    setup_data_node *extension = nullptr;
    uint32_t extension_size = 0;
    // The callback writes into boot_params->firmware_info, and that is what convert_memory_map
    // later reads.
    exit_boot_priv priv = {boot_params, &boot_params->firmware_info};

    memory_map_record *map = nullptr;
    // This preliminary map is used only to size the extension and is freed before boot services
    // are left.
    EFI_STATUS status = fetch_memory_map(&map, 0);
    if (status != EFI_SUCCESS) return status;

    uint32_t descriptors = map->memory_map_size / map->descriptor_size;
    if (descriptors > E820_EXTENSION_THRESHOLD) {
        // For descriptors five past the threshold, the size is the 16-byte header plus five
        // entries.
        extension_size = SETUP_DATA_HEADER_SIZE + E820_ENTRY_SIZE * (descriptors - E820_EXTENSION_THRESHOLD);
        status = boot_services()->AllocatePool(EfiLoaderData, extension_size,
                                               reinterpret_cast<void **>(&extension));
        if (status != EFI_SUCCESS) extension_size = 0;
    }
    free_pool_ptr(&map);
    // Returned only after the map is freed, so a failed AllocatePool leaks nothing.
    if (status != EFI_SUCCESS) return status;

    status = exit_boot_services_with_retry(image_handle, &priv, fill_firmware_info);
    if (status != EFI_SUCCESS) return status;

    boot_params->alt_mem_k = ALT_MEM_K_UEFI;
    status = convert_memory_map(boot_params, extension, extension_size);
    // Boot services are gone: neither the console nor Exit may be used any more.
    if (status != EFI_SUCCESS) halt_forever();
    return EFI_SUCCESS;
}

}  // namespace quarn
