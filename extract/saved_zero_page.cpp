// The core's pointer to the current zero_page: set by decompressor_main on the BIOS
// and 32-bit paths, by the UEFI stub on its own path. Kept apart so that the console
// and the command-line wrappers can be linked without the main routine.
#include "extract/core.h"

namespace quarn {

zero_page* saved_zero_page;

}  // namespace quarn
