// Additions to the fake firmware for the stub's table steps: an RNG protocol, scripted
// variable failures, TCG2 and confidential-computing event logs, and option ROMs on
// the fake PCI devices.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "efistub/efi.h"
#include "tests/efistub/fake_firmware.h"

namespace quarn::fake_efi::tables {

struct rng_fake {
    EFI_RNG_PROTOCOL protocol;
    EFI_STATUS raw_status = EFI_SUCCESS;      // GetRNG with EFI_RNG_ALGORITHM_RAW
    EFI_STATUS default_status = EFI_SUCCESS;  // GetRNG with a NULL algorithm
    uint8_t next_byte = 0x40;                 // bytes handed out count up from here
    std::vector<std::string> calls;           // "raw", "default" or "other", with the length
};

// One answer of GetEventLog, by format.
struct event_log_answer {
    EFI_STATUS status = EFI_UNSUPPORTED;
    uint64_t location = 0;
    uint64_t last_entry = 0;
};

struct event_log_fake {
    union {
        EFI_TCG2_PROTOCOL tcg2;
        EFI_CC_MEASUREMENT_PROTOCOL cc;
    };
    std::map<uint32_t, event_log_answer> answers;
    std::vector<uint32_t> formats_asked;
};

struct state {
    rng_fake rng;
    event_log_fake tcg2;
    event_log_fake cc;
    std::map<std::u16string, EFI_STATUS> get_variable_status;  // instead of the answer
    std::map<std::u16string, EFI_STATUS> set_variable_status;
    std::map<const void *, uint32_t> pci_read_failing_offset;  // by device
    // What each pool block held when FreePool took it, by address.
    std::map<const void *, std::vector<uint8_t>> freed_contents;
};

// Fresh state, with the variable and PCI hooks in place on the current fake firmware
// (call after fake_efi::reset()).
state &reset();
state &get();

void install_rng();
void install_tcg2();
void install_cc();
void put_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                  std::vector<uint8_t> data);
bool has_variable(const std::u16string &name, const EFI_GUID &vendor);
// A configuration table entry as an earlier loader or the firmware left it.
// A pool block of the fake, as the firmware or an earlier loader allocates it.
void *allocate_pool(EFI_MEMORY_TYPE type, uint32_t size);
void put_config_table(const EFI_GUID &guid, void *table);
// Gives the device an option ROM and makes Pci.Read fail at offset (0xffffffff: never).
void set_option_rom(pci_device *device, uint64_t size, void *image);
void fail_pci_read_at(pci_device *device, uint32_t offset);

}  // namespace quarn::fake_efi::tables
