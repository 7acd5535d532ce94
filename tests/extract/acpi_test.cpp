/*
 * Checks how the extract stage finds the ACPI RSDP, using a fake physical memory and a zero page
 * owned by the fixture. find_acpi_rsdp keeps an address the loader already gave. Otherwise the
 * firmware signature and high halves in the zero page decide between two searches: the EFI
 * configuration table, in its 32-bit or 64-bit entry layout, or the legacy scan of the EBDA and
 * 0xe0000–0xfffff. Missing EFI tables halt with a message that the tests read back from text-mode
 * screen memory. The helpers write candidates, entries and system tables into fake memory, which
 * keeps its contents between calls within a test until fake::reset clears it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "extract/acpi.h"
#include "extract/core.h"
#include "tests/extract/fake_platform.h"
#include "tests/support/guid_text.h"

namespace quarn {
namespace {

constexpr uint32_t SYSTEM_TABLE = 0x110000;
constexpr uint32_t CONFIG_TABLE = 0x120000;

class Rsdp : public ::testing::Test {
protected:
    // find_acpi_rsdp reads the zero page through saved_zero_page; the console is set up so a halt
    // message lands in screen memory.
    void SetUp() override {
        fake::reset();
        zp = {};
        saved_zero_page = &zp;
        fake::console_on(&zp, 80, 25);
    }
    void TearDown() override {
        fake::console_off();
        // Cleared so the global never points at this fixture's zp after it is gone.
        saved_zero_page = nullptr;
    }

    // A candidate whose checksums hold (or, with broken_extended, only the first).
    void place_rsdp(uint32_t address, uint8_t revision, bool broken_extended = false) {
        // Bytes 0–7 hold the signature, byte 8 the first checksum, byte 15 the revision and bytes
        // 20–35 filler.
        uint8_t r[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ', 1, 2, 3, 4, 5, 6, 7};
        r[15] = revision;
        for (int i = 20; i < 36; ++i) r[i] = static_cast<uint8_t>(0x30 + i);
        uint8_t sum = 0;
        for (int i = 0; i < 20; ++i) sum = static_cast<uint8_t>(sum + r[i]);
        // Subtracting the current sum from byte 8 makes bytes 0–19 sum to 0 modulo 256.
        r[8] = static_cast<uint8_t>(r[8] - sum);
        sum = 0;
        for (int i = 0; i < 36; ++i) sum = static_cast<uint8_t>(sum + r[i]);
        // Byte 32 lies outside the first 20 bytes, so adjusting it fixes the 36-byte sum without
        // disturbing the first; broken_extended leaves that sum at 1.
        r[32] = static_cast<uint8_t>(r[32] - sum + (broken_extended ? 1 : 0));
        fake::phys_fill(address, r, sizeof r);
    }
    // The word at 0x40e holds the EBDA segment; segment 0x9fc0 means address 0x9fc00.
    void ebda_segment(uint16_t segment) { fake::phys_fill(0x40e, &segment, 2); }

    void firmware(const char* signature, uint32_t system_table, uint32_t table_high = 0,
                  uint32_t map_high = 0) {
        ::memcpy(&zp.firmware_info.loader_signature, signature, 4);
        zp.firmware_info.system_table = system_table;
        zp.firmware_info.system_table_high = table_high;
        zp.firmware_info.memory_map_high = map_high;
    }
    void put32(uint32_t address, uint32_t value) { fake::phys_fill(address, &value, 4); }
    // Configuration table in the 32-bit (20-byte) or 64-bit (24-byte) entry layout.
    void config_entry(bool wide, uint32_t index, const EFI_GUID& guid, uint32_t table,
                      uint32_t table_high = 0) {
        // Each entry is a 16-byte GUID followed by a 32-bit pointer, or by low and high 32-bit
        // halves in the wide layout.
        const uint32_t entry = CONFIG_TABLE + index * (wide ? 24 : 20);
        fake::phys_fill(entry, &guid, 16);
        put32(entry + 16, table);
        if (wide) put32(entry + 20, table_high);
    }
    void system_table(bool wide, uint32_t count) {
        // The entry count and table pointer sit at 0x40/0x44 in the 32-bit system table and at
        // 0x68/0x70 in the 64-bit one.
        put32(SYSTEM_TABLE + (wide ? 0x68 : 0x40), count);
        put32(SYSTEM_TABLE + (wide ? 0x70 : 0x44), CONFIG_TABLE);
    }
    // The fatal message is on row 2 (after print_warning's two newlines).
    std::string halted_with() { return fake::screen_row(0xb8000, 80, 2); }
    // Unwritten screen cells read back as NUL, so the expected row is padded to 80 characters with
    // them.
    static std::string padded(const std::string& text) { return text + std::string(80 - text.size(), '\0'); }

    zero_page zp;
};

const EFI_GUID OTHER_GUID = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
// The GUIDs looked for, from their text form.
const EFI_GUID& ACPI_20 = test::published::acpi_20_table;
const EFI_GUID& ACPI_10 = test::published::acpi_table;

// A nonzero loader value is returned even above 4 GiB, and no physical memory is read at all.
TEST_F(Rsdp, LoaderValueIsKeptWithoutSearching) {
    zp.acpi_rsdp_addr = 1ull << 32;
    firmware("EL32", 0);  // would halt if looked at
    place_rsdp(0xe0000, 0);
    EXPECT_EQ(find_acpi_rsdp(), 1ull << 32);
    EXPECT_EQ(fake::phys_highest_address(), 0u);
}

// Only EL64 or EL32 with both high halves zero count as firmware; a nonzero system-table or
// memory-map high half, or another signature, gives firmware_none.
TEST_F(Rsdp, FirmwareKind) {
    const struct {
        const char* signature;
        uint32_t table_high, map_high;
        int kind;
    } cases[] = {
        {"EL64", 0, 0, firmware_64bit}, {"EL32", 0, 0, firmware_32bit},
        {"EL64", 1, 0, firmware_none},  {"EL32", 0, 1, firmware_none},
        {"EL16", 0, 0, firmware_none},  {"\0\0\0\0", 0, 0, firmware_none},
    };
    for (const auto& c : cases) {
        firmware(c.signature, 0x1000, c.table_high, c.map_high);
        EXPECT_EQ(efi_firmware_kind(&zp), c.kind) << c.signature << c.table_high << c.map_high;
    }
}

// Null outputs, a zero system table or an unknown signature give EFI_TABLE_INVALID and leave both
// outputs unchanged.
TEST_F(Rsdp, ConfigTableLocation) {
    uint32_t base = 7, count = 7;
    firmware("EL32", 0);
    EXPECT_EQ(efi_config_table_location(&zp, &base, &count), EFI_TABLE_INVALID);
    firmware("EL32", SYSTEM_TABLE);
    EXPECT_EQ(efi_config_table_location(&zp, nullptr, &count), EFI_TABLE_INVALID);
    EXPECT_EQ(efi_config_table_location(&zp, &base, nullptr), EFI_TABLE_INVALID);
    firmware("XXXX", SYSTEM_TABLE);
    EXPECT_EQ(efi_config_table_location(&zp, &base, &count), EFI_TABLE_INVALID);
    EXPECT_EQ(base, 7u);
    EXPECT_EQ(count, 7u);

    for (bool wide : {false, true}) {
        fake::reset();
        firmware(wide ? "EL64" : "EL32", SYSTEM_TABLE);
        system_table(wide, 3);
        // The word next to the count shows that only the low 32 bits of the 64-bit count are read,
        // and that the 32-bit layout reads its pointer field alone.
        put32(SYSTEM_TABLE + (wide ? 0x6c : 0x48), 0xdead);  // high half (64) / next field (32)
        EXPECT_EQ(efi_config_table_location(&zp, &base, &count), 0);
        EXPECT_EQ(base, CONFIG_TABLE);
        EXPECT_EQ(count, 3u);
    }
}

// ACPI 2.0 wins although the 1.0 entry comes first; without either GUID, or with a zero count, the
// legacy scan's 0xe0000 is used.
TEST_F(Rsdp, ConfigTablePrefersTheAcpi20Entry) {
    for (bool wide : {false, true}) {
        fake::reset();
        firmware(wide ? "EL64" : "EL32", SYSTEM_TABLE);
        system_table(wide, 3);
        config_entry(wide, 0, OTHER_GUID, 0x1111);
        config_entry(wide, 1, ACPI_10, 0x2222);
        config_entry(wide, 2, ACPI_20, 0x3333);
        place_rsdp(0xe0000, 0);
        EXPECT_EQ(find_acpi_rsdp(), 0x3333u) << wide;
        // Only the ACPI 1.0 entry: that one.
        config_entry(wide, 2, OTHER_GUID, 0x3333);
        EXPECT_EQ(find_acpi_rsdp(), 0x2222u) << wide;
        // Neither: the legacy search decides.
        config_entry(wide, 1, OTHER_GUID, 0x2222);
        EXPECT_EQ(find_acpi_rsdp(), 0xe0000u) << wide;
        system_table(wide, 0);
        EXPECT_EQ(efi_config_table_lookup(&zp, CONFIG_TABLE, 0, OTHER_GUID), 0u);
        EXPECT_EQ(find_acpi_rsdp(), 0xe0000u) << wide;
    }
}

// Entry 0 has a nonzero high pointer half, and the lookup returns 0 there without reaching the
// ACPI 2.0 entry at index 1.
TEST_F(Rsdp, WideEntryAbove4GiBEndsTheLookup) {
    firmware("EL64", SYSTEM_TABLE);
    system_table(true, 2);
    config_entry(true, 0, OTHER_GUID, 0, 1);  // another GUID, but a table above 4 GiB
    config_entry(true, 1, ACPI_20, 0x3333);
    EXPECT_EQ(efi_config_table_lookup(&zp, CONFIG_TABLE, 2, ACPI_20), 0u);
    EXPECT_EQ(find_acpi_rsdp(), 0u);
}

// EL32 with a zero system table and EL64 with a zero configuration-table pointer each halt with
// their own message.
TEST_F(Rsdp, MissingFirmwareTablesHalt) {
    firmware("EL32", 0);
    EXPECT_TRUE(fake::run_until_halt([] { find_acpi_rsdp(); }));
    EXPECT_EQ(halted_with(), padded("EFI support advertised, but unable to locate system table."));

    SetUp();
    firmware("EL64", SYSTEM_TABLE);  // its configuration-table pointer is 0
    EXPECT_TRUE(fake::run_until_halt([] { find_acpi_rsdp(); }));
    EXPECT_EQ(halted_with(), padded("EFI config table not found."));

    // High halves make it "no firmware": the legacy search runs, no halt.
    SetUp();
    // The nonzero system_table_high makes the kind firmware_none, so the zero system table causes
    // no halt.
    firmware("EL64", 0, 1);
    place_rsdp(0xffff0, 2);
    uint64_t found = 0;
    EXPECT_FALSE(fake::run_until_halt([&] { found = find_acpi_rsdp(); }));
    EXPECT_EQ(found, 0xffff0u);
}

// A candidate at 0xe0010 with a broken 36-byte sum passes for revisions 0 and 1; for revision 2
// the scan moves past it to the valid one at 0xe0040.
TEST_F(Rsdp, LegacySearch) {
    // Revisions 0 and 1 need only the 20-byte sum; revision 2 needs the 36-byte one as well.
    for (uint8_t revision : {0, 1}) {
        place_rsdp(0xe0010, revision, true);
        EXPECT_EQ(find_acpi_rsdp(), 0xe0010u) << int(revision);
    }
    place_rsdp(0xe0010, 2, true);
    place_rsdp(0xe0040, 2);
    EXPECT_EQ(find_acpi_rsdp(), 0xe0040u);

    // The EBDA comes first, over its first KiB only.
    ebda_segment(0x9fc0);
    // Offset 1008 is the last 16-byte step within the EBDA's first KiB, and a candidate there is
    // found before the BIOS area; at 1024 it lies outside the scanned part.
    place_rsdp(0x9fc00 + 1008, 0);
    EXPECT_EQ(find_acpi_rsdp(), 0x9fc00u + 1008);
    // Clearing the signature's first byte removes the earlier EBDA candidate.
    fake::phys_memory()[0x9fc00 + 1008] = 0;
    place_rsdp(0x9fc00 + 1024, 0);
    EXPECT_EQ(find_acpi_rsdp(), 0xe0040u);

    // A segment of 0x40 or below is no EBDA.
    ebda_segment(0x40);
    // Segment 0x40 counts as no EBDA, so the candidate at 0x400 is ignored.
    place_rsdp(0x400, 0);
    EXPECT_EQ(find_acpi_rsdp(), 0xe0040u);
}

// 0xe0008 and 0xfff04 are off the 16-byte grid and are never checked; 0xffff0 is the last step
// below 1 MiB.
TEST_F(Rsdp, CandidatesOnlyOnSixteenByteSteps) {
    place_rsdp(0xe0008, 0);
    place_rsdp(0xfff00 + 4, 0);
    EXPECT_EQ(find_acpi_rsdp(), 0u);
    place_rsdp(0xffff0, 1);
    EXPECT_EQ(find_acpi_rsdp(), 0xffff0u);
    // Signature and checksum both matter.
    place_rsdp(0xe0000, 0);
    // A changed signature byte 7, or a flipped bit in byte 0x13 inside the 20-byte sum, each
    // rejects the 0xe0000 candidate, so the scan goes on to 0xffff0.
    fake::phys_memory()[0xe0007] = '_';
    EXPECT_EQ(find_acpi_rsdp(), 0xffff0u);
    place_rsdp(0xe0000, 0);
    fake::phys_memory()[0xe0013] ^= 1;
    EXPECT_EQ(find_acpi_rsdp(), 0xffff0u);
}

}  // namespace
}  // namespace quarn
