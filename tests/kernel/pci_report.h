// PCI-to-PCI bridges and their command registers, for the boot test of bus-master
// disabling on the UEFI path.
#pragma once

#include "tests/kernel/report.h"

namespace quarn::test_kernel {

// Buses scanned for bridges (0 .. PCI_BUS_SCAN_LIMIT - 1).
inline constexpr uint32_t PCI_BUS_SCAN_LIMIT = 8;

// pci.bridge.N.bdf, pci.bridge.N.command, pci.bridge.N.secondary_bus, pci.bridge.count.
void report_pci_bridges(report& r);

}  // namespace quarn::test_kernel
