// The early serial console: which port and rate each option form chooses, how the UART
// is programmed, and what a character costs on screen and serial port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/setup/fake_machine.h"

namespace {

// One UART's registers as the fake decodes them. dlab() is bit 0x80 of lcr and decides whether
// offsets 0 and 1 reach the divisor latch (dll, dlm) or the data and ier registers.
struct uart {
    uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0, fcr = 0, mcr = 0;
    bool lsr_ready = true;
    std::string sent;
    bool dlab() const { return lcr & 0x80; }
};

struct uarts {
    uart com1, com2;
    // Only the bases 0x3f8 and 0x2f8 have a device. Any other base yields null, so reads there
    // answer 0xff and writes are dropped.
    uart* at(uint16_t base) { return base == 0x3f8 ? &com1 : base == 0x2f8 ? &com2 : nullptr; }
};

void install(uarts& u) {
    m.port_in = [&u](uint16_t p) -> uint8_t {
        // The low three bits select the register and the rest select the base, so only 8-aligned
        // bases are decoded.
        uart* d = u.at(p & ~7);
        if (!d) return 0xff;
        switch (p & 7) {
        case 0: return d->dlab() ? d->dll : 0;
        case 1: return d->dlab() ? d->dlm : d->ier;
        case 3: return d->lcr;
        // Offset 5 answers 0x60 while lsr_ready holds and 0 otherwise; clearing lsr_ready models a
        // transmitter that never empties.
        case 5: return d->lsr_ready ? 0x60 : 0x00;
        default: return 0;
        }
    };
    m.port_out = [&u](uint16_t p, uint32_t v8) {
        uart* d = u.at(p & ~7);
        if (!d) return;
        uint8_t v = static_cast<uint8_t>(v8);
        switch (p & 7) {
        // With DLAB off, a write to offset 0 is a transmitted character and is appended to sent.
        case 0: if (d->dlab()) d->dll = v; else d->sent += static_cast<char>(v); break;
        case 1: if (d->dlab()) d->dlm = v; else d->ier = v; break;
        case 2: d->fcr = v; break;
        case 3: d->lcr = v; break;
        case 4: d->mcr = v; break;
        }
    };
}

constexpr uint32_t CMDLINE = 0x20000;

// Stores text with its NUL at linear 0x20000 and points the zero page's cmd_line_ptr at it.
void set_cmdline(const std::string& text) {
    m.put(CMDLINE, text);
    quarn::setup_zero_page.hdr.cmd_line_ptr = CMDLINE;
}

TEST(SetupEarlyConsole, OptionForms) {
    // The expected divisors are 115200 divided by the rate, truncated: 38400 gives 3, 1016 gives
    // 113, octal 01200 (640) gives 180, 0x4b00 (19200) gives 6 and 230400 gives 0. Divisor 12 is
    // that of the 9600 default. A port of 0 means no console was chosen.
    struct { const char* cmdline; uint32_t port; uint16_t divisor; uint16_t preset_divisor; } cases[] = {
        {"earlyprintk=serial", 0x3f8, 12, 0},
        {"quiet earlyprintk=serial,ttyS1,115200", 0x2f8, 1, 0},
        {"earlyprintk=serial,0x2f8,115200", 0x2f8, 1, 0},
        {"earlyprintk=ttyS0,38400", 0x3f8, 3, 0},
        {"earlyprintk=,ttyS0,38400", 0x3f8, 3, 0},
        {"earlyprintk=ttyS2,9600", 0x3f8, 12, 0},   // only '1' picks the second port
        {"earlyprintk=ttyS", 0x3f8, 12, 0},
        {"earlyprintk=serial,0x", 0x3f8, 12, 0},     // no hex digit: "0x" parses as rate 0
        {"earlyprintk=serial,0X3f8", 0x3f8, 113, 0},  // upper-case X: the text is a rate, 1016
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 0, 0},  // above the clock: divisor 0
        {"earlyprintk=serial,ttyS0,0x4b00", 0x3f8, 6, 0},  // rates parse with base 0
        // The value is cut to 31 bytes: the octal rate 01200 loses its tail and reads 0.
        {"earlyprintk=serial,ttyS0,0000000000000000001200", 0x3f8, 12, 0},
        {"earlyprintk=serial,ttyS0,01200", 0x3f8, 180, 0},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1, 0},
        {"console=uart,io,0x2f8", 0x2f8, 6, 6},      // rate read back from the UART
        {"console=uart,io,0x2f8", 0x2f8, 12, 0},     // never programmed: the default rate
        {"earlyprintk=vga console=uart,io,0x3f8,115200", 0x3f8, 1, 0},
        {"console=tty0 console=uart,io,0x3f8,57600", 0x3f8, 2, 0},
        {"console=uart,io,0x3f8,57600 console=tty0", 0, 0, 0},  // only the last console counts
        {"console=uart,io,zz", 0, 0, 0},
        {"console=uart8250,mmio,0x3f8", 0, 0, 0},
        {"earlyprintk", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        fake::reset();
        uarts u;
        // Preloads the second UART's low latch byte, so an option without a rate reads back 6 in
        // one case; in the other case it reads 0 and falls back to divisor 12.
        u.com2.dll = static_cast<uint8_t>(c.preset_divisor);
        install(u);
        set_cmdline(c.cmdline);
        quarn::early_console_from_cmdline();
        EXPECT_EQ(quarn::early_serial_port, c.port) << c.cmdline;
        if (c.port == 0) {
            // When no console is chosen, no port may be written; reads are allowed.
            EXPECT_TRUE(std::none_of(m.port_log.begin(), m.port_log.end(), [](auto& p) { return p.write; }))
                << c.cmdline;
            continue;
        }
        uart* d = u.at(static_cast<uint16_t>(c.port));
        // The divisor is the 16-bit value of the two latch bytes. The lcr of 0x03 checked next
        // also shows that DLAB was cleared after they were set.
        EXPECT_EQ(d->dll | d->dlm << 8, c.divisor) << c.cmdline;
        EXPECT_EQ(d->lcr, 0x03) << c.cmdline;
        EXPECT_EQ(d->mcr, 0x03);
    }
}

