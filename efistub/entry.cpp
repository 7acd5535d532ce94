// The UEFI entry: checks the firmware, builds a fresh zero_page and the kernel command
// line, unpacks the kernel into an aligned buffer of its own, leaves boot services and
// jumps to the kernel. Every failure ends in a message and the firmware's Exit.
#include "efistub/cmdline.h"
#include "efistub/console.h"
#include "efistub/options.h"
#include "efistub/steps.h"
#include "efistub/stub.h"
#include "extract/core.h"
#include "extract/platform.h"
#include "extract/string.h"

namespace quarn {

namespace {

constexpr uint16_t ROOT_FLAGS_READ_ONLY = 1;
constexpr uint16_t VID_MODE_NORMAL = 0xffff;
constexpr uint8_t TYPE_OF_LOADER_UEFI = 0x21;
constexpr uint32_t INITRD_ADDR_MAX = 0x7fffffff;
constexpr uint32_t BELOW_4G = 0xffffffff;

// Keeps only the low 32 bits of the pointer, which is the width of the zero_page fields it fills,
// such as cmd_line_ptr.
uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The buffer must hold whichever is larger, the space the kernel asks for at init or the unpacked
// image. That size is rounded up to a whole granule with a mask, so KERNEL_BUFFER_GRANULE has to
// be a power of two. For example, with a granule of 4096, a larger size of 5000 becomes 8192.
uint32_t kernel_buffer_size() {
    uint32_t size = kernel_layout.kernel_init_size;
    if (kernel_layout.unpacked_image_length > size) size = kernel_layout.unpacked_image_length;
    return (size + KERNEL_BUFFER_GRANULE - 1) & ~(KERNEL_BUFFER_GRANULE - 1);
}

// Prints the generic failure line and then leaves through the firmware's Exit with the given
// status.
[[noreturn]] void final_failure(EFI_HANDLE image_handle, EFI_STATUS status) {
    stub_printf("\x01" "3ERROR: efi_stub_entry() failed!\n");
    stub_exit(image_handle, status);
}

// Prints its own line and then the generic one from final_failure, so a kernel failure shows two
// lines.
[[noreturn]] void kernel_failure(EFI_HANDLE image_handle, EFI_STATUS status) {
    stub_printf("\x01" "3ERROR: Failed to decompress kernel\n");
    final_failure(image_handle, status);
}

}  // namespace

void stub_exit(EFI_HANDLE image_handle, EFI_STATUS status) {
    boot_services()->Exit(image_handle, status, 0, nullptr);
    // Exit does not come back for the running image; should it, stay here.
    halt_forever();
}

// Given to unpack_kernel_image to report why unpacking failed. It only prints; the failure itself
// reaches the caller as UNPACK_FAILED.
void report_decompress_error(const char *message) {
    stub_printf("\x01" "4WARNING: Decompression failed: %s\n", message);
}

void efi_stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
    // Stored before anything else, because later steps read stub_system_table; fill_firmware_info,
    // for one, publishes it to the kernel.
    stub_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        stub_exit(image_handle, EFI_INVALID_PARAMETER);
    EFI_BOOT_SERVICES *bs = boot_services();

    // The loaded_image it fills is used again later, by build_command_line and by load_initrd.
    EFI_STATUS status = bs->HandleProtocol(image_handle, efi_guid_arg(EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                           reinterpret_cast<void **>(&loaded_image));
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "3ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        stub_exit(image_handle, status);
    }

    uint32_t zero_page_address = 0;
    // Allocated below 4 GiB because its address has to fit in 32 bits, both here and in the fields
    // that point at it.
    status = alloc_pages_below(ZERO_PAGE_SIZE, &zero_page_address, BELOW_4G);
    if (status != EFI_SUCCESS) stub_exit(image_handle, status);
    zero_page *boot_params = reinterpret_cast<zero_page *>(static_cast<uintptr_t>(zero_page_address));
    // Clearing the page leaves every field the stub does not set at zero. An empty setup_data list
    // is what append_setup_data expects, and a zero secure_boot makes the later query run.
    memset(boot_params, 0, ZERO_PAGE_SIZE);
    boot_params->hdr.root_flags = ROOT_FLAGS_READ_ONLY;
    boot_params->hdr.vid_mode = VID_MODE_NORMAL;
    boot_params->hdr.type_of_loader = TYPE_OF_LOADER_UEFI;
    boot_params->hdr.initrd_addr_max = INITRD_ADDR_MAX;

