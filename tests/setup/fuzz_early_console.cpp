// Fuzzes the early console's option handling with arbitrary command lines (anywhere in
// real-mode memory, terminated or not) and arbitrary UART latch contents.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz_rare_mode.h"
#include "tests/setup/fake_machine.h"

// A line that is not terminated is scanned to its window's end (64 KiB, once per
// option), far more work than the usual short line.
constexpr uint8_t UNTERMINATED = 0x80;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    return quarn::fuzz::mutate_keeping_flag_rare(data, size, max_size, seed, 2, UNTERMINATED);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fake::reset();
    // The first bytes choose where the command line lies (down to the last bytes of
    // real-mode memory) and what an unprogrammed UART's divisor latch holds.
    uint32_t address = 0x20000 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 0xd000) * 16 + (data[2] & 0xf);
    if (data[0] == 0xff) address = 0xfffff - (data[1] & 0x3f);
    uint8_t latch = data[2];
    data += 3;
    size -= 3;
    size = std::min<size_t>(size, 0x10000);
    std::memcpy(&m.memory[address], data, size);
    // Usually terminated; otherwise the scan runs to the end of its window.
    if (!(latch & UNTERMINATED)) m.memory[(address + size) & 0xfffff] = 0;

    uint8_t lcr = 0, dll = latch, dlm = static_cast<uint8_t>(latch >> 4);
    m.port_in = [&](uint16_t port) -> uint8_t {
        // The transmitter is always ready, at any base: a UART that never is costs
        // 65535 status reads per character.
        if (quarn::early_serial_port != 0 && port == static_cast<uint16_t>(quarn::early_serial_port + 5)) {
            return 0x20;
        }
        switch (port & 7) {
        case 0: return dll;
        case 1: return dlm;
        case 3: return lcr;
        default: return 0x20;
        }
    };
    m.port_out = [&](uint16_t port, uint32_t v) {
        if ((port & 7) == 3) lcr = static_cast<uint8_t>(v);
        if ((port & 7) == 0 && (lcr & 0x80)) dll = static_cast<uint8_t>(v);
        if ((port & 7) == 1 && (lcr & 0x80)) dlm = static_cast<uint8_t>(v);
    };
    quarn::setup_zero_page.hdr.cmd_line_ptr = address;
    quarn::early_console_from_cmdline();
    quarn::setup16_console_write("x\n");

    // A console that was set up ends with DLAB off. (The fake decodes registers for
    // 8-aligned bases only, as real UARTs have them.)
    if (quarn::early_serial_port % 8 == 0 && quarn::early_serial_port != 0 && (lcr & 0x80)) std::abort();
    return 0;
}
