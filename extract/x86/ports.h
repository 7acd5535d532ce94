// Single-instruction port routines. The core declares them in core.h; the setup
// program compiles ports.cpp again as 16-bit code and gets them as setup16_ copies.
#pragma once

#include <stdint.h>

#include "quarn/helper_name.h"

namespace quarn {

uint8_t QUARN_HELPER(port_in8)(uint16_t port);
void QUARN_HELPER(port_out8)(uint8_t value, uint16_t port);
void QUARN_HELPER(port_out16)(uint16_t value, uint16_t port);

}  // namespace quarn
