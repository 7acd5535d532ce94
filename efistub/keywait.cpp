// Waits for a key on the firmware console or for a timer, whichever comes first.
#include "efistub/graphics.h"
#include "efistub/stub.h"

namespace quarn {

namespace {
constexpr UINTN KEY_EVENT_INDEX = 0;
constexpr UINTN WAIT_EVENT_COUNT = 2;
}  // namespace

EFI_STATUS wait_for_keystroke(uint32_t limit_microseconds, EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = stub_system_table->ConIn;
    if (con_in == nullptr) return EFI_UNSUPPORTED;

    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;

    // 64-bit product: a limit above 429 s would overflow 32 bits.
    status = bs->SetTimer(timer, TimerRelative,
                          uint64_t(limit_microseconds) * TIMER_UNITS_PER_MICROSECOND);
    if (status != EFI_SUCCESS) {
        bs->CloseEvent(timer);
        return status;
    }

    EFI_EVENT events[WAIT_EVENT_COUNT] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(WAIT_EVENT_COUNT, events, &index);
    if (status == EFI_SUCCESS) {
        if (index != KEY_EVENT_INDEX)
            status = EFI_TIMEOUT;
        else
            status = con_in->ReadKeyStroke(con_in, key);
    }
    bs->CloseEvent(timer);
    return status;
}

}  // namespace quarn