    char *command_line = build_command_line(loaded_image);
    if (command_line == nullptr) {
        // The zero_page is the only thing allocated so far, so it is the only thing given back.
        release_pages(ZERO_PAGE_SIZE, zero_page_address);
        stub_exit(image_handle, EFI_OUT_OF_RESOURCES);
    }
    boot_params->hdr.cmd_line_ptr = address_of(command_line);
    boot_params->ext_cmd_line_ptr = 0;

    // Absent on much firmware; the pointer then stays NULL and no attributes change.
    bs->LocateProtocol(efi_guid_arg(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), nullptr,
                       reinterpret_cast<void **>(&memory_attribute_protocol));

    // Options are parsed from the finished command line before mem_encrypt_setting is read just
    // below.
    status = parse_options(command_line);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "3ERROR: Failed to parse options\n");
        final_failure(image_handle, status);
    }

    if (mem_encrypt_setting > 0) boot_params->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    // Kept in a global so that steps run after this point can reach the zero_page.
    saved_zero_page = boot_params;

    uint32_t buffer_size = kernel_buffer_size();
    uint32_t buffer = 0;
    // Allocated as EfiLoaderCode and aligned to KERNEL_BUFFER_ALIGNMENT, with kernel_load_address
    // and KERNEL_BUFFER_MAX passed to bound where the slot may lie.
    status = alloc_aligned_slot(buffer_size, KERNEL_BUFFER_ALIGNMENT, &buffer, 0, EfiLoaderCode,
                                kernel_load_address, KERNEL_BUFFER_MAX);
    if (status != EFI_SUCCESS) kernel_failure(image_handle, status);

    // The result is an offset into the buffer, which is why the jump at the end adds buffer to it.
    uint32_t entry = unpack_kernel_image(buffer, kernel_load_address, report_decompress_error, 0);
    if (entry == UNPACK_FAILED) {
        release_pages(buffer_size, buffer);
        kernel_failure(image_handle, EFI_LOAD_ERROR);
    }

    // The kernel text and the init text each have their memory protection lifted. The second range
    // is tried only if the first succeeded, and a failure on either stops the boot.
    status = unprotect_memory_range(buffer, kernel_layout.kernel_text_size);
    if (status == EFI_SUCCESS)
        status = unprotect_memory_range(buffer + kernel_layout.kernel_init_text_offset,
                                        kernel_layout.kernel_init_text_size);
    if (status != EFI_SUCCESS) kernel_failure(image_handle, status);

    initrd_record *initrd = nullptr;
    // The limit written into the header above is handed on as the highest address the initrd may
    // use. With no initrd, or an empty one, the ramdisk fields stay zero from the clearing.
    status = load_initrd(loaded_image, boot_params->hdr.initrd_addr_max, BELOW_4G, &initrd);
    if (status != EFI_SUCCESS) final_failure(image_handle, status);
    if (initrd != nullptr && initrd->size != 0) {
        boot_params->hdr.ramdisk_image = initrd->base;
        boot_params->ext_ramdisk_image = 0;
        boot_params->hdr.ramdisk_size = initrd->size;
        boot_params->ext_ramdisk_size = 0;
    }

    // A value already present is kept; only a zero leads to asking the firmware.
    if (boot_params->secure_boot == 0)
        boot_params->secure_boot = static_cast<uint8_t>(query_secure_boot_state());

    // Neither table is needed to boot, so their status is not examined.
    install_random_seed_table();
    install_tpm_event_log_table();
    // Cleared again because fill_display_info ORs bits into fb_capabilities. The status of
    // configure_graphics_output is not checked, so if no usable GOP is found the kernel receives
    // this zeroed record.
    memset(&boot_params->display_info, 0, sizeof(boot_params->display_info));
    configure_graphics_output(&boot_params->display_info);

    record_pci_option_roms(boot_params);

    // Once this succeeds no boot service may be used, so all the firmware work has to be done
    // before this call.
    status = exit_boot(image_handle, boot_params);
    if (status != EFI_SUCCESS) {
        stub_printf("\x01" "3ERROR: exit_boot() failed!\n");
        final_failure(image_handle, status);
    }

    // e820_entries is read only now, because exit_boot is what fills it in.
    stub_jump_to_kernel(buffer + entry, boot_params, boot_params->e820_entries);
}

// The firmware may hand over a stack aligned to 4 bytes only.
extern "C" __attribute__((force_align_arg_pointer)) EFI_STATUS EFIAPI
pe_entry_point(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
    // Forwards straight to efi_stub_entry, which ends either in the kernel jump or in stub_exit.
    efi_stub_entry(image_handle, system_table);
}

}  // namespace quarn
