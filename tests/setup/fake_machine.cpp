/*
 * Implements the setup program's hardware seams against the one global machine m: BIOS calls, port
 * I/O, segment registers, far memory, MSRs, EFLAGS, CR0 and CPUID all work on its fields. reset()
 * must run before each test, because it rebuilds m, zeroes its 0x110000 bytes of memory and clears
 * the program's globals. The program's two exits, halt_forever and pm_switch_and_jump, never
 * return. They longjmp with 1 and 2 to the buffer that runs_to_halt set, so they may only be
 * reached from inside its fn.
 */
#include "tests/setup/fake_machine.h"

#include <cstring>

#include "extract/cpu.h"
#include "setup/machine.h"
#include "setup/video.h"

namespace fake {

machine m;
static std::jmp_buf leave;

void machine::put(uint32_t linear_address, const std::string& text) {
    // Copies text.size()+1 bytes, the NUL included, to a linear address, with no A20 wrapping.
    std::memcpy(&memory[linear_address], text.c_str(), text.size() + 1);
}

void bios_teletype_only(uint8_t int_no, const quarn::bios_reg_block& in, quarn::bios_reg_block&) {
    // Only video teletype output is recorded: AL of an AH 0x0e call is appended to screen, and
    // every other call leaves out as given.
    if (int_no == quarn::BIOS_VIDEO && in.ah == 0x0e) m.screen += static_cast<char>(in.al);
}

void install_uart(uint16_t port, std::string* serial) {
    // Offset 5 answers 0x60 and every other port answers 0; only writes to the base itself are
    // collected.
    m.port_in = [port](uint16_t p) -> uint8_t { return p == port + 5 ? 0x60 : 0x00; };
    m.port_out = [port, serial](uint16_t p, uint32_t v) {
        if (p == port) *serial += static_cast<char>(v);
    };
}

void reset() {
    std::vector<uint8_t> memory = std::move(m.memory);  // reused: cheap for the fuzzer
    m = machine{};
    // assign zeroes every byte, so nothing a previous test placed in memory survives.
    memory.assign(0x110000, 0);
    m.memory = std::move(memory);
    m.bios = [](uint8_t n, const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
        // The default BIOS answers each call with its own input registers and records only
        // teletype characters.
        out = in;
        bios_teletype_only(n, in, out);
    };
    std::memset(&quarn::setup_zero_page, 0, sizeof(quarn::setup_zero_page));
    std::memset(&quarn::setup_header, 0, sizeof(quarn::setup_header));
    std::memset(&quarn::setup16_cpu, 0, sizeof(quarn::setup16_cpu));
    std::memset(&quarn::setup_port_io, 0, sizeof(quarn::setup_port_io));
    quarn::early_serial_port = 0;
    quarn::e801_above_16m_kib = 0;
    quarn::ext_memory_kib = 0;
    quarn::host_setup_bss_end = 0x4f60;
    // The heap starts empty at the end of the host's data, 0x4f60.
    quarn::setup_heap_next = quarn::setup_heap_end = 0x4f60;
    quarn::a20_long_test = quarn::A20_LONG_TEST_ITERATIONS;
    quarn::text_segment = 0;
    quarn::graphics_mode_set = quarn::forced_columns = quarn::forced_rows = quarn::adapter_class = 0;
    quarn::video_state_reset();
    std::memset(quarn::missing_feature_words, 0, sizeof(quarn::missing_feature_words));
    // The port table as setup_main installs it, for tests that start further in.
    quarn::setup_port_io = {quarn::setup16_port_in8, quarn::setup16_port_out8, quarn::setup16_port_out16};
}

bool runs_to_halt(const std::function<void()>& fn) {
    // setjmp returns 0 on the first pass, 1 when halt_forever jumps back and 2 when
    // pm_switch_and_jump does, so only a halt yields true. The longjmp leaves fn's frames without
    // running their destructors.
    int how = setjmp(leave);
    if (how == 0) {
        fn();
        return false;
    }
    return how == 1;
}

}  // namespace fake

using fake::m;

// ---- the layout symbols and variables the image's link and entry provide ----
extern "C" {
quarn::boot_header setup_header;
uint8_t setup_bss_start[1];
uint8_t setup_bss_end[1];
uint32_t setup_heap_next;
uint32_t setup_heap_end;
}

