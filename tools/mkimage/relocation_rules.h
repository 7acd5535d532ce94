// What a relocation of the kernel may reach. The image adjusts only the words its list
// names and leaves every other reference as it is, so a reference is taken only where the
// kernel gets what it means wherever the image places it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_rules.h"

namespace quarn::mkimage {

// Kernel-virtual addresses of the words that hold absolute addresses, from the relocation
// sections that apply to loaded sections, each entry held to the rules; refuses (naming
// `name`) an entry that breaks one. `segments` are the kernel's PT_LOAD segments, as
// check_kernel_segments gives them. What the kernel builds with but probably should not
// goes to `warnings`, one for each symbol or target however many places refer to it.
std::vector<named_word> collect_relocations(const elf_file& elf, const std::string& name,
                                            const std::vector<elf32_program_header>& segments,
                                            std::vector<std::string>* warnings);

}  // namespace quarn::mkimage
