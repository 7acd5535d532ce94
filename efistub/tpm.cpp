// Tagged-event measurement. The event record lives in a pool block for the length of
// one call and is always freed before returning.
#include "efistub/tpm.h"

#include "efistub/console.h"
#include "efistub/stub.h"
#include "efistub/text_firmware.h"

namespace quarn {

// Indexed by INITRD_EVENT and LOAD_OPTIONS_EVENT; data_length counts the terminating NUL, so the
// 12 characters of the first text give 13 and the 25 of the second give 26.
constinit const tagged_event_row tagged_event_table[TAGGED_EVENT_COUNT] = {
    {9, 0x8f3b22ec, 13, "Quarn initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

EFI_STATUS measure_event_data(uint32_t address, uint32_t size, uint32_t event_index) {
    const tagged_event_row& row = tagged_event_table[event_index];
    EFI_BOOT_SERVICES* bs = boot_services();

    // Only the interface pointer counts, whatever the status says.
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    bs->LocateProtocol(efi_guid_arg(EFI_TCG2_PROTOCOL_GUID), nullptr, reinterpret_cast<void**>(&tcg2));
    uint32_t pcr_index = row.pcr;
    EFI_STATUS status;
    tagged_event_record* record = nullptr;
    // The confidential-computing protocol is tried only when TCG2 is absent; it takes a
    // measurement register index, so the row's PCR is mapped first, while TCG2 keeps row.pcr.
    if (tcg2 == nullptr) {
        bs->LocateProtocol(efi_guid_arg(EFI_CC_MEASUREMENT_PROTOCOL_GUID), nullptr,
                           reinterpret_cast<void**>(&cc));
        if (cc == nullptr) return EFI_UNSUPPORTED;
        status = cc->MapPcrToMrIndex(cc, row.pcr, &pcr_index);
        if (status != EFI_SUCCESS) goto failed;
    }

    // One block holds header and text: 26 + 13 = 39 bytes for the initrd event.
    status = allocate_loader_pool(TAGGED_EVENT_RECORD_HEADER + row.data_length,
                                  reinterpret_cast<void**>(&record));
    if (status != EFI_SUCCESS) goto failed;
    record->size = TAGGED_EVENT_RECORD_HEADER + row.data_length;
    // Counts header_size, header_version, pcr_index and event_type: 4 + 2 + 4 + 4 = 14 bytes.
    record->header_size = TCG2_EVENT_HEADER_SIZE;
    record->header_version = EFI_TCG2_EVENT_HEADER_VERSION;
    record->pcr_index = pcr_index;
    record->event_type = EV_EVENT_TAG;
    record->tagged_event_id = row.event_id;
    record->tagged_event_data_size = row.data_length;
    {
        uint8_t* text = reinterpret_cast<uint8_t*>(record) + TAGGED_EVENT_RECORD_HEADER;
        for (uint32_t i = 0; i < row.data_length; ++i) text[i] = static_cast<uint8_t>(row.text[i]);
    }

    if (tcg2 != nullptr) {
        // The range at address is what gets hashed; the tagged text is only the logged event data.
        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size,
                                          reinterpret_cast<EFI_TCG2_EVENT*>(record));
    } else {
        status = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT*>(record));
    }
    if (status == EFI_SUCCESS) goto done;

failed:
    stub_printf(QUARN_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                static_cast<int>(event_index), static_cast<unsigned long>(status));
// Every path after the protocol lookups ends here, including jumps taken before allocation, when
// record is still null and release_pool leaves it alone.
done:
    release_pool(record);
    return status;
}

}  // namespace quarn
