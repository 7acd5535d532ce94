// The setup program's machine seam in real mode (inline assembly). Compiled for the
// image only; host tests link fakes.
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

// Implements the machine seam with inline assembly: segment registers, memory reached through FS,
// string copies into and out of the FS segment, MSRs, port I/O and the feature probe's EFLAGS,
// CR0, CPUID and FPU access. Each far access first loads FS with the given segment, so later code
// that reads FS sees the last segment used. fs_copy_in and fs_copy_out move whole dwords and then
// the leftover bytes. far_call saves every general register plus DS and ES around a loader's hook.
// halt_forever ends the program.
uint16_t read_cs() { uint16_t v; asm volatile("movw %%cs, %0" : "=r"(v)); return v; }
uint16_t read_ds() { uint16_t v; asm volatile("movw %%ds, %0" : "=r"(v)); return v; }
uint16_t read_fs() { uint16_t v; asm volatile("movw %%fs, %0" : "=r"(v)); return v; }
uint16_t read_gs() { uint16_t v; asm volatile("movw %%gs, %0" : "=r"(v)); return v; }
void write_fs(uint16_t segment) { asm volatile("movw %0, %%fs" : : "rm"(segment)); }

// Reads all 32 bits of ESP.
uint32_t read_stack_pointer() {
    uint32_t v;
    asm volatile("movl %%esp, %0" : "=r"(v));
    return v;
}

uint8_t far_read8(uint16_t segment, uint16_t offset) {
    uint8_t v;
    write_fs(segment);
    // The offset is widened into a 32-bit register for the address, and the "memory" clobber stops
    // the compiler from moving other memory accesses across this read, which it cannot see.
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(static_cast<uint32_t>(offset)) : "memory");
    return v;
}

uint16_t far_read16(uint16_t segment, uint16_t offset) {
    uint16_t v;
    write_fs(segment);
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(static_cast<uint32_t>(offset)) : "memory");
    return v;
}

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    write_fs(segment);
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(static_cast<uint32_t>(offset)) : "memory");
    return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    write_fs(segment);
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(static_cast<uint32_t>(offset)) : "memory");
}

// The source is FS:ESI through a segment override and the destination is ES:EDI, so dst must be
// addressable through ES. For example, n = 10 copies 2 dwords, then 2 bytes.
void fs_copy_in(void* dst, uint32_t fs_src, size_t n) {
    uint32_t words = n / 4, bytes = n % 4;
    // rep movsl leaves ECX at zero, and ECX is then reloaded with the byte remainder for rep
    // movsb.
    asm volatile("rep movsl %%fs:(%%esi), %%es:(%%edi)\n\t"
                 "movl %3, %%ecx\n\t"
                 "rep movsb %%fs:(%%esi), %%es:(%%edi)"
                 : "+D"(dst), "+S"(fs_src), "+c"(words)
                 : "r"(bytes)
                 : "memory");
}

// ES is pushed and popped around the copy, so the caller's ES survives.
void fs_copy_out(uint32_t fs_dst, const void* src, size_t n) {
    uint32_t words = n / 4, bytes = n % 4;
    // MOVS always writes through ES: point ES at the FS segment for the copy.
    asm volatile("pushw %%es\n\t"
                 "pushw %%fs\n\t"
                 "popw %%es\n\t"
                 "rep movsl (%%esi), %%es:(%%edi)\n\t"
                 "movl %3, %%ecx\n\t"
                 "rep movsb (%%esi), %%es:(%%edi)\n\t"
                 "popw %%es"
                 : "+D"(fs_dst), "+S"(src), "+c"(words)
                 : "r"(bytes)
                 : "memory");
}

uint64_t read_msr(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
    // RDMSR returns the high half in EDX and the low half in EAX.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void write_msr(uint32_t index, uint64_t value) {
    asm volatile("wrmsr"
                 :
                 : "c"(index), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}

void cpu_pause() { asm volatile("pause"); }
void interrupts_off() { asm volatile("cli" ::: "memory"); }
// The l suffix selects 32-bit operand size, so all 32 bits of the base are loaded rather than 24.
void load_idt(const void* p) { asm volatile("lidtl %0" : : "m"(*static_cast<const descriptor_pointer*>(p))); }
void load_gdt(const void* p) { asm volatile("lgdtl %0" : : "m"(*static_cast<const descriptor_pointer*>(p))); }

// A static variable, so lcallw can take its memory operand: the 16-bit offset first, then the
// 16-bit segment, which is the little-endian layout of (segment << 16) | offset.
static uint32_t far_call_target;
void far_call(uint32_t target) {
    far_call_target = target;  // offset in the low half, segment in the high half
    // The hook may change any register, so all general registers, DS and ES are saved and restored
    // around the call.
    asm volatile("pushal\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "lcallw *%0\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popal"
                 :
                 : "m"(far_call_target)
                 : "memory", "cc");
}

uint8_t QUARN_HELPER(port_in8)(uint16_t port) {
    uint8_t v;
    // With the "Nd" constraint, a constant port below 256 becomes an immediate operand; any other
    // port goes through DX.
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void QUARN_HELPER(port_out8)(uint8_t value, uint16_t port) {
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}
void QUARN_HELPER(port_out16)(uint16_t value, uint16_t port) {
    asm volatile("outw %0, %w1" : : "a"(value), "Nd"(port));
}

// ---- the feature probe's seams ----
uint32_t read_eflags() {
    uint32_t v;
    asm volatile("pushfl\n\tpopl %0" : "=r"(v));
    return v;
}
void write_eflags(uint32_t value) { asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "cc", "memory"); }
uint32_t read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
void write_cr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    uint32_t a, b, c, d;
    // The subleaf goes in ECX, which some leaves read.
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}
void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    // The "+m" constraint marks both values as read as well, so whatever the caller stored stays
    // there if no FPU answers and nothing is stored.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

void halt_forever() {
    // HLT returns after any interrupt, so it is repeated forever.
    for (;;) asm volatile("hlt");
}

}  // namespace quarn
