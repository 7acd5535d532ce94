// The 16-bit setup program of the BIOS path: what its files call across each other.
// Pointers are offsets in the setup segment (DS = ES = SS = CS once the entry ran).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "extract/core.h"
#include "extract/cpu.h"
#include "quarn/boot_params.h"

namespace quarn {

// ---- layout symbols of the setup part (the image's linker script defines them) ----
extern "C" boot_header setup_header;
extern "C" const uint32_t setup_signature;
extern "C" uint8_t setup_bss_start[];
extern "C" uint8_t setup_bss_end[];
// The setup heap: a bump area from the end of the zero-initialised data up to
// setup_heap_end; both start at setup_bss_end (an empty heap). Initialised data.
extern "C" uint32_t setup_heap_next;
extern "C" uint32_t setup_heap_end;
// Offset of the end of the zero-initialised data in the setup segment.
#ifdef QUARN_HOST
extern uint32_t host_setup_bss_end;  // host tests choose it
inline uint32_t setup_bss_end_offset() { return host_setup_bss_end; }
#else
inline uint32_t setup_bss_end_offset() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(setup_bss_end));
}
#endif

inline constexpr uint16_t SETUP_STACK_SIZE = 0x400;
inline constexpr uint32_t HEAP_END_PTR_BIAS = 0x200;  // heap_end_ptr counts from offset 0x200
inline constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
inline constexpr uint16_t OLD_CMDLINE_MAGIC_OFFSET = 0x20;
inline constexpr uint16_t OLD_CMDLINE_OFFSET_OFFSET = 0x22;
inline constexpr uint16_t OLD_CMDLINE_SEGMENT = 0x9000;
inline constexpr uint32_t REAL_MODE_LIMIT = 0xfffff;  // highest linear address real mode reaches
inline constexpr char BEL = 0x07;

// ---- entry (entry16.S calls these) ----
// The entry's stack rule: the stack top for the given state of the loader. sp is the
// loader's SP when it entered with SS = DS, else STACK_NOT_SHARED.
inline constexpr uint32_t STACK_NOT_SHARED = 0x10000;
#if defined(__i386__)
#define QUARN_REGPARM3 __attribute__((regparm(3)))  // arguments in EAX, EDX, ECX
#else
#define QUARN_REGPARM3  // 64-bit host builds (fuzzing) pass them in registers anyway
#endif
extern "C" QUARN_REGPARM3 uint32_t setup_stack_top(uint32_t sp, uint32_t loadflags, uint32_t heap_end_ptr);
extern "C" [[noreturn]] void setup_main();

// ---- BIOS services (bios_call.S, bios.cpp) ----
struct __attribute__((packed)) bios_reg_block {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    union { uint32_t ebp; uint16_t bp; };
    uint32_t esp;
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};
static_assert(offsetof(bios_reg_block, esi) == 0x04);
static_assert(offsetof(bios_reg_block, ebp) == 0x08);
static_assert(offsetof(bios_reg_block, esp) == 0x0c);
static_assert(offsetof(bios_reg_block, ebx) == 0x10);
static_assert(offsetof(bios_reg_block, bh) == 0x11);
static_assert(offsetof(bios_reg_block, edx) == 0x14);
static_assert(offsetof(bios_reg_block, dh) == 0x15);
static_assert(offsetof(bios_reg_block, ecx) == 0x18);
static_assert(offsetof(bios_reg_block, ch) == 0x19);
static_assert(offsetof(bios_reg_block, eax) == 0x1c);
static_assert(offsetof(bios_reg_block, ah) == 0x1d);
static_assert(offsetof(bios_reg_block, gs) == 0x20);
static_assert(offsetof(bios_reg_block, fs) == 0x22);
static_assert(offsetof(bios_reg_block, es) == 0x24);
static_assert(offsetof(bios_reg_block, ds) == 0x26);
static_assert(offsetof(bios_reg_block, eflags) == 0x28);
static_assert(sizeof(bios_reg_block) == 44);

inline constexpr uint32_t EFLAGS_CF = 0x0001;
inline constexpr uint32_t EFLAGS_ZF = 0x0040;

inline constexpr uint8_t BIOS_VIDEO = 0x10;
inline constexpr uint8_t BIOS_SYSTEM = 0x15;
inline constexpr uint8_t BIOS_KEYBOARD = 0x16;

// Issues INT int_no with the registers of *in; stores the registers after it into *out
// when out is not null.
extern "C" void bios_call(uint8_t int_no, const bios_reg_block* in, bios_reg_block* out);
void bios_regs_reset(bios_reg_block* block);

// ---- the record and the port table of this program (main.cpp) ----
extern zero_page setup_zero_page;
extern port_io_table setup_port_io;

