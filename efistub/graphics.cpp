#include "efistub/steps.h"

namespace quarn {

EFI_STATUS configure_graphics_output(display_info *) { return EFI_SUCCESS; }

}  // namespace quarn
