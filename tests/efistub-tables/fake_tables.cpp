/*
 * Wraps the shared fake firmware for the table-step tests. reset() builds a fresh state, saves the
 * firmware's GetVariable, SetVariable and FreePool entries, and puts hooks in their place; each
 * hook checks the state first and otherwise calls the saved entry. The RNG, TCG2 and CC protocol
 * objects live inside the state and are registered only when an install function is called. PCI
 * reads are hooked per device by fail_pci_read_at. Every function here reads current_state, so
 * reset() must run before get(), any install, or any hook is reached.
 */
#include "tests/efistub-tables/fake_tables.h"

#include <string.h>

namespace quarn::fake_efi::tables {
namespace {

// Null until the first reset(); deleted and replaced by each later reset().
state *current_state = nullptr;
// The firmware entries found at reset(), which the hooks call for every case they do not script.
EFI_GET_VARIABLE plain_get_variable;
EFI_SET_VARIABLE plain_set_variable;
EFI_PCI_IO_PROTOCOL_CONFIG plain_pci_read;
EFI_FREE_POOL plain_free_pool;

// Snapshots a known pool block's bytes before handing it to the saved FreePool, so tests can see
// what it held when it was freed. Unknown pointers pass through without a snapshot, and a second
// free at the same address overwrites the earlier snapshot.
EFI_STATUS EFIAPI free_pool(void *block) {
    auto it = fw().pool.find(block);
    if (it != fw().pool.end()) {
        const uint8_t *bytes = static_cast<const uint8_t *>(block);
        current_state->freed_contents[block] = std::vector<uint8_t>(bytes, bytes + it->second.size);
    }
    return plain_free_pool(block);
}

std::u16string name_of(const CHAR16 *name) {
    std::u16string s;
    while (*name) s.push_back(*name++);
    return s;
}

// The 16 raw GUID bytes used as a map key, so equal GUIDs find the same variable.
std::string guid_key(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), 16); }

// A scripted status replaces the answer and is logged as a call. Names without a script go to the
// saved entry.
EFI_STATUS EFIAPI get_variable(CHAR16 *name, EFI_GUID *guid, uint32_t *attributes, UINTN *size, void *data) {
    auto it = current_state->get_variable_status.find(name_of(name));
    if (it != current_state->get_variable_status.end()) {
        fw().calls.push_back("GetVariable");
        return it->second;
    }
    return plain_get_variable(name, guid, attributes, size, data);
}

EFI_STATUS EFIAPI set_variable(CHAR16 *name, EFI_GUID *guid, uint32_t attributes, UINTN size, void *data) {
    auto it = current_state->set_variable_status.find(name_of(name));
    if (it != current_state->set_variable_status.end()) {
        fw().calls.push_back("SetVariable");
        return it->second;
    }
    return plain_set_variable(name, guid, attributes, size, data);
}

// A null algorithm uses default_status, RAW uses raw_status, and any other algorithm gets
// EFI_UNSUPPORTED. Each call is logged as kind:length, for example "raw:4".
EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *algorithm, UINTN length, uint8_t *value) {
    rng_fake &rng = current_state->rng;
    fw().calls.push_back("GetRNG");
    std::string kind = algorithm == nullptr                       ? "default"
                       : same_guid(*algorithm, EFI_RNG_ALGORITHM_RAW) ? "raw"
                                                                   : "other";
    rng.calls.push_back(kind + ":" + std::to_string(length));
    EFI_STATUS status = algorithm == nullptr ? rng.default_status : kind == "raw" ? rng.raw_status : EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) return status;
    // Bytes count up and wrap as uint8_t. Starting at 0x40, a 4-byte request gives 0x40 to 0x43
    // and the next request starts at 0x44. A failed call writes nothing and leaves the counter
    // unchanged.
    for (UINTN i = 0; i < length; i++) value[i] = rng.next_byte++;
    return EFI_SUCCESS;
}

