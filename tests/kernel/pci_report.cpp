// Reads configuration space through mechanism 1 (ports 0xcf8/0xcfc), which every PC
// chipset the tests use decodes.
#include "tests/kernel/pci_report.h"

#include <stdint.h>

namespace quarn::test_kernel {
namespace {

constexpr uint16_t PCI_CONFIG_ADDRESS = 0xcf8;
constexpr uint16_t PCI_CONFIG_DATA = 0xcfc;
constexpr uint32_t PCI_CONFIG_ENABLE = 0x80000000;
constexpr uint32_t PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr uint32_t PCI_HEADER_MULTIFUNCTION = 0x80;

uint32_t config_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    // Bits 23..16 carry the bus, 15..11 the device, 10..8 the function and 7..2 the dword
    // register, so bus 0, device 1, function 0, offset 0x18 gives 0x80000818.
    uint32_t address = PCI_CONFIG_ENABLE | bus << 16 | device << 11 | function << 8 | (offset & 0xfc);
    uint32_t value;
    // The address write must come before the data read, since the data port returns the register
    // the address port currently selects.
    __asm__ volatile("outl %0, %1" : : "a"(address), "Nd"(PCI_CONFIG_ADDRESS));
    __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(PCI_CONFIG_DATA));
    return value;
}

}  // namespace

void report_pci_bridges(report& r) {
    key_buffer key;
    uint32_t count = 0;
    for (uint32_t bus = 0; bus < PCI_BUS_SCAN_LIMIT; ++bus) {
        for (uint32_t device = 0; device < 32; ++device) {
            for (uint32_t function = 0; function < 8; ++function) {
                uint32_t id = config_read32(bus, device, function, 0x00);
                // A vendor ID of 0xffff means no function answered; if function 0 is absent the
                // whole device is absent, so functions 1..7 are skipped.
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0) break;
                    continue;
                }
                uint32_t class_word = config_read32(bus, device, function, 0x08) >> 16;
                if (class_word == PCI_CLASS_BRIDGE_PCI) {
                    // Packed as bus:device.function, so bus 1, device 2, function 3 gives 0x0113.
                    uint32_t bdf = bus << 8 | device << 3 | function;
                    report_hex(r, indexed_key(key, "pci.bridge.", count, ".bdf"), bdf, 4);
                    report_hex(r, indexed_key(key, "pci.bridge.", count, ".command"),
                               config_read32(bus, device, function, 0x04) & 0xffff, 4);
                    report_dec(r, indexed_key(key, "pci.bridge.", count, ".secondary_bus"),
                               (config_read32(bus, device, function, 0x18) >> 8) & 0xff);
                    ++count;
                }
                // The header type byte sits at 0x0e; without bit 7 set on function 0, functions
                // 1..7 are not probed.
                uint32_t header_type = (config_read32(bus, device, function, 0x0c) >> 16) & 0xff;
                if (function == 0 && !(header_type & PCI_HEADER_MULTIFUNCTION)) break;
            }
        }
    }
    report_dec(r, "pci.bridge.count", count);
}

}  // namespace quarn::test_kernel
