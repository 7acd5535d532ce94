// The TPM event log table: which log is copied, how much of it, the final-events count,
// the crypto-agile size rule and the failure paths.
#include <string.h>

#include "efistub/steps.h"
#include "efistub/tpm_log.h"
#include "tests/efistub-tables/fake_tables.h"
#include "tests/efistub/stub_test_support.h"
#include "tests/support/guid_text.h"

namespace quarn::test {
namespace {

namespace tables = fake_efi::tables;

using bytes = std::vector<uint8_t>;

// Writes the value little-endian, 4 bytes.
void put32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
// Writes only the low 16 bits, little-endian.
void put16(bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};
// SHA-1 and an algorithm no table of built-in sizes knows.
const std::vector<algorithm> ALGORITHMS = {{0x0004, 20}, {0x7777, 7}};

// The first event of a crypto-agile log, in the 1.2 layout, declaring the algorithms.
bytes spec_id_event(const std::vector<algorithm> &algs = ALGORITHMS) {
    // The 16-byte signature includes its terminating NUL. The event header is PCR (offset 0), type
    // (4), a 20-byte zero digest (8 to 27) and the data size (28), so the signature occupies
    // offsets 32 to 47.
    bytes data(reinterpret_cast<const uint8_t *>("Spec ID Event03"), reinterpret_cast<const uint8_t *>("Spec ID Event03") + 16);
    put32(data, 0);               // platformClass
    data.insert(data.end(), {0, 2, 0, 1});  // version minor, major, errata, uintnSize
    put32(data, uint32_t(algs.size()));
    for (const algorithm &a : algs) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // vendorInfoSize
    bytes e;
    put32(e, 0);  // PCRIndex
    put32(e, 3);  // EV_NO_ACTION
    e.insert(e.end(), 20, 0);
    put32(e, uint32_t(data.size()));
    append(e, data);
    return e;
}

// A crypto-agile event with one digest per listed algorithm id.
bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<algorithm> &algs, const bytes &data) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    put32(e, uint32_t(algs.size()));
    for (const algorithm &a : algs) {
        put16(e, a.id);
        e.insert(e.end(), a.digest_size, uint8_t(a.id));
    }
    put32(e, uint32_t(data.size()));
    append(e, data);
    return e;
}

// The legacy layout always has a 20-byte digest, so its size is 32 + the data length.
bytes legacy_event(uint32_t pcr, uint32_t type, const bytes &data) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), 20, 0x11);
    put32(e, uint32_t(data.size()));
    append(e, data);
    return e;
}

uint64_t address(const void *p) { return uint64_t(uintptr_t(p)); }

// Version, NumberOfEvents, then the events, 8-byte aligned as the firmware keeps it.
struct final_events {
    alignas(8) uint8_t storage[512];
    // Version 1 and the event count take 16 bytes, followed by the events. Together they must fit
    // in the 512 bytes of storage.
    final_events(uint64_t count, const std::vector<bytes> &events) {
        memset(storage, 0, sizeof storage);
        uint64_t version = 1;
        memcpy(storage, &version, 8);
        memcpy(storage + 8, &count, 8);
        size_t at = 16;
        for (const bytes &e : events) {
            memcpy(storage + at, e.data(), e.size());
            at += e.size();
        }
    }
};

class tpm_log_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        tables::reset();
    }
    // A log of the first event followed by the others; the last one is the last entry.
    void offer_log(tables::event_log_fake &fake, uint32_t format, const std::vector<bytes> &events) {
        log.clear();
        size_t last = 0;
        for (const bytes &e : events) {
            last = log.size();
            append(log, e);
        }
        fake.answers[format] = {EFI_SUCCESS, address(log.data()), address(log.data() + last)};
    }
    const uint8_t *installed() {
        return static_cast<const uint8_t *>(fake_efi::config_table(published::tpm_log_table));
    }
    const tpm_event_log_table *header() { return reinterpret_cast<const tpm_event_log_table *>(installed()); }
    // The log is copied starting at TPM_LOG_TABLE_OFFSET, and log_size bytes are taken from there.
    bytes copied_log() {
        const uint8_t *t = installed();
        return bytes(t + TPM_LOG_TABLE_OFFSET, t + TPM_LOG_TABLE_OFFSET + header()->log_size);
    }
    bytes log;
};

const bytes SOME_DATA = {1, 2, 3, 4, 5};