// An unscripted format gives EFI_INVALID_PARAMETER. A scripted failure returns before any output
// is written, and truncated is always reported as 0.
EFI_STATUS answer(event_log_fake &fake, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
    fw().calls.push_back("GetEventLog");
    fake.formats_asked.push_back(format);
    auto it = fake.answers.find(format);
    if (it == fake.answers.end()) return EFI_INVALID_PARAMETER;
    if (it->second.status != EFI_SUCCESS) return it->second.status;
    *location = it->second.location;
    *last_entry = it->second.last_entry;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                     BOOLEAN *truncated) {
    return answer(current_state->tcg2, format, location, last_entry, truncated);
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                   BOOLEAN *truncated) {
    return answer(current_state->cc, format, location, last_entry, truncated);
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *pci, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                           UINTN count, void *buffer) {
    auto it = current_state->pci_read_failing_offset.find(pci);
    // Fails only at the exact offset registered for this protocol object; every other offset reads
    // normally.
    if (it != current_state->pci_read_failing_offset.end() && it->second == offset) return EFI_DEVICE_ERROR;
    return plain_pci_read(pci, width, offset, count, buffer);
}

}  // namespace

// Saves the firmware's current entries as the originals. It therefore expects entries that are not
// already these hooks, as after fake_efi::reset().
state &reset() {
    delete current_state;
    current_state = new state();
    firmware &f = fw();
    plain_get_variable = f.runtime.GetVariable;
    plain_set_variable = f.runtime.SetVariable;
    f.runtime.GetVariable = get_variable;
    f.runtime.SetVariable = set_variable;
    plain_free_pool = f.boot.FreePool;
    f.boot.FreePool = free_pool;
    // Each protocol is zeroed first, so only the one function the fake provides is non-null.
    memset(&current_state->rng.protocol, 0, sizeof current_state->rng.protocol);
    current_state->rng.protocol.GetRNG = get_rng;
    memset(&current_state->tcg2.tcg2, 0, sizeof current_state->tcg2.tcg2);
    current_state->tcg2.tcg2.GetEventLog = tcg2_get_event_log;
    memset(&current_state->cc.cc, 0, sizeof current_state->cc.cc);
    current_state->cc.cc.GetEventLog = cc_get_event_log;
    return *current_state;
}

state &get() { return *current_state; }

void install_rng() {
    // A static int gives each protocol kind a stable handle address that stays valid across tests.
    static int handle;
    install_protocol(&handle, EFI_RNG_PROTOCOL_GUID, &current_state->rng.protocol);
}

void install_tcg2() {
    static int handle;
    install_protocol(&handle, EFI_TCG2_PROTOCOL_GUID, &current_state->tcg2.tcg2);
}

void install_cc() {
    static int handle;
    install_protocol(&handle, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &current_state->cc.cc);
}

void put_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                  std::vector<uint8_t> data) {
    fw().variables[{name, guid_key(vendor)}] = {attributes, std::move(data)};
}

bool has_variable(const std::u16string &name, const EFI_GUID &vendor) {
    return fw().variables.count({name, guid_key(vendor)}) != 0;
}

void *allocate_pool(EFI_MEMORY_TYPE type, uint32_t size) {
    void *block = nullptr;
    // Returns null when the fake's AllocatePool fails.
    if (fw().boot.AllocatePool(type, size, &block) != EFI_SUCCESS) return nullptr;
    return block;
}

void put_config_table(const EFI_GUID &guid, void *table) {
    firmware &f = fw();
    f.tables.push_back({guid, table});
    // Repointed after each push_back, because vector growth can move the entries.
    f.system_table.ConfigurationTable = f.tables.data();
    f.system_table.NumberOfTableEntries = f.tables.size();
}

void set_option_rom(pci_device *device, uint64_t size, void *image) {
    device->protocol.RomSize = size;
    device->protocol.RomImage = image;
}

void fail_pci_read_at(pci_device *device, uint32_t offset) {
    // The Read entry is saved only the first time, and that one original then serves every hooked
    // device.
    if (plain_pci_read == nullptr) plain_pci_read = device->protocol.Pci.Read;
    device->protocol.Pci.Read = pci_read;
    current_state->pci_read_failing_offset[&device->protocol] = offset;
}

}  // namespace quarn::fake_efi::tables
