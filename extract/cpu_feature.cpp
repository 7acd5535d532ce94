// The core-only feature test (the setup program tests its words itself).
#include "extract/cpu.h"

namespace quarn {

int cpu_has_feature(uint32_t bit) {
    collect_cpu_features();
    // Bits past the last word are not features of this record.
    if (bit >= CPU_FEATURE_WORDS * 32) return 0;
    return (cpu.feature_words[bit / 32] >> (bit % 32)) & 1;
}

}  // namespace quarn
