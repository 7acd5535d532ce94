// A fake real-mode PC behind the setup program's seams: memory with an A20 gate, a BIOS
// that tests program per interrupt, I/O ports, a CPUID table, MSRs, and the two ways
// the program leaves (halt_forever and the jump to protected mode).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup/setup.h"

namespace fake {

struct port_access {
    bool write;
    uint16_t port;
    uint32_t value;
    bool operator==(const port_access&) const = default;
};

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

struct machine {
    // Memory below 1 MiB + 64 KiB; with A20 off, linear addresses wrap at 1 MiB.
    std::vector<uint8_t> memory;  // 0x110000 bytes after reset()
    bool a20 = false;

    uint16_t cs = 0x1000, ds = 0x1000, fs = 0, gs = 0;
    uint32_t stack_pointer = 0xfff0;

    // BIOS: called for every bios_call; the default answers nothing (out = in).
    std::function<void(uint8_t, const quarn::bios_reg_block&, quarn::bios_reg_block&)> bios;
    std::vector<std::pair<uint8_t, quarn::bios_reg_block>> bios_log;
    std::string screen;  // what INT 10h AH=0Eh printed

    // Ports: reads answer through port_in (0xff, no device, by default).
    std::function<uint8_t(uint16_t)> port_in;
    std::function<void(uint16_t, uint32_t)> port_out;
    std::vector<port_access> port_log;
    bool log_delay_port = false;  // port 0x80 writes are frequent; off by default

    // Processor.
    uint32_t eflags = 0x2;
    uint32_t eflags_fixed = 0;  // bits that cannot change
    uint32_t cr0 = 0x10;
    bool fpu = true;
    std::map<uint32_t, cpuid_regs> cpuid;  // by leaf (subleaf ignored); absent leaves give 0
    std::function<void(uint32_t, cpuid_regs&)> cpuid_hook;  // may change an answer
    std::map<uint32_t, uint64_t> msr;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    int cpuid_calls = 0;

    // What the mode switch did.
    bool interrupts_disabled = false;
    std::vector<uint32_t> far_calls;
    quarn::descriptor_pointer idt{0xffff, 0xffffffff}, gdt{0xffff, 0xffffffff};
    bool jumped = false;
    uint32_t jump_entry = 0, jump_zero_page = 0;

    uint32_t linear(uint16_t segment, uint16_t offset) const {
        uint32_t a = segment * 16u + offset;
        return a20 ? a : (a & 0xfffff);
    }
    void put(uint32_t linear_address, const std::string& text);  // with its NUL
};

extern machine m;

// A fresh machine and a fresh setup program state (its data cleared, header blank).
void reset();

// Runs fn until it returns, halts or jumps to protected mode; true when it halted.
bool runs_to_halt(const std::function<void()>& fn);

// A BIOS teletype that records the characters, for the tests that need only that.
void bios_teletype_only(uint8_t int_no, const quarn::bios_reg_block& in, quarn::bios_reg_block& out);

// A UART at port that is always ready; what reaches its THR is appended to serial.
void install_uart(uint16_t port, std::string* serial);

}  // namespace fake

using fake::m;
