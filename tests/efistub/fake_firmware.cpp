/*
 * Simulates UEFI firmware inside the test process for the stub's tests. reset builds one firmware
 * object, held in a file-level pointer, whose system table, boot and runtime services, console,
 * memory-attribute and PCI I/O tables all point at the fake services here. Each service logs its
 * call, lets an optional per-test status hook decide first, and reads or changes the shared
 * simulated memory map. The map key moves on every map change, so stale keys can be detected. The
 * addresses handed out are real, because the arena is mapped at its fixed address. run executes
 * stub code under setjmp, and Exit or the kernel jump longjmp back to it with the outcome.
 */
#include "tests/efistub/fake_firmware.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>

#include "efistub/stub.h"
#include "tests/extract/fake_platform.h"

namespace quarn::fake_efi {

namespace {

// The firmware every service acts on; reset replaces it and every function here dereferences it,
// so reset must run first.
firmware *current = nullptr;
// Set only while run executes stub code; Exit and the kernel jump longjmp to run_env only then.
jmp_buf run_env;
bool running = false;

// Maps [ARENA_BASE, ARENA_END) at its fixed address, once per process, so physical addresses from
// AllocatePages can be dereferenced. MAP_FIXED_NOREPLACE refuses to overwrite an existing mapping,
// and any failure aborts. The mapping is never released, so arena contents survive reset.
void reserve_arena() {
    static bool reserved = false;
    if (reserved) return;
    void *p = mmap(reinterpret_cast<void *>(uintptr_t(ARENA_BASE)), ARENA_END - ARENA_BASE,
                   PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p != reinterpret_cast<void *>(uintptr_t(ARENA_BASE))) {
        fprintf(stderr, "fake firmware: cannot reserve [%#x, %#x) as physical memory\n", ARENA_BASE,
                ARENA_END);
        abort();
    }
    reserved = true;
}

// Logs every boot service call. Once ExitBootServices has succeeded, any service other than
// GetMemoryMap and ExitBootServices is also recorded as a violation.
void enter(const char *name) {
    firmware &f = *current;
    f.calls.push_back(name);
    if (f.boot_services_exited && strcmp(name, "GetMemoryMap") != 0 &&
        strcmp(name, "ExitBootServices") != 0)
        f.violations.push_back(name);
}

uint64_t range_end(const EFI_MEMORY_DESCRIPTOR &d) { return d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE; }

// Restores address order after a split; set_ranges does not sort, so a map a test sets stays in
// the given order until something splits it.
void sort_ranges() {
    std::sort(current->ranges.begin(), current->ranges.end(),
              [](const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
                  return a.PhysicalStart < b.PhysicalStart;
              });
}

// Gives [address, address + pages) of the range at index the type new_type, splitting it.
void retype(size_t index, uint64_t address, uint64_t pages, uint32_t new_type) {
    // Splits into at most three pieces that keep the old attribute. For example, retyping one page
    // at 2 MiB in conventional memory from 1 MiB to 16 MiB leaves [1 MiB, 2 MiB), the new page and
    // [2 MiB + 4 KiB, 16 MiB). Bumping map_key makes keys from earlier GetMemoryMap calls stale.
    EFI_MEMORY_DESCRIPTOR whole = current->ranges[index];
    current->ranges.erase(current->ranges.begin() + index);
    uint64_t end = address + pages * EFI_PAGE_SIZE;
    if (whole.PhysicalStart < address)
        current->ranges.push_back(range(whole.Type, whole.PhysicalStart,
                                        (address - whole.PhysicalStart) / EFI_PAGE_SIZE, whole.Attribute));
    current->ranges.push_back(range(new_type, address, pages, whole.Attribute));
    if (end < range_end(whole))
        current->ranges.push_back(range(whole.Type, end, (range_end(whole) - end) / EFI_PAGE_SIZE,
                                        whole.Attribute));
    sort_ranges();
    current->map_key++;
}

// Index of the range of the given type (or any but conventional, type ~0) holding the
// whole block, or -1.
long find_range(uint64_t address, uint64_t pages, uint32_t type) {
    // The first range in vector order that holds the whole block wins; FreePages passes ~0u so it
    // can match any allocated type.
    for (size_t i = 0; i < current->ranges.size(); i++) {
        const EFI_MEMORY_DESCRIPTOR &d = current->ranges[i];
        bool type_ok = type == ~0u ? d.Type != EfiConventionalMemory : d.Type == type;
        if (type_ok && d.PhysicalStart <= address && address + pages * EFI_PAGE_SIZE <= range_end(d))
            return long(i);
    }
    return -1;
}

// ---- boot services ----

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory) {
    // Every call is logged as an 'a' page_call, refused ones included. The status hook, when set,
    // decides first, and a failure skips the allocation.
    enter("AllocatePages");
    firmware &f = *current;
    page_call call = {'a', type, memory_type, 0, 0, uint32_t(pages), EFI_SUCCESS};
    if (type == AllocateAddress) call.address = *memory;
    if (type == AllocateMaxAddress) call.max_address = *memory;
    EFI_STATUS status = EFI_SUCCESS;
    if (f.allocate_pages_status) status = f.allocate_pages_status(type, *memory, pages);
    if (status == EFI_SUCCESS) {
        if (type == AllocateAddress) {
            // A fixed address must be page-aligned and lie wholly inside one conventional range,
            // else EFI_NOT_FOUND.
            long i = find_range(*memory, pages, EfiConventionalMemory);
            if (i < 0 || (*memory & (EFI_PAGE_SIZE - 1)))
                status = EFI_NOT_FOUND;
            else
                retype(size_t(i), *memory, pages, memory_type);
        } else {
            // A max address is inclusive, so the limit is the page boundary just past it:
            // 0xffffffff gives 4 GiB. Any other type is capped at 4 GiB.
            uint64_t limit = type == AllocateMaxAddress ? ((*memory + 1) & ~uint64_t(EFI_PAGE_SIZE - 1))
                                                        : uint64_t(1) << 32;
            uint64_t size = uint64_t(pages) * EFI_PAGE_SIZE;
            status = EFI_OUT_OF_RESOURCES;
            // Top-down, as common firmware allocates.
            for (size_t n = f.ranges.size(); n-- > 0;) {
                const EFI_MEMORY_DESCRIPTOR &d = f.ranges[n];
                if (d.Type != EfiConventionalMemory) continue;
                uint64_t top = std::min(range_end(d), limit);
                // Skips ranges that start above the limit or are too small beneath it.
                if (top < d.PhysicalStart + size) continue;
                *memory = top - size;
                retype(n, *memory, pages, memory_type);
                status = EFI_SUCCESS;
                break;
            }
        }
    }
    call.status = status;
    // For fixed-address calls the requested address was recorded up front.
    if (status == EFI_SUCCESS && type != AllocateAddress) call.address = *memory;
    f.page_calls.push_back(call);
    return status;
}

// Returns the block to conventional memory by splitting whatever non-conventional range holds it;
// the type the pages were allocated with is not checked.
EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    enter("FreePages");
    page_call call = {'f', 0, 0, memory, 0, uint32_t(pages), EFI_SUCCESS};
    long i = find_range(memory, pages, ~0u);
    if (i < 0)
        call.status = EFI_NOT_FOUND;
    else
        retype(size_t(i), memory, pages, EfiConventionalMemory);
    current->page_calls.push_back(call);
    return call.status;
}

