// PCI bus-master disabling: which devices lose their drivers, which bridges lose Bus
// Master Enable, and the failures on the way.
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

class pci_test : public stub_test {
protected:
    // True when the fake recorded a driver disconnect for the device's handle.
    bool disconnected(const fake_efi::pci_device *d) {
        return std::count(f().disconnected.begin(), f().disconnected.end(), d->handle) > 0;
    }
};

// Devices on bus 0 keep their drivers, as does a VGA display on another bus; every other device
// off bus 0, bridges included, is disconnected, and every PCI-to-PCI bridge on any bus has Bus
// Master Enable cleared.
TEST_F(pci_test, drivers_leave_devices_off_bus_zero_and_bridges_stop_bus_mastering) {
    using fake_efi::add_pci_device;
    auto *bus0_device = add_pci_device(0, 0x0200, 0x0007);
    auto *bus0_bridge = add_pci_device(0, PCI_CLASS_BRIDGE_PCI, 0x0007);
    auto *vga_on_bus1 = add_pci_device(1, PCI_CLASS_DISPLAY_VGA, 0x0007);
    auto *other_display = add_pci_device(1, 0x0380, 0x0007);
    auto *bus1_bridge = add_pci_device(1, PCI_CLASS_BRIDGE_PCI, 0x0007);
    auto *idle_bridge = add_pci_device(2, PCI_CLASS_BRIDGE_PCI, 0x0003);

    disable_pci_bus_mastering();

    EXPECT_FALSE(disconnected(bus0_device));
    EXPECT_FALSE(disconnected(bus0_bridge));
    EXPECT_FALSE(disconnected(vga_on_bus1));
    EXPECT_TRUE(disconnected(other_display));
    EXPECT_TRUE(disconnected(bus1_bridge));
    EXPECT_TRUE(disconnected(idle_bridge));

    // Clearing command bit 2 turns 0x0007 into 0x0003 and keeps the other bits.
    EXPECT_EQ(bus0_bridge->word(PCI_COMMAND_REGISTER), 0x0003);
    EXPECT_EQ(bus1_bridge->word(PCI_COMMAND_REGISTER), 0x0003);
    // A bridge whose bit is already clear gets no config write, and non-bridges are never written.
    EXPECT_EQ(idle_bridge->writes, 0u);  // already clear: not written
    EXPECT_EQ(bus0_device->word(PCI_COMMAND_REGISTER), 0x0007);
    EXPECT_EQ(bus0_device->writes + vga_on_bus1->writes + other_display->writes, 0u);
    EXPECT_TRUE(f().pool.empty());
    EXPECT_EQ(f().console, "");
}

// A device whose location or config read fails is skipped entirely, neither disconnected nor
// written; a failing command write is tried once and reported once, and later bridges are still
// handled.
TEST_F(pci_test, failing_calls_skip_the_device_and_a_failing_write_is_reported) {
    using fake_efi::add_pci_device;
    auto *no_location = add_pci_device(1, 0x0200, 0x0007);
    no_location->location_status = EFI_DEVICE_ERROR;
    auto *unreadable = add_pci_device(1, PCI_CLASS_BRIDGE_PCI, 0x0007);
    unreadable->read_status = EFI_DEVICE_ERROR;
    auto *read_only = add_pci_device(0, PCI_CLASS_BRIDGE_PCI, 0x0007);
    read_only->write_status = EFI_DEVICE_ERROR;
    auto *good = add_pci_device(1, PCI_CLASS_BRIDGE_PCI, 0x0007);

    disable_pci_bus_mastering();

    EXPECT_FALSE(disconnected(no_location));
    EXPECT_FALSE(disconnected(unreadable));
    EXPECT_EQ(unreadable->writes, 0u);
    EXPECT_EQ(read_only->writes, 1u);
    EXPECT_EQ(good->word(PCI_COMMAND_REGISTER), 0x0003);
    EXPECT_EQ(f().console, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_TRUE(f().pool.empty());
}

// With no PCI I/O handles the function reports it and returns before touching any device.
TEST_F(pci_test, no_pci_handles_is_reported_and_nothing_is_touched) {
    disable_pci_bus_mastering();
    EXPECT_EQ(f().console, "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_TRUE(f().disconnected.empty());
    EXPECT_TRUE(f().bad_frees.empty());
}

}  // namespace
}  // namespace quarn::test
