// The random seed table: its sources and their order, the consumed variable, the merge
// of an earlier loader's table, the failure paths and the wiping of seed bytes.
#include "efistub/random_seed.h"
#include "efistub/steps.h"
#include "tests/efistub-tables/fake_tables.h"
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

namespace tables = fake_efi::tables;

// These are the attributes the RandomSeed variable is stored with in these tests.
constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const char SEED_WARNING[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// This string has no line ending, so expected console text only ever has it at the end.
const char RETAINING_WARNING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const char ALLOCATION_WARNING[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";

// The bytes are first, first + 1, and so on, wrapping at 256, which makes the origin of every seed
// byte recognisable.
std::vector<uint8_t> counting(uint8_t first, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

bool all_zero(const std::vector<uint8_t> &v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

class random_seed_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        tables::reset();
    }
    // Returns whatever the config table holds under the seed table GUID, or null when nothing is
    // installed.
    random_seed_table *installed() {
        return static_cast<random_seed_table *>(fake_efi::config_table(published::seed_table));
    }
    // Copies exactly seed_size bytes, so bytes the table allocated but did not count are not
    // compared.
    std::vector<uint8_t> seed_of(random_seed_table *t) {
        return std::vector<uint8_t>(seed_bytes(t), seed_bytes(t) + t->seed_size);
    }
    void put_seed_variable(std::vector<uint8_t> bytes) {
        tables::put_variable(u"RandomSeed", published::seed_table, NV, std::move(bytes));
    }
    // An earlier loader's table of size seed bytes, 0xc0, 0xc1...
    random_seed_table *put_previous_table(uint32_t size) {
        auto *t = static_cast<random_seed_table *>(tables::allocate_pool(EfiACPIReclaimMemory, 4 + size));
        t->seed_size = size;
        std::vector<uint8_t> bytes = counting(0xc0, size);
        std::copy(bytes.begin(), bytes.end(), seed_bytes(t));
        tables::put_config_table(published::seed_table, t);
        return t;
    }
};

// The fake RNG returns 0x40, 0x41 and so on. The RNG's 32 bytes come first, then the variable's 8
// bytes, giving a block of 4 + 32 + 8 = 44 bytes. The variable is deleted once read, and only one
// raw read of 32 bytes is made.
TEST_F(random_seed_test, rng_bytes_then_the_consumed_variable) {
    tables::install_rng();
    put_seed_variable(counting(0x10, 8));

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

    random_seed_table *t = installed();
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> expected = counting(0x40, 32);
    std::vector<uint8_t> variable = counting(0x10, 8);
    expected.insert(expected.end(), variable.begin(), variable.end());
    EXPECT_EQ(seed_of(t), expected);
    EXPECT_EQ(f().pool.at(t).type, EfiACPIReclaimMemory);
    EXPECT_EQ(f().pool.at(t).size, 4u + 32 + 8);
    EXPECT_EQ(tables::get().rng.calls, (std::vector<std::string>{"raw:32"}));
    EXPECT_FALSE(tables::has_variable(u"RandomSeed", published::seed_table));
    EXPECT_EQ(f().console, "");
    EXPECT_EQ(f().pool.size(), 1u);  // only the table itself
}

// Only EFI_UNSUPPORTED from the raw algorithm leads to a second, default-algorithm request. A
// device error is returned as it is, with the warning printed and no table or block left. SetUp()
// is called again to start from a clean state partway through the test.
TEST_F(random_seed_test, raw_unsupported_falls_back_to_the_default_algorithm_other_failures_do_not) {
    tables::install_rng();
    tables::get().rng.raw_status = EFI_UNSUPPORTED;
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(tables::get().rng.calls, (std::vector<std::string>{"raw:32", "default:32"}));
    EXPECT_EQ(seed_of(installed()), counting(0x40, 32));

    SetUp();
    tables::install_rng();
    tables::get().rng.raw_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(tables::get().rng.calls, (std::vector<std::string>{"raw:32"}));
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(f().console, SEED_WARNING);
    EXPECT_TRUE(f().pool.empty());
}

// With the RNG failing, the variable's 16 bytes start the seed. The block is still sized 4 + 32 +
// 16 = 52 bytes, so the 32 bytes meant for the RNG lie unused past seed_size.
TEST_F(random_seed_test, failing_rng_leaves_the_variable_bytes_at_the_start) {
    tables::install_rng();
    tables::get().rng.raw_status = EFI_DEVICE_ERROR;
    put_seed_variable(counting(0x10, 16));

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

    random_seed_table *t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(seed_of(t), counting(0x10, 16));
    EXPECT_EQ(f().pool.at(t).size, 4u + 32 + 16);  // the RNG's room stays beyond seed_size
}

// With neither the RNG nor the variable present, the function returns LocateProtocol's status
// before any allocation. The earlier table stays installed and unchanged.
TEST_F(random_seed_test, nothing_to_gather_returns_at_once_and_leaves_an_earlier_table) {
    random_seed_table *previous = put_previous_table(16);

    EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);  // LocateProtocol's status

    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(seed_of(previous), counting(0xc0, 16));
    EXPECT_EQ(fake_efi::call_count("AllocatePool"), 1u);  // the fixture's own
    EXPECT_EQ(f().console, "");
}

// A 512-byte earlier table is at the limit and is still merged, following the 32 RNG bytes. The
// old block is freed with its seed bytes zeroed but its first two bytes still reading 512
// little-endian, so only the seed bytes are wiped.
TEST_F(random_seed_test, earlier_table_of_512_bytes_is_merged_wiped_and_freed) {
    tables::install_rng();
    random_seed_table *previous = put_previous_table(512);

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

    random_seed_table *t = installed();
    ASSERT_NE(t, previous);
    std::vector<uint8_t> expected = counting(0x40, 32);
    std::vector<uint8_t> old = counting(0xc0, 512);
    expected.insert(expected.end(), old.begin(), old.end());
    EXPECT_EQ(seed_of(t), expected);
    ASSERT_EQ(f().pool.count(previous), 0u);
    const std::vector<uint8_t> &freed = tables::get().freed_contents.at(previous);
    EXPECT_EQ(freed[0] | freed[1] << 8, 512);  // seed_size is left as it was
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(freed.begin() + 4, freed.end())));
}

