// Tagged-event measurement: which protocol is used, the exact event record, the PCR
// translation of the confidential-computing protocol, and each failure's warning.
#include "efistub/tpm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efistub/console.h"
#include "fake_firmware.h"

namespace {

using quarn::fake::console_text;
using quarn::fake::firmware;

// Reads 4 bytes at the given offset in host byte order. memcpy allows offsets that are not
// aligned, such as 10 and 14.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The log level is reset so the warnings print and console_text() can be compared.
class TextMeasure : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::fake::reset_firmware();
        quarn::stub_log_level = quarn::DEFAULT_LOG_LEVEL;
    }
};

// Each record is 26 header bytes plus the text with its NUL. "Quarn initrd" has 12 characters, so
// 26 + 13 = 39; the load options text gives 26 + 26 = 52. Offset 0 repeats the size, offset 10
// holds PCR 9, 18 the event id, and 22 the text length.
TEST_F(TextMeasure, RecordsForBothEventsThroughTcg2) {
    struct row {
        uint32_t index;
        uint32_t size;
        uint32_t event_id;
        const char* text;
    };
    const row rows[] = {
        {quarn::INITRD_EVENT, 39, 0x8f3b22ec, "Quarn initrd"},
        {quarn::LOAD_OPTIONS_EVENT, 52, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"},
    };
    for (const row& r : rows) {
        quarn::fake::reset_firmware();
        firmware().have_tcg2 = true;
        firmware().have_cc = true;
        // The data address and the length pass through to the call unchanged.
        EXPECT_EQ(quarn::measure_event_data(0x12345678, 0x1001, r.index), quarn::EFI_SUCCESS);
        // When TCG2 is found, the other protocol is never looked up.
        EXPECT_EQ(firmware().located, std::vector<std::string>{"tcg2"});  // cc never asked
        ASSERT_EQ(firmware().tcg2_calls.size(), 1u);
        EXPECT_TRUE(firmware().cc_calls.empty());
        const auto& m = firmware().tcg2_calls[0];
        EXPECT_EQ(m.flags, 0u);
        EXPECT_EQ(m.data, 0x12345678u);
        EXPECT_EQ(m.length, 0x1001u);
        const std::vector<uint8_t>& rec = m.record;
        ASSERT_EQ(rec.size(), r.size);
        EXPECT_EQ(u32(rec, 0), r.size);
        EXPECT_EQ(u32(rec, 4), 14u);
        EXPECT_EQ(rec[8] | rec[9] << 8, 1);
        EXPECT_EQ(u32(rec, 10), 9u);
        EXPECT_EQ(u32(rec, 14), 6u);
        EXPECT_EQ(u32(rec, 18), r.event_id);
        EXPECT_EQ(u32(rec, 22), r.size - 26);
        // The string built from the row reads r.size - 26 bytes, which includes the text's NUL.
        EXPECT_EQ(std::string(rec.begin() + 26, rec.end()), std::string(r.text, r.size - 26));
        // The record is freed before the routine returns.
        EXPECT_TRUE(firmware().live_blocks.empty());
        EXPECT_EQ(console_text(), "");
    }
}

// TCG2 is looked up first and missing, so "cc" is tried. PCR 9 is sent for mapping, and the fake's
// answer of 3 is written at offset 10 of the record.
TEST_F(TextMeasure, ConfidentialComputingProtocolTranslatesThePcr) {
    firmware().have_cc = true;
    firmware().mapped_index = 3;
    EXPECT_EQ(quarn::measure_event_data(0x1000, 16, quarn::INITRD_EVENT), quarn::EFI_SUCCESS);
    EXPECT_EQ(firmware().located, (std::vector<std::string>{"tcg2", "cc"}));
    EXPECT_EQ(firmware().map_requests, std::vector<uint32_t>{9});
    ASSERT_EQ(firmware().cc_calls.size(), 1u);
    EXPECT_EQ(u32(firmware().cc_calls[0].record, 10), 3u);
    EXPECT_EQ(firmware().cc_calls[0].length, 16u);
}

// Both lookups come before any allocation, so no pool block is requested and nothing is printed.
TEST_F(TextMeasure, NeitherProtocolIsUnsupportedAndSilent) {
    EXPECT_EQ(quarn::measure_event_data(0x1000, 16, quarn::INITRD_EVENT), quarn::EFI_UNSUPPORTED);
    EXPECT_EQ(console_text(), "");
    EXPECT_TRUE(firmware().pool_sizes.empty());
}

// The rows cover TCG2 failing to allocate and failing to log, and the other protocol failing to
// map, to allocate and to log. fail_pool_at of -1 keeps allocation working.
TEST_F(TextMeasure, EachFailingStepWarnsWithTheEventIndexAndStatus) {
    struct row {
        bool tcg2;
        int fail_pool_at;
        quarn::EFI_STATUS map_status;
        quarn::EFI_STATUS log_status;
        quarn::EFI_STATUS result;
    };
    const quarn::EFI_STATUS ok = quarn::EFI_SUCCESS;
    const row rows[] = {
        {true, 0, ok, ok, quarn::EFI_OUT_OF_RESOURCES},
        {true, -1, ok, quarn::EFI_DEVICE_ERROR, quarn::EFI_DEVICE_ERROR},
        {false, -1, quarn::EFI_INVALID_PARAMETER, ok, quarn::EFI_INVALID_PARAMETER},
        {false, 0, ok, ok, quarn::EFI_OUT_OF_RESOURCES},
        {false, -1, ok, quarn::EFI_VOLUME_FULL, quarn::EFI_VOLUME_FULL},
    };
    for (const row& r : rows) {
        quarn::fake::reset_firmware();
        firmware().have_tcg2 = r.tcg2;
        // Exactly one protocol is present in each row.
        firmware().have_cc = !r.tcg2;
        firmware().fail_pool_at = r.fail_pool_at;
        firmware().map_status = r.map_status;
        firmware().tcg2_status = r.log_status;
        // Both log statuses are set, so the row works for whichever protocol runs.
        firmware().cc_status = r.log_status;
        EXPECT_EQ(quarn::measure_event_data(0x1000, 16, quarn::LOAD_OPTIONS_EVENT), r.result);
        char expected[128];
        // LOAD_OPTIONS_EVENT appears as event 1, and the status is printed in hex.
        std::snprintf(expected, sizeof expected,
                      "EFI stub: WARNING: Failed to measure data for event 1: 0x%x\r\n",
                      static_cast<unsigned>(r.result));
        EXPECT_EQ(console_text(), expected);
        // Every failure path frees whatever it allocated.
        EXPECT_TRUE(firmware().live_blocks.empty());
    }
    // A failing TCG2 does not fall back to the other protocol.
    quarn::fake::reset_firmware();
    firmware().have_tcg2 = true;
    firmware().have_cc = true;
    firmware().tcg2_status = quarn::EFI_DEVICE_ERROR;
    EXPECT_EQ(quarn::measure_event_data(0x1000, 16, quarn::INITRD_EVENT), quarn::EFI_DEVICE_ERROR);
    EXPECT_TRUE(firmware().cc_calls.empty());
    EXPECT_EQ(firmware().located, std::vector<std::string>{"tcg2"});
}

}  // namespace
