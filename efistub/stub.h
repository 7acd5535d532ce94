// The UEFI stub's main sequence and firmware services: the globals set once at entry,
// the common release step, memory and configuration-table helpers, slot allocation,
// kernel text protection, PCI bus-master disabling and leaving boot services.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "quarn/boot_params.h"

namespace quarn {

// ---- globals, written only by efi_stub_entry (entry.cpp) ----
extern EFI_SYSTEM_TABLE *stub_system_table;
extern EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_attribute_protocol;

inline EFI_BOOT_SERVICES *boot_services() { return stub_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return stub_system_table->RuntimeServices; }

// ---- main sequence (entry.cpp) ----
// The PE/COFF entry point; plain name so the image tool finds it.
extern "C" EFI_STATUS EFIAPI pe_entry_point(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
[[noreturn]] void efi_stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
[[noreturn]] void stub_exit(EFI_HANDLE image_handle, EFI_STATUS status);
// error_callback for unpack_kernel_image: prints a warning and returns.
void report_decompress_error(const char *message);
// Takes the address of a pointer variable; frees the pool block it points to, if any.
// The variable itself is left as it is.
void free_pool_ptr(void *pointer_variable);

// Kernel buffer geometry.
inline constexpr uint32_t KERNEL_BUFFER_ALIGNMENT = 0x200000;
inline constexpr uint32_t KERNEL_BUFFER_GRANULE = 0x2000;
inline constexpr uint32_t KERNEL_BUFFER_MAX = 0x1fffffff;
inline constexpr uint32_t UNPACK_FAILED = 0xffffffff;

// ---- memory and configuration tables (memory.cpp) ----
// Pool block: 20-byte header, then the descriptor array.
struct memory_map_record {
    UINTN memory_map_size;
    UINTN descriptor_size;
    uint32_t descriptor_version;
    UINTN map_key;
    UINTN buffer_size;
    // the descriptor array follows (memory_map_descriptors)
};
EFI_CHECK_OFFSET(memory_map_record, descriptor_size, 4);
EFI_CHECK_OFFSET(memory_map_record, descriptor_version, 8);
EFI_CHECK_OFFSET(memory_map_record, map_key, 12);
EFI_CHECK_OFFSET(memory_map_record, buffer_size, 16);
EFI_CHECK_SIZE(memory_map_record, 20);
inline constexpr uint32_t MEMORY_MAP_RECORD_HEADER = 20;
inline constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;

// The descriptor array, right behind the header (offset 20, so only 4-byte aligned);
// walk it in steps of descriptor_size.
inline uint8_t *memory_map_descriptors(memory_map_record *record) {
    return reinterpret_cast<uint8_t *>(record) + MEMORY_MAP_RECORD_HEADER;
}
inline EFI_MEMORY_DESCRIPTOR *memory_map_descriptor(memory_map_record *record, uint32_t index) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(memory_map_descriptors(record) +
                                                     index * record->descriptor_size);
}

EFI_STATUS fetch_memory_map(memory_map_record **record_out, uint8_t install);
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address_out, uint32_t highest_address);
void release_pages(uint32_t size, uint32_t address);
void *find_config_table(EFI_GUID guid);

// ---- aligned slot (slot.cpp) ----
EFI_STATUS alloc_aligned_slot(uint32_t size, uint32_t alignment, uint32_t *address_out,
                              uint32_t random, uint32_t memory_type, uint32_t min, uint32_t max);

// ---- kernel text protection (text_protect.cpp) ----
EFI_STATUS unprotect_memory_range(uint32_t start, uint32_t size);
void remap_image_protection(uint32_t image_base, uint32_t allocated_size, uint32_t code_size);

// ---- PCI (pci.cpp) ----
inline constexpr uint32_t PCI_COMMAND_REGISTER = 0x04;
inline constexpr uint32_t PCI_CLASS_WORD = 0x0a;
inline constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x4;
inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;
void disable_pci_bus_mastering();

// ---- leaving boot services (exit_boot.cpp) ----
struct exit_boot_priv {
    zero_page *boot_params;
    firmware_info *firmware;
};
using exit_boot_callback = EFI_STATUS (*)(memory_map_record *map, exit_boot_priv *priv);

inline constexpr uint32_t MEMORY_TYPE_TRANSLATION_ROWS = 15;
inline constexpr uint32_t E820_EXTENSION_THRESHOLD = 96;
inline constexpr uint32_t ALT_MEM_K_UEFI = 0x8000;
// e820 type of a UEFI memory type, 0 for types without a row (dropped).
uint32_t memory_type_translation(uint32_t efi_type);

EFI_STATUS fill_firmware_info(memory_map_record *map, exit_boot_priv *priv);
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, exit_boot_priv *priv,
                                         exit_boot_callback callback);
EFI_STATUS exit_boot(EFI_HANDLE image_handle, zero_page *boot_params);
// Links node at the end of the record's setup_data chain.
void append_setup_data(zero_page *boot_params, setup_data_node *node);
// The conversion of the final map (after ExitBootServices); exposed for tests.
EFI_STATUS convert_memory_map(zero_page *boot_params, setup_data_node *extension,
                              uint32_t extension_size);

// ---- jump to the kernel (kernel_jump.S) ----
// Paging and PAE off, ESI = EDI = boot_params, EAX = e820 entries; never returns.
extern "C" [[noreturn]] void stub_jump_to_kernel(uint32_t entry, zero_page *boot_params,
                                                 uint32_t e820_entries);

}  // namespace quarn
