/*
 * A fake PC video BIOS, keyboard and clock that the video tests drive through the fake machine
 * `m`. `video_reset` installs a `bios` handler that passes every call to `bios_teletype_only`
 * first. Video calls then go to `video`, which changes the shared `pc` state and copies rows,
 * columns and font into the BIOS data area through `bda_update`. Keyboard calls consume `pc.keys`,
 * and clock reads move `pc.typed` into that buffer. `pc` and the heap are globals, so
 * `video_reset` must run before each test.
 */
#include "tests/setup/video_bios.h"

#include <cstring>

namespace fake {

video_pc pc;
// Backs the setup heap with real host memory. Each `video_reset` reallocates it, so heap addresses
// from an earlier test no longer hold.
static std::vector<uint8_t> heap;

// Must run after any change to rows, columns or font, because the code under test reads these
// bytes and not `pc`. Columns go in as a little-endian word, and rows are stored minus one.
static void bda_update() {
    m.memory[0x44a] = static_cast<uint8_t>(pc.columns);
    m.memory[0x44b] = static_cast<uint8_t>(pc.columns >> 8);
    m.memory[0x484] = static_cast<uint8_t>(pc.rows - 1);
    m.memory[0x485] = pc.font;
}

// Only modes 3, 7 and those in `bios_modes` come up. Modes 0x14 and above get 132 columns, so mode
// 0x14 gives 132x25.
static void mode_set(uint8_t mode) {
    bool known = mode == 3 || mode == 7 || pc.bios_modes.count(mode);
    if (!known) return;  // the mode does not come up: the old one stays
    pc.mode = mode;
    pc.rows = 25, pc.font = 16, pc.columns = mode >= 0x14 ? 132 : 80;
    std::memset(&m.memory[0xb8000], 0, 0x8000);  // erased (not blank: the tests see the padding)
    pc.cursor_row = pc.cursor_column = 0;
    bda_update();
}

// `out` arrives as a copy of `in`, so a request nobody answers returns its own AX. For 4F00h
// without VBE that AX is 4F00h, which is not the success value 004Fh.
static void video(const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
    void* di = reinterpret_cast<void*>(static_cast<uintptr_t>(in.edi));
    switch (in.ax) {
    case 0x1200:
        // On CGA, BL keeps the 10h that was asked, so the caller sees no EGA answer.
        if (in.bl == 0x10 && pc.adapter != quarn::ADAPTER_CLASS_CGA) out.bx = 0x0003;
        return;
    case 0x1a00:
        if (pc.adapter == quarn::ADAPTER_CLASS_VGA) out.al = 0x1a;
        return;
    case 0x1112:
        // The 8x8 font gives 50 rows on VGA and 43 on other adapters.
        pc.font = 8, pc.rows = pc.adapter == quarn::ADAPTER_CLASS_VGA ? 50 : 43;
        return bda_update();
    case 0x1111:
        pc.font = 14, pc.rows = 28;
        return bda_update();
    case 0x4f00: {
        if (!pc.vbe_version) return;
        quarn::vbe_info_block b{};
        std::memcpy(b.VbeSignature, "VESA", 4);
        b.VbeVersion = pc.vbe_version;
        b.Capabilities = pc.vbe_capabilities;
        // The segment:offset 2000h:0100h is linear 0x20000 + 0x100 = 0x20100, where the list is
        // copied below.
        b.VideoModePtr = 0x20000100;
        b.TotalMemory = pc.vbe_total_memory;
        std::memcpy(di, &b, sizeof b);
        std::vector<uint16_t> list = pc.vbe_list;
        list.push_back(0xffff);
        std::memcpy(&m.memory[0x20100], list.data(), list.size() * 2);
        out.ax = 0x004f;
        return;
    }
    case 0x4f01:
        if (!pc.vbe_version || !pc.vbe_modes.count(in.cx)) return;
        std::memcpy(di, &pc.vbe_modes[in.cx], 256);
        out.ax = 0x004f;
        return;
    case 0x4f02:
        // The lookup masks BX to 0x1ff, so set flag bits above the mode number still find the
        // mode, while `vbe_set` keeps the full BX.
        if (!pc.vbe_version || !pc.vbe_modes.count(in.bx & 0x1ff)) return;
        pc.vbe_set = in.bx;
        out.ax = 0x004f;
        return;
    case 0x4f08:
        if (pc.dac_switch_ok) out.ax = 0x004f;
        return;
    case 0x4f0a:
        if (!pc.vbe_version) return;
        out.ax = 0x004f, out.es = 0xc000, out.di = 0x1234;
        return;
    }
    switch (in.ah) {
    // Bit 7 of AL is dropped, so 0x83 sets mode 3. `mode_set` clears the buffer either way.
    case 0x00: return mode_set(in.al & 0x7f);
    case 0x02: pc.cursor_row = in.dh, pc.cursor_column = in.dl; return;
    case 0x03: out.dh = pc.cursor_row, out.dl = pc.cursor_column, out.ch = 0x0d, out.cl = 0x0e; return;
    case 0x0f: out.al = pc.mode | pc.mode_report_bits, out.bh = 0; return;
    }
}

void video_reset(size_t heap_bytes) {
    reset();
    pc = video_pc{};
    bda_update();
    // Two spare bytes leave `heap_bytes` usable after the start is rounded up to an even address,
    // for example from 0x1001 to 0x1002.
    heap.assign(heap_bytes + 2, 0);
    // Host pointers are 32-bit: the heap's offsets are its host addresses.
    uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap.data()) + 1) & ~1u;
    quarn::host_setup_bss_end = start;
    quarn::setup_heap_next = start;
    quarn::setup_heap_end = start + static_cast<uint32_t>(heap_bytes);
    // Attribute and graphics controllers: a graphics mode shows in both; the cursor is
    // at 0 after a mode set. The miscellaneous output register says colour.
    m.port_in = [](uint16_t port) -> uint8_t {
        if (port == 0x3cc) return 0x67;
        // The answer is 1 only when the current mode is a BIOS mode marked as graphics.
        if (port == 0x3c1 || port == 0x3cf) return pc.bios_modes.count(pc.mode) && pc.bios_modes[pc.mode];
        return 0;
    };
    m.bios = [](uint8_t n, const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
        out = in;
        bios_teletype_only(n, in, out);
        if (n == quarn::BIOS_VIDEO) {
            video(in, out);
        } else if (n == quarn::BIOS_KEYBOARD && in.ah == 0x01) {
            // ZF is set when the buffer is empty. Otherwise AL shows the next key without removing
            // it.
            out.eflags = pc.keys.empty() ? quarn::EFLAGS_ZF : 0;
            if (!pc.keys.empty()) out.al = static_cast<uint8_t>(pc.keys.front());
        } else if (n == quarn::BIOS_KEYBOARD && in.ah == 0x00) {
            // An empty buffer answers Enter, so that a test that typed too little ends.
            int key = pc.keys.empty() ? '\r' : pc.keys.front();
            if (!pc.keys.empty()) pc.keys.pop_front();
            // For 'a' (0x61) this gives AX = 0x3961.
            out.ax = static_cast<uint16_t>(key | 0x3900);  // a scan code in AH
        } else if (n == quarn::BIOS_CLOCK && in.ah == 0x02) {
            // Keys in `typed` show up only once a clock read happens. Seconds come from `clock`,
            // and its last value repeats: with {5, 6}, reads give 5, 6, 6, 6. With an empty
            // `clock`, reads give 0, 1, 2 and so on.
            size_t i = pc.clock_reads++;
            pc.keys.insert(pc.keys.end(), pc.typed.begin(), pc.typed.end());
            pc.typed.clear();
            if (pc.clock.empty()) {  // a clock that changes at every read
                out.dh = static_cast<uint8_t>(i);
                return;
            }
            out.dh = pc.clock[i < pc.clock.size() ? i : pc.clock.size() - 1];
        }
    };
}