// ---- memory detection (memory.cpp) ----
inline constexpr uint32_t E820_SIGNATURE = 0x534d4150;  // "SMAP"
inline constexpr uint32_t E801_LOW_LIMIT_KIB = 0x3c00;  // 1 MiB to 16 MiB
inline constexpr uint32_t EXTENDED_MEMORY_START = 0x100000;  // where E801 and 88h count from
void memory_map_collect();
// E801's second figure (RAM from 16 MiB) in KiB, kept for the RAM check; 0 without E801.
extern uint32_t e801_above_16m_kib;
// The 88h size in KiB when the call succeeded, kept for the RAM check; 0 otherwise. (The
// record's extended_memory_kib takes the answer whatever the carry flag says.)
extern uint16_t ext_memory_kib;
// Where the RAM that holds `address` without a gap ends, by the map memory_map_collect
// left: E820 (adjacent RAM ranges count as one; memory it also lists as any other type is
// not RAM), else E801's figure from 16 MiB (for an address at or above 16 MiB, where the
// kernel's memory lies), else the 88h size from 1 MiB of a call that succeeded. `address`
// itself when no RAM holds it; no end at all (~0) when there is no map, or only an 88h
// size at a BIOS's cap.
uint64_t ram_run_end(uint32_t address);

// ---- A20 (a20.cpp) ----
#ifdef QUARN_HOST
#define QUARN_SETUP_TUNABLE
#else
#define QUARN_SETUP_TUNABLE const
#endif
inline constexpr uint32_t A20_LONG_TEST_ITERATIONS = 0x200000;
extern QUARN_SETUP_TUNABLE uint32_t a20_long_test;
void port_delay();
int kbc_drain();
uint32_t a20_wrap_test(uint32_t iterations);
int a20_gate_open();

// ---- protected mode (pm.cpp, pmjump.S) ----
[[noreturn]] void enter_protected_mode();
extern "C" [[noreturn]] void pm_switch_and_jump(uint32_t entry, uint32_t zero_page_linear);
struct __attribute__((packed)) descriptor_pointer {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(descriptor_pointer) == 6);
extern const uint64_t pm_gdt[5];
extern descriptor_pointer pm_gdt_pointer;

// ---- CPU check (cpu_check.cpp) ----

inline constexpr int32_t REQUIRED_LEVEL = 6;
extern const uint32_t required_feature_words[CPU_FEATURE_WORDS];
extern uint32_t missing_feature_words[CPU_FEATURE_WORDS];
int cpu_requirements_check();
int cpu_level_probe(int32_t* level, int32_t* required_level, const uint32_t** missing);
uint32_t cpu_missing_features();
int cpu_vendor_is_intel();
int xeon_phi_x200_refuse();
int32_t setup_cpu_level();

// ---- consoles (console.cpp) ----
extern uint32_t early_serial_port;
inline constexpr uint32_t UART_CLOCK_RATE = 115200;
inline constexpr int32_t UART_DEFAULT_RATE = 9600;
void bios_teletype_putc(int c);
void setup16_console_putc(int c);
void setup16_console_write(const char* s);
void serial_port_setup(uint32_t port, int32_t rate);
void early_console_from_cmdline();

// ---- formatted output (printf.cpp) ----
inline constexpr uint32_t FMT_ZERO_PAD = 0x01;
inline constexpr uint32_t FMT_SIGNED = 0x02;
inline constexpr uint32_t FMT_PLUS = 0x04;
inline constexpr uint32_t FMT_SPACE = 0x08;
inline constexpr uint32_t FMT_LEFT = 0x10;
inline constexpr uint32_t FMT_LOWER = 0x20;
inline constexpr uint32_t FMT_PREFIX = 0x40;
char* format_integer(char* out, uint32_t value, int base, int32_t width, int32_t precision,
                     uint32_t flags);
int setup16_vsprintf(char* buffer, const char* format, va_list args);
int setup16_sprintf(char* buffer, const char* format, ...);
int setup16_printf(const char* format, ...);

// ---- helpers of this program only (helpers16.cpp) ----
int isxdigit(int c);
void* setup16_memcpy(void* dst, const void* src, size_t n);
void* setup16_memset(void* dst, int value, size_t n);
// Copies with the source (in) or the destination (out) in the FS segment.
void fs_copy_in(void* dst, uint32_t fs_src, size_t n);
void fs_copy_out(uint32_t fs_dst, const void* src, size_t n);

// ---- video state (video.cpp) ----
inline constexpr uint16_t TEXT_SEGMENT_COLOUR = 0xb800;
inline constexpr uint16_t TEXT_SEGMENT_MONO = 0xb000;
inline constexpr uint32_t ADAPTER_CLASS_CGA = 0;
inline constexpr uint32_t ADAPTER_CLASS_EGA = 1;
inline constexpr uint32_t ADAPTER_CLASS_VGA = 2;
extern uint16_t text_segment;
extern uint32_t graphics_mode_set;
extern uint32_t forced_columns;
extern uint32_t forced_rows;
extern uint32_t adapter_class;
void cursor_capture();
void video_state_capture();
void video_mode_select();

}  // namespace quarn
