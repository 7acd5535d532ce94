// The setup_data node that carries one PCI option ROM to the kernel.
#pragma once

#include <stdint.h>

#include "quarn/boot_params.h"

namespace quarn {

struct __attribute__((packed)) pci_rom_node {
    uint64_t next;
    uint32_t type;  // SETUP_DATA_PCI_ROM
    uint32_t len;   // rom_size + 28: everything after the generic node header
    uint16_t vendor;
    uint16_t devid;
    uint64_t rom_size;
    uint32_t segment_number;
    uint32_t bus_number;
    uint32_t device_number;
    uint32_t function_number;
    // rom_size bytes of ROM image follow
};
static_assert(__builtin_offsetof(pci_rom_node, type) == 8);
static_assert(__builtin_offsetof(pci_rom_node, len) == 12);
static_assert(__builtin_offsetof(pci_rom_node, vendor) == 16);
static_assert(__builtin_offsetof(pci_rom_node, devid) == 18);
static_assert(__builtin_offsetof(pci_rom_node, rom_size) == 20);
static_assert(__builtin_offsetof(pci_rom_node, segment_number) == 28);
static_assert(__builtin_offsetof(pci_rom_node, bus_number) == 32);
static_assert(__builtin_offsetof(pci_rom_node, device_number) == 36);
static_assert(__builtin_offsetof(pci_rom_node, function_number) == 40);
inline constexpr uint32_t PCI_ROM_NODE_HEADER = 44;
static_assert(sizeof(pci_rom_node) == PCI_ROM_NODE_HEADER);
// The generic node header comes first.
static_assert(__builtin_offsetof(pci_rom_node, vendor) == sizeof(setup_data_node));
inline constexpr uint64_t PCI_ROM_MAX_SIZE = 0x1000000;

inline uint8_t *pci_rom_image(pci_rom_node *node) {
    return reinterpret_cast<uint8_t *>(node) + PCI_ROM_NODE_HEADER;
}

}  // namespace quarn
