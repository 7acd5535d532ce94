// The Secure Boot state from SecureBoot, SetupMode and MokSBStateRT, and its messages.
#include <optional>

#include "efistub/steps.h"
#include "tests/efistub-tables/fake_tables.h"
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

namespace tables = fake_efi::tables;

// VOLATILE lacks the non-volatile bit, which the MokSBStateRT cases use to tell an override that
// is taken from one that is ignored.
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
const char ENABLED_MESSAGE[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char ERROR_MESSAGE[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// By default a variable is volatile, so a case only states attributes when it needs non-volatile.
struct variable_value {
    std::vector<uint8_t> data;
    uint32_t attributes = VOLATILE;
};

struct state_case {
    const char *name;
    std::optional<variable_value> secure_boot, setup_mode, mok_state;
    EFI_STATUS secure_boot_error;  // non-zero: the SecureBoot read fails with it
    // This is the value query_secure_boot_state must return.
    uint32_t expected;
    const char *message;  // at the debug log level
    // Counting the reads shows where the decision stopped, since SecureBoot, SetupMode and
    // MokSBStateRT are read in that order.
    uint32_t reads;  // GetVariable calls
};

// What a case expects, for gtest's and ctest's listings (the case's name is its test name).
void PrintTo(const state_case &c, std::ostream *os) {
    *os << "state " << c.expected << ", " << c.reads << (c.reads == 1 ? " read" : " reads");
    // The message is identified by pointer, so any non-empty message other than ENABLED_MESSAGE is
    // printed as the error.
    if (*c.message) *os << (c.message == ENABLED_MESSAGE ? ", enabled message" : ", error message");
}

class secure_boot_test : public stub_test,
                         public ::testing::WithParamInterface<state_case> {
protected:
    void SetUp() override {
        stub_test::SetUp();
        tables::reset();
    }
};

// A variable is stored only when its case has one. Debug level is set so that the enabled message
// becomes visible. Every case must also leave no pool block and write no variable.
TEST_P(secure_boot_test, state_and_message) {
    const state_case &c = GetParam();
    if (c.secure_boot)
        tables::put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode)
        tables::put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok_state)
        tables::put_variable(u"MokSBStateRT", published::mok_variable_vendor, c.mok_state->attributes, c.mok_state->data);
    if (c.secure_boot_error) tables::get().get_variable_status[u"SecureBoot"] = c.secure_boot_error;
    stub_log_level = DEBUG_LOG_LEVEL;

    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(f().console, c.message);
    EXPECT_EQ(fake_efi::call_count("GetVariable"), c.reads);
    EXPECT_EQ(fake_efi::call_count("SetVariable"), 0u);
    EXPECT_TRUE(f().pool.empty());
}

// These are one-byte values. on_other shows that any non-zero SecureBoot byte counts as on.
const variable_value on{{1}}, on_other{{0x5a}}, off{{0}}, one{{1}}, two{{2}};

// Some worked cases. An absent SecureBoot gives 2 after one read. A two-byte SecureBoot is treated
// as unreadable: 1, with the error. When SecureBoot is on, SetupMode 1 gives 2 after two reads,
// while SetupMode 2 gives 3. A volatile MokSBStateRT of 1 brings it back to 2 after three reads. A
// non-volatile, other-valued or two-byte MokSBStateRT is ignored and leaves 3.
INSTANTIATE_TEST_SUITE_P(
    decisions, secure_boot_test,
    ::testing::Values(
        state_case{"absent", {}, {}, {}, 0, 2, "", 1},
        state_case{"read_error", {}, {}, {}, EFI_DEVICE_ERROR, 1, ERROR_MESSAGE, 1},
        state_case{"too_large_to_read", variable_value{{1, 0}}, {}, {}, 0, 1, ERROR_MESSAGE, 1},
        state_case{"off", off, one, one, 0, 2, "", 2},
        state_case{"on_in_setup_mode", on, one, one, 0, 2, "", 2},
        state_case{"on_other_value", on_other, {}, {}, 0, 3, ENABLED_MESSAGE, 3},
        state_case{"on_setup_mode_two", on, two, {}, 0, 3, ENABLED_MESSAGE, 3},
        state_case{"on_volatile_mok_override", on, off, one, 0, 2, "", 3},
        state_case{"on_non_volatile_mok_ignored", on, off, variable_value{{1}, NON_VOLATILE}, 0, 3,
                   ENABLED_MESSAGE, 3},
        state_case{"on_mok_other_value", on, off, two, 0, 3, ENABLED_MESSAGE, 3},
        state_case{"on_mok_too_large", on, off, variable_value{{1, 0}}, 0, 3, ENABLED_MESSAGE, 3}),
    [](const ::testing::TestParamInfo<state_case> &info) { return std::string(info.param.name); });

class secure_boot_messages : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        tables::reset();
    }
};

// At the default level the enabled message is hidden but the error is shown. The console
// accumulates across both calls, so it holds exactly the error.
TEST_F(secure_boot_messages, enabled_message_is_hidden_at_the_default_level_and_the_error_is_not) {
    tables::put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
    EXPECT_EQ(query_secure_boot_state(), 3u);
    EXPECT_EQ(f().console, "");

    tables::get().get_variable_status[u"SecureBoot"] = EFI_DEVICE_ERROR;
    EXPECT_EQ(query_secure_boot_state(), 1u);
    EXPECT_EQ(f().console, ERROR_MESSAGE);
}

}  // namespace
}  // namespace quarn::test