TEST(SetupEarlyConsole, FirstOptionWinsOverConsole) {
    fake::reset();
    uarts u;
    install(u);
    set_cmdline("earlyprintk=serial console=uart,io,0x2f8,115200");
    quarn::early_console_from_cmdline();
    EXPECT_EQ(quarn::early_serial_port, 0x3f8u);
    EXPECT_EQ(u.com2.lcr, 0);  // the second UART is not touched
}

TEST(SetupEarlyConsole, NoCommandLineOrOneOutOfReach) {
    // Pointer 0 means no command line, and 0x100000 lies beyond real-mode reach. Both strings sit
    // at linear 0, where a wrapped read of either pointer would find the option, so passing here
    // means the line was never read.
    for (uint32_t address : {0u, 0x100000u}) {
        fake::reset();
        uarts u;
        install(u);
        m.put(0x100000 & 0xfffff, "earlyprintk=serial");  // what a wrapped read would see
        m.put(0, "earlyprintk=serial");
        quarn::setup_zero_page.hdr.cmd_line_ptr = address;
        quarn::early_console_from_cmdline();
        EXPECT_EQ(quarn::early_serial_port, 0u) << address;
        EXPECT_TRUE(m.port_log.empty());
    }
}

TEST(SetupEarlyConsole, ProgramsTheUartInOrder) {
    fake::reset();
    uarts u;
    install(u);
    quarn::serial_port_setup(0x3f8, 38400);
    // Line control, ier, fcr and mcr are written first. The line control is then read and written
    // back with 0x80 set, the two latch bytes are loaded (3 for 38400), and the value read is
    // restored.
    std::vector<fake::port_access> expected = {
        {true, 0x3fb, 0x03}, {true, 0x3f9, 0x00}, {true, 0x3fa, 0x00}, {true, 0x3fc, 0x03},
        {false, 0x3fb, 0x03}, {true, 0x3fb, 0x83}, {true, 0x3f8, 3}, {true, 0x3f9, 0}, {true, 0x3fb, 0x03},
    };
    EXPECT_EQ(m.port_log, expected);
    EXPECT_EQ(quarn::early_serial_port, 0x3f8u);
}

TEST(SetupEarlyConsole, CharactersReachScreenAndSerial) {
    fake::reset();
    uarts u;
    install(u);
    quarn::setup16_console_write("a\nb\r");
    // Each newline goes out as CR LF, while a lone CR passes through unchanged.
    EXPECT_EQ(m.screen, "a\r\nb\r");  // no serial console yet: the screen alone
    quarn::serial_port_setup(0x3f8, 115200);
    m.screen.clear();
    quarn::setup16_console_write("x\ny\r\xe9");
    EXPECT_EQ(m.screen, "x\r\ny\r\xe9");
    // Once a port is set up, the same bytes, including one above 0x7f, reach both the screen and
    // the UART.
    EXPECT_EQ(u.com1.sent, "x\r\ny\r\xe9");
}

TEST(SetupEarlyConsole, StuckTransmitterStillGetsTheCharacter) {
    fake::reset();
    uarts u;
    install(u);
    quarn::serial_port_setup(0x2f8, 9600);
    u.com2.lsr_ready = false;
    // Clears the log of the setup accesses, so the count below covers only the one character.
    m.port_log.clear();
    quarn::setup16_console_putc('Z');
    EXPECT_EQ(u.com2.sent, "Z");
    size_t lsr_reads = std::count_if(m.port_log.begin(), m.port_log.end(),
                                     [](auto& p) { return !p.write && p.port == 0x2fd; });
    // A transmitter that never reports ready is polled 65535 times, and then the character is
    // written anyway.
    EXPECT_EQ(lsr_reads, 65535u);
}

}  // namespace
