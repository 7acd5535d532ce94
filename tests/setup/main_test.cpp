// The entry's stack rule, the main sequence from header copy to the protected-mode jump,
// the old command-line protocol, the heap limit and the text-screen capture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extract/cmdline.h"
#include "tests/setup/fake_machine.h"

namespace {

using quarn::setup_zero_page;

TEST(SetupEntry, StackRule) {
    struct { uint32_t sp; uint8_t loadflags; uint16_t heap_end_ptr; uint32_t top; } cases[] = {
        {0x0000, 0x00, 0, 0xfffc},   // SS = DS with SP 0
        {0xfff3, 0x00, 0, 0xfff0},   // rounded down to a multiple of 4
        {0x9000, 0x80, 0x1000, 0x9000},
        {quarn::STACK_NOT_SHARED, 0x80, 0x5160, 0x5560},
        {quarn::STACK_NOT_SHARED, 0x80, 0xfe00, 0xfffc},  // carries past 0xffff
        {quarn::STACK_NOT_SHARED, 0x80, 0xfc00, 0xfffc},
        {quarn::STACK_NOT_SHARED, 0x80, 0xfbfe, 0xfffc},
        {quarn::STACK_NOT_SHARED, 0x80, 0x5163, 0x5560},
        {quarn::STACK_NOT_SHARED, 0x01, 0x9000, 0x5360},  // without bit 7: end of the data
    };
    for (const auto& c : cases) {
        fake::reset();
        EXPECT_EQ(quarn::setup_stack_top(c.sp, c.loadflags, c.heap_end_ptr), c.top)
            << std::hex << c.sp << " " << int(c.loadflags) << " " << c.heap_end_ptr;
    }
}

// A BIOS and machine on which the whole sequence runs to the jump.
struct pc {
    std::string cmdline = "root=/dev/sda";
    uint8_t loadflags = quarn::LOADED_HIGH | quarn::CAN_USE_HEAP;
    uint32_t realmode_swtch = 0;
    uint8_t video_mode = 0x03;
    uint32_t cpu_family = 6;
    uint32_t ram_end = 0x8000000;  // RAM from 1 MiB up to here
    bool isa_hole = false;         // 15 MiB to 16 MiB reserved
    bool no_memory_queries = false;  // E820, E801 and 88h all fail with AH=86h
};

void install(const pc& p) {
    fake::reset();
    quarn::boot_header& h = quarn::setup_header;
    h.setup_sects = 0x1f;
    h.header = quarn::BOOT_HEADER_MAGIC;
    h.version = quarn::BOOT_PROTOCOL_VERSION;
    h.loadflags = p.loadflags;
    h.heap_end_ptr = 0xfe00;
    h.code32_start = 0x100000;
    h.ramdisk_image = 0x7f00000;
    h.ramdisk_size = 0x1234;
    h.setup_move_size = 0x8000;
    h.realmode_swtch = p.realmode_swtch;
    h.vid_mode = 0xffff;
    // The heap starts where setup_main will end it: host tests have no memory behind
    // segment offsets, so the video step finds no room for its snapshot and lists.
    quarn::host_setup_bss_end = 0xfff0 - 0x400;
    if (!p.cmdline.empty()) {
        m.put(0x20000, p.cmdline);
        h.cmd_line_ptr = 0x20000;
    }

    m.cpuid[0] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};  // GenuineIntel
    m.cpuid[1] = {p.cpu_family << 8 | 0x10, 0, 0, 0x8111};
    // BIOS data area: 80 columns, 25 rows, 16-line font.
    m.memory[0x44a] = 80;
    m.memory[0x484] = 24;
    m.memory[0x485] = 16;

