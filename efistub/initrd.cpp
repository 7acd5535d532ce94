#include "efistub/steps.h"

namespace quarn {

// No initrd source is looked at yet: the kernel starts without one.
EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, uint32_t, initrd_record **) {
    return EFI_SUCCESS;
}

}  // namespace quarn