// The last-entry address points at e2's start, so copying the whole log requires sizing e2.
// Because the count is 2, final_events_size is the size of e1 plus e2.
TEST_F(tpm_log_test, crypto_agile_log_is_copied_whole_with_the_final_events_counted) {
    tables::install_tcg2();
    bytes first = spec_id_event();
    bytes e1 = agile_event(9, 6, ALGORITHMS, SOME_DATA);
    bytes e2 = agile_event(4, 0x80000003, ALGORITHMS, bytes(40, 0x33));
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {first, e1, e2});
    final_events fin(2, {e1, e2});
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.storage);

    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);

    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(header()->log_format, 2);
    EXPECT_EQ(header()->log_size, log.size());
    EXPECT_EQ(copied_log(), log);
    EXPECT_EQ(header()->final_events_size, e1.size() + e2.size());
    const fake_efi::pool_block &block = f().pool.at(const_cast<uint8_t *>(installed()));
    EXPECT_EQ(block.type, EfiACPIReclaimMemory);
    // The block is the log plus 12 bytes, and its last three bytes must be zero.
    EXPECT_EQ(block.size, log.size() + 12);
    EXPECT_EQ(bytes(installed() + 9 + log.size(), installed() + 12 + log.size()), bytes(3, 0));
    // Only the crypto-agile format was asked for. Finding it means the legacy format is never
    // asked.
    EXPECT_EQ(tables::get().tcg2.formats_asked, (std::vector<uint32_t>{2}));
    EXPECT_EQ(f().console, "");
}

TEST_F(tpm_log_test, without_a_crypto_agile_log_the_legacy_log_is_copied) {
    tables::install_tcg2();
    // A crypto-agile answer with address 0 counts as no log, so the legacy format is asked next.
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, 0, 0};
    bytes e1 = legacy_event(0, 8, SOME_DATA);
    bytes e2 = legacy_event(7, 0x80000001, bytes(17, 0x44));
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {e1, e2});
    final_events fin(1, {agile_event(9, 6, ALGORITHMS, SOME_DATA)});
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.storage);

    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);

    EXPECT_EQ(tables::get().tcg2.formats_asked, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(header()->log_format, 1);
    EXPECT_EQ(copied_log(), log);
    // Final events are not counted for a legacy log, even though the table lists one.
    EXPECT_EQ(header()->final_events_size, 0u);
}

// The parts of this test build on each other without a SetUp in between.
TEST_F(tpm_log_test, no_log_at_all) {
    // Neither protocol.
    EXPECT_EQ(install_tpm_event_log_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), nullptr);

    // Both formats refused: the legacy format's status.
    tables::install_tcg2();
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_UNSUPPORTED};
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_DEVICE_ERROR};
    EXPECT_EQ(install_tpm_event_log_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(installed(), nullptr);

    // A legacy log at address 0: nothing to keep, and no failure.
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, 0, 0};
    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fake_efi::call_count("AllocatePool"), 0u);
    EXPECT_EQ(f().console, "");
}

// A last-entry address of 0 gives log_size 0 and a bare 12-byte block. The final events are still
// counted.
TEST_F(tpm_log_test, empty_log_gives_a_bare_header_and_still_counts_final_events) {
    tables::install_tcg2();
    bytes first = spec_id_event();
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, address(first.data()), 0};
    bytes e1 = agile_event(9, 6, ALGORITHMS, SOME_DATA);
    final_events fin(1, {e1});
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.storage);

    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);

    EXPECT_EQ(header()->log_size, 0u);
    EXPECT_EQ(header()->final_events_size, e1.size());
    EXPECT_EQ(f().pool.at(const_cast<uint8_t *>(installed())).size, 12u);
}

// The event with 0x000b cannot be sized, so the copy stops before it. The count also stops at it,
// although the table claims 3 events and a sizable e1 comes after.
TEST_F(tpm_log_test, unsizable_events_end_the_copy_and_the_final_count) {
    tables::install_tcg2();
    bytes first = spec_id_event();
    bytes e1 = agile_event(9, 6, ALGORITHMS, SOME_DATA);
    bytes unknown = agile_event(9, 6, {{0x0004, 20}, {0x000b, 32}}, SOME_DATA);  // 0x000b undeclared
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {first, e1, unknown});
    final_events fin(3, {e1, unknown, e1});
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.storage);

    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);

    EXPECT_EQ(header()->log_size, first.size() + e1.size());
    EXPECT_EQ(header()->final_events_size, e1.size());

    // NumberOfEvents 0: nothing is counted, whatever follows.
    SetUp();
    tables::install_tcg2();
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {first, e1});
    final_events none(0, {e1});
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, none.storage);
    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(header()->final_events_size, 0u);
    EXPECT_EQ(header()->log_size, first.size() + e1.size());
}

