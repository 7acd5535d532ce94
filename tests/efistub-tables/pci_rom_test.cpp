// PCI option ROM nodes: what a node holds, which ROMs are taken, the chain they join and
// the per-device failures.
#include <string.h>

#include "efistub/pci_rom.h"
#include "efistub/steps.h"
#include "tests/efistub-tables/fake_tables.h"
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

namespace tables = fake_efi::tables;

// Byte i is seed + 7 * i, wrapping at 256, so ROMs built with different seeds or sizes differ byte
// for byte. For example, seed 1 gives 1, 8, 15, 22 and so on.
std::vector<uint8_t> rom_bytes(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; i++) v[i] = uint8_t(seed + i * 7);
    return v;
}

// Every test starts with the fake tables reset and boot_params zeroed. setup_data is therefore 0,
// an empty chain, unless a test links nodes in itself.
class pci_rom_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        tables::reset();
        memset(&boot_params, 0, sizeof boot_params);
    }
    // A display device with identity and location, and optionally a ROM.
    fake_efi::pci_device *device(uint16_t vendor, uint16_t devid, std::vector<uint8_t> *rom) {
        // The vendor and device ID are written as words at config offsets 0 and 2. Segment, bus
        // and function are the same 1, 2 and 3 for every device, so only the device number, which
        // the fake assigns, tells nodes apart.
        fake_efi::pci_device *d = fake_efi::add_pci_device(0, 0x0300, 0x0007);
        d->set_word(0, vendor);
        d->set_word(2, devid);
        d->segment = 1;
        d->bus = 2;
        d->function = 3;
        // With a null rom the device has no option ROM, and record_pci_option_roms makes no node
        // for it.
        if (rom != nullptr) tables::set_option_rom(d, rom->size(), rom->data());
        return d;
    }
    // Follows setup_data and then each node's next field until a link of 0. It expects every link
    // to fit in 32 bits, meaning each node lies below 4 GiB.
    std::vector<pci_rom_node *> chain() {
        std::vector<pci_rom_node *> nodes;
        for (uint64_t link = boot_params.hdr.setup_data; link != 0;
             link = reinterpret_cast<setup_data_node *>(uintptr_t(link))->next) {
            EXPECT_EQ(link >> 32, 0u);
            nodes.push_back(reinterpret_cast<pci_rom_node *>(uintptr_t(link)));
        }
        return nodes;
    }
    zero_page boot_params;
};

// The middle device has no ROM and is skipped. The other two appear in the order they were added.
// len is the ROM size plus 28, and the pool block is 16 bytes larger still: for rom_a, 0x200 gives
// len 0x21c and a 0x22c-byte block.
TEST_F(pci_rom_test, nodes_carry_device_identity_location_and_rom_in_handle_order) {
    std::vector<uint8_t> rom_a = rom_bytes(0x200, 1), rom_b = rom_bytes(3, 9);
    fake_efi::pci_device *a = device(0x1234, 0x1111, &rom_a);
    device(0x1af4, 0x2222, nullptr);
    fake_efi::pci_device *b = device(0x8086, 0x3333, &rom_b);

    record_pci_option_roms(&boot_params);

    std::vector<pci_rom_node *> nodes = chain();
    ASSERT_EQ(nodes.size(), 2u);
    const std::vector<uint8_t> *roms[] = {&rom_a, &rom_b};
    const fake_efi::pci_device *devices[] = {a, b};
    const uint16_t ids[][2] = {{0x1234, 0x1111}, {0x8086, 0x3333}};
    for (int i = 0; i < 2; i++) {
        pci_rom_node *n = nodes[i];
        uint32_t size = uint32_t(roms[i]->size());
        EXPECT_EQ(n->type, SETUP_DATA_PCI_ROM);
        EXPECT_EQ(n->len, size + 28);
        EXPECT_EQ(n->vendor, ids[i][0]);
        EXPECT_EQ(n->devid, ids[i][1]);
        EXPECT_EQ(n->rom_size, size);
        EXPECT_EQ(n->segment_number, 1u);
        EXPECT_EQ(n->bus_number, 2u);
        EXPECT_EQ(n->device_number, devices[i]->device);
        EXPECT_EQ(n->function_number, 3u);
        EXPECT_EQ(std::vector<uint8_t>(pci_rom_image(n), pci_rom_image(n) + size), *roms[i]);
        EXPECT_EQ(f().pool.at(n).type, EfiLoaderData);
        EXPECT_EQ(f().pool.at(n).size, size + 44);
    }
    // Only the two nodes remain in the pool, so the handle buffer was freed after the walk.
    EXPECT_EQ(f().pool.size(), 2u);  // the handle array is gone
    EXPECT_EQ(f().console, "");
}

