/*
 * Backs the fake firmware. Pool blocks come from malloc, OutputString calls are recorded, and the
 * TCG2 and confidential-computing protocols record each measurement they are asked for, all in one
 * shared firmware_state. reset_firmware must run before the stub uses stub_system_table, because
 * it wires every function pointer and sets that global. Tests then read what happened through
 * firmware(), console_units and console_text.
 */
#include "fake_firmware.h"

#include <cstdlib>
#include <cstring>

#include "efistub/stub.h"

namespace quarn {

// The stub's globals and release step belong to the main sequence, which these tests
// do not link; the fake stands in for them.
EFI_SYSTEM_TABLE* stub_system_table;

// Takes the address of a pointer variable, not the block itself, and skips null. FreePool is
// reached through the current stub_system_table.
void free_pool_ptr(void* pointer_variable) {
    void* block = *static_cast<void**>(pointer_variable);
    if (block != nullptr) stub_system_table->BootServices->FreePool(block);
}

namespace fake {

namespace {

// The tables live at file scope, so the pointers handed to the stub stay valid until the next
// reset.
firmware_state state;
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_TCG2_PROTOCOL tcg2;
EFI_CC_MEASUREMENT_PROTOCOL cc;

bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return std::memcmp(a, &b, sizeof b) == 0; }

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
    state.output_calls.emplace_back(text);
    return EFI_SUCCESS;
}

// The size is recorded before either refusal, so pool_sizes lists every request, including refused
// ones. A fail_pool_at of 1 refuses the second request. A size of 0 still gets a 1-byte malloc.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** block) {
    int index = static_cast<int>(state.pool_sizes.size());
    state.pool_sizes.push_back(size);
    if (type != EfiLoaderData) return EFI_INVALID_PARAMETER;
    if (index == state.fail_pool_at) return state.pool_failure;
    *block = std::malloc(size ? size : 1);
    state.live_blocks.push_back(*block);
    return EFI_SUCCESS;
}

// Only a block that is still live is freed. A repeated free or an unknown pointer adds nullptr to
// freed_blocks and returns EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI free_pool(void* block) {
    for (auto it = state.live_blocks.begin(); it != state.live_blocks.end(); ++it) {
        if (*it == block) {
            state.live_blocks.erase(it);
            state.freed_blocks.push_back(block);
            std::free(block);
            return EFI_SUCCESS;
        }
    }
    state.freed_blocks.push_back(nullptr);  // a block the fake never handed out
    return EFI_INVALID_PARAMETER;
}

// Each lookup of one of the two known GUIDs is recorded, even when the protocol is switched off.
EFI_STATUS EFIAPI locate_protocol(EFI_GUID* protocol, void*, void** interface) {
    if (same_guid(protocol, EFI_TCG2_PROTOCOL_GUID)) {
        state.located.push_back("tcg2");
        if (!state.have_tcg2) return EFI_NOT_FOUND;
        *interface = &tcg2;
        return EFI_SUCCESS;
    }
    if (same_guid(protocol, EFI_CC_MEASUREMENT_PROTOCOL_GUID)) {
        state.located.push_back("cc");
        if (!state.have_cc) return EFI_NOT_FOUND;
        *interface = &cc;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// The event's first four bytes give its total size, and that many bytes are copied at the call.
// The test therefore sees the record even if the stub frees or changes it afterwards.
measurement record_call(uint64_t flags, uint64_t data, uint64_t length, const void* event) {
    uint32_t size;
    std::memcpy(&size, event, 4);
    const uint8_t* bytes = static_cast<const uint8_t*>(event);
    return {flags, data, length, std::vector<uint8_t>(bytes, bytes + size)};
}

EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL*, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                       uint64_t length, EFI_TCG2_EVENT* event) {
    state.tcg2_calls.push_back(record_call(flags, data, length, event));
    return state.tcg2_status;
}

EFI_STATUS EFIAPI cc_hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL*, uint64_t flags,
                                     EFI_PHYSICAL_ADDRESS data, uint64_t length, EFI_CC_EVENT* event) {
    state.cc_calls.push_back(record_call(flags, data, length, event));
    return state.cc_status;
}

// The request is recorded before the status check, and on failure *index is left unwritten.
EFI_STATUS EFIAPI cc_map_pcr(EFI_CC_MEASUREMENT_PROTOCOL*, uint32_t pcr, uint32_t* index) {
    state.map_requests.push_back(pcr);
    if (state.map_status != EFI_SUCCESS) return state.map_status;
    *index = state.mapped_index;
    return EFI_SUCCESS;
}

}  // namespace

firmware_state& firmware() { return state; }

void reset_firmware() {
    // Live blocks are freed before the state is replaced, because replacing it drops the only
    // pointers to them.
    for (void* block : state.live_blocks) std::free(block);
    state = firmware_state{};
    system_table = EFI_SYSTEM_TABLE{};
    boot = EFI_BOOT_SERVICES{};
    con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{};
    tcg2 = EFI_TCG2_PROTOCOL{};
    cc = EFI_CC_MEASUREMENT_PROTOCOL{};
    con_out.OutputString = output_string;
    boot.AllocatePool = allocate_pool;
    boot.FreePool = free_pool;
    boot.LocateProtocol = locate_protocol;
    tcg2.HashLogExtendEvent = tcg2_hash_log_extend;
    cc.HashLogExtendEvent = cc_hash_log_extend;
    cc.MapPcrToMrIndex = cc_map_pcr;
    system_table.ConOut = &con_out;
    system_table.BootServices = &boot;
    stub_system_table = &system_table;
}

std::u16string console_units() {
    std::u16string all;
    for (const auto& call : state.output_calls) all += call;
    return all;
}

std::string console_text() {
    std::string text;
    // Units above 0x7f become '?', so ASCII messages can be compared as plain strings.
    for (char16_t u : console_units()) text += u < 0x80 ? static_cast<char>(u) : '?';
    return text;
}

}  // namespace fake
}  // namespace quarn
