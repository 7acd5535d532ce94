// Included first in every 32-bit C++ file of the image. All the image's symbols are
// defined inside the image, so declarations are hidden too: the compiler then reaches
// extern data relative to its GOT base instead of through GOT entries, which a static
// link would turn into absolute addresses.
#pragma GCC visibility push(hidden)
