// Places a block at a randomly chosen aligned position inside an address window, in
// free conventional memory, preferring memory the firmware marks as more reliable.
#include "efistub/stub.h"

namespace quarn {

namespace {

uint32_t highest_bit(uint32_t value) {
    uint32_t bit = 0;
    while (value >>= 1) bit++;
    return bit;
}

bool is_reliable(const EFI_MEMORY_DESCRIPTOR *d) {
    return (d->Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

uint64_t align_up(uint64_t value, uint32_t shift) {
    uint64_t mask = (uint64_t(1) << shift) - 1;
    return (value + mask) & ~mask;
}

// Aligned start positions at which [position, position + size) lies in the descriptor's
// free range and in [min, max].
uint32_t count_slots(const EFI_MEMORY_DESCRIPTOR *d, uint64_t size, uint32_t shift, uint64_t min,
                     uint64_t max) {
    if (d->Type != EfiConventionalMemory) return 0;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
    uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
    if (end > max) end = max;
    if (end < size) return 0;
    uint64_t first = align_up(d->PhysicalStart > min ? d->PhysicalStart : min, shift);
    uint64_t last = ((end + 1 - size) >> shift) << shift;
    if (last < first) return 0;
    return static_cast<uint32_t>((last - first) >> shift) + 1;
}

}  // namespace

EFI_STATUS alloc_aligned_slot(uint32_t size, uint32_t alignment, uint32_t *address_out,
                              uint32_t random, uint32_t memory_type, uint32_t min, uint32_t max) {
    memory_map_record *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, 0);
    if (status != EFI_SUCCESS) return status;

    uint32_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
    uint32_t shift = highest_bit(align);
    if (min == 0) min = align;
    uint64_t block = uint64_t(((size - 1) | (EFI_PAGE_SIZE - 1))) + 1;
    uint32_t count = map->memory_map_size / map->descriptor_size;

    // The private copy's VirtualStart fields carry each descriptor's slot count from the
    // first pass to the second.
    uint32_t total = 0, reliable_total = 0;
    for (uint32_t i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
        uint32_t slots = count_slots(d, block, shift, min, max);
        d->VirtualStart = slots;
        total += slots;
        if (is_reliable(d)) reliable_total += slots;
    }
    bool reliable_only = reliable_total != 0;
    if (reliable_only) total = reliable_total;

    uint32_t n = static_cast<uint32_t>((uint64_t(total) * random) >> 32);
    status = EFI_OUT_OF_RESOURCES;
    for (uint32_t i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
        if (reliable_only && !is_reliable(d)) continue;
        uint32_t slots = static_cast<uint32_t>(d->VirtualStart);
        if (n >= slots) {
            n -= slots;
            continue;
        }
        uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : min;
        // A power of two (the caller's duty), so masking rounds up to it.
        EFI_PHYSICAL_ADDRESS address =
            ((start + align - 1) & ~uint64_t(align - 1)) + uint64_t(n) * align;
        status = boot_services()->AllocatePages(AllocateAddress,
                                                static_cast<EFI_MEMORY_TYPE>(memory_type),
                                                static_cast<UINTN>(block >> EFI_PAGE_SHIFT), &address);
        if (status == EFI_SUCCESS) *address_out = static_cast<uint32_t>(address);
        break;
    }
    boot_services()->FreePool(map);
    return status;
}

}  // namespace quarn
