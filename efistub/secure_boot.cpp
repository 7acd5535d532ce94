// Whether the firmware started us with Secure Boot in force, from the SecureBoot and
// SetupMode variables and the shim's run-time override MokSBStateRT.
#include "efistub/console.h"
#include "efistub/steps.h"
#include "efistub/stub.h"

namespace quarn {

namespace {

constexpr uint32_t SECURE_BOOT_UNKNOWN = 1;
constexpr uint32_t SECURE_BOOT_DISABLED = 2;
constexpr uint32_t SECURE_BOOT_ENABLED = 3;

// SetupMode 1: no platform key enrolled, so nothing is verified. MokSBStateRT 1: the
// user turned verification off in the shim.
constexpr uint8_t SETUP_MODE_ON = 1;
constexpr uint8_t MOK_VALIDATION_OFF = 1;

EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes,
                              uint8_t *value) {
    UINTN size = 1;
    return runtime_services()->GetVariable(const_cast<CHAR16 *>(name), efi_guid_arg(vendor),
                                           attributes, &size, value);
}

}  // namespace

uint32_t query_secure_boot_state() {
    uint8_t secure_boot;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // A failed read leaves the preset 0: not in setup mode.
    uint8_t setup_mode = 0;
    read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == SETUP_MODE_ON) return SECURE_BOOT_DISABLED;

    // Only a volatile MokSBStateRT counts: a non-volatile one could have been planted by
    // an OS rather than set by the shim in this boot.
    uint32_t attributes = 0;
    uint8_t mok_state;
    status = read_byte_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) &&
        mok_state == MOK_VALIDATION_OFF)
        return SECURE_BOOT_DISABLED;

    stub_printf(QUARN_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

}  // namespace quarn
