// The initrd for the kernel: offered by the boot loader through LoadFile2 on a fixed
// vendor media device path, or else built from the files "initrd=" options name. It is
// measured and published as a configuration table that efi_stub_entry also copies into
// the zero_page.
#include "efistub/console.h"
#include "efistub/initrd.h"
#include "efistub/options.h"
#include "efistub/steps.h"
#include "efistub/stub.h"
#include "efistub/tpm.h"

namespace quarn {

const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, QUARN_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr uint32_t INITRD_OPTION_BYTES = sizeof(INITRD_OPTION) - sizeof(CHAR16);
static_assert(INITRD_OPTION_BYTES == 14);

// Loads the initrd from the LoadFile2 device. EFI_NOT_FOUND (from the look-up or the
// allocation) means the caller may try the files instead.
EFI_STATUS load_from_device(uint32_t hard_limit, uint32_t *base, uint32_t *size) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_DEVICE_PATH_PROTOCOL *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        &initrd_media_device_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID), &path, &handle);
    if (status != EFI_SUCCESS) return status;
    status = bs->HandleProtocol(handle, efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID),
                                reinterpret_cast<void **>(&load_file));
    if (status != EFI_SUCCESS) return status;

    UINTN probe = 0;
    if (load_file->LoadFile(load_file, path, EFI_FALSE, &probe, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    uint32_t pages = 0;
    status = alloc_pages_below(static_cast<uint32_t>(probe), &pages, hard_limit);
    if (status != EFI_SUCCESS) return status;
    UINTN loaded = probe;
    if (load_file->LoadFile(load_file, path, EFI_FALSE, &loaded,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(pages))) != EFI_SUCCESS) {
        release_pages(static_cast<uint32_t>(probe), pages);
        return EFI_LOAD_ERROR;
    }
    *base = pages;
    *size = static_cast<uint32_t>(probe);
    stub_printf(QUARN_LOG_INFO "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                       initrd_record **record_out) {
    if (noinitrd_flag) return EFI_SUCCESS;

    uint32_t base = 0, size = 0;
    EFI_STATUS status = load_from_device(hard_limit, &base, &size);
    if (status != EFI_SUCCESS) {
        if (status != EFI_NOT_FOUND) goto failed;
        // No device: the files named in the load options, if any.
        if (image == nullptr) return EFI_SUCCESS;
        status = load_option_files(image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit, hard_limit,
                                   &base, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status != EFI_SUCCESS) goto failed;
        stub_printf(QUARN_LOG_INFO "Loaded initrd from command line option\n");
    }

    if (size != 0 && measure_event_data(base, size, INITRD_EVENT) == EFI_SUCCESS)
        stub_printf(QUARN_LOG_INFO "Measured initrd data into PCR 9\n");

    {
        EFI_BOOT_SERVICES *bs = boot_services();
        initrd_record *record = nullptr;
        status = bs->AllocatePool(EfiLoaderData, sizeof(initrd_record), reinterpret_cast<void **>(&record));
        if (status != EFI_SUCCESS) {
            release_pages(size, base);
            goto failed;
        }
        record->base = base;
        record->size = size;
        status = bs->InstallConfigurationTable(efi_guid_arg(QUARN_EFI_INITRD_MEDIA_GUID), record);
        if (status != EFI_SUCCESS) {
            bs->FreePool(record);
            release_pages(size, base);
            goto failed;
        }
        if (record_out != nullptr) *record_out = record;
        return EFI_SUCCESS;
    }

failed:
    stub_printf(QUARN_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

}  // namespace quarn
