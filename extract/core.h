// What the pieces of the extraction core call across their files, and what the
// image layout and the UEFI stub take from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quarn/boot_params.h"

namespace quarn {

// A routine that takes one message text: fatal_halt, or the UEFI stub's reporter.
using error_callback = void (*)(const char* message);

// ---- kernel link map and payload constants ----
inline constexpr uint32_t kernel_load_address = 0x1000000;
inline constexpr uint32_t kernel_virtual_load_address = 0xC1000000;

// Derived from the kernel when the image is built; quarn-mkimage writes the values
// into the image (found by symbol name), so they stay in a section of their own.
struct kernel_layout_constants {
    uint32_t kernel_init_size;
    uint32_t kernel_init_text_size;
    uint32_t kernel_init_text_offset;
    uint32_t kernel_text_size;
    uint32_t compressed_payload_length;
    uint32_t unpacked_image_length;
};
static_assert(sizeof(kernel_layout_constants) == 24);

#ifdef QUARN_HOST
#define QUARN_BUILD_CONST  // host tests set the build values per case
#else
#define QUARN_BUILD_CONST const
#endif
// Plain (unmangled) names, so the image tool finds them in the linked image.
extern "C" QUARN_BUILD_CONST kernel_layout_constants kernel_layout;
extern "C" QUARN_BUILD_CONST uint32_t relocation_limit;

// Start of compressed_payload: a symbol of the image layout; host tests point it at
// their own buffer.
const uint8_t* compressed_payload_address();

// ---- heap (heap.cpp) ----
inline constexpr uint32_t HEAP_SIZE = 0x10000;
extern uint8_t heap_area[HEAP_SIZE];
extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_next;
extern uint32_t heap_live_count;
void* malloc(int32_t size);
void free(void* block);

// ---- unpacking (unpack.cpp) ----
uint32_t unpack_kernel_image(uintptr_t output, uint32_t load_address, error_callback error,
                             uintptr_t context);

// ---- console and halt (console.cpp) ----
struct port_io_table {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};
uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);
extern port_io_table core_port_io;
extern uint32_t console_columns;
extern uint32_t console_rows;
extern uint32_t vga_text_base;
extern uint32_t vga_crtc_port;
void vga_write_string(const char* s);
void vga_scroll_up();
void console_write(const char* s);
void console_print_number(uint32_t value, uint32_t base, uint32_t minimum_digits);
void console_print_hex(uint32_t value);
void console_print_dec(uint32_t value);
void print_warning(const char* message);
[[noreturn]] void fatal_halt(const char* message);

// ---- decompressor main (main.cpp) ----
extern zero_page* saved_zero_page;
// Called by the 32-bit entry (cdecl): returns the kernel's entry address.
extern "C" uint32_t decompressor_main(zero_page* zp, uint32_t output);

}  // namespace quarn
