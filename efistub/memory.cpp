// Memory map snapshots, whole-page allocation below a limit, and configuration-table
// lookup, all through the firmware's boot services.
#include "efistub/stub.h"
#include "extract/string.h"

namespace quarn {

// The first GetMemoryMap call only learns the needed size; the second fills the record. With
// install set, the record comes from EfiACPIReclaimMemory pool and is published before it is
// filled, so any change the install makes to the map is already in the snapshot.
EFI_STATUS fetch_memory_map(memory_map_record **record_out, uint8_t install) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    UINTN needed = 0, key = 0, descriptor_size = 0;
    uint32_t descriptor_version = 0;
    EFI_STATUS status = bs->GetMemoryMap(&needed, nullptr, &key, &descriptor_size,
                                         &descriptor_version);
    // A probe with a null buffer must answer EFI_BUFFER_TOO_SMALL; any other answer is reported as
    // EFI_LOAD_ERROR.
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    // Room for a few more descriptors than the probe saw: the allocation below and
    // whatever the firmware does meanwhile may split ranges.
    UINTN bytes = needed + MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
    memory_map_record *record = nullptr;
    status = bs->AllocatePool(pool_type, bytes + MEMORY_MAP_RECORD_HEADER,
                              reinterpret_cast<void **>(&record));
    if (status != EFI_SUCCESS) return status;

    if (install) {
        status = bs->InstallConfigurationTable(efi_guid_arg(QUARN_MEMORY_MAP_CONFIG_TABLE_GUID),
                                               record);
        if (status != EFI_SUCCESS) {
            bs->FreePool(record);
            return status;
        }
    }

    // GetMemoryMap overwrites memory_map_size with the bytes it wrote, while buffer_size keeps the
    // capacity.
    record->memory_map_size = bytes;
    record->buffer_size = bytes;
    status = bs->GetMemoryMap(&record->memory_map_size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(memory_map_descriptors(record)),
                              &record->map_key, &record->descriptor_size,
                              &record->descriptor_version);
    if (status != EFI_SUCCESS) {
        // The table entry is removed before the pool is freed, so no configuration table is left
        // pointing at freed memory.
        if (install)
            bs->InstallConfigurationTable(efi_guid_arg(QUARN_MEMORY_MAP_CONFIG_TABLE_GUID), nullptr);
        bs->FreePool(record);
        return status;
    }
    *record_out = record;
    return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address_out, uint32_t highest_address) {
    // Last byte of the last whole page at or below the highest address.
    uint32_t limit = ((highest_address + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_PHYSICAL_ADDRESS address = limit;
    EFI_STATUS status = boot_services()->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &address);
    if (status == EFI_SUCCESS) *address_out = static_cast<uint32_t>(address);
    return status;
}

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0) return;
    // Rounds up to whole pages: 0x1000 bytes free 1 page and 0x1001 free 2. A size of 0 returns
    // early, because size - 1 would wrap.
    uint32_t pages = (((size - 1) | (EFI_PAGE_SIZE - 1)) + 1) / EFI_PAGE_SIZE;
    boot_services()->FreePages(address, pages);
}

// Searches the firmware's table list in order and returns the first entry whose GUID matches, or
// nullptr if none does.
void *find_config_table(EFI_GUID guid) {
    EFI_CONFIGURATION_TABLE *tables = stub_system_table->ConfigurationTable;
    int32_t count = static_cast<int32_t>(stub_system_table->NumberOfTableEntries);
    for (int32_t i = 0; i < count; i++) {
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof(EFI_GUID)) == 0)
            return tables[i].VendorTable;
    }
    return nullptr;
}

}  // namespace quarn
