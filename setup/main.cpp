// The setup program's main sequence: fills its zero_page from the header and the BIOS,
// refuses processors the kernel cannot run on and hands over to protected mode.
#include "extract/cmdline.h"
#include "extract/kernel_memory.h"
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

zero_page setup_zero_page;
port_io_table setup_port_io;

inline constexpr uint32_t IST_QUERY = 0xe980;
inline constexpr uint32_t IST_SIGNATURE = 0x47534943;  // "CISG"
inline constexpr uint8_t KBD_READ_SHIFT_FLAGS = 0x02;
inline constexpr uint16_t KBD_SET_TYPEMATIC = 0x0305;

extern "C" QUARN_REGPARM3 uint32_t setup_stack_top(uint32_t sp, uint32_t loadflags, uint32_t heap_end_ptr) {
    uint32_t top;
    if (sp != STACK_NOT_SHARED) {
        top = sp & 0xffff;
    } else {
        uint32_t base = (loadflags & CAN_USE_HEAP)
                            ? (heap_end_ptr & 0xffff)
                            : setup_bss_end_offset();
        top = base + SETUP_STACK_SIZE;
        if (top > 0xffff) top = 0;
    }
    top &= ~3u;
    if (top == 0) top = 0xfffc;
    return top;
}

// Loaders of the old protocol leave the command line's offset at 0x22 instead of
// filling cmd_line_ptr.
static void old_cmdline_protocol() {
    boot_header& hdr = setup_zero_page.hdr;
    if (hdr.cmd_line_ptr != 0) return;
    uint16_t ds = read_ds();
    if (far_read16(ds, OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC) return;
    uint16_t offset = far_read16(ds, OLD_CMDLINE_OFFSET_OFFSET);
    uint32_t seg = offset >= hdr.setup_move_size ? OLD_CMDLINE_SEGMENT : ds;
    hdr.cmd_line_ptr = seg * 16 + offset;
}

static void debug_notice() {
    uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    if (cmdline > REAL_MODE_LIMIT || setup16_cmdline_find_word_at(cmdline, "debug") != 0)
        setup16_console_write("early console in setup code\n");
}

static void heap_limit() {
    const boot_header& hdr = setup_zero_page.hdr;
    if (hdr.loadflags & CAN_USE_HEAP) {
        uint32_t end = static_cast<uint32_t>(hdr.heap_end_ptr) + HEAP_END_PTR_BIAS;
        uint32_t stack_limit = read_stack_pointer() - SETUP_STACK_SIZE;
        setup_heap_end = end < stack_limit ? end : stack_limit;
    } else {
        setup16_console_write("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

// QEMU's own loader puts the initrd at the top of RAM, knowing nothing of where the
// kernel goes: refused here, before the move writes over it. (The core checks the
// command line and the record as well, for every loader; the 32 sectors hold no more.)
static void kernel_memory_check() {
    const boot_header& hdr = setup_zero_page.hdr;
    const uint32_t output = kernel_output_address(hdr.code32_start, hdr.kernel_alignment);
    if (ranges_overlap(output, hdr.init_size, hdr.ramdisk_image, hdr.ramdisk_size)) {
        setup16_printf(KERNEL_MEMORY_INITRD_FORMAT, hdr.ramdisk_image, hdr.ramdisk_image + hdr.ramdisk_size,
                       output, output + hdr.init_size);
        halt_forever();
    }
}

// The move and the decoder write all of [output, output + init_size): with less RAM
// than that they would run on where no memory is, or into a device's.
static void kernel_ram_check() {
    const boot_header& hdr = setup_zero_page.hdr;
    const uint32_t output = kernel_output_address(hdr.code32_start, hdr.kernel_alignment);
    const uint64_t end = static_cast<uint64_t>(output) + hdr.init_size;
    const uint64_t ram_end = ram_run_end(output);
    if (ram_end < end) {
        setup16_printf(KERNEL_MEMORY_RAM_FORMAT, output, static_cast<uint32_t>(end));
        setup16_printf(ram_end == output ? KERNEL_MEMORY_NO_RAM_FORMAT : KERNEL_MEMORY_RAM_END_FORMAT, output,
                       static_cast<uint32_t>(ram_end));
        halt_forever();
    }
}

static void keyboard_setup() {
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ah = KBD_READ_SHIFT_FLAGS;
    bios_call(BIOS_KEYBOARD, &in, &out);
    setup_zero_page.kbd_status = out.al;

    bios_regs_reset(&in);
    in.ax = KBD_SET_TYPEMATIC;  // BX = 0: the shortest delay and the fastest rate
    bios_call(BIOS_KEYBOARD, &in, nullptr);
}

static void ist_query() {
    if (!(setup_cpu_level() > 5)) return;
    bios_reg_block in, out;
    bios_regs_reset(&in);
    in.ax = IST_QUERY;
    in.edx = IST_SIGNATURE;
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_zero_page.ist_record.result_eax = out.eax;
    setup_zero_page.ist_record.result_ebx = out.ebx;
    setup_zero_page.ist_record.result_ecx = out.ecx;
    setup_zero_page.ist_record.result_edx = out.edx;
}

extern "C" void setup_main() {
    setup_port_io.read8 = QUARN_HELPER(port_in8);
    setup_port_io.write8 = QUARN_HELPER(port_out8);
    setup_port_io.write16 = QUARN_HELPER(port_out16);

    __builtin_memcpy(&setup_zero_page.hdr, &setup_header, BOOT_HEADER_SIZE);

    old_cmdline_protocol();
    early_console_from_cmdline();
    debug_notice();
    heap_limit();
    kernel_memory_check();

    if (cpu_requirements_check() != 0) {
        setup16_console_write("Unable to boot - please use a kernel appropriate for your CPU.\n");
        halt_forever();
    }

    memory_map_collect();
    kernel_ram_check();
    keyboard_setup();
    ist_query();
    video_mode_select();
    enter_protected_mode();
}

}  // namespace quarn
