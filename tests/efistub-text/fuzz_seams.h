#pragma once

#include <stddef.h>

namespace quarn::fuzz {
extern size_t last_pool_size;  // size of the latest allocate_loader_pool block
}
