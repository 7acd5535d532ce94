#include "efistub/steps.h"

namespace quarn {

// The state is not read yet; 0 leaves the record's secure_boot unset.
uint32_t query_secure_boot_state() { return 0; }

}  // namespace quarn