EFI_STATUS EFIAPI fake_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *descriptor_size, uint32_t *descriptor_version) {
    enter("GetMemoryMap");
    firmware &f = *current;
    // The index counts every call, refused ones included, so hooks can target the nth fetch.
    // before_get_memory_map runs first, so it can change the map this same call returns.
    uint32_t index = f.get_memory_map_calls++;
    if (f.before_get_memory_map) f.before_get_memory_map(index);
    if (f.get_memory_map_status) {
        EFI_STATUS status = f.get_memory_map_status(index);
        if (status != EFI_SUCCESS) return status;
    }
    UINTN needed = f.ranges.size() * f.descriptor_size;
    *descriptor_size = f.descriptor_size;
    *descriptor_version = f.descriptor_version;
    // A null buffer or one too small gets the needed size and EFI_BUFFER_TOO_SMALL, and the key is
    // left unwritten.
    if (map == nullptr || *size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    for (const EFI_MEMORY_DESCRIPTOR &d : f.ranges) {
        // Each slot is descriptor_size bytes, which may exceed the struct; the tail is zeroed.
        memset(out, 0, f.descriptor_size);
        memcpy(out, &d, sizeof d);
        out += f.descriptor_size;
    }
    *size = needed;
    *key = f.map_key;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    enter("AllocatePool");
    firmware &f = *current;
    if (f.allocate_pool_status) {
        EFI_STATUS status = f.allocate_pool_status(type, size);
        if (status != EFI_SUCCESS) return status;
    }
    // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to
    // 8.
    void *block = aligned_alloc(8, (size + 7) & ~UINTN(7));
    if (block == nullptr) return EFI_OUT_OF_RESOURCES;
    memset(block, 0xa5, size);  // pool memory is not cleared
    // Recorded so FreePool can reject unknown pointers and tests can check types and what is still
    // allocated.
    f.pool[block] = {uint32_t(size), type};
    f.pool_allocations++;
    // Pool changes alter the map, so the key moves, as it does for page changes.
    f.map_key++;
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pool(void *buffer) {
    enter("FreePool");
    firmware &f = *current;
    auto it = f.pool.find(buffer);
    // Unknown or already freed pointers are logged in bad_frees and left alone.
    if (it == f.pool.end()) {
        f.bad_frees.push_back(buffer);
        return EFI_INVALID_PARAMETER;
    }
    f.pool.erase(it);
    free(buffer);
    f.pool_frees++;
    f.map_key++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_create_event(uint32_t, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event) {
    enter("CreateEvent");
    // Every event is the same static address; timers and waits finish at once, and WaitForEvent
    // reports index 0.
    static int events;
    *event = &events;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT, EFI_TIMER_DELAY, uint64_t) {
    enter("SetTimer");
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_wait_for_event(UINTN, EFI_EVENT *, UINTN *index) {
    enter("WaitForEvent");
    *index = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT) {
    enter("CloseEvent");
    return EFI_SUCCESS;
}

// Returns the first entry that matches both handle and GUID.
void *lookup(EFI_HANDLE handle, const EFI_GUID &guid) {
    for (const firmware::protocol_entry &e : current->protocols)
        if (e.handle == handle && same_guid(e.guid, guid)) return e.interface;
    return nullptr;
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, void **interface) {
    enter("HandleProtocol");
    void *found = lookup(handle, *guid);
    if (found == nullptr) return EFI_UNSUPPORTED;
    *interface = found;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, EFI_GUID *guid, void **interface, EFI_HANDLE,
                                     EFI_HANDLE, uint32_t) {
    enter("OpenProtocol");
    void *found = lookup(handle, *guid);
    // A null interface pointer turns the call into a bare test for the protocol's presence.
    if (interface) *interface = found;
    return found ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE, EFI_GUID *, EFI_HANDLE, EFI_HANDLE) {
    enter("CloseProtocol");
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, void *,
                                            UINTN *count, EFI_HANDLE **buffer) {
    enter("LocateHandleBuffer");
    firmware &f = *current;
    // The per-call index, passed to the hook with the GUID, lets a test fail one chosen call.
    uint32_t index = f.locate_handle_buffer_calls++;
    if (f.locate_handle_buffer_status) {
        EFI_STATUS status = f.locate_handle_buffer_status(index, *guid);
        if (status != EFI_SUCCESS) return status;
    }
    // Only ByProtocol searches are supported; handles come back in install order.
    if (type != ByProtocol) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    for (const firmware::protocol_entry &e : f.protocols)
        if (same_guid(e.guid, *guid)) found.push_back(e.handle);
    if (found.empty()) return EFI_NOT_FOUND;
    void *block = nullptr;
    // The handle array is pool memory, so the caller must release it with FreePool.
    EFI_STATUS status = fake_allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
    f.calls.pop_back();  // the pool allocation belongs to this service, not the caller
    if (status != EFI_SUCCESS) return status;
    memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE *>(block);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_protocol(EFI_GUID *guid, void *, void **interface) {
    enter("LocateProtocol");
    // Unlike HandleProtocol this ignores handles and returns the first installed interface for the
    // GUID.
    for (const firmware::protocol_entry &e : current->protocols) {
        if (same_guid(e.guid, *guid)) {
            *interface = e.interface;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_locate_device_path(EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
    enter("LocateDevicePath");
    return EFI_NOT_FOUND;
}

void publish_tables() {
    // The system table points into the vector's storage, which may move on any insert, so it is
    // refreshed after every change.
    current->system_table.ConfigurationTable = current->tables.empty() ? nullptr : current->tables.data();
    current->system_table.NumberOfTableEntries = current->tables.size();
}

EFI_STATUS EFIAPI fake_install_configuration_table(EFI_GUID *guid, void *table) {
    enter("InstallConfigurationTable");
    firmware &f = *current;
    if (f.install_table_status) {
        EFI_STATUS status = f.install_table_status(*guid, table);
        if (status != EFI_SUCCESS) return status;
    }
    auto it = std::find_if(f.tables.begin(), f.tables.end(), [&](const EFI_CONFIGURATION_TABLE &t) {
        return same_guid(t.VendorGuid, *guid);
    });
    // A null table removes an existing entry, or fails with EFI_NOT_FOUND if there is none; a
    // known GUID has its pointer replaced; any other GUID is appended.
    if (table == nullptr) {
        if (it == f.tables.end()) return EFI_NOT_FOUND;
        f.tables.erase(it);
    } else if (it != f.tables.end()) {
        it->VendorTable = table;
    } else {
        f.tables.push_back({*guid, table});
    }
    publish_tables();
    return EFI_SUCCESS;
}

// Records the status and unwinds to run; outside run it simply returns.
EFI_STATUS EFIAPI fake_exit(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16 *) {
    enter("Exit");
    current->result.kind = outcome::exited;
    current->result.exit_status = status;
    if (running) longjmp(run_env, 1);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE, UINTN key) {
    enter("ExitBootServices");
    firmware &f = *current;
    // The attempt number is read before the key is logged, so the first call is attempt 0; the key
    // is logged even when the hook refuses the call.
    uint32_t attempt = uint32_t(f.exit_boot_keys.size());
    f.exit_boot_keys.push_back(key);
    if (f.exit_boot_services_status) {
        EFI_STATUS status = f.exit_boot_services_status(attempt);
        if (status != EFI_SUCCESS) return status;
    }
    if (key != f.map_key) return EFI_INVALID_PARAMETER;
    if (f.stale_exit_attempts > 0) {
        // Something allocated behind the caller's back: the map is one range longer.
        f.stale_exit_attempts--;
        // Takes the first page of the highest-index conventional range that has more than one
        // page, as boot services data. The page is the range's start, so the split adds exactly
        // one descriptor, and the key moves once more.
        for (size_t i = f.ranges.size(); i-- > 0;) {
            if (f.ranges[i].Type == EfiConventionalMemory && f.ranges[i].NumberOfPages > 1) {
                retype(i, f.ranges[i].PhysicalStart, 1, EfiBootServicesData);
                break;
            }
        }
        f.map_key++;
        return EFI_INVALID_PARAMETER;
    }
    f.boot_services_exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds) {
    enter("Stall");
    // Only sums the requested delay; nothing waits.
    current->stalled_microseconds += microseconds;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
    enter("DisconnectController");
    current->disconnected.push_back(controller);
    return EFI_SUCCESS;
}

// ---- runtime services ----

std::u16string name_of(const CHAR16 *name) {
    // Copies up to the terminating NUL, leaving it out.
    std::u16string s;
    while (*name) s.push_back(*name++);
    return s;
}

// A GUID's 16 raw bytes form the second half of the variable key.
std::string guid_key(const EFI_GUID *guid) { return std::string(reinterpret_cast<const char *>(guid), 16); }

EFI_STATUS EFIAPI fake_get_variable(CHAR16 *name, EFI_GUID *guid, uint32_t *attributes, UINTN *size,
                                    void *data) {
    // Logged directly rather than through enter, so variable calls are never flagged after
    // ExitBootServices.
    current->calls.push_back("GetVariable");
    auto it = current->variables.find({name_of(name), guid_key(guid)});
    if (it == current->variables.end()) return EFI_NOT_FOUND;
    // Attributes are written even when the buffer then turns out to be too small.
    if (attributes) *attributes = it->second.attributes;
    if (*size < it->second.data.size() || data == nullptr) {
        *size = it->second.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    *size = it->second.data.size();
    if (!it->second.data.empty()) memcpy(data, it->second.data.data(), it->second.data.size());
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_variable(CHAR16 *name, EFI_GUID *guid, uint32_t attributes, UINTN size,
                                    void *data) {
    current->calls.push_back("SetVariable");
    auto k = std::make_pair(name_of(name), guid_key(guid));
    // A zero size deletes the variable and fails with EFI_NOT_FOUND when there was none.
    if (size == 0) {
        if (current->variables.erase(k) == 0) return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    current->variables[k] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

// ---- console ----

void append_utf8(std::string &out, uint32_t cp) {
    // UTF-8 encoding: one byte below 0x80, two below 0x800, three below 0x10000, four otherwise;
    // for example, U+00E9 becomes 0xc3 0xa9.
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | cp >> 6);
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | cp >> 12);
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | cp >> 18);
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) {
    current->calls.push_back("OutputString");
    // Output after ExitBootServices is a violation, recorded here by hand because this call does
    // not go through enter.
    if (current->boot_services_exited) current->violations.push_back("OutputString");
    for (; *text; text++) {
        uint32_t unit = *text;
        // A high surrogate followed by a low one is combined: 0xd83d 0xde00 gives 0x10000 + (0x3d
        // << 10) + 0x200 = 0x1f600. Reading text[1] stays inside the string, because a high
        // surrogate is never the terminator. An unpaired surrogate is encoded as it stands.
        if (unit >= 0xd800 && unit <= 0xdbff && text[1] >= 0xdc00 && text[1] <= 0xdfff) {
            unit = 0x10000 + ((unit - 0xd800) << 10) + (text[1] - 0xdc00);
            text++;
        }
        append_utf8(current->console, unit);
    }
    return EFI_SUCCESS;
}

// ---- memory attribute protocol ----

EFI_STATUS EFIAPI fake_get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                      uint64_t length, uint64_t *attributes) {
    enter("GetMemoryAttributes");
    // Attribute calls are logged with a kind letter: 'g' for get, 's' for set, 'c' for clear. Get
    // reports current_attributes unless get_attributes_status makes it fail.
    current->attribute_calls.push_back({'g', base, length, 0});
    if (current->get_attributes_status != EFI_SUCCESS) return current->get_attributes_status;
    *attributes = current->current_attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                      uint64_t length, uint64_t attributes) {
    enter("SetMemoryAttributes");
    current->attribute_calls.push_back({'s', base, length, attributes});
    return current->set_attributes_status;
}

EFI_STATUS EFIAPI fake_clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                        uint64_t length, uint64_t attributes) {
    enter("ClearMemoryAttributes");
    current->attribute_calls.push_back({'c', base, length, attributes});
    return current->clear_attributes_status;
}

// ---- PCI I/O ----

pci_device *device_of(EFI_PCI_IO_PROTOCOL *protocol) {
    // Maps a protocol pointer back to its device; an unknown pointer aborts the test.
    for (pci_device *d : current->pci_devices)
        if (&d->protocol == protocol) return d;
    abort();
}

EFI_STATUS EFIAPI fake_pci_read(EFI_PCI_IO_PROTOCOL *protocol, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                UINTN count, void *buffer) {
    enter("Pci.Read");
    pci_device *d = device_of(protocol);
    if (d->read_status != EFI_SUCCESS) return d->read_status;
    // The width's low two bits select 1, 2, 4 or 8-byte units; an access running past the config
    // space is refused with EFI_INVALID_PARAMETER.
    uint32_t unit = 1u << (width & 3);
    if (offset + unit * count > sizeof d->config) return EFI_INVALID_PARAMETER;
    memcpy(buffer, d->config + offset, unit * count);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_pci_write(EFI_PCI_IO_PROTOCOL *protocol, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                 UINTN count, void *buffer) {
    enter("Pci.Write");
    pci_device *d = device_of(protocol);
    // Writes are counted before the status check, so refused writes count too.
    d->writes++;
    if (d->write_status != EFI_SUCCESS) return d->write_status;
    uint32_t unit = 1u << (width & 3);
    if (offset + unit * count > sizeof d->config) return EFI_INVALID_PARAMETER;
    memcpy(d->config + offset, buffer, unit * count);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_pci_get_location(EFI_PCI_IO_PROTOCOL *protocol, UINTN *segment, UINTN *bus,
                                        UINTN *device, UINTN *function) {
    enter("GetLocation");
    pci_device *d = device_of(protocol);
    if (d->location_status != EFI_SUCCESS) return d->location_status;
    *segment = d->segment;
    *bus = d->bus;
    *device = d->device;
    *function = d->function;
    return EFI_SUCCESS;
}

// Owns the devices, so the raw pointers the firmware keeps stay valid until reset clears both.
std::vector<std::unique_ptr<pci_device>> &pci_storage() {
    static std::vector<std::unique_ptr<pci_device>> storage;
    return storage;
}

}  // namespace

firmware &fw() { return *current; }

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Every other descriptor field, VirtualStart included, is zero.
EFI_MEMORY_DESCRIPTOR range(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
}

// Replaces the map as given, unsorted, and moves the key so that keys for the old map are stale.
void set_ranges(std::vector<EFI_MEMORY_DESCRIPTOR> ranges) {
    current->ranges = std::move(ranges);
    current->map_key++;
}

void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    current->protocols.push_back({handle, guid, interface});
}

void install_memory_attribute_protocol() {
    // A static int gives the protocol a handle that stays valid across resets.
    static int handle;
    install_protocol(&handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &current->memory_attribute);
}

void set_load_options(const std::u16string &options) {
    // Stored in the firmware so the pointer handed to the stub outlives the argument. The size is
    // in bytes without a terminator, so u"ab" gives 4, and an empty string gives a null pointer.
    current->load_options = options;
    current->image.LoadOptions = current->load_options.empty() ? nullptr : current->load_options.data();
    current->image.LoadOptionsSize = uint32_t(options.size() * 2);
}

void set_load_options_bytes(const std::vector<uint8_t> &bytes) {
    // Rounds up to whole UTF-16 units and zero-pads an odd last byte, while LoadOptionsSize keeps
    // the exact byte count: 3 bytes fill 2 units with size 3.
    current->load_options.assign((bytes.size() + 1) / 2, u'\0');
    memcpy(current->load_options.data(), bytes.data(), bytes.size());
    current->image.LoadOptions = current->load_options.data();
    current->image.LoadOptionsSize = uint32_t(bytes.size());
}

// A device's handle is its own address, and its device number is the count of devices added before
// it; only the class word and command register start non-zero.
pci_device *add_pci_device(uint32_t bus, uint16_t class_word, uint16_t command) {
    pci_storage().push_back(std::make_unique<pci_device>());
    pci_device *d = pci_storage().back().get();
    memset(&d->protocol, 0, sizeof d->protocol);
    memset(d->config, 0, sizeof d->config);
    d->protocol.Pci.Read = fake_pci_read;
    d->protocol.Pci.Write = fake_pci_write;
    d->protocol.GetLocation = fake_pci_get_location;
    d->handle = d;
    d->bus = bus;
    d->device = current->pci_devices.size();
    d->set_word(PCI_CLASS_WORD, class_word);
    d->set_word(PCI_COMMAND_REGISTER, command);
    current->pci_devices.push_back(d);
    install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
    return d;
}

void *config_table(const EFI_GUID &guid) {
    // Reads through the system table, so it sees exactly what the stub would see.
    for (UINTN i = 0; i < current->system_table.NumberOfTableEntries; i++)
        if (same_guid(current->system_table.ConfigurationTable[i].VendorGuid, guid))
            return current->system_table.ConfigurationTable[i].VendorTable;
    return nullptr;
}

uint32_t call_count(const std::string &name) {
    return uint32_t(std::count(current->calls.begin(), current->calls.end(), name));
}

// Frees the pool blocks the previous run left, drops old PCI devices and builds a fresh firmware;
// the arena is mapped only on first use.
void reset() {
    reserve_arena();
    if (current != nullptr) {
        for (auto &block : current->pool) free(block.first);
        delete current;
    }
    pci_storage().clear();
    current = new firmware();
    firmware &f = *current;

    // Zeroing first leaves every service not wired below as a null pointer.
    memset(&f.system_table, 0, sizeof f.system_table);
    memset(&f.boot, 0, sizeof f.boot);
    memset(&f.runtime, 0, sizeof f.runtime);
    memset(&f.con_out, 0, sizeof f.con_out);
    memset(&f.image, 0, sizeof f.image);

    f.boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    f.boot.Hdr.HeaderSize = sizeof f.boot;
    f.boot.AllocatePages = fake_allocate_pages;
    f.boot.FreePages = fake_free_pages;
    f.boot.GetMemoryMap = fake_get_memory_map;
    f.boot.AllocatePool = fake_allocate_pool;
    f.boot.FreePool = fake_free_pool;
    f.boot.CreateEvent = fake_create_event;
    f.boot.SetTimer = fake_set_timer;
    f.boot.WaitForEvent = fake_wait_for_event;
    f.boot.CloseEvent = fake_close_event;
    f.boot.HandleProtocol = fake_handle_protocol;
    f.boot.LocateDevicePath = fake_locate_device_path;
    f.boot.InstallConfigurationTable = fake_install_configuration_table;
    f.boot.Exit = fake_exit;
    f.boot.ExitBootServices = fake_exit_boot_services;
    f.boot.Stall = fake_stall;
    f.boot.DisconnectController = fake_disconnect_controller;
    f.boot.OpenProtocol = fake_open_protocol;
    f.boot.CloseProtocol = fake_close_protocol;
    f.boot.LocateHandleBuffer = fake_locate_handle_buffer;
    f.boot.LocateProtocol = fake_locate_protocol;

    f.runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    f.runtime.GetVariable = fake_get_variable;
    f.runtime.SetVariable = fake_set_variable;

    f.con_out.OutputString = fake_output_string;

    f.memory_attribute.GetMemoryAttributes = fake_get_attributes;
    f.memory_attribute.SetMemoryAttributes = fake_set_attributes;
    f.memory_attribute.ClearMemoryAttributes = fake_clear_attributes;

    f.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    f.system_table.Hdr.HeaderSize = sizeof f.system_table;
    f.system_table.ConOut = &f.con_out;
    f.system_table.StdErr = &f.con_out;
    f.system_table.BootServices = &f.boot;
    f.system_table.RuntimeServices = &f.runtime;

    static int image_handle;
    f.image_handle = &image_handle;
    f.image.SystemTable = &f.system_table;
    install_protocol(f.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &f.image);

    // Default map: low memory, a reserved hole up to 1 MiB, conventional memory from 1 MiB up to
    // the ACPI reclaim range at 256 MiB, and one MMIO page.
    f.ranges = {
        range(EfiBootServicesCode, 0x0, 0xa0),
        range(EfiReservedMemoryType, 0xa0000, 0x60),
        range(EfiConventionalMemory, 0x100000, 0xff00),
        range(EfiACPIReclaimMemory, 0x10000000, 0x10),
        range(EfiMemoryMappedIO, 0xfec00000, 0x1),
    };

    // The stub's globals start out as the loaded image finds them.
    stub_system_table = nullptr;
    loaded_image = nullptr;
    memory_attribute_protocol = nullptr;
}

// Clears the previous result. If fn returns normally the result keeps its default kind, while Exit
// and the kernel jump fill it in and longjmp back to the setjmp here.
outcome run(const std::function<void()> &fn) {
    firmware &f = *current;
    f.result = outcome{};
    bool halted = quarn::fake::run_until_halt([&] {
        running = true;
        if (setjmp(run_env) == 0) fn();
        running = false;
    });
    // Cleared again in case the lambda was left without reaching its own reset.
    running = false;
    // A halt overrides whatever fn recorded.
    if (halted) f.result.kind = outcome::halted;
    return f.result;
}

}  // namespace quarn::fake_efi

namespace quarn {

// The host's jump to the kernel: records the registers and returns to the test.
extern "C" void stub_jump_to_kernel(uint32_t entry, zero_page *boot_params, uint32_t e820_entries) {
    fake_efi::firmware &f = fake_efi::fw();
    f.result.kind = fake_efi::outcome::jumped;
    f.result.entry = entry;
    f.result.boot_params = boot_params;
    f.result.eax = e820_entries;
    // Called outside run there is nowhere to return to, so the test aborts.
    if (fake_efi::running) longjmp(fake_efi::run_env, 1);
    abort();
}

}  // namespace quarn
