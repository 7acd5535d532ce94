// The mode menu's keyboard and its time-out, which counts changes of the clock's
// seconds: the setup program has no timer of its own.
#include "setup/video.h"

namespace quarn {

inline constexpr uint8_t KEYBOARD_READ = 0x00;
inline constexpr uint8_t KEYBOARD_STATUS = 0x01;
inline constexpr uint8_t CLOCK_READ_TIME = 0x02;

static bios_reg_block keyboard_regs;

__attribute__((noinline)) static QV const bios_reg_block& bios_ah(uint8_t int_no, uint8_t ah) {
    bios_reg_block in;
    bios_regs_reset(&in);
    in.ah = ah;
    bios_call(int_no, &in, &keyboard_regs);
    return keyboard_regs;
}

int keyboard_has_key() { return (bios_ah(BIOS_KEYBOARD, KEYBOARD_STATUS).eflags & EFLAGS_ZF) == 0; }

int getchar() { return bios_ah(BIOS_KEYBOARD, KEYBOARD_READ).al; }

uint8_t rtc_read_seconds() { return bios_ah(BIOS_CLOCK, CLOCK_READ_TIME).dh; }

void keyboard_discard() {
    while (keyboard_has_key()) getchar();
}

int keyboard_wait_key() {
    uint8_t t = rtc_read_seconds();
    int remaining = KEY_WAIT_SECONDS;
    for (;;) {
        if (keyboard_has_key()) return getchar();
        uint8_t s = rtc_read_seconds();
        if (s != t && --remaining == 0) return 0;
        t = s;
    }
}

}  // namespace quarn