// At 513 bytes the earlier table is left out. The new table holds only the 32 RNG bytes and
// replaces it in the config table, while the old block stays allocated and unchanged.
TEST_F(random_seed_test, earlier_table_above_512_bytes_is_neither_merged_nor_touched) {
    tables::install_rng();
    random_seed_table *previous = put_previous_table(513);

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

    random_seed_table *t = installed();
    ASSERT_NE(t, previous);
    EXPECT_EQ(seed_of(t), counting(0x40, 32));
    EXPECT_EQ(f().pool.at(t).size, 4u + 32);
    ASSERT_EQ(f().pool.count(previous), 1u);
    EXPECT_EQ(seed_of(previous), counting(0xc0, 513));
}

// When the variable cannot be deleted, its 8 bytes are zeroed in place and seed_size stays 32.
TEST_F(random_seed_test, undeletable_variable_is_wiped_and_left_out) {
    tables::install_rng();
    put_seed_variable(counting(0x10, 8));
    tables::get().set_variable_status[u"RandomSeed"] = EFI_WRITE_PROTECTED;

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    random_seed_table *t = installed();
    EXPECT_EQ(seed_of(t), counting(0x40, 32));
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(seed_bytes(t) + 32, seed_bytes(t) + 40)));

    // Without the RNG nothing is left: the block is wiped before it is freed.
    SetUp();
    // Here there is no RNG and the variable cannot be deleted, so there is no seed left. The only
    // block freed is the new table, wiped, and the earlier 4-byte table stays installed and
    // allocated.
    put_seed_variable(counting(0x10, 8));
    tables::get().set_variable_status[u"RandomSeed"] = EFI_WRITE_PROTECTED;
    random_seed_table *previous = put_previous_table(4);

    EXPECT_EQ(install_random_seed_table(), EFI_WRITE_PROTECTED);

    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(f().console, std::string(SEED_WARNING) + RETAINING_WARNING);
    ASSERT_EQ(tables::get().freed_contents.size(), 1u);
    EXPECT_TRUE(all_zero(tables::get().freed_contents.begin()->second));
    EXPECT_EQ(f().pool.size(), 1u);  // the earlier table
}

// When the install fails, the new 4 + 32 + 8 + 16 = 60-byte block is freed fully zeroed. The
// variable is already deleted by then, and the earlier table stays in place.
TEST_F(random_seed_test, failed_install_wipes_and_frees_the_new_table_and_keeps_the_old) {
    tables::install_rng();
    put_seed_variable(counting(0x10, 8));
    random_seed_table *previous = put_previous_table(16);
    f().install_table_status = [](const EFI_GUID &, void *) { return EFI_OUT_OF_RESOURCES; };

    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(seed_of(previous), counting(0xc0, 16));
    EXPECT_EQ(f().console, std::string(SEED_WARNING) + RETAINING_WARNING);
    ASSERT_EQ(tables::get().freed_contents.size(), 1u);
    const std::vector<uint8_t> &freed = tables::get().freed_contents.begin()->second;
    EXPECT_EQ(freed.size(), 4u + 32 + 8 + 16);
    EXPECT_TRUE(all_zero(freed));
    EXPECT_FALSE(tables::has_variable(u"RandomSeed", published::seed_table));
}

// When allocation fails, nothing is read: the RNG gets no call and the variable survives.
TEST_F(random_seed_test, failed_allocation_warns_and_reads_nothing) {
    tables::install_rng();
    put_seed_variable(counting(0x10, 8));
    f().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN) { return EFI_OUT_OF_RESOURCES; };

    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f().console, ALLOCATION_WARNING);
    EXPECT_TRUE(tables::get().rng.calls.empty());
    EXPECT_TRUE(tables::has_variable(u"RandomSeed", published::seed_table));

    // An earlier table of any size adds the retaining warning.
    SetUp();
    tables::install_rng();
    // A 600-byte table is over the 512 merge limit, yet it still produces the retaining warning,
    // so the warning depends on an earlier table being present, not on whether it could be merged.
    put_previous_table(600);
    f().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN) { return EFI_OUT_OF_RESOURCES; };
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f().console, std::string(ALLOCATION_WARNING) + RETAINING_WARNING);
}

// Without the RNG protocol, firmware_random_bytes returns EFI_NOT_FOUND. With it, it asks the
// default algorithm and never tries raw.
TEST_F(random_seed_test, plain_rng_read_uses_the_default_algorithm) {
    uint8_t buffer[16] = {};
    EXPECT_EQ(firmware_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);

    tables::install_rng();
    EXPECT_EQ(firmware_random_bytes(sizeof buffer, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), counting(0x40, 16));
    EXPECT_EQ(tables::get().rng.calls, (std::vector<std::string>{"default:16"}));
}

}  // namespace
}  // namespace quarn::test
