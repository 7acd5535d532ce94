// The core's entry on the BIOS and 32-bit paths: prepare the zero_page and the core's
// services, check the destination, unpack the kernel and hand back its entry.
#include "extract/main.h"

#include "extract/acpi.h"
#include "extract/cmdline.h"
#include "extract/console.h"
#include "extract/core.h"
#include "extract/kernel_memory.h"
#include "extract/string.h"
#include "image/image_layout.h"

namespace quarn {

const zero_page_region zero_page_keep_table[ZERO_PAGE_KEEP_ROWS] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x8},   {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20}, {0x1e0, 0x4},
    {0x1e4, 0x4},   {0x1e8, 0x1},  {0x1e9, 0x1},   {0x1ea, 0x1},  {0x290, 0x40},
    {0x1ec, 0x1},   {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

#ifdef QUARN_HOST
uint32_t host_heap_area_address;
#endif

namespace {

uint8_t zero_page_scratch[ZERO_PAGE_SIZE];
char refusal_text[KERNEL_MEMORY_MESSAGE_SIZE];

// Everything the loader left outside the kept regions is cleared.
void sanitise_zero_page(zero_page* zp) {
    uint8_t* record = reinterpret_cast<uint8_t*>(zp);
    memset(zero_page_scratch, 0, ZERO_PAGE_SIZE);
    for (const zero_page_region& row : zero_page_keep_table) {
        memmove(zero_page_scratch + row.offset, record + row.offset, row.length);
    }
    memmove(record, zero_page_scratch, ZERO_PAGE_SIZE);
}

void set_up_console(const display_info& display) {
    if (display.video_mode == VIDEO_MODE_MONOCHROME) {
        vga_text_base = VGA_TEXT_BASE_MONOCHROME;
        vga_crtc_port = VGA_CRTC_PORT_MONOCHROME;
    } else {
        vga_text_base = VGA_TEXT_BASE_COLOUR;
        vga_crtc_port = VGA_CRTC_PORT_COLOUR;
    }
    console_rows = display.text_rows;
    console_columns = display.text_columns;
    // Filled at run time: an initialised table of addresses would need relocating.
    core_port_io.read8 = port_in8;
    core_port_io.write8 = port_out8;
    core_port_io.write16 = port_out16;
}

uint32_t address_of(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A record inside the kernel's memory may lie where the 32-bit entry has already moved
// the image or cleared its zero-initialised area, so nothing is read from it before it
// is judged by its address against this image's own init_size. Its console fields are
// still the loader's only when they lie below the running (moved) image; otherwise the
// halt is silent.
void refuse_record_inside(zero_page* zp, uint32_t output) {
    const uint32_t record = address_of(zp);
    if (!kernel_memory_record_conflict(record, output, kernel_layout.kernel_init_size, refusal_text)) return;
    const uint32_t image_start = address_of(compressed_payload_address()) - ENTRY32_SIZE;
    if (record < image_start && image_start - record >= sizeof(display_info)) set_up_console(zp->display_info);
    fatal_halt(refusal_text);
}

uint32_t heap_area_address() {
#ifdef QUARN_HOST
    if (host_heap_area_address != 0) return host_heap_area_address;
#endif
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_area));
}

}  // namespace

extern "C" uint32_t decompressor_main(zero_page* zp, uint32_t output) {
    saved_zero_page = zp;
    refuse_record_inside(zp, output);
    zp->hdr.loadflags = static_cast<uint8_t>(zp->hdr.loadflags & ~KASLR_FLAG);

    const int32_t encrypt_on = cmdline_find_word("mem_encrypt=on");
    const int32_t encrypt_off = cmdline_find_word("mem_encrypt=off");
    if (encrypt_on > encrypt_off) {
        zp->hdr.xloadflags = static_cast<uint16_t>(zp->hdr.xloadflags | XLF_MEM_ENCRYPTION);
    }

    if (zp->sentinel != 0) sanitise_zero_page(zp);

    set_up_console(zp->display_info);

    zp->acpi_rsdp_addr = find_acpi_rsdp();

    heap_start = reinterpret_cast<uintptr_t>(heap_area);
    heap_end = reinterpret_cast<uintptr_t>(heap_area) + HEAP_SIZE;

    if ((output & OUTPUT_ALIGNMENT_MASK) != 0) {
        fatal_halt("Destination physical address inappropriately aligned");
    }
    if (heap_area_address() > HEAP_AREA_HIGHEST) fatal_halt("Destination address too large");

    // A 32-bit loader has no setup program to check its data before the move; what the
    // move has already overwritten still lies where the loader said.
    if (kernel_memory_conflict(*zp, output, kernel_layout.kernel_init_size, refusal_text)) fatal_halt(refusal_text);

    const uint32_t entry_offset = unpack_kernel_image(output, kernel_load_address, fatal_halt,
                                                      reinterpret_cast<uintptr_t>(zp));
    // Only a heap too small for the decoder's probabilities comes back unreported;
    // output - 1 must not become the kernel's entry.
    if (entry_offset == UNPACK_REFUSED) fatal_halt("Not enough heap to unpack the kernel");
    return output + entry_offset;
}

}  // namespace quarn
