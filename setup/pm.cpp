// Leaving real mode: quiet the machine, open A20, a null IDT and a flat GDT with a TSS,
// then the switch itself (pmjump.S) to code32_start with ESI = the zero_page.
#include "setup/machine.h"
#include "setup/setup.h"

namespace quarn {

inline constexpr uint16_t CMOS_INDEX_PORT = 0x70;
inline constexpr uint8_t NMI_DISABLE = 0x80;
inline constexpr uint16_t FPU_CLEAR_BUSY_PORT = 0xf0;
inline constexpr uint16_t FPU_RESET_PORT = 0xf1;
inline constexpr uint16_t PIC_PRIMARY_MASK_PORT = 0x21;
inline constexpr uint16_t PIC_SECONDARY_MASK_PORT = 0xa1;
inline constexpr uint8_t PIC_SECONDARY_ALL_MASKED = 0xff;
inline constexpr uint8_t PIC_PRIMARY_ALL_BUT_CASCADE = 0xfb;

// A descriptor from its limit (20 bits), base, access byte and flags nibble.
constexpr uint64_t gdt_entry(uint32_t flags, uint32_t base, uint32_t limit, uint32_t access) {
    return (static_cast<uint64_t>(base & 0xff000000) << 32) |
           (static_cast<uint64_t>(flags & 0xf) << 52) |
           (static_cast<uint64_t>(limit & 0xf0000) << 32) |
           (static_cast<uint64_t>(access & 0xff) << 40) |
           (static_cast<uint64_t>(base & 0x00ffffff) << 16) |
           (limit & 0xffff);
}

inline constexpr uint32_t TSS_LINEAR = 0x1000;
inline constexpr uint32_t TSS_LIMIT = 0x67;

const uint64_t pm_gdt[5] = {
    0,
    0,
    gdt_entry(0xc, 0, 0xfffff, 0x9b),            // 0x10 flat code
    gdt_entry(0xc, 0, 0xfffff, 0x93),            // 0x18 flat data
    gdt_entry(0x0, TSS_LINEAR, TSS_LIMIT, 0x89),  // 0x20 TSS
};
static_assert(gdt_entry(0xc, 0, 0xfffff, 0x9b) == 0x00cf9b000000ffffull);
static_assert(gdt_entry(0x0, 0x1000, 0x67, 0x89) == 0x0000890010000067ull);

static const descriptor_pointer null_idt_pointer = {0, 0};
descriptor_pointer pm_gdt_pointer;

static void port_write_delayed(uint8_t value, uint16_t port) {
    setup_port_io.write8(value, port);
    port_delay();
}

void enter_protected_mode() {
    const boot_header& hdr = setup_zero_page.hdr;
    if (hdr.realmode_swtch != 0) {
        far_call(hdr.realmode_swtch);  // the loader's hook quiets the machine itself
    } else {
        interrupts_off();
        port_write_delayed(NMI_DISABLE, CMOS_INDEX_PORT);
    }

    if (a20_gate_open() != 0) {
        setup16_console_write("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }

    port_write_delayed(0, FPU_CLEAR_BUSY_PORT);
    port_write_delayed(0, FPU_RESET_PORT);
    port_write_delayed(PIC_SECONDARY_ALL_MASKED, PIC_SECONDARY_MASK_PORT);
    port_write_delayed(PIC_PRIMARY_ALL_BUT_CASCADE, PIC_PRIMARY_MASK_PORT);

    load_idt(&null_idt_pointer);

    uint32_t segment_base = static_cast<uint32_t>(read_ds()) * 16;
    pm_gdt_pointer.limit = sizeof(pm_gdt) - 1;
    pm_gdt_pointer.base = segment_base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pm_gdt));
    load_gdt(&pm_gdt_pointer);

    pm_switch_and_jump(hdr.code32_start,
                       segment_base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&setup_zero_page)));
}

}  // namespace quarn
