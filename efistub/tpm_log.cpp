// Keeps the firmware's TPM event log for the kernel, which cannot ask for it once boot
// services are gone: a copy of the log plus the byte size of the events already in the
// firmware's final-events table, so the kernel knows which of those it also has.
#include "efistub/tpm_log.h"

#include "efistub/console.h"
#include "efistub/steps.h"
#include "efistub/stub.h"
#include "extract/string.h"

namespace quarn {

namespace {

// Log records are packed: read them byte by byte.
uint32_t u16_at(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
// Little-endian: bytes 01 02 03 04 give 0x04030201.
uint32_t u32_at(const uint8_t *p) { return u16_at(p) | u16_at(p + 2) << 16; }

// TCG_PCR_EVENT (the 1.2 layout, also that of a crypto-agile log's first event).
constexpr uint32_t PCR_EVENT_TYPE = 4;
// TCG_PCR_EVENT: PCRIndex at 0, EventType at 4, a 20-byte digest at 8, EventSize at 28, event data
// from 32.
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t PCR_EVENT_HEADER = 32;
// Specification ID event data, as offsets in the first event.
constexpr uint32_t SPEC_ID_SIGNATURE = 32;
// Inside the first event's data: the 16-byte signature from 32, the algorithm count at 56, then
// 4-byte entries of a u16 algorithm id and a u16 digest size.
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 56;
constexpr uint32_t SPEC_ID_ALGORITHMS = 60;
constexpr uint32_t SPEC_ID_ALGORITHM_ENTRY = 4;
// TCG_PCR_EVENT2.
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
// TCG_PCR_EVENT2: digest count at 8, then each digest as a u16 algorithm id followed by that
// algorithm's digest bytes.
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;

constexpr uint32_t EV_NO_ACTION = 3;
// Sixteen bytes with the NUL, all of them compared.
constexpr char SPEC_ID_EVENT_SIGNATURE[16] = "Spec ID Event03";
constexpr uint8_t ZERO_DIGEST[PCR_EVENT_DIGEST_SIZE] = {};

// Version u64, NumberOfEvents u64, then the events.
constexpr uint32_t FINAL_EVENTS_HEADER = 16;

// Only the low 32 bits of the physical address become the pointer.
const uint8_t *at(EFI_PHYSICAL_ADDRESS address) {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

// Sums the table's events, walked from just past the 16-byte header; the walk stops at the first
// event that cannot be sized, so only those before it count. No table gives 0.
uint32_t final_events_bytes(const EFI_TCG2_FINAL_EVENTS_TABLE *table, const uint8_t *first_event) {
    if (table == nullptr) return 0;
    const uint8_t *event = reinterpret_cast<const uint8_t *>(table) + FINAL_EVENTS_HEADER;
    uint32_t total = 0;
    for (uint64_t i = 0; i < table->NumberOfEvents; i++) {
        uint32_t size = tcg2_event_size(event, first_event);
        if (size == 0) break;
        total += size;
        event += size;
    }
    return total;
}

}  // namespace

// Sizes one crypto-agile event from the digest sizes listed in the log's first event; returns 0
// when that first event is not a Spec ID event, the digest count differs, an algorithm is
// unlisted, or the event is empty. With one algorithm of digest size 32: offset 12 + 2 + 32 = 46,
// where EventSize is read; with EventSize 10 the result is 46 + 4 + 10 = 60.
uint32_t tcg2_event_size(const uint8_t *event, const uint8_t *first_event) {
    if (u32_at(first_event) != 0 || u32_at(first_event + PCR_EVENT_TYPE) != EV_NO_ACTION ||
        memcmp(first_event + PCR_EVENT_DIGEST, ZERO_DIGEST, PCR_EVENT_DIGEST_SIZE) != 0 ||
        memcmp(first_event + SPEC_ID_SIGNATURE, SPEC_ID_EVENT_SIGNATURE,
               sizeof SPEC_ID_EVENT_SIGNATURE) != 0)
        return 0;

    uint32_t algorithms = u32_at(first_event + SPEC_ID_ALGORITHM_COUNT);
    uint32_t digests = u32_at(event + PCR_EVENT2_DIGEST_COUNT);
    if (algorithms == 0 || algorithms != digests) return 0;

    uint32_t offset = PCR_EVENT2_DIGESTS;
    for (uint32_t d = 0; d < digests; d++) {
        uint32_t algorithm = u16_at(event + offset);
        offset += 2;
        const uint8_t *entry = first_event + SPEC_ID_ALGORITHMS;
        uint32_t a = 0;
        while (a < algorithms && u16_at(entry) != algorithm) {
            a++;
            entry += SPEC_ID_ALGORITHM_ENTRY;
        }
        if (a == algorithms) return 0;
        offset += u16_at(entry + 2);
    }

    uint32_t event_size = u32_at(event + offset);
    // Type 0 with no data is taken as unused space rather than an event.
    if (event_size == 0 && u32_at(event + PCR_EVENT_TYPE) == 0) return 0;
    return offset + 4 + event_size;
}

// TCG2 is asked for a TCG_2 log, then a 1.2 log; without TCG2 the confidential-computing protocol
// is asked for a TCG_2 log. A final-events table is looked up only for TCG_2 logs.
EFI_STATUS install_tpm_event_log_table() {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_PHYSICAL_ADDRESS location = 0, last_entry = 0;
    BOOLEAN truncated = 0;  // not looked at: what the firmware kept is what we copy
    uint8_t format;
    const EFI_TCG2_FINAL_EVENTS_TABLE *final_events = nullptr;

    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_STATUS status = bs->LocateProtocol(efi_guid_arg(EFI_TCG2_PROTOCOL_GUID), nullptr,
                                           reinterpret_cast<void **>(&tcg2));
    if (status == EFI_SUCCESS) {
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry,
                                   &truncated);
        if (status == EFI_SUCCESS && location != 0) {
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
            final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
                find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        } else {
            status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry,
                                       &truncated);
            if (status != EFI_SUCCESS) return status;
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        status = bs->LocateProtocol(efi_guid_arg(EFI_CC_MEASUREMENT_PROTOCOL_GUID), nullptr,
                                    reinterpret_cast<void **>(&cc));
        if (status != EFI_SUCCESS) return status;
        status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
        if (status != EFI_SUCCESS) return status;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        final_events = static_cast<const EFI_CC_FINAL_EVENTS_TABLE *>(
            find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    }
    // No log at all is a success with no table installed.
    if (location == 0) return EFI_SUCCESS;

    const uint8_t *log = at(location);
    uint32_t log_size = 0;
    // The copy runs from the log's start through the end of its last entry. Log at 0x1000, a 1.2
    // last entry at 0x1400 with EventSize 20: 32 + 20 = 52, so log_size is 0x400 + 52 = 1076. With
    // no last entry the table holds an empty log.
    if (last_entry != 0) {
        const uint8_t *last = at(last_entry);
        // An unsizable last entry is left out: the copy ends where it begins.
        uint32_t last_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                 ? PCR_EVENT_HEADER + u32_at(last + PCR_EVENT_EVENT_SIZE)
                                 : tcg2_event_size(last, log);
        log_size = static_cast<uint32_t>(last - log) + last_size;
    }

    uint8_t *block = nullptr;
    status = bs->AllocatePool(EfiACPIReclaimMemory, log_size + TPM_LOG_TABLE_OVERHEAD,
                              reinterpret_cast<void **>(&block));
    if (status != EFI_SUCCESS) {
        stub_printf(QUARN_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return status;
    }

    // The main log's first event supplies the digest sizes used to size the final events.
    uint32_t final_size = final_events_bytes(final_events, log);
    memset(block, 0, log_size + TPM_LOG_TABLE_OVERHEAD);
    tpm_event_log_table *table = reinterpret_cast<tpm_event_log_table *>(block);
    table->log_size = log_size;
    table->final_events_size = final_size;
    table->log_format = format;
    for (uint32_t i = 0; i < log_size; i++) block[TPM_LOG_TABLE_OFFSET + i] = log[i];

    status = bs->InstallConfigurationTable(efi_guid_arg(QUARN_TPM_LOG_CONFIG_TABLE_GUID), block);
    // On success the block belongs to the configuration table and stays allocated.
    if (status != EFI_SUCCESS) free_pool_ptr(&block);
    return status;
}

}  // namespace quarn