TEST_F(pci_rom_test, rom_size_bounds_and_missing_images) {
    // This is static, so the 16 MiB buffer is built only once, and it outlives every case that
    // points at it.
    static std::vector<uint8_t> largest(0x1000000, 0x5a);
    struct rom_case {
        uint64_t size;
        void *image;
        bool copied;
    } cases[] = {
        {0x1000000, largest.data(), true},
        {0x1000001, largest.data(), false},
        {0, largest.data(), false},
        {0x100000010ull, largest.data(), false},  // fits only in its low half
        {16, nullptr, false},
        {1, largest.data(), true},
    };
    // The devices are added in case order, so the device numbers run 0 to 5. The two nodes
    // expected below are cases 0 and 5: the exact 0x1000000 limit and a 1-byte ROM. A size one
    // over the limit is refused, as are size 0, a 64-bit size whose low half alone would pass, and
    // a null image. None of these is reported on the console.
    for (const rom_case &c : cases) {
        fake_efi::pci_device *d = device(0x1234, 0x5678, nullptr);
        tables::set_option_rom(d, c.size, c.image);
    }

    record_pci_option_roms(&boot_params);

    std::vector<pci_rom_node *> nodes = chain();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->rom_size, 0x1000000u);
    EXPECT_EQ(nodes[0]->len, 0x1000000u + 28);
    EXPECT_EQ(memcmp(pci_rom_image(nodes[0]), largest.data(), largest.size()), 0);
    EXPECT_EQ(nodes[0]->device_number, 0u);
    EXPECT_EQ(nodes[1]->rom_size, 1u);
    EXPECT_EQ(nodes[1]->device_number, 5u);
    EXPECT_EQ(f().console, "");
}

// The chain already holds two nodes. New nodes must follow the second one, which starts with next
// = 0 because its array is zeroed, and the head must stay unchanged. The alignas(8) keeps each
// next field aligned.
TEST_F(pci_rom_test, nodes_join_the_end_of_an_existing_chain) {
    alignas(8) uint8_t first[24] = {}, second[16] = {};
    reinterpret_cast<setup_data_node *>(first)->next = uintptr_t(second);
    boot_params.hdr.setup_data = uintptr_t(first);
    std::vector<uint8_t> rom = rom_bytes(8, 3);
    device(1, 2, &rom);
    device(3, 4, &rom);

    record_pci_option_roms(&boot_params);

    EXPECT_EQ(boot_params.hdr.setup_data, uintptr_t(first));
    pci_rom_node *a = reinterpret_cast<pci_rom_node *>(uintptr_t(reinterpret_cast<setup_data_node *>(second)->next));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->vendor, 1);
    pci_rom_node *b = reinterpret_cast<pci_rom_node *>(uintptr_t(a->next));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->vendor, 3);
    EXPECT_EQ(b->next, 0u);
}

// Each device fails at a different step. Device 1 fails reading offset 0 (vendor), device 2 fails
// at offset 2 (device ID), device 3 fails its location query, which prints nothing, and device 4
// fails its allocation. Only device 5 yields a node, and nothing failed is freed twice.
TEST_F(pci_rom_test, a_failing_device_leaves_no_node_and_the_others_go_on) {
    std::vector<uint8_t> rom = rom_bytes(8, 3), big = rom_bytes(100, 1);
    tables::fail_pci_read_at(device(1, 1, &rom), 0);
    tables::fail_pci_read_at(device(2, 2, &rom), 2);
    device(3, 3, &rom)->location_status = EFI_DEVICE_ERROR;
    device(4, 4, &big);  // its allocation fails
    device(5, 5, &rom);
    // Only a request of 144 bytes fails, which is 100 + 44, the block for the 100-byte ROM. The
    // 8-byte ROMs' 52-byte blocks still succeed.
    f().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN size) {
        return size == 100 + 44 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };

    record_pci_option_roms(&boot_params);

    std::vector<pci_rom_node *> nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->vendor, 5);
    EXPECT_EQ(f().console,
              "EFI stub: ERROR: Failed to read rom->vendor\r\n"
              "EFI stub: ERROR: Failed to read rom->devid\r\n"
              "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
    EXPECT_EQ(f().pool.size(), 1u);
    EXPECT_TRUE(f().bad_frees.empty());
}

// First there are no devices at all. Then one device exists but LocateHandleBuffer fails. In both
// cases the chain stays empty, nothing is printed and no pool block is left.
TEST_F(pci_rom_test, no_pci_handles_leaves_the_chain_empty_and_prints_nothing) {
    record_pci_option_roms(&boot_params);
    EXPECT_EQ(boot_params.hdr.setup_data, 0u);

    std::vector<uint8_t> rom = rom_bytes(8, 3);
    device(1, 1, &rom);
    f().locate_handle_buffer_status = [](uint32_t, const EFI_GUID &) { return EFI_OUT_OF_RESOURCES; };
    record_pci_option_roms(&boot_params);
    EXPECT_EQ(boot_params.hdr.setup_data, 0u);
    EXPECT_EQ(f().console, "");
    EXPECT_TRUE(f().pool.empty());
}

}  // namespace
}  // namespace quarn::test
