// The setup console: every character goes to the BIOS teletype and, once a port was
// chosen from "earlyprintk" or "console", to that 8250-style UART as well.
#include "extract/cmdline.h"
#include "extract/number.h"
#include "extract/string.h"
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

// Zero means no UART; serial_port_setup sets it, and setup16_console_putc tests it on every
// character.
uint32_t early_serial_port;

inline constexpr uint8_t TELETYPE_OUTPUT = 0x0e;
inline constexpr uint8_t TELETYPE_COLOUR = 0x07;

// UART registers, relative to the base port.
inline constexpr uint16_t UART_THR = 0;  // DLL with DLAB
inline constexpr uint16_t UART_IER = 1;  // DLM with DLAB
inline constexpr uint16_t UART_FCR = 2;
inline constexpr uint16_t UART_LCR = 3;
inline constexpr uint16_t UART_MCR = 4;
inline constexpr uint16_t UART_LSR = 5;
inline constexpr uint8_t LCR_8N1 = 0x03;
inline constexpr uint8_t LCR_DLAB = 0x80;
inline constexpr uint8_t MCR_DTR_RTS = 0x03;
inline constexpr uint8_t LSR_THR_EMPTY = 0x20;
inline constexpr uint32_t UART_TX_WAIT_READS = 65535;

inline constexpr uint32_t COM1_PORT = 0x3f8;
// Indexes 0 and 1 serve ttyS0 and ttyS1; earlyprintk_option maps any other digit to index 0.
static const uint32_t serial_port_bases[2] = {0x3f8, 0x2f8};

inline constexpr int EARLYPRINTK_BUFFER = 32;
inline constexpr int CONSOLE_BUFFER = 64;

void bios_teletype_putc(int c) {
    bios_reg_block in;
    bios_regs_reset(&in);
    in.ah = TELETYPE_OUTPUT;
    in.al = static_cast<uint8_t>(c);
    in.bh = 0;
    in.bl = TELETYPE_COLOUR;
    in.cx = 1;
    bios_call(BIOS_VIDEO, &in, nullptr);
}

// A newline goes out as CR then LF through the recursive call, on the BIOS teletype and on the
// UART alike.
void setup16_console_putc(int c) {
    if (c == '\n') setup16_console_putc('\r');
    bios_teletype_putc(c);
    if (early_serial_port == 0) return;

    uint16_t port = static_cast<uint16_t>(early_serial_port);
    // Bounded: a UART that never empties still gets every character, just late.
    for (uint32_t failed = 0; !(setup_port_io.read8(port + UART_LSR) & LSR_THR_EMPTY);) {
        if (++failed >= UART_TX_WAIT_READS) break;
        cpu_pause();
    }
    setup_port_io.write8(static_cast<uint8_t>(c), port + UART_THR);
}

void setup16_console_write(const char* s) {
    while (*s) setup16_console_putc(*s++);
}

// Programs 8N1 with interrupts and FIFO off, then sets DLAB to write the divisor UART_CLOCK_RATE /
// rate, low byte at THR and high byte at IER, and clears DLAB again; a rate equal to
// UART_CLOCK_RATE gives divisor 1.
void serial_port_setup(uint32_t port32, int32_t rate) {
    uint16_t port = static_cast<uint16_t>(port32);
    setup_port_io.write8(LCR_8N1, port + UART_LCR);
    setup_port_io.write8(0, port + UART_IER);
    setup_port_io.write8(0, port + UART_FCR);
    setup_port_io.write8(MCR_DTR_RTS, port + UART_MCR);

    int32_t divisor = static_cast<int32_t>(UART_CLOCK_RATE) / rate;
    uint8_t c = setup_port_io.read8(port + UART_LCR);
    setup_port_io.write8(c | LCR_DLAB, port + UART_LCR);
    setup_port_io.write8(static_cast<uint8_t>(divisor), port + UART_THR);
    setup_port_io.write8(static_cast<uint8_t>(divisor >> 8), port + UART_IER);
    setup_port_io.write8(c & ~LCR_DLAB, port + UART_LCR);

    early_serial_port = port32;
}

// Truncates parse_u64's result to 32 bits.
static uint32_t parse_number(const char* text, uint32_t base, const char** end) {
    const char* e;
    uint64_t v = QUARN_HELPER(parse_u64)(text, &e, base);
    if (end) *end = e;
    return static_cast<uint32_t>(v);
}

