// The record dump of the test kernel, on records built in host memory (32-bit host code,
// so a buffer's address is a valid 32-bit "physical" address).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel/report.h"

namespace quarn::test_kernel {
namespace {

struct captured {
    std::string text;
    std::map<std::string, std::string> keys;
};

void collect(void* context, char c) { static_cast<std::string*>(context)->push_back(c); }

// Runs the report once into a string and indexes each "key=value" line by the text before its
// first '='. Lines without '=' are dropped, and a repeated key keeps its last value.
captured dump(const zero_page& zp) {
    captured out;
    report r = {collect, &out.text, false};
    report_boot_params(r, &zp);
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Cuts the host pointer to 32 bits, so that a test can store a buffer's address in a 32-bit record
// field the dump then follows.
uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A setup_data node header in host memory.
struct node_buffer {
    uint64_t next;
    uint32_t type;
    uint32_t len;
};
// The walk reads each header through setup_data_node, so this buffer must have exactly that size
// for its next, type and len fields to be the ones read.
static_assert(sizeof(node_buffer) == sizeof(setup_data_node));

TEST(TestKernelReport, CommandLineIsEscapedAndAbsentWithoutPointer) {
    zero_page zp = {};
    // A zeroed record has no command-line pointer, so the dump must say it is absent and print no
    // cmdline key.
    captured none = dump(zp);
    EXPECT_EQ(none.keys["cmdline.present"], "0");
    EXPECT_EQ(none.keys.count("cmdline"), 0u);

    // The 13 raw bytes hold a backslash, two control bytes and a byte above 0x7f. The length key
    // counts raw bytes, while the text key turns each of those four into \xNN and keeps '=' and
    // spaces as they are.
    const char text[] = "a=b \\ \x01\x7f\x80 end";
    zp.hdr.cmd_line_ptr = addr(text);
    captured got = dump(zp);
    EXPECT_EQ(got.keys["cmdline.present"], "1");
    EXPECT_EQ(got.keys["cmdline.length"], std::to_string(strlen(text)));
    EXPECT_EQ(got.keys["cmdline"], "a=b \\x5c \\x01\\x7f\\x80 end");

    // Without a terminating NUL the read stops at the limit.
    std::vector<char> endless(CMDLINE_READ_LIMIT + 16, 'x');
    // The buffer has no NUL within CMDLINE_READ_LIMIT + 16 bytes, so the reported length must stop
    // at exactly the limit.
    zp.hdr.cmd_line_ptr = addr(endless.data());
    EXPECT_EQ(dump(zp).keys["cmdline.length"], std::to_string(CMDLINE_READ_LIMIT));
}

TEST(TestKernelReport, E820TableIsClampedToItsSize) {
    zero_page zp = {};
    // The count field claims 255 entries. It is printed as given, but only the table's own slots
    // are listed: the last slot, 127, appears and slot 128 does not.
    zp.e820_entries = 0xff;
    zp.e820_table[E820_TABLE_ENTRIES - 1] = {0x100000, 0x7f00000, AddressRangeMemory};
    captured got = dump(zp);
    EXPECT_EQ(got.keys["e820_entries"], "255");
    // Base and length print as 16 zero-padded hex digits.
    EXPECT_EQ(got.keys["e820.127.base"], "0x0000000000100000");
    EXPECT_EQ(got.keys["e820.127.length"], "0x0000000007f00000");
    EXPECT_EQ(got.keys["e820.127.type"], "1");
    EXPECT_EQ(got.keys.count("e820.128.base"), 0u);
}

TEST(TestKernelReport, SetupDataChainWalkIsBounded) {
    node_buffer a = {}, b = {};
    a.type = SETUP_DATA_PCI_ROM;
    a.len = 8;
    a.next = addr(&b);
    b.type = SETUP_DATA_E820_EXTENSION;
    b.len = 40;
    zero_page zp = {};
    zp.hdr.setup_data = addr(&a);

    // In each case node b is rewired and the walk starts again at a. Node a always shows as entry
    // 0 with type 3, and b as entry 1 with type 1 and len 40.
    struct {
        const char* what;
        uint64_t b_next;
        const char* count;
        bool truncated;
    } cases[] = {
        {"ends", 0, "2", false},
        {"loops back", addr(&a), "32", true},
        {"link above 4 GiB", 0x100000000ull | addr(&a), "2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.next = c.b_next;
        captured got = dump(zp);
        EXPECT_EQ(got.keys["setup_data.count"], c.count);
        EXPECT_EQ(got.keys.count("setup_data.truncated"), c.truncated ? 1u : 0u);
        EXPECT_EQ(got.keys["setup_data.0.type"], "3");
        char a_text[16];
        // The node address is expected as 0x followed by 8 hex digits.
        snprintf(a_text, sizeof(a_text), "0x%08x", addr(&a));
        EXPECT_EQ(got.keys["setup_data.0.addr"], a_text);
        EXPECT_EQ(got.keys["setup_data.1.type"], "1");
        EXPECT_EQ(got.keys["setup_data.1.len"], "40");
    }
}

TEST(TestKernelReport, UefiConfigurationTablesOnlyForUsable32BitTables) {
    // A 32-bit system table: count at 0x40, table pointer at 0x44; entries of 20 bytes.
    alignas(4) uint8_t system_table[0x48] = {};
    // Each 20-byte entry is a 16-byte GUID followed by a 32-bit table pointer. Entry 1 gets a GUID
    // and a table value, and entry 0 stays zeroed.
    alignas(4) uint8_t entries[2 * 20] = {};
    const uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    memcpy(entries + 20, acpi20, 16);
    uint32_t rsdp = 0x7fbfe014, count = 2, table = addr(entries);
    memcpy(entries + 36, &rsdp, 4);
    memcpy(system_table, "IBI SYST", 8);
    memcpy(system_table + 0x40, &count, 4);
    memcpy(system_table + 0x44, &table, 4);

    zero_page zp = {};
    zp.firmware_info.loader_signature = LOADER_SIGNATURE_EL32;
    zp.firmware_info.system_table = addr(system_table);
    captured got = dump(zp);
    EXPECT_EQ(got.keys["fw.loader_signature"], "EL32");
    // The eight signature bytes are read as one little-endian 64-bit number.
    EXPECT_EQ(got.keys["efi.signature"], "0x5453595320494249");
    EXPECT_EQ(got.keys["efi.config_count"], "2");
    EXPECT_EQ(got.keys["efi.config.0.guid"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(got.keys["efi.config.1.guid"], "8868e871-e4f1-11d3-bc22-0080c73c8881");
    EXPECT_EQ(got.keys["efi.config.1.table"], "0x7fbfe014");

    count = 1000;
    // This overwrites the count at 0x40 with 1000. The new buffer holds one entry more than
    // EFI_CONFIG_ENTRY_LIMIT, so the capped listing stays inside it. Entries 0 to limit−1 appear,
    // and the truncated flag is set.
    memcpy(system_table + 0x44 - 4, &count, 4);
    std::vector<uint8_t> many(EFI_CONFIG_ENTRY_LIMIT * 20 + 20);
    table = addr(many.data());
    memcpy(system_table + 0x44, &table, 4);
    got = dump(zp);
    EXPECT_EQ(got.keys["efi.config_truncated"], "1");
    EXPECT_EQ(got.keys.count("efi.config." + std::to_string(EFI_CONFIG_ENTRY_LIMIT - 1) + ".guid"), 1u);
    EXPECT_EQ(got.keys.count("efi.config." + std::to_string(EFI_CONFIG_ENTRY_LIMIT) + ".guid"), 0u);

    // Tables the kernel cannot follow are not read at all.
    for (auto change : {+[](zero_page& z) { z.firmware_info.loader_signature = LOADER_SIGNATURE_EL64; },
                        +[](zero_page& z) { z.firmware_info.system_table_high = 1; },
                        +[](zero_page& z) { z.firmware_info.memory_map_high = 1; },
                        +[](zero_page& z) { z.firmware_info.system_table = 0; }}) {
        zero_page other = zp;
        change(other);
        EXPECT_EQ(dump(other).keys.count("efi.signature"), 0u);
    }
}

TEST(TestKernelReport, RsdpValidityAndRamdiskChecksum) {
    alignas(16) uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    uint8_t sum = 0;
    // The checksum byte is still 0 here, so storing the negated sum makes all 20 bytes add up to 0
    // modulo 256.
    for (uint8_t byte : rsdp) sum = static_cast<uint8_t>(sum + byte);
    rsdp[8] = static_cast<uint8_t>(-sum);  // checksum byte
    zero_page zp = {};
    zp.acpi_rsdp_addr = addr(rsdp);
    EXPECT_EQ(dump(zp).keys["acpi_rsdp_valid"], "1");
    // Flipping a bit in the last byte breaks the sum, so the validity check covers all 20 bytes.
    rsdp[19] ^= 1;
    EXPECT_EQ(dump(zp).keys["acpi_rsdp_valid"], "0");

    const char ramdisk[] = "123456789";
    zp.hdr.ramdisk_image = addr(ramdisk);
    zp.hdr.ramdisk_size = 9;
    EXPECT_EQ(dump(zp).keys["ramdisk.crc32"], "0xcbf43926");  // the standard CRC-32 check value
    // An empty ramdisk gives no checksum key at all.
    zp.hdr.ramdisk_size = 0;
    EXPECT_EQ(dump(zp).keys.count("ramdisk.crc32"), 0u);
}

}  // namespace
}  // namespace quarn::test_kernel
