#include "efistub/steps.h"

namespace quarn {

EFI_STATUS install_random_seed_table() { return EFI_SUCCESS; }

}  // namespace quarn