// "earlyprintk=serial[,0xPORT|,ttySn][,RATE]" and "earlyprintk=ttySn[,RATE]".
static void earlyprintk_option(uint32_t cmdline) {
    char v[EARLYPRINTK_BUFFER];
    if (QUARN_HELPER(cmdline_find_value_at)(cmdline, "earlyprintk", v, sizeof(v)) <= 0) return;

    uint32_t port = 0;
    int pos = 0;
    if (QUARN_HELPER(strncmp)(v, "serial", 6) == 0) {
        port = COM1_PORT;
        pos = 6;
    }
    if (v[pos] == ',') ++pos;

    // pos is 7 only after "serial," was consumed, so a port number is read only in that form;
    // "0x0" falls back to COM1 and leaves pos before the number.
    if (pos == 7 && QUARN_HELPER(strncmp)(v + 7, "0x", 2) == 0) {
        const char* e;
        uint32_t n = parse_number(v + 7, 16, &e);
        if (n == 0) {
            port = COM1_PORT;
        } else {
            port = n;
            pos = static_cast<int>(e - v);
        }
    } else if (QUARN_HELPER(strncmp)(v + pos, "ttyS", 4) == 0) {
        pos += 4;
        // Any character other than '1', the end of the string included, selects ttyS0.
        port = serial_port_bases[v[pos] == '1' ? 1 : 0];
        // Steps past the digit unless the string ended there, so "ttyS" alone leaves pos at the
        // terminator.
        if (v[pos] != 0) ++pos;
    }
    if (v[pos] == ',') ++pos;

    int32_t rate = static_cast<int32_t>(parse_number(v + pos, 0, nullptr));
    if (rate == 0) rate = UART_DEFAULT_RATE;
    // A value naming neither serial nor ttyS leaves port at 0 and no UART is set up; for
    // "serial,0x2f8,9600" the trace ends with port 0x2f8 and rate 9600.
    if (port != 0) serial_port_setup(port, rate);
}

// The rate a UART already runs at, from its divisor latch.
static int32_t uart_current_rate(uint16_t port) {
    uint8_t c = setup_port_io.read8(port + UART_LCR);
    setup_port_io.write8(c | LCR_DLAB, port + UART_LCR);
    uint8_t l = setup_port_io.read8(port + UART_THR);
    uint8_t h = setup_port_io.read8(port + UART_IER);
    setup_port_io.write8(c, port + UART_LCR);
    uint32_t divisor = static_cast<uint32_t>(h) * 256 + l;
    // A UART that was never programmed has no rate to read back.
    if (divisor == 0) return UART_DEFAULT_RATE;
    return static_cast<int32_t>(UART_CLOCK_RATE / divisor);
}

// "console=uart8250,io,PORT[,RATE]" and "console=uart,io,PORT[,RATE]".
static void console_option(uint32_t cmdline) {
    char v[CONSOLE_BUFFER];
    if (QUARN_HELPER(cmdline_find_value_at)(cmdline, "console", v, sizeof(v)) <= 0) return;

    const char* text;
    if (QUARN_HELPER(strncmp)(v, "uart8250,io,", 12) == 0)
        text = v + 12;
    else if (QUARN_HELPER(strncmp)(v, "uart,io,", 8) == 0)
        text = v + 8;
    else
        return;

    const char* e;
    uint32_t port = parse_number(text, 0, &e);
    // A port of 0, including text that is not a number, leaves the console unchanged.
    if (port == 0) return;

    int32_t rate;
    if (*e == ',') {
        rate = static_cast<int32_t>(parse_number(e + 1, 0, nullptr));
        if (rate == 0) rate = UART_DEFAULT_RATE;
    } else {
        // Without a rate the UART is reprogrammed with the rate its divisor latch already holds.
        rate = uart_current_rate(static_cast<uint16_t>(port));
    }
    serial_port_setup(port, rate);
}

void early_console_from_cmdline() {
    uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    // The command line must be reachable from real mode; any pointer above REAL_MODE_LIMIT skips
    // both options.
    if (cmdline > REAL_MODE_LIMIT) return;
    earlyprintk_option(cmdline);
    // earlyprintk takes precedence; console is read only when earlyprintk set no port.
    if (early_serial_port != 0) return;
    console_option(cmdline);
}

}  // namespace quarn
