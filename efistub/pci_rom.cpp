#include "efistub/steps.h"

namespace quarn {

void record_pci_option_roms(zero_page *) {}

}  // namespace quarn