    m.port_in = [](uint16_t port) -> uint8_t { return port == 0x64 ? 0xff : 0x00; };  // no controller
    m.port_out = [](uint16_t port, uint32_t v) {
        if (port == 0x92 && (v & 2)) m.a20 = true;
    };
    m.bios = [p](uint8_t n, const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
        out = in;
        fake::bios_teletype_only(n, in, out);
        if (p.no_memory_queries && n == quarn::BIOS_SYSTEM && (in.ax == 0xe820 || in.ax == 0xe801 || in.ah == 0x88)) {
            out.ax = 0x8600;
            out.eflags |= quarn::EFLAGS_CF;
        } else if (n == quarn::BIOS_SYSTEM && in.ax == 0xe820) {
            const quarn::mem_range_entry plain[] = {{0, 0x9fc00, 1}, {0x100000, p.ram_end - 0x100000u, 1}};
            const quarn::mem_range_entry holed[] = {
                {0, 0x9fc00, 1}, {0x100000, 0xe00000, 1}, {0xf00000, 0x100000, 2}, {0x1000000, p.ram_end - 0x1000000u, 1}};
            const uint32_t count = p.isa_hole ? 4 : 2;
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(in.edi)), p.isa_hole ? &holed[in.ebx] : &plain[in.ebx],
                        20);
            out.eax = quarn::E820_SIGNATURE;
            out.ebx = in.ebx + 1 < count ? in.ebx + 1 : 0;
            out.eflags = 0;
        } else if (n == quarn::BIOS_SYSTEM && in.ax == 0xe980) {
            out.eax = 0x11, out.ebx = 0x22, out.ecx = 0x33, out.edx = 0x44;
        } else if (n == quarn::BIOS_KEYBOARD && in.ah == 0x02) {
            out.al = 0x20;  // num lock
        } else if (n == quarn::BIOS_VIDEO && in.ah == 0x03) {
            out.dh = 5, out.dl = 7, out.ch = 0x0d, out.cl = 0x0e;
        } else if (n == quarn::BIOS_VIDEO && in.ah == 0x0f) {
            out.al = p.video_mode, out.bh = 0;
        }
    };
}

bool bios_called(uint8_t n, uint16_t ax) {
    for (const auto& e : m.bios_log)
        if (e.first == n && e.second.ax == ax) return true;
    return false;
}

TEST(SetupMain, RunsToTheProtectedModeJump) {
    install(pc{});
    quarn::setup_heap_next = 0x6000;
    EXPECT_FALSE(fake::runs_to_halt([] { quarn::setup_main(); }));
    ASSERT_TRUE(m.jumped) << m.screen;
    EXPECT_EQ(m.screen, "");
    EXPECT_EQ(m.jump_entry, 0x100000u);
    const uint32_t segment_base = m.ds * 16u;
    EXPECT_EQ(m.jump_zero_page, segment_base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&setup_zero_page)));

    EXPECT_EQ(std::memcmp(&setup_zero_page.hdr, &quarn::setup_header, quarn::BOOT_HEADER_SIZE), 0);
    EXPECT_EQ(setup_zero_page.e820_entries, 2);
    EXPECT_EQ(setup_zero_page.e820_table[1].length, 0x7f00000u);
    EXPECT_EQ(setup_zero_page.kbd_status, 0x20);
    EXPECT_TRUE(bios_called(quarn::BIOS_KEYBOARD, 0x0305));
    EXPECT_EQ(setup_zero_page.ist_record.result_eax, 0x11u);
    EXPECT_EQ(setup_zero_page.ist_record.result_edx, 0x44u);
    EXPECT_EQ(setup_zero_page.sentinel, 0);

    const quarn::display_info& d = setup_zero_page.display_info;
    EXPECT_EQ(d.cursor_column, 7);
    EXPECT_EQ(d.cursor_row, 5);
    EXPECT_EQ(d.video_mode, 3);
    EXPECT_EQ(d.text_columns, 80);
    EXPECT_EQ(d.text_rows, 25);
    EXPECT_EQ(d.font_height, 16);
    EXPECT_EQ(d.display_flags, 0);
    EXPECT_EQ(quarn::text_segment, 0xb800);

    // Heap: the loader's limit, unless that comes within 1 KiB of the stack; the video
    // step starts it afresh at the end of the zero-initialised data.
    EXPECT_EQ(quarn::setup_heap_end, 0xfff0u - 0x400);
    EXPECT_EQ(quarn::setup_heap_next, quarn::host_setup_bss_end);

    // The machine was quieted in this order, every write followed by a delay.
    std::vector<fake::port_access> quiet;
    for (const auto& a : m.port_log)
        if (a.write && a.port != 0x92) quiet.push_back(a);
    std::vector<fake::port_access> expected = {
        {true, 0x70, 0x80}, {true, 0xf0, 0}, {true, 0xf1, 0}, {true, 0xa1, 0xff}, {true, 0x21, 0xfb}};
    EXPECT_EQ(quiet, expected);
    EXPECT_TRUE(m.interrupts_disabled);
    EXPECT_TRUE(m.a20);
    EXPECT_EQ(m.idt.limit, 0);
    EXPECT_EQ(m.idt.base, 0u);
    EXPECT_EQ(m.gdt.limit, 0x27);
    EXPECT_EQ(m.gdt.base, segment_base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(quarn::pm_gdt)));
    EXPECT_EQ(quarn::pm_gdt[2], 0x00cf9b000000ffffull);
    EXPECT_EQ(quarn::pm_gdt[3], 0x00cf93000000ffffull);
    EXPECT_EQ(quarn::pm_gdt[4], 0x0000890010000067ull);
}

