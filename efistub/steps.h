// The steps of efi_stub_entry that add data for the kernel: initrd, Secure Boot state,
// random seed and TPM event log tables, graphics output and PCI option ROMs. Each lives
// in a file of its own.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "quarn/boot_params.h"

namespace quarn {

// Published as a configuration table for the kernel (initrd.cpp).
struct __attribute__((packed)) initrd_record {
    uint32_t base;
    uint32_t size;
};
static_assert(sizeof(initrd_record) == 8);

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                       initrd_record **record_out);
uint32_t query_secure_boot_state();                  // secure_boot.cpp
EFI_STATUS install_random_seed_table();              // random_seed.cpp
EFI_STATUS install_tpm_event_log_table();            // tpm_log.cpp
EFI_STATUS configure_graphics_output(display_info *info);  // graphics.cpp
void record_pci_option_roms(zero_page *boot_params);       // pci_rom.cpp

}  // namespace quarn