// The confidential-computing log and its own final events table are used only when TCG2 is absent.
// The TCG2 table, with a count of 0, is ignored here.
TEST_F(tpm_log_test, confidential_computing_log_only_without_tcg2) {
    tables::install_cc();
    bytes first = spec_id_event();
    bytes e1 = agile_event(1, 6, ALGORITHMS, SOME_DATA);
    offer_log(tables::get().cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, {first, e1});
    final_events fin(1, {e1});
    final_events tcg2_fin(0, {});
    tables::put_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, fin.storage);
    tables::put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_fin.storage);

    EXPECT_EQ(install_tpm_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(header()->log_format, 2);
    EXPECT_EQ(copied_log(), log);
    EXPECT_EQ(header()->final_events_size, e1.size());

    // With TCG2 present too, only its log counts, even when it has none.
    SetUp();
    tables::install_cc();
    tables::install_tcg2();
    offer_log(tables::get().cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, {first, e1});
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_UNSUPPORTED};
    tables::get().tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_UNSUPPORTED};
    // Once TCG2 is present, its refusal status is returned and the CC protocol is never asked.
    EXPECT_EQ(install_tpm_event_log_table(), EFI_UNSUPPORTED);
    EXPECT_TRUE(tables::get().cc.formats_asked.empty());
    EXPECT_EQ(installed(), nullptr);
}

TEST_F(tpm_log_test, allocation_and_install_failures) {
    tables::install_tcg2();
    bytes first = spec_id_event();
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {first});
    f().allocate_pool_status = [](EFI_MEMORY_TYPE, UINTN) { return EFI_OUT_OF_RESOURCES; };
    EXPECT_EQ(install_tpm_event_log_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f().console, "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

    SetUp();
    tables::install_tcg2();
    offer_log(tables::get().tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {first});
    // An install failure frees the block and prints nothing. The return value is not checked in
    // this part.
    f().install_table_status = [](const EFI_GUID &, void *) { return EFI_OUT_OF_RESOURCES; };
    install_tpm_event_log_table();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(f().pool.empty());
    EXPECT_EQ(fake_efi::call_count("FreePool"), 1u);
    EXPECT_EQ(f().console, "");
}

// The size rule against first events and events that break one condition each.
struct size_case {
    const char *name;
    bytes first;
    bytes event;
    // An expected value of 0 means tcg2_event_size refuses the event.
    uint32_t expected;
};

bytes patched(bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

// What a case expects, for gtest's and ctest's listings (the case's name is its test name).
void PrintTo(const size_case &c, std::ostream *os) {
    if (c.expected == 0) {
        *os << "refused";
    } else {
        *os << "size " << c.expected;
    }
}

// There is no stub fixture because tcg2_event_size works only on the two byte buffers it is given.
class tcg2_event_size_test : public ::testing::TestWithParam<size_case> {};

TEST_P(tcg2_event_size_test, size) {
    const size_case &c = GetParam();
    EXPECT_EQ(tcg2_event_size(c.event.data(), c.first.data()), c.expected);
}

const bytes GOOD_FIRST = spec_id_event();
const bytes GOOD_EVENT = agile_event(9, 6, ALGORITHMS, SOME_DATA);
// PCR, type, count, 2 + 20, 2 + 7, EventSize, data
const uint32_t GOOD_SIZE = 12 + 22 + 9 + 4 + 5;

// The patched offsets follow spec_id_event's layout: 0 is the PCR, 4 is the type, 27 the last
// digest byte, 46 the signature's last character and 47 its NUL. The digest count must match the
// declared algorithms, and in any order. An empty event of type 0 is refused, while one of another
// type measures 52 - 5 = 47 bytes.
INSTANTIATE_TEST_SUITE_P(
    rule, tcg2_event_size_test,
    ::testing::Values(
        size_case{"declared_digest_sizes", GOOD_FIRST, GOOD_EVENT, GOOD_SIZE},
        size_case{"digest_order_free", GOOD_FIRST, agile_event(9, 6, {{0x7777, 7}, {0x0004, 20}}, SOME_DATA),
                  GOOD_SIZE},
        size_case{"first_event_pcr", patched(GOOD_FIRST, 0, 1), GOOD_EVENT, 0},
        size_case{"first_event_type", patched(GOOD_FIRST, 4, 4), GOOD_EVENT, 0},
        size_case{"first_event_digest", patched(GOOD_FIRST, 27, 1), GOOD_EVENT, 0},
        size_case{"signature", patched(GOOD_FIRST, 46, '2'), GOOD_EVENT, 0},
        size_case{"signature_nul", patched(GOOD_FIRST, 47, ' '), GOOD_EVENT, 0},
        size_case{"no_algorithms", spec_id_event({}), agile_event(9, 6, {}, SOME_DATA), 0},
        size_case{"digest_count_differs", GOOD_FIRST, agile_event(9, 6, {{0x0004, 20}}, SOME_DATA), 0},
        size_case{"undeclared_algorithm", GOOD_FIRST, agile_event(9, 6, {{0x0004, 20}, {0x000b, 32}}, SOME_DATA),
                  0},
        size_case{"empty_event_of_type_0", GOOD_FIRST, agile_event(0, 0, ALGORITHMS, {}), 0},
        size_case{"empty_event_of_another_type", GOOD_FIRST, agile_event(0, 3, ALGORITHMS, {}), GOOD_SIZE - 5}),
    [](const ::testing::TestParamInfo<size_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::test
