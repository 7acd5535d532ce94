// Host fakes behind the extraction core's platform seam (extract/platform.h and the
// port routines): a fake physical memory, a halt that returns to the test, recorded
// port calls and a scripted processor. Tests of other folders link this library too.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "extract/core.h"

namespace quarn::fake {

// Physical addresses [0, FAKE_PHYS_SIZE) exist: the first MiB with the BIOS areas and
// text buffers, and room above it for command lines and firmware tables.
inline constexpr uint32_t FAKE_PHYS_SIZE = 0x200000;

uint8_t* phys_memory();  // FAKE_PHYS_SIZE bytes; phys_ptr(a) is phys_memory() + a
void phys_fill(uint32_t address, const void* bytes, uint32_t length);
void phys_write_string(uint32_t address, const std::string& text);  // with its NUL
std::string phys_read(uint32_t address, uint32_t length);
// The highest address phys_ptr was asked for since the last reset (byte-wise readers
// such as the command-line scanners show how far they looked).
uint32_t phys_highest_address();

// Runs fn; true when it ended in halt_forever (fn's own frames are left by longjmp, so
// fn should hold nothing that needs a destructor).
bool run_until_halt(const std::function<void()>& fn);
uint32_t halt_count();

// Every port routine call, in order. kind is 'r' (port_in8), 'b' (port_out8) or
// 'w' (port_out16).
struct port_call {
    char kind;
    uint16_t port;
    uint16_t value;
    bool operator==(const port_call&) const = default;
};
std::vector<port_call>& port_calls();
void set_port_input(uint16_t port, uint8_t value);  // port_in8 answers 0xff otherwise

// Scripted processor for the feature probe.
struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};
struct fake_cpu_state {
    uint32_t eflags = 0x2;
    uint32_t eflags_writable = 0;  // bits that write_eflags can change
    uint32_t cr0 = 0x11;
    bool fpu_present = false;
    uint16_t fpu_status = 0;        // what FNSTSW stores when the FPU is present
    uint16_t fpu_control = 0x037f;  // what FNSTCW stores
    std::map<std::pair<uint32_t, uint32_t>, cpuid_result> leaves;  // missing: all 0
    std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls;
    std::vector<uint32_t> cr0_writes;
    uint32_t fpu_inits = 0;
};
fake_cpu_state& cpu();

// Clears the fake memory, the port log and inputs, the processor and the halt count.
void reset();

// Screen helpers for the core's console: the character bytes of one row, and a
// console switched on at the given text buffer over the zero_page zp.
std::string screen_row(uint32_t text_base, uint32_t columns, uint32_t row);
inline void console_on(zero_page* zp, uint32_t columns, uint32_t rows,
                       uint32_t text_base = 0xb8000, uint32_t crtc_port = 0x3d4) {
    saved_zero_page = zp;
    console_columns = columns;
    console_rows = rows;
    vga_text_base = text_base;
    vga_crtc_port = crtc_port;
    core_port_io = {port_in8, port_out8, port_out16};
}
inline void console_off() {
    console_columns = 0;
    console_rows = 0;
    vga_text_base = 0;
    vga_crtc_port = 0;
    core_port_io = {};
}

}  // namespace quarn::fake
