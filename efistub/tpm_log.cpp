#include "efistub/steps.h"

namespace quarn {

EFI_STATUS install_tpm_event_log_table() { return EFI_SUCCESS; }

}  // namespace quarn