TEST(SetupMain, LoaderHookReplacesInterruptAndNmiDisabling) {
    pc p;
    p.realmode_swtch = 0x9000'0123;
    install(p);
    fake::runs_to_halt([] { quarn::setup_main(); });
    ASSERT_TRUE(m.jumped);
    EXPECT_EQ(m.far_calls, std::vector<uint32_t>{0x9000'0123});
    EXPECT_FALSE(m.interrupts_disabled);
    for (const auto& a : m.port_log) EXPECT_NE(a.port, 0x70);
}

TEST(SetupMain, DebugNoticeAndAncientLoaderWarning) {
    const std::string notice = "early console in setup code\r\n";
    const std::string ancient = "WARNING: Ancient bootloader, some functionality may be limited!\r\n";
    struct { std::string cmdline; uint8_t loadflags; std::string screen; } cases[] = {
        {"quiet debug", 0x81, notice},
        {"debugx deb", 0x81, ""},
        {"", 0x81, notice},  // no command line at all
        {"quiet", 0x01, ancient},
        {"debug", 0x01, notice + ancient},
    };
    for (const auto& c : cases) {
        pc p;
        p.cmdline = c.cmdline;
        p.loadflags = c.loadflags;
        install(p);
        fake::runs_to_halt([] { quarn::setup_main(); });
        EXPECT_TRUE(m.jumped);
        EXPECT_EQ(m.screen, c.screen) << c.cmdline;
        if (!(c.loadflags & quarn::CAN_USE_HEAP)) {
            EXPECT_EQ(quarn::setup_heap_end, 0x4f60u);
        }
    }
}

TEST(SetupMain, CommandLineAboveOneMegabyteCountsAsDebug) {
    install(pc{});
    quarn::setup_header.cmd_line_ptr = 0x100000;
    fake::runs_to_halt([] { quarn::setup_main(); });
    EXPECT_EQ(m.screen, "early console in setup code\r\n");
}

TEST(SetupMain, HeapEndsAtTheLoadersLimitWhenTheStackIsFarAway) {
    install(pc{});
    quarn::setup_header.heap_end_ptr = 0x5160;
    fake::runs_to_halt([] { quarn::setup_main(); });
    EXPECT_EQ(quarn::setup_heap_end, 0x5360u);
}

TEST(SetupMain, RefusedProcessorHaltsBeforeTheMemoryQueries) {
    pc p;
    p.cpu_family = 5;
    install(p);
    EXPECT_TRUE(fake::runs_to_halt([] { quarn::setup_main(); }));
    EXPECT_FALSE(m.jumped);
    EXPECT_EQ(m.screen,
              "This kernel requires an i686 CPU, but only detected an i586 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_FALSE(bios_called(quarn::BIOS_SYSTEM, 0xe820));
    EXPECT_EQ(setup_zero_page.ist_record.result_eax, 0u);
}

// The kernel's memory [output, output + init_size) must hold no initrd (refused before the
// memory queries) and be all RAM by the BIOS's map (refused after them), before the move.
TEST(SetupMain, KernelMemoryRefusedBeforeTheMove) {
    constexpr uint32_t DEFAULT_RAM_END = pc{}.ram_end;
    const struct {
        uint32_t code32_start, ramdisk_image, ram_end;
        const char* screen;  // nullptr: boots
        bool isa_hole = false, no_memory_queries = false;
    } cases[] = {
        {0x100000, 0x1396000, DEFAULT_RAM_END,
         "initrd 0x1396000-0x13df3e0 lies inside the kernel's memory 0x1000000-0x13a0000\r\n"},
        {0x100000, 0x13a0000, DEFAULT_RAM_END, nullptr},  // starts where the kernel's memory ends
        {0x100000, 0xffb6c20, DEFAULT_RAM_END, nullptr},
        // The output address follows the load address, as the 32-bit entry's does.
        {0x1300000, 0x13f0000, DEFAULT_RAM_END,
         "initrd 0x13f0000-0x14393e0 lies inside the kernel's memory 0x1400000-0x17a0000\r\n"},
        {0x1300000, 0x17a0000, DEFAULT_RAM_END, nullptr},
        {0x1300000, 0x1352000, DEFAULT_RAM_END, nullptr},
        {0x100000, 0, 0x13a0000, nullptr},  // the kernel's memory ends where RAM does
        {0x100000, 0, 0x139f000,
         "the kernel's memory 0x1000000-0x13a0000 is not all RAM (RAM at 0x1000000 ends at 0x139f000)\r\n"},
        {0x100000, 0, 0x12e0000,
         "the kernel's memory 0x1000000-0x13a0000 is not all RAM (RAM at 0x1000000 ends at 0x12e0000)\r\n"},
        {0x100000, 0, 0xf00000, "the kernel's memory 0x1000000-0x13a0000 is not all RAM (no RAM at 0x1000000)\r\n"},
        {0x1300000, 0, 0x1600000,
         "the kernel's memory 0x1400000-0x17a0000 is not all RAM (RAM at 0x1400000 ends at 0x1600000)\r\n"},
        {0x1300000, 0, 0x17a0000, nullptr},
        // The figure is the run's from the output address, not the RAM's from 1 MiB.
        {0x100000, 0, 0x12e0000,
         "the kernel's memory 0x1000000-0x13a0000 is not all RAM (RAM at 0x1000000 ends at 0x12e0000)\r\n", true},
        {0x100000, 0, 0x13a0000, nullptr, true},
        // A BIOS without any memory query gives no map, and nothing is refused by it: not
        // by its 88h error code (0x8600) taken as KiB, RAM up to 0x2280000.
        {0x2200000, 0, 0x12e0000, nullptr, false, true},
    };
    for (const auto& c : cases) {
        pc p;
        p.ram_end = c.ram_end;
        p.isa_hole = c.isa_hole;
        p.no_memory_queries = c.no_memory_queries;
        install(p);
        quarn::setup_header.init_size = 0x3a0000;
        quarn::setup_header.code32_start = c.code32_start;
        quarn::setup_header.kernel_alignment = 0x200000;
        quarn::setup_header.ramdisk_image = c.ramdisk_image;
        quarn::setup_header.ramdisk_size = c.ramdisk_image ? 300000 : 0;
        const bool halted = fake::runs_to_halt([] { quarn::setup_main(); });
        EXPECT_EQ(halted, c.screen != nullptr) << std::hex << c.ramdisk_image << " " << c.ram_end;
        EXPECT_EQ(m.jumped, c.screen == nullptr);
        EXPECT_EQ(m.screen, c.screen ? c.screen : "");
        // An initrd is refused before the machine is asked anything more.
        const bool initrd_refused = c.screen && std::string(c.screen).rfind("initrd", 0) == 0;
        EXPECT_EQ(bios_called(quarn::BIOS_SYSTEM, 0xe820), !initrd_refused);
    }
}

TEST(SetupMain, OldCommandLineProtocol) {
    struct { uint16_t magic; uint16_t offset; uint32_t loader_ptr; uint32_t expected; } cases[] = {
        {0xa33f, 0x8000, 0, 0x9000 * 16 + 0x8000},
        {0xa33f, 0x7f00, 0, 0x1000 * 16 + 0x7f00},
        {0xa33e, 0x7f00, 0, 0},
        {0xa33f, 0x7f00, 0x30000, 0x30000},  // a loader that filled cmd_line_ptr wins
    };
    for (const auto& c : cases) {
        pc p;
        p.cmdline.clear();
        install(p);
        quarn::setup_header.cmd_line_ptr = c.loader_ptr;
        std::memcpy(&m.memory[m.ds * 16 + 0x20], &c.magic, 2);
        std::memcpy(&m.memory[m.ds * 16 + 0x22], &c.offset, 2);
        fake::runs_to_halt([] { quarn::setup_main(); });
        EXPECT_EQ(setup_zero_page.hdr.cmd_line_ptr, c.expected) << std::hex << c.offset;
    }
}

TEST(SetupVideo, StateCapture) {
    struct { uint8_t mode; uint8_t ch, cl; uint8_t video_mode; uint16_t segment; uint8_t hidden; } cases[] = {
        {0x03, 0x0d, 0x0e, 3, 0xb800, 0},
        {0x83, 0x0d, 0x0e, 3, 0xb800, 0},  // bit 7 (no clear) dropped
        {0x07, 0x0b, 0x0c, 7, 0xb000, 0},  // monochrome text buffer
        {0x03, 0x2d, 0x0e, 3, 0xb800, 1},  // cursor off bit
        {0x03, 0x0e, 0x0d, 3, 0xb800, 1},  // end line above start line
    };
    for (const auto& c : cases) {
        fake::reset();
        m.memory[0x44a] = 132;
        m.memory[0x484] = 42;  // rows are not taken from here before the adapter is known
        m.memory[0x485] = 8;
        m.bios = [&c](uint8_t n, const quarn::bios_reg_block& in, quarn::bios_reg_block& out) {
            out = in;
            if (n != quarn::BIOS_VIDEO) return;
            if (in.ah == 0x03) out.dx = 0x1804, out.ch = c.ch, out.cl = c.cl;
            if (in.ah == 0x0f) out.al = c.mode, out.bh = 1;
        };
        quarn::video_state_capture();
        const quarn::display_info& d = setup_zero_page.display_info;
        EXPECT_EQ(d.cursor_column, 4);
        EXPECT_EQ(d.cursor_row, 0x18);
        EXPECT_EQ(d.video_mode, c.video_mode);
        EXPECT_EQ(d.video_page, 1);
        EXPECT_EQ(d.display_flags, c.hidden);
        EXPECT_EQ(d.text_columns, 132);
        EXPECT_EQ(d.text_rows, 25);
        EXPECT_EQ(d.font_height, 8);
        EXPECT_EQ(quarn::text_segment, c.segment);
    }
}

TEST(SetupHelpers, CommandLineReadsStayInTheWindowOfTheirSegment) {
    fake::reset();
    // A command line at an address ending in f, near the top of real-mode memory: the
    // bytes after 1 MiB are those the segment of the start reaches (wrapped with A20 off).
    m.put(0xffff0 + 0xf, "a");
    m.memory[0] = 'W';
    EXPECT_EQ(quarn::setup16_cmdline_read_byte(0xfffff), 'a');
    EXPECT_EQ(quarn::setup16_cmdline_read_byte(0x100000), 'W');
    EXPECT_EQ(m.fs, 0xffff);
    m.put(0x12345, "x");
    EXPECT_EQ(quarn::setup16_cmdline_read_byte(0x12345), 'x');
    EXPECT_EQ(m.fs, 0x1234);
}

TEST(SetupHelpers, CopyFillAndDigitTest) {
    char dst[11] = "----------";
    EXPECT_EQ(quarn::setup16_memcpy(dst, "abcdefg", 7), dst);
    EXPECT_STREQ(dst, "abcdefg---");
    EXPECT_EQ(quarn::setup16_memset(dst + 1, 0x17a, 9), dst + 1);
    EXPECT_STREQ(dst, "azzzzzzzzz");
    std::string digits;
    for (int c = 0; c < 256; ++c)
        if (quarn::isxdigit(c)) digits += static_cast<char>(c);
    EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
}

}  // namespace
