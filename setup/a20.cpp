// Opening the A20 gate: test, then the BIOS, the keyboard controller's output port and
// the fast gate in turn, testing after each, for a bounded number of passes.
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

// Writing here costs only bus time; port_delay uses it to pace controller and memory accesses.
inline constexpr uint16_t DELAY_PORT = 0x80;
inline constexpr uint16_t KBC_STATUS_PORT = 0x64;  // command on write
inline constexpr uint16_t KBC_DATA_PORT = 0x60;
inline constexpr uint16_t FAST_A20_PORT = 0x92;
inline constexpr uint8_t KBC_OUTPUT_FULL = 0x01;
inline constexpr uint8_t KBC_INPUT_FULL = 0x02;
// Status byte read when no controller answers at this port.
inline constexpr uint8_t KBC_ABSENT = 0xff;
inline constexpr uint8_t KBC_WRITE_OUTPUT_PORT = 0xd1;
inline constexpr uint8_t KBC_OUTPUT_PORT_A20_ON = 0xdf;
inline constexpr uint8_t KBC_PULSE_NONE = 0xff;
inline constexpr uint8_t FAST_A20_ENABLE = 0x02;
inline constexpr uint8_t FAST_A20_RESET = 0x01;
inline constexpr uint16_t BIOS_A20_ENABLE = 0x2401;

inline constexpr uint32_t KBC_DRAIN_POLLS = 100000;
inline constexpr uint32_t KBC_ABSENT_BUDGET = 32;
inline constexpr uint32_t A20_SHORT_TEST = 32;
// Host tests shorten the long test, which would otherwise take minutes under emulation.
QUARN_SETUP_TUNABLE uint32_t a20_long_test = A20_LONG_TEST_ITERATIONS;
inline constexpr uint32_t A20_PASSES = 255;

// 0000:0200 and FFFF:0210 are the same memory while A20 is off.
inline constexpr uint16_t A20_TEST_SEGMENT = 0x0000;
inline constexpr uint16_t A20_TEST_OFFSET = 0x0200;
// 0xffff × 16 + 0x210 = 0x100200, which becomes 0x000200 when address bit 20 is held low.
inline constexpr uint16_t A20_ALIAS_SEGMENT = 0xffff;
inline constexpr uint16_t A20_ALIAS_OFFSET = 0x0210;

void port_delay() { setup_port_io.write8(0, DELAY_PORT); }

// Returns 0 once neither buffer is full, reading and discarding any byte left in the output
// buffer; returns -1 after KBC_DRAIN_POLLS polls or after KBC_ABSENT_BUDGET reads of 0xff in
// total, counted even when not consecutive.
int kbc_drain() {
    uint32_t absent_reads = 0;
    for (uint32_t poll = 0; poll < KBC_DRAIN_POLLS; ++poll) {
        port_delay();
        uint8_t status = setup_port_io.read8(KBC_STATUS_PORT);
        if (status == KBC_ABSENT && ++absent_reads >= KBC_ABSENT_BUDGET) return -1;
        if (status & KBC_OUTPUT_FULL) {
            port_delay();
            (void)setup_port_io.read8(KBC_DATA_PORT);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

// Returns nonzero when A20 is open: the counter written at 0000:0200 is compared with the word at
// FFFF:0210, and the first mismatch returns their XOR (counter 5 against alias 4 gives 1); 0 means
// the alias followed every write, and the saved word is always restored.
uint32_t a20_wrap_test(uint32_t iterations) {
    uint32_t saved = far_read32(A20_TEST_SEGMENT, A20_TEST_OFFSET);
    uint32_t counter = saved;
    uint32_t result = 0;
    while (iterations-- > 0) {
        ++counter;
        far_write32(A20_TEST_SEGMENT, A20_TEST_OFFSET, counter);
        port_delay();
        uint32_t alias = far_read32(A20_ALIAS_SEGMENT, A20_ALIAS_OFFSET);
        if (alias != counter) {
            result = alias ^ counter;
            break;
        }
    }
    far_write32(A20_TEST_SEGMENT, A20_TEST_OFFSET, saved);
    return result;
}

static void a20_via_bios() {
    bios_reg_block in;
    bios_regs_reset(&in);
    in.ax = BIOS_A20_ENABLE;
    bios_call(BIOS_SYSTEM, &in, nullptr);
}

static void a20_via_kbc() {
    kbc_drain();
    setup_port_io.write8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS_PORT);
    kbc_drain();
    setup_port_io.write8(KBC_OUTPUT_PORT_A20_ON, KBC_DATA_PORT);
    kbc_drain();
    setup_port_io.write8(KBC_PULSE_NONE, KBC_STATUS_PORT);
    kbc_drain();
}

static void a20_via_fast_gate() {
    uint8_t v = setup_port_io.read8(FAST_A20_PORT);
    // Never write the reset bit as 1.
    setup_port_io.write8(static_cast<uint8_t>((v & ~FAST_A20_RESET) | FAST_A20_ENABLE), FAST_A20_PORT);
}

// Returns 0 at the first test that succeeds, so a gate already open is never touched; the
// controller write runs only when kbc_drain answered 0, while the fast gate is tried on every
// pass, up to A20_PASSES passes before -1.
int a20_gate_open() {
    for (uint32_t pass = 0; pass < A20_PASSES; ++pass) {
        if (a20_wrap_test(A20_SHORT_TEST)) return 0;

        a20_via_bios();
        if (a20_wrap_test(A20_SHORT_TEST)) return 0;

        // The drain result decides whether the controller is written to below.
        int kbc_result = kbc_drain();
        if (a20_wrap_test(A20_SHORT_TEST)) return 0;

        if (kbc_result == 0) {
            a20_via_kbc();
            if (a20_wrap_test(a20_long_test)) return 0;
        }

        a20_via_fast_gate();
        if (a20_wrap_test(a20_long_test)) return 0;
    }
    return -1;
}

}  // namespace quarn
