// For fuzz targets with one costly input mode, chosen by a flag bit: the fuzzer keeps
// inputs of that mode for what they cover, but most of their mutants lose the flag, so
// the mode stays fuzzed in about one run of eight at most and the rest run at full
// speed. A target calls this from its LLVMFuzzerCustomMutator.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace quarn::fuzz {

inline size_t mutate_keeping_flag_rare(uint8_t* data, size_t size, size_t max_size, unsigned seed,
                                       size_t flag_offset, uint8_t flag) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size > flag_offset && seed % 8 != 0) data[flag_offset] &= static_cast<uint8_t>(~flag);
    return size;
}

}  // namespace quarn::fuzz