std::string text_printed() {
    std::string s;
    for (char c : m.screen)
        if (c != '\r') s += c;
    return s;
}

uint16_t text_cell(int row, int column) {
    // The stride is 80 cells of 2 bytes, 160 bytes per row. The low byte is the character and the
    // high byte the attribute.
    size_t a = 0xb8000 + (row * 160 + column * 2);
    return static_cast<uint16_t>(m.memory[a] | m.memory[a + 1] << 8);
}

void text_cell_set(int row, int column, uint16_t cell) {
    size_t a = 0xb8000 + (row * 160 + column * 2);
    m.memory[a] = static_cast<uint8_t>(cell);
    m.memory[a + 1] = static_cast<uint8_t>(cell >> 8);
}

quarn::vbe_mode_info_block vbe_mode(uint16_t attributes, uint16_t x, uint16_t y, uint8_t bpp, uint8_t model,
                                    uint8_t planes) {
    quarn::vbe_mode_info_block b{};
    b.ModeAttributes = attributes;
    b.XResolution = x, b.YResolution = y;
    b.BitsPerPixel = bpp, b.MemoryModel = model, b.NumberOfPlanes = planes;
    // Bytes per pixel are rounded up, so 800 pixels at 15 bpp make 1600 bytes. The masks always
    // describe a 5:6:5 layout, whatever `bpp` is.
    b.BytesPerScanLine = static_cast<uint16_t>(x * ((bpp + 7) / 8));
    b.NumberOfImagePages = 3;
    b.RedMaskSize = 5, b.RedFieldPosition = 11, b.GreenMaskSize = 6, b.GreenFieldPosition = 5;
    b.BlueMaskSize = 5, b.BlueFieldPosition = 0, b.RsvdMaskSize = 0, b.RsvdFieldPosition = 0;
    b.PhysBasePtr = 0xfd000000;
    return b;
}

}  // namespace fake
