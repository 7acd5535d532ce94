/*
 * Implements the host side of the platform seam, which tests inspect through the fake namespace.
 * phys_ptr, halt_forever, the port routines and EFLAGS, CR0, CPUID and FPU access all read or
 * record state held here. Memory, the halt counter, port inputs and the highest address are
 * file-local globals; the port log and processor state are function-local statics. reset returns
 * all of them to their defaults and should run before each test. halt_forever aborts unless
 * run_until_halt is active, and leaves it by longjmp.
 */
#include "tests/extract/fake_platform.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extract/platform.h"

namespace quarn {
namespace fake {
namespace {

// A guard beyond the end lets a caller index a few bytes past the last valid address
// without the fake itself corrupting anything.
uint8_t memory[FAKE_PHYS_SIZE + 64];
// Largest address passed to phys_ptr since the last reset.
uint32_t highest_address;
// Jump buffer of the innermost run_until_halt in progress, or null outside any.
jmp_buf* active_halt;
uint32_t halts;
std::map<uint16_t, uint8_t> port_inputs;

void check_range(uint32_t address, uint32_t length) {
    // Written as a subtraction so that address + length cannot wrap; address FAKE_PHYS_SIZE with
    // length 0 still passes.
    if (address > FAKE_PHYS_SIZE || length > FAKE_PHYS_SIZE - address) {
        fprintf(stderr, "fake platform: physical address %#x (+%u) is outside the fake memory\n",
                address, length);
        abort();
    }
}

}  // namespace

uint8_t* phys_memory() { return memory; }

void phys_fill(uint32_t address, const void* bytes, uint32_t length) {
    check_range(address, length);
    ::memcpy(memory + address, bytes, length);
}

void phys_write_string(uint32_t address, const std::string& text) {
    // size + 1 also copies the terminating NUL that c_str supplies.
    phys_fill(address, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

std::string phys_read(uint32_t address, uint32_t length) {
    check_range(address, length);
    return std::string(reinterpret_cast<const char*>(memory + address), length);
}

uint32_t phys_highest_address() { return highest_address; }

bool run_until_halt(const std::function<void()>& fn) {
    jmp_buf here;
    // Saving the outer buffer lets run_until_halt nest; it is restored on both the normal and the
    // halt path.
    jmp_buf* outer = active_halt;
    active_halt = &here;
    // setjmp returns 0 on the first pass and 1 when halt_forever longjmps back here.
    if (setjmp(here) == 0) {
        fn();
        active_halt = outer;
        return false;
    }
    active_halt = outer;
    return true;
}

uint32_t halt_count() { return halts; }

std::vector<port_call>& port_calls() {
    static std::vector<port_call> calls;
    return calls;
}

void set_port_input(uint16_t port, uint8_t value) { port_inputs[port] = value; }

fake_cpu_state& cpu() {
    static fake_cpu_state state;
    return state;
}

void reset() {
    ::memset(memory, 0, sizeof memory);
    highest_address = 0;
    halts = 0;
    port_calls().clear();
    port_inputs.clear();
    cpu() = fake_cpu_state{};
}

std::string screen_row(uint32_t text_base, uint32_t columns, uint32_t row) {
    std::string text;
    for (uint32_t x = 0; x < columns; ++x) {
        // Steps two bytes per cell and reads only the character byte, with the row stride given by
        // columns.
        text += static_cast<char>(memory[text_base + 2 * (row * columns + x)]);
    }
    return text;
}

}  // namespace fake

// ---- the seam itself ----

volatile uint8_t* phys_ptr(uint32_t physical_address) {
    fake::check_range(physical_address, 1);
    // Records the highest address asked for, so byte-wise scanners show how far they read.
    if (physical_address > fake::highest_address) fake::highest_address = physical_address;
    return fake::memory + physical_address;
}

void halt_forever() {
    // The count rises before the jump, so halt_count sees every halt.
    ++fake::halts;
    if (fake::active_halt == nullptr) {
        fprintf(stderr, "fake platform: halt_forever reached outside run_until_halt\n");
        abort();
    }
    longjmp(*fake::active_halt, 1);
}

uint8_t port_in8(uint16_t port) {
    auto it = fake::port_inputs.find(port);
    // Ports with no scripted input read as 0xff.
    uint8_t value = it == fake::port_inputs.end() ? 0xff : it->second;
    fake::port_calls().push_back({'r', port, value});
    return value;
}

void port_out8(uint8_t value, uint16_t port) { fake::port_calls().push_back({'b', port, value}); }

void port_out16(uint16_t value, uint16_t port) { fake::port_calls().push_back({'w', port, value}); }

uint32_t read_eflags() { return fake::cpu().eflags; }

void write_eflags(uint32_t value) {
    fake::fake_cpu_state& c = fake::cpu();
    // Only bits in eflags_writable take the new value: with eflags 0x46 and only AC writable,
    // writing ID leaves 0x46.
    c.eflags = (c.eflags & ~c.eflags_writable) | (value & c.eflags_writable);
}

uint32_t read_cr0() { return fake::cpu().cr0; }

void write_cr0(uint32_t value) {
    fake::cpu().cr0 = value;
    fake::cpu().cr0_writes.push_back(value);
}

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
           uint32_t* edx) {
    fake::fake_cpu_state& c = fake::cpu();
    c.cpuid_calls.push_back({leaf, subleaf});
    fake::cpuid_result r{};
    auto it = c.leaves.find({leaf, subleaf});
    // An unscripted leaf and subleaf pair answers all zeros; every call is logged first either
    // way.
    if (it != c.leaves.end()) r = it->second;
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    fake::fake_cpu_state& c = fake::cpu();
    ++c.fpu_inits;
    // With no FPU the outputs stay unwritten, so the caller's initial values decide the result.
    if (c.fpu_present) {
        *status = c.fpu_status;
        *control = c.fpu_control;
    }
}

}  // namespace quarn
