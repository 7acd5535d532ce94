// Constants of the core's VGA text console (the routines are declared in core.h).
#pragma once

#include <stdint.h>

namespace quarn {

inline constexpr uint32_t VGA_TEXT_BASE_COLOUR = 0xb8000;
inline constexpr uint32_t VGA_TEXT_BASE_MONOCHROME = 0xb0000;
inline constexpr uint32_t VGA_CRTC_PORT_COLOUR = 0x3d4;
inline constexpr uint32_t VGA_CRTC_PORT_MONOCHROME = 0x3b4;
inline constexpr uint8_t VGA_CRTC_CURSOR_HIGH = 0x0e;
inline constexpr uint8_t VGA_CRTC_CURSOR_LOW = 0x0f;

// Digits of console_print_number are built in a buffer this long, NUL included.
inline constexpr uint32_t NUMBER_BUFFER_SIZE = 48;

}  // namespace quarn
