/*
 * Fakes Graphics Output instances and the console input for the stub's tests. Each fake_gop keeps
 * its protocol first, so the QueryMode and SetMode handlers cast the protocol pointer back to the
 * record, log the mode asked for and answer from its modes and failure settings. The event
 * services and ReadKeyStroke share one fake_input instead, which install_events resets, and the
 * event services also append their names to fw().calls.
 */
#include "tests/efistub-graphics/fake_gop.h"

#include <string.h>

#include <memory>

#include "tests/efistub/fake_firmware.h"
#include "tests/support/guid_text.h"

namespace quarn::fake_efi {

namespace {

// Each record sits behind a unique_ptr, so its address, and with it the installed protocol
// pointer, stays fixed as the list grows.
std::vector<std::unique_ptr<fake_gop>> &gops() {
    static std::vector<std::unique_ptr<fake_gop>> all;
    return all;
}

// The one console input that the event services and ReadKeyStroke share; install_events resets it.
fake_input input;

fake_gop *gop_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) { return reinterpret_cast<fake_gop *>(protocol); }

// Logs every number asked, failing ones too; numbers past the list or in failing_queries give
// EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, uint32_t number, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    fake_gop *g = gop_of(protocol);
    g->queries.push_back(number);
    if (number >= g->modes.size() || g->failing_queries.count(number)) return EFI_DEVICE_ERROR;
    // A pool block, so that a block the stub does not free shows as a leak.
    void *block = nullptr;
    EFI_STATUS status = fw().boot.AllocatePool(EfiBootServicesData, sizeof **info, &block);
    if (status != EFI_SUCCESS) return status;
    memcpy(block, &g->modes[number], sizeof **info);
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
    *size = sizeof **info;
    return EFI_SUCCESS;
}

// Logs the number first; a set_mode_status other than EFI_SUCCESS fails every call, valid modes
// too. On success mode.Info, which points at current_info, shows the new mode.
EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, uint32_t number) {
    fake_gop *g = gop_of(protocol);
    g->set_modes.push_back(number);
    if (g->set_mode_status != EFI_SUCCESS) return g->set_mode_status;
    if (number >= g->modes.size()) return EFI_UNSUPPORTED;
    g->mode.Mode = number;
    g->current_info = g->modes[number];
    return EFI_SUCCESS;
}

// Counts every read, failing ones too, and gives the same key each time.
EFI_STATUS EFIAPI read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
    input.reads++;
    if (input.read_status != EFI_SUCCESS) return input.read_status;
    *key = input.key;
    return EFI_SUCCESS;
}

// Keeps only whether a notify function and context were passed; the event handed back is the timer
// tag's address.
EFI_STATUS EFIAPI create_event(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY function, void *context,
                               EFI_EVENT *event) {
    fw().calls.push_back("CreateEvent");
    input.creates++;
    input.event_type = type;
    input.notify_tpl = tpl;
    input.notify_function = function != nullptr;
    input.notify_context = context != nullptr;
    if (input.create_status != EFI_SUCCESS) return input.create_status;
    *event = &input.timer_tag;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT, EFI_TIMER_DELAY type, uint64_t trigger) {
    fw().calls.push_back("SetTimer");
    input.timer_type = type;
    input.trigger_time = trigger;
    return input.set_timer_status;
}

// Index 0 names the first event passed and is answered when key_pressed is set; otherwise the
// answer is 1.
EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    fw().calls.push_back("WaitForEvent");
    input.waited_on.assign(events, events + count);
    if (input.wait_status != EFI_SUCCESS) return input.wait_status;
    *index = input.key_pressed ? 0 : 1;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
    fw().calls.push_back("CloseEvent");
    input.closes++;
    input.closed.push_back(event);
    return EFI_SUCCESS;
}

}  // namespace

// A scan_line of 0 means no padding: gop_mode(800, 600, f) has 800 pixels per scan line.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              uint32_t scan_line, EFI_PIXEL_BITMASK masks) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
    info.PixelInformation = masks;
    info.PixelsPerScanLine = scan_line ? scan_line : width;
    return info;
}

// Zeroes the protocol and mode so members not set here stay null; modes.at(current) throws for a
// current mode past the list, after the record has already been kept.
fake_gop *add_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current,
                  bool console_out, uint64_t base) {
    gops().push_back(std::make_unique<fake_gop>());
    fake_gop *g = gops().back().get();
    memset(&g->protocol, 0, sizeof g->protocol);
    memset(&g->mode, 0, sizeof g->mode);
    g->modes = std::move(modes);
    g->protocol.QueryMode = query_mode;
    g->protocol.SetMode = set_mode;
    g->protocol.Mode = &g->mode;
    g->mode.MaxMode = uint32_t(g->modes.size());
    g->mode.Mode = current;
    g->current_info = g->modes.at(current);
    g->mode.Info = &g->current_info;
    g->mode.SizeOfInfo = sizeof g->current_info;
    g->mode.FrameBufferBase = base;
    // The address of handle_tag is the handle, so each GOP gets a handle of its own.
    install_protocol(&g->handle_tag, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g->protocol);
    // Any interface will do: only the tag's presence counts.
    if (console_out) install_protocol(&g->handle_tag, test::published::console_out_device_tag, &g->handle_tag);
    return g;
}

// Every pointer add_gop returned dangles afterwards.
void add_gop_reset() { gops().clear(); }

// Drops any earlier test's counts and statuses; WaitForKey is the address of wait_for_key_tag.
fake_input &install_events() {
    input = fake_input{};
    memset(&input.protocol, 0, sizeof input.protocol);
    input.protocol.ReadKeyStroke = read_key;
    input.protocol.WaitForKey = &input.wait_for_key_tag;
    fw().boot.CreateEvent = create_event;
    fw().boot.SetTimer = set_timer;
    fw().boot.WaitForEvent = wait_for_event;
    fw().boot.CloseEvent = close_event;
    return input;
}

fake_input &install_input() {
    install_events();
    fw().system_table.ConIn = &input.protocol;
    return input;
}

}  // namespace quarn::fake_efi
