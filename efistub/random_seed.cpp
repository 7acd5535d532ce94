// Early entropy for the kernel: 32 bytes from the firmware's RNG, the "RandomSeed"
// variable (consumed: deleted once read) and whatever seed an earlier loader installed,
// merged into one configuration table. Seed bytes never reach the console; every buffer
// that held some and is not handed on is wiped.
#include "efistub/random_seed.h"

#include "efistub/console.h"
#include "efistub/steps.h"
#include "efistub/stub.h"

namespace quarn {

namespace {

// Volatile stores: the wipe must happen even though the block is freed right after.
void wipe(void *buffer, uint32_t size) {
    volatile uint8_t *bytes = static_cast<volatile uint8_t *>(buffer);
    for (uint32_t i = 0; i < size; i++) bytes[i] = 0;
}

CHAR16 *seed_variable_name() { return const_cast<CHAR16 *>(u"RandomSeed"); }

void warn_retaining(const random_seed_table *previous) {
    if (previous != nullptr)
        stub_printf(QUARN_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS firmware_random_bytes(uint32_t size, uint8_t *buffer) {
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = boot_services()->LocateProtocol(efi_guid_arg(EFI_RNG_PROTOCOL_GUID), nullptr,
                                                        reinterpret_cast<void **>(&rng));
    if (status != EFI_SUCCESS) return status;
    return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS install_random_seed_table() {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_RUNTIME_SERVICES *rt = runtime_services();

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = bs->LocateProtocol(efi_guid_arg(EFI_RNG_PROTOCOL_GUID), nullptr,
                                           reinterpret_cast<void **>(&rng));
    if (status != EFI_SUCCESS) rng = nullptr;

    // Only the size that comes back matters: 0 when there is no variable.
    UINTN variable_size = 0;
    rt->GetVariable(seed_variable_name(), efi_guid_arg(QUARN_SEED_CONFIG_TABLE_GUID), nullptr,
                    &variable_size, nullptr);
    if (rng == nullptr && variable_size == 0) return status;

    random_seed_table *previous =
        static_cast<random_seed_table *>(find_config_table(QUARN_SEED_CONFIG_TABLE_GUID));
    uint32_t previous_size = 0;
    if (previous != nullptr && previous->seed_size <= PREVIOUS_SEED_MAX)
        previous_size = previous->seed_size;

    uint32_t reserved = (rng != nullptr ? RNG_SEED_BYTES : 0) + variable_size + previous_size;
    random_seed_table *table = nullptr;
    status = bs->AllocatePool(EfiACPIReclaimMemory, RANDOM_SEED_HEADER + reserved,
                              reinterpret_cast<void **>(&table));
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(previous);
        return status;
    }
    uint8_t *bytes = seed_bytes(table);
    uint32_t filled = 0;

    if (rng != nullptr) {
        status = rng->GetRNG(rng, efi_guid_arg(EFI_RNG_ALGORITHM_RAW), RNG_SEED_BYTES, bytes);
        if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, RNG_SEED_BYTES, bytes);
        if (status == EFI_SUCCESS) filled = RNG_SEED_BYTES;
    }

    if (variable_size != 0) {
        UINTN size = variable_size;
        status = rt->GetVariable(seed_variable_name(), efi_guid_arg(QUARN_SEED_CONFIG_TABLE_GUID),
                                 nullptr, &size, bytes + filled);
        // A seed that cannot be deleted would be handed out again next boot: unusable.
        if (status == EFI_SUCCESS)
            status = rt->SetVariable(seed_variable_name(), efi_guid_arg(QUARN_SEED_CONFIG_TABLE_GUID),
                                     0, 0, nullptr);
        if (status == EFI_SUCCESS)
            filled += size;
        else
            wipe(bytes + filled, variable_size);
    }

    if (filled != 0) {
        for (uint32_t i = 0; i < previous_size; i++) bytes[filled + i] = seed_bytes(previous)[i];
        table->seed_size = filled + previous_size;
        status = bs->InstallConfigurationTable(efi_guid_arg(QUARN_SEED_CONFIG_TABLE_GUID), table);
        if (status == EFI_SUCCESS) {
            if (previous_size != 0) {
                wipe(seed_bytes(previous), previous_size);
                free_pool_ptr(&previous);
            }
            return EFI_SUCCESS;
        }
    }

    wipe(table, RANDOM_SEED_HEADER + reserved);
    free_pool_ptr(&table);
    stub_printf(QUARN_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(previous);
    return status;
}

}  // namespace quarn
