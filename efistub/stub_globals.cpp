// The stub's globals and its common release step, in a file of their own so that code
// which needs only these (the text side and its tests) does not pull in the main sequence.
#include "efistub/stub.h"

namespace quarn {

EFI_SYSTEM_TABLE *stub_system_table;
EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_attribute_protocol;

void free_pool_ptr(void *pointer_variable) {
    void *block = *static_cast<void **>(pointer_variable);
    if (block != nullptr) boot_services()->FreePool(block);
}

}  // namespace quarn