namespace quarn {

uint32_t host_setup_bss_end;

extern "C" void bios_call(uint8_t int_no, const bios_reg_block* in, bios_reg_block* out) {
    // The answer starts as a copy of the input, so an unanswered call gets its registers back
    // unchanged. The call is logged before the handler runs, and a null out discards the answer.
    bios_reg_block result = *in;
    m.bios_log.emplace_back(int_no, *in);
    if (m.bios) m.bios(int_no, *in, result);
    if (out) *out = result;
}

extern "C" void pm_switch_and_jump(uint32_t entry, uint32_t zero_page_linear) {
    m.jumped = true;
    m.jump_entry = entry;
    m.jump_zero_page = zero_page_linear;
    // The jump is recorded before unwinding, so tests can read the entry and zero page afterwards.
    std::longjmp(fake::leave, 2);
}

void halt_forever() { std::longjmp(fake::leave, 1); }

uint16_t read_cs() { return m.cs; }
uint16_t read_ds() { return m.ds; }
uint16_t read_fs() { return m.fs; }
uint16_t read_gs() { return m.gs; }
void write_fs(uint16_t segment) { m.fs = segment; }
uint32_t read_stack_pointer() { return m.stack_pointer; }

uint8_t far_read8(uint16_t segment, uint16_t offset) {
    // Like the other far accesses, this loads fs with the segment; the command-line tests check
    // that value.
    m.fs = segment;
    return m.memory[m.linear(segment, offset)];
}
uint16_t far_read16(uint16_t segment, uint16_t offset) {
    // offset + 1 is cut to 16 bits, so a read at 0xffff takes its high byte from offset 0 of the
    // same segment.
    return static_cast<uint16_t>(far_read8(segment, offset) | far_read8(segment, offset + 1) << 8);
}
uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    // The four bytes are taken in one piece from the start's linear address.
    std::memcpy(&v, &m.memory[m.linear(segment, offset)], 4);
    m.fs = segment;
    return v;
}
void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    m.fs = segment;
    std::memcpy(&m.memory[m.linear(segment, offset)], &value, 4);
}

void fs_copy_in(void* dst, uint32_t fs_src, size_t n) {
    // Each offset is cut to 16 bits, so a copy wraps within the fs segment: 0xfffe plus 3 reaches
    // offset 1.
    for (size_t i = 0; i < n; ++i)
        static_cast<uint8_t*>(dst)[i] = m.memory[m.linear(m.fs, static_cast<uint16_t>(fs_src + i))];
}
void fs_copy_out(uint32_t fs_dst, const void* src, size_t n) {
    for (size_t i = 0; i < n; ++i)
        m.memory[m.linear(m.fs, static_cast<uint16_t>(fs_dst + i))] = static_cast<const uint8_t*>(src)[i];
}

// An unknown index reads as 0 and is added to the map.
uint64_t read_msr(uint32_t index) { return m.msr[index]; }
void write_msr(uint32_t index, uint64_t value) {
    m.msr[index] = value;
    m.msr_writes.emplace_back(index, value);
}

void cpu_pause() {}
void interrupts_off() { m.interrupts_disabled = true; }
void load_idt(const void* p) { std::memcpy(&m.idt, p, sizeof(m.idt)); }
void load_gdt(const void* p) { std::memcpy(&m.gdt, p, sizeof(m.gdt)); }
void far_call(uint32_t target) { m.far_calls.push_back(target); }

uint8_t setup16_port_in8(uint16_t port) {
    // Without port_in, every read gives 0xff; each read is logged with its value.
    uint8_t v = m.port_in ? m.port_in(port) : 0xff;
    m.port_log.push_back({false, port, v});
    return v;
}
void setup16_port_out8(uint8_t value, uint16_t port) {
    // Writes to port 0x80 still reach port_out, but they are logged only when log_delay_port is
    // set.
    if (port != 0x80 || m.log_delay_port) m.port_log.push_back({true, port, value});
    if (m.port_out) m.port_out(port, value);
}
void setup16_port_out16(uint16_t value, uint16_t port) {
    m.port_log.push_back({true, port, value});
    if (m.port_out) m.port_out(port, value);
}

uint32_t read_eflags() { return m.eflags; }
// Bits in eflags_fixed keep their old value: with 0x200000 fixed and eflags 0x2, writing 0x200002
// leaves 0x2.
void write_eflags(uint32_t value) { m.eflags = (value & ~m.eflags_fixed) | (m.eflags & m.eflags_fixed); }
uint32_t read_cr0() { return m.cr0; }
void write_cr0(uint32_t value) { m.cr0 = value; }
void cpuid(uint32_t leaf, uint32_t, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    ++m.cpuid_calls;
    fake::cpuid_regs r{};
    // The subleaf is ignored and an absent leaf answers zeros; after that, the hook may change any
    // register.
    if (auto it = m.cpuid.find(leaf); it != m.cpuid.end()) r = it->second;
    if (m.cpuid_hook) m.cpuid_hook(leaf, r);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    // Without an FPU the outputs keep whatever the caller put in them.
    if (!m.fpu) return;
    *status = 0;
    *control = 0x037f;
}

}  // namespace quarn
