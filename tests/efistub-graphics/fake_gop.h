// Graphics Output instances and a console input with key strokes for the fake firmware:
// each GOP has its own modes, may fail QueryMode for chosen modes and SetMode as a whole;
// the console input and the timer events record what the stub asked of them.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "efistub/efi.h"

namespace quarn::fake_efi {

struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first, so the protocol pointer is the record's
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::set<uint32_t> failing_queries;
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    std::vector<uint32_t> queries, set_modes;
    int handle_tag;  // its address is the handle
};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              uint32_t scan_line = 0,
                                              EFI_PIXEL_BITMASK masks = {});

// Installs a GOP on a handle of its own (with the console output tag when asked), current
// mode `current`, frame buffer at `base`. Lives until the next add_gop_reset().
fake_gop *add_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current,
                  bool console_out = false, uint64_t base = 0x80000000);
void add_gop_reset();

// The console input and the events of the key-stroke wait.
struct fake_input {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    int wait_for_key_tag;
    int timer_tag;
    bool key_pressed = false;         // WaitForEvent answers index 0, else 1
    EFI_INPUT_KEY key = {0x17, u'q'};  // what ReadKeyStroke gives
    EFI_STATUS create_status = EFI_SUCCESS, set_timer_status = EFI_SUCCESS,
               wait_status = EFI_SUCCESS, read_status = EFI_SUCCESS;
    // What the stub passed.
    uint32_t event_type = 0;
    EFI_TPL notify_tpl = ~EFI_TPL(0);
    bool notify_function = true, notify_context = true;
    EFI_TIMER_DELAY timer_type = TimerCancel;
    uint64_t trigger_time = 0;
    std::vector<EFI_EVENT> waited_on;
    uint32_t creates = 0, closes = 0, reads = 0;
    std::vector<EFI_EVENT> closed;
};

// Puts a console input on the system table and the recording event services in place.
fake_input &install_input();
// The event services only (the system table keeps ConIn NULL).
fake_input &install_events();

}  // namespace quarn::fake_efi
