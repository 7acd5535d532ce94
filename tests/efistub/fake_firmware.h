// A fake 32-bit UEFI firmware for host tests of the stub: a system table with boot and
// runtime services, a configurable memory map backed by real memory of the test process
// (the same addresses as on the machine, reserved with mmap), a handle database with the
// protocols the stub opens, a recording console, and Exit and the jump to the kernel
// returning to the test through longjmp.
//
// Every service call is logged by name. After a successful ExitBootServices, any boot
// service other than GetMemoryMap and ExitBootServices, and any console output, is
// recorded as a violation.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efistub/efi.h"
#include "quarn/boot_params.h"

namespace quarn::fake_efi {

// Addresses [ARENA_BASE, ARENA_END) are real, writable memory of the test process.
inline constexpr uint32_t ARENA_BASE = 0x00100000;
inline constexpr uint32_t ARENA_END = 0x30000000;

struct page_call {
    char kind;  // 'a' AllocatePages, 'f' FreePages
    uint32_t allocate_type;
    uint32_t memory_type;
    uint64_t address;  // AllocateAddress: the address asked for; FreePages: the address
    uint64_t max_address;  // AllocateMaxAddress: the limit passed in
    uint32_t pages;
    EFI_STATUS status;
};

struct pool_block {
    uint32_t size;
    EFI_MEMORY_TYPE type;
};

struct attribute_call {
    char kind;  // 'g' Get, 's' Set, 'c' Clear
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

// A PCI function behind an EFI_PCI_IO_PROTOCOL.
struct pci_device {
    EFI_PCI_IO_PROTOCOL protocol;
    EFI_HANDLE handle;
    uint8_t config[256];
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;   // every Pci.Read
    EFI_STATUS write_status = EFI_SUCCESS;  // every Pci.Write
    uint32_t writes = 0;
    uint16_t word(uint32_t offset) const { return uint16_t(config[offset] | config[offset + 1] << 8); }
    void set_word(uint32_t offset, uint16_t value) {
        config[offset] = uint8_t(value);
        config[offset + 1] = uint8_t(value >> 8);
    }
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

// How a run of stub code ended.
struct outcome {
    enum kind_t { returned, exited, jumped, halted } kind = returned;
    EFI_STATUS exit_status = 0;   // exited
    uint32_t entry = 0;           // jumped: the kernel's entry address
    zero_page *boot_params = nullptr;  // jumped: ESI = EDI
    uint32_t eax = 0;             // jumped: number of e820 entries
};

struct firmware {
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    EFI_LOADED_IMAGE_PROTOCOL image;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL memory_attribute;
    EFI_HANDLE image_handle;

    // ---- memory ----
    // Sorted by address; AllocatePages splits conventional ranges, FreePages returns them.
    std::vector<EFI_MEMORY_DESCRIPTOR> ranges;
    uint32_t descriptor_size = 48;  // larger than the record, as real firmware reports
    uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    UINTN map_key = 1;               // changes with every allocation and release
    std::vector<page_call> page_calls;
    std::map<void *, pool_block> pool;  // live pool blocks
    uint32_t pool_allocations = 0, pool_frees = 0;
    std::vector<void *> bad_frees;   // FreePool of something that is no live block

    // ---- scripted failures and hooks (unset: the default behaviour) ----
    // Called before each GetMemoryMap answers (index counts from 0); may change ranges.
    std::function<void(uint32_t index)> before_get_memory_map;
    uint32_t get_memory_map_calls = 0;
    // Non-zero: returned instead of the default answer, by call index.
    std::function<EFI_STATUS(uint32_t index)> get_memory_map_status;
    std::function<EFI_STATUS(EFI_MEMORY_TYPE type, UINTN size)> allocate_pool_status;
    std::function<EFI_STATUS(EFI_ALLOCATE_TYPE type, uint64_t address, UINTN pages)>
        allocate_pages_status;
    std::function<EFI_STATUS(const EFI_GUID &guid, void *table)> install_table_status;
    // ExitBootServices: this many attempts with a valid key are answered as if the map
    // had changed (the map key moves on and EFI_INVALID_PARAMETER comes back).
    uint32_t stale_exit_attempts = 0;
    std::function<EFI_STATUS(uint32_t attempt)> exit_boot_services_status;
    std::vector<UINTN> exit_boot_keys;
    bool boot_services_exited = false;
    std::vector<std::string> violations;

    // ---- handles and protocols ----
    struct protocol_entry {
        EFI_HANDLE handle;
        EFI_GUID guid;
        void *interface;
    };
    std::vector<protocol_entry> protocols;
    std::vector<EFI_HANDLE> disconnected;
    std::vector<pci_device *> pci_devices;
    std::vector<attribute_call> attribute_calls;
    EFI_STATUS set_attributes_status = EFI_SUCCESS;
    EFI_STATUS clear_attributes_status = EFI_SUCCESS;
    EFI_STATUS get_attributes_status = EFI_SUCCESS;
    uint64_t current_attributes = 0;  // what GetMemoryAttributes answers
    std::function<EFI_STATUS(uint32_t index, const EFI_GUID &guid)> locate_handle_buffer_status;
    uint32_t locate_handle_buffer_calls = 0;

    // ---- configuration tables ----
    std::vector<EFI_CONFIGURATION_TABLE> tables;

    // ---- console, variables, log ----
    std::string console;  // everything OutputString received, as UTF-8
    std::u16string load_options;
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    uint64_t stalled_microseconds = 0;
    std::vector<std::string> calls;  // service names, in call order

    // ---- outcome of run() ----
    outcome result;
};

// The firmware of the current test. reset() builds a fresh one: a system table with the
// right signature, ConOut, the loaded image (with load_options) on the image handle, no
// memory attribute protocol, no configuration tables, and a memory map of
// conventional memory [1 MiB, 256 MiB) next to a few reserved ranges below.
firmware &fw();
void reset();

// Memory map set-up.
void set_ranges(std::vector<EFI_MEMORY_DESCRIPTOR> ranges);
EFI_MEMORY_DESCRIPTOR range(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0);

// Protocols.
void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
void install_memory_attribute_protocol();
void set_load_options(const std::u16string &options);  // also as raw bytes below
void set_load_options_bytes(const std::vector<uint8_t> &bytes);
pci_device *add_pci_device(uint32_t bus, uint16_t class_word, uint16_t command);

// Configuration tables as the system table shows them.
void *config_table(const EFI_GUID &guid);

// Runs fn (stub code) until it returns, calls Exit, jumps to the kernel or halts. fn's
// frames are left by longjmp: it must hold nothing that needs a destructor.
outcome run(const std::function<void()> &fn);

// Number of calls of a service so far.
uint32_t call_count(const std::string &name);

bool same_guid(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace quarn::fake_efi
