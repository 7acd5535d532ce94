/*
 * Drives decompressor_main end to end on the fake platform: each test fills a calloc'd boot record
 * and an LZMA-compressed tiny ELF payload, runs the routine through fake::run_until_halt, and then
 * checks the returned entry address, the record's bytes, the console globals and the text left on
 * the emulated screen rows. SetUp resets the fake platform and the core's globals (saved record,
 * heap bounds, host heap address) and installs a fresh payload. TearDown frees the record and
 * output buffer and clears the payload address. Table-driven tests call fresh() between rows so no
 * row sees another's record, output or heap state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "extract/console.h"
#include "extract/core.h"
#include "extract/lzma.h"
#include "extract/main.h"
#include "image/image_layout.h"
#include "quarn/lzma_alone_encode.h"
#include "tests/extract/fake_platform.h"

namespace quarn {
namespace {

// Offset of the entry point inside tiny_kernel; every successful run is expected to return the
// output address plus this.
constexpr uint32_t ENTRY_OFFSET = 0x40;
// Physical address in fake memory where command_line writes its text and points cmd_line_ptr.
constexpr uint32_t LINE = 0x100000;
constexpr uint32_t OUTPUT_SIZE = 0x10000;

// The smallest kernel the unpack accepts: an ELF header without program headers, and
// an empty relocation list (its terminator is the image's last word).
std::vector<uint8_t> tiny_kernel() {
    // All zero past the header, so the last word, which the relocation list ends on, is zero.
    std::vector<uint8_t> image(0x60, 0);
    memcpy(image.data(), "\x7f" "ELF", 4);
    // The entry is stored relative to kernel_load_address; the tests expect it back rebased onto
    // the output address, e.g. out_address(0x40).
    const uint32_t entry = kernel_load_address + ENTRY_OFFSET;
    memcpy(&image[0x18], &entry, 4);
    return image;
}

std::vector<uint8_t> lzma_alone(const std::vector<uint8_t>& data) {
    return quarn::lzma_alone_encode(data, {6, 1 << 16});
}

class DecompressorMain : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::console_off();
        // Globals a previous run may have set are cleared so each case starts from the same core
        // state.
        saved_zero_page = nullptr;
        heap_start = heap_end = heap_next = 0;
        heap_live_count = 0;
        host_heap_area_address = 0x1000000;  // where the image would sit
        // calloc leaves the sentinel and every other field zero; the 80x25 mode-3 console gives
        // the colour text buffer the row helper reads.
        zp = static_cast<zero_page*>(calloc(1, sizeof(zero_page)));
        zp->display_info.text_columns = 80;
        zp->display_info.text_rows = 25;
        zp->display_info.video_mode = 3;
        // With 0x4000 alignment, out_address(0) and out_address(0x2000) pass the destination
        // alignment check while offsets 0x1000 and 0x10 fail it, as
        // DestinationChecksHaltWithTheirMessage relies on.
        output = static_cast<uint8_t*>(aligned_alloc(0x4000, OUTPUT_SIZE));
        set_payload(tiny_kernel(), false);
    }
    void TearDown() override {
        fake::console_off();
        saved_zero_page = nullptr;
        // The payload vector is about to be freed or replaced, so no stale pointer to it is left
        // behind.
        set_compressed_payload_address(nullptr);
        host_heap_area_address = 0;
        free(output);
        free(zp);
    }

    void set_payload(const std::vector<uint8_t>& image, bool oversized_probabilities) {
        payload = lzma_alone(image);
        // The properties byte is (pb * 5 + lp) * 9 + lc = (2 * 5 + 2) * 9 + 4 = 112;
        // UnpackFailuresHaltWithTheirMessage expects this to end in the heap message.
        if (oversized_probabilities) payload[0] = (2 * 5 + 2) * 9 + 4;  // lc 4, lp 2, pb 2
        // The unpacked length follows the stream as 4 bytes in host byte order.
        const uint32_t length = static_cast<uint32_t>(image.size());
        payload.insert(payload.end(), reinterpret_cast<const uint8_t*>(&length),
                       reinterpret_cast<const uint8_t*>(&length) + 4);
        set_compressed_payload_address(payload.data());
        // Resetting the layout also sets kernel_init_size back to 0, which the overlap tests then
        // set themselves.
        kernel_layout = {};
        kernel_layout.compressed_payload_length = static_cast<uint32_t>(payload.size());
        kernel_layout.unpacked_image_length = length;
        relocation_limit = 0x1000;
    }
    void command_line(const std::string& text) {
        fake::phys_write_string(LINE, text);
        zp->hdr.cmd_line_ptr = LINE;
    }
    uint32_t out_address(uint32_t offset = 0) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output)) + offset;
    }
    // A fresh record, buffer and core state for the next case of a table.
    void fresh() {
        // Both the record and the output buffer are reallocated, so addresses can change:
        // out_address must be called again after this.
        TearDown();
        SetUp();
    }
    // Runs the routine; true when it halted.
    bool run(uint32_t address, uint32_t* result) {
        *result = 0;
        // result is zeroed first, so it holds 0 unless decompressor_main returns; the return value
        // is run_until_halt's report of a halt.
        return fake::run_until_halt([&] { *result = decompressor_main(zp, address); });
    }
    std::string row(uint32_t y) { return fake::screen_row(VGA_TEXT_BASE_COLOUR, 80, y); }
    // Pads with NULs to 80 columns, the way an unwritten part of a text row reads back.
    static std::string padded(const std::string& text) { return text + std::string(80 - text.size(), '\0'); }

    zero_page* zp = nullptr;
    uint8_t* output = nullptr;
    std::vector<uint8_t> payload;
};

TEST_F(DecompressorMain, UnpacksAndReturnsTheEntry) {
    // Expected to become 0x81: only bit 1 is cleared.
    zp->hdr.loadflags = 0x83;  // bit 1 is cleared, the others stay
    uint32_t result;
    ASSERT_FALSE(run(out_address(), &result)) << row(2);
    EXPECT_EQ(result, out_address(ENTRY_OFFSET));
    EXPECT_EQ(memcmp(output, "\x7f" "ELF", 4), 0);
    EXPECT_EQ(zp->hdr.loadflags, 0x81);
    EXPECT_EQ(saved_zero_page, zp);
    // The heap must span heap_area for HEAP_SIZE bytes, with every allocation released by the time
    // the routine returns.
    EXPECT_EQ(heap_start, reinterpret_cast<uintptr_t>(heap_area));
    EXPECT_EQ(heap_end, reinterpret_cast<uintptr_t>(heap_area) + HEAP_SIZE);
    EXPECT_EQ(heap_live_count, 0u);
    // The console is on and its port table filled, slot by slot.
    EXPECT_EQ(console_columns, 80u);
    EXPECT_EQ(console_rows, 25u);
    EXPECT_EQ(vga_text_base, VGA_TEXT_BASE_COLOUR);
    EXPECT_EQ(vga_crtc_port, VGA_CRTC_PORT_COLOUR);
    EXPECT_EQ(core_port_io.read8, &port_in8);
    EXPECT_EQ(core_port_io.write8, &port_out8);
    EXPECT_EQ(core_port_io.write16, &port_out16);
    EXPECT_TRUE(fake::port_calls().empty());  // nothing was printed
}

// The rows fix how repeated options resolve: 'off on' sets bit 7, 'on off' and 'on off on' leave
// it clear, and partial matches such as 'onx' or 'xmem_encrypt' never set it.
TEST_F(DecompressorMain, MemoryEncryptionRequest) {
    const struct {
        const char* line;  // nullptr: no command line
        bool preset;
        bool set;
    } cases[] = {
        {nullptr, false, false},
        {"", false, false},
        {"mem_encrypt=on", false, true},
        {"quiet mem_encrypt=on", false, true},
        {"mem_encrypt=off mem_encrypt=on", false, true},
        {"mem_encrypt=on mem_encrypt=off", false, false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false, false},
        {"mem_encrypt=off", false, false},
        {"mem_encrypt=onx", false, false},
        {"xmem_encrypt=on", false, false},
        {nullptr, true, true},
        {"mem_encrypt=on mem_encrypt=off", true, true},  // a loader's bit stays
    };
    for (const auto& c : cases) {
        fresh();
        if (c.line != nullptr) command_line(c.line);
        // Bit 0 is set in every row and must survive; only bit 7 is under test, and a preset bit 7
        // stays whatever the line says.
        zp->hdr.xloadflags = c.preset ? 0x81 : 0x01;
        uint32_t result;
        ASSERT_FALSE(run(out_address(), &result));
        EXPECT_EQ(zp->hdr.xloadflags, c.set ? 0x81 : 0x01) << (c.line ? c.line : "(none)");
    }
}

TEST_F(DecompressorMain, SanitisingKeepsOnlyTheListedRegions) {
    uint8_t* record = reinterpret_cast<uint8_t*>(zp);
    // Every byte gets a position-dependent value, snapshotted below, so each can be compared with
    // what the run leaves.
    for (uint32_t i = 0; i < ZERO_PAGE_SIZE; ++i) record[i] = static_cast<uint8_t>(i * 13 + 1);
    // A zero column count keeps the console off; a zero cmd_line_ptr means there is no command
    // line to read.
    zp->display_info.text_columns = 0;  // console off: the pattern's cursor is not moved
    zp->hdr.cmd_line_ptr = 0;
    // A non-zero sentinel is what makes the run clear the record; WithoutSentinelNothingIsCleared
    // runs with it zero.
    zp->sentinel = 0xff;
    std::vector<uint8_t> before(record, record + ZERO_PAGE_SIZE);
    // The regions that survive, written out here rather than taken from the image's table
    // (display_info first, e820_table the 18th). Every other byte must read 0.
    const struct {
        uint32_t offset, length;
    } kept_regions[20] = {
        {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},   {0x060, 0x10},  {0x080, 0x10},
        {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 0x4},
        {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},   {0x1ea, 0x1},   {0x290, 0x40},
        {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
    };
    std::vector<bool> kept(ZERO_PAGE_SIZE, false);
    for (const auto& r : kept_regions) {
        for (uint32_t i = r.offset; i < r.offset + r.length; ++i) kept[i] = true;
    }
    // The signature is followed by a checksum at byte 8 chosen so all 20 bytes sum to 0 mod 256;
    // placed at 0xe0100 it gives the search something to find.
    uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    uint8_t sum = 0;
    for (uint8_t b : rsdp) sum = static_cast<uint8_t>(sum + b);
    rsdp[8] = static_cast<uint8_t>(-sum);
    fake::phys_fill(0xe0100, rsdp, sizeof rsdp);

    uint32_t result;
    ASSERT_FALSE(run(out_address(), &result));
    EXPECT_EQ(zp->acpi_rsdp_addr, 0xe0100u);  // the loader's value was cleared: searched
    for (uint32_t i = 0; i < ZERO_PAGE_SIZE; ++i) {
        // Bytes 0x70 to 0x77 are not compared; the search result is checked on its own above.
        if (i >= 0x70 && i < 0x78) continue;
        uint8_t expected = kept[i] ? before[i] : 0;
        // The byte at 0x211 survives except for KASLR_FLAG, which the run clears.
        if (i == 0x211) expected = static_cast<uint8_t>(before[i] & ~KASLR_FLAG);
        ASSERT_EQ(record[i], expected) << std::hex << "offset 0x" << i;
    }
    // The named fields that are not kept are among the cleared bytes.
    EXPECT_EQ(zp->sentinel, 0);
    EXPECT_EQ(zp->kbd_status, 0);
    EXPECT_EQ(zp->ext_cmd_line_ptr, 0u);
}

// The sentinel stays 0 from calloc, so fields outside the kept regions, and a non-zero
// acpi_rsdp_addr, are left as the loader wrote them.
TEST_F(DecompressorMain, WithoutSentinelNothingIsCleared) {
    zp->kbd_status = 0x20;
    zp->acpi_rsdp_addr = 0x12345678;
    zp->pad_140[5] = 0x99;
    uint32_t result;
    ASSERT_FALSE(run(out_address(), &result));
    EXPECT_EQ(zp->kbd_status, 0x20);
    EXPECT_EQ(zp->acpi_rsdp_addr, 0x12345678u);
    EXPECT_EQ(zp->pad_140[5], 0x99);
}

TEST_F(DecompressorMain, MonochromeMode) {
    zp->display_info.video_mode = 7;
    uint32_t result;
    // An output offset of 0x1000 fails the alignment check, which forces a message onto the
    // monochrome buffer.
    ASSERT_TRUE(run(out_address(0x1000), &result));  // misaligned: the message shows where
    EXPECT_EQ(vga_text_base, VGA_TEXT_BASE_MONOCHROME);
    EXPECT_EQ(vga_crtc_port, VGA_CRTC_PORT_MONOCHROME);
    EXPECT_EQ(fake::screen_row(VGA_TEXT_BASE_MONOCHROME, 80, 2),
              padded("Destination physical address inappropriately aligned"));
    // The colour buffer stays blank, and the loop below requires every port access to use the
    // monochrome CRTC ports.
    EXPECT_EQ(row(2), std::string(80, '\0'));
    ASSERT_FALSE(fake::port_calls().empty());
    for (const fake::port_call& call : fake::port_calls()) {
        EXPECT_TRUE(call.port == 0x3b4 || call.port == 0x3b5) << call.port;
    }
}

TEST_F(DecompressorMain, DestinationChecksHaltWithTheirMessage) {
    const struct {
        uint32_t offset;
        uint32_t heap_address;
        const char* message;  // nullptr: passes
    } cases[] = {
        {0x2000, 0x37ffffff, nullptr},
        {0x1000, 0x1000000, "Destination physical address inappropriately aligned"},
        {0x0010, 0x1000000, "Destination physical address inappropriately aligned"},
        {0x0000, 0x38000000, "Destination address too large"},
    };
    for (const auto& c : cases) {
        fresh();
        host_heap_area_address = c.heap_address;
        uint32_t result;
        const bool halted = run(out_address(c.offset), &result);
        EXPECT_EQ(halted, c.message != nullptr) << std::hex << c.offset;
        if (c.message != nullptr) {
            EXPECT_EQ(row(2), padded(c.message));
            // The halt line comes two rows below the message.
            EXPECT_EQ(row(4), padded(" -- System halted"));
        } else {
            EXPECT_EQ(result, out_address(c.offset + ENTRY_OFFSET));
        }
    }
}

TEST_F(DecompressorMain, LoaderDataInsideTheKernelsMemoryHaltsBeforeUnpacking) {
    const uint32_t init_size = 0x3a0000;
    const struct {
        uint32_t initrd_offset;  // from the output address
        bool refused;
    } cases[] = {
        {init_size - 0x100, true},
        {init_size, false},  // starts where the kernel's memory ends
    };
    for (const auto& c : cases) {
        fresh();
        // Zeroing the output lets the ELF magic check below tell whether anything was unpacked
        // before the halt.
        memset(output, 0, OUTPUT_SIZE);
        kernel_layout.kernel_init_size = init_size;
        // One initrd ends 0xf00 bytes past the kernel's memory start of init_size bytes; the other
        // starts exactly at its end.
        zp->hdr.ramdisk_image = out_address(c.initrd_offset);
        zp->hdr.ramdisk_size = 0x1000;
        uint32_t result;
        EXPECT_EQ(run(out_address(), &result), c.refused) << std::hex << c.initrd_offset;
        if (c.refused) {
            char expected[160];
            snprintf(expected, sizeof expected, "initrd 0x%x-0x%x lies inside the kernel's memory 0x%x-0x%x",
                     out_address(c.initrd_offset), out_address(c.initrd_offset + 0x1000), out_address(),
                     out_address(init_size));
            // 80 columns to a row: the text goes on in the next one.
            std::string text = expected;
            // The message is longer than 80 characters, so it runs on into row 3, and the halt
            // line moves down to row 5.
            text.resize(160, '\0');
            EXPECT_EQ(row(2) + row(3), text);
            EXPECT_EQ(row(5), padded(" -- System halted"));
            EXPECT_NE(memcmp(output, "\x7f" "ELF", 4), 0) << "unpacked all the same";
        } else {
            EXPECT_EQ(result, out_address(ENTRY_OFFSET));
        }
    }
}

TEST_F(DecompressorMain, ARecordInsideTheKernelsMemoryIsJudgedByItsAddress) {
    // The kernel's memory with the running image at its top, as the 32-bit entry leaves
    // it, and room below it for a record that straddles its start.
    constexpr uint32_t SIZE = 0x20000, IMAGE = 0x18000, BELOW = 0x2000;
    // One block holds BELOW bytes under the kernel's memory, the memory itself and ZERO_PAGE_SIZE
    // more, so a record may start before it or at its end.
    uint8_t* memory = static_cast<uint8_t*>(aligned_alloc(0x4000, BELOW + SIZE + ZERO_PAGE_SIZE));
    memset(memory, 0, BELOW + SIZE + ZERO_PAGE_SIZE);
    uint8_t* kernel_memory = memory + BELOW;
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel_memory));
    const std::string screen_text = "boot parameter record";
    enum outcome { boots, message, silent };
    const struct {
        int32_t offset;  // of the record, from the output address
        outcome expected;
    } cases[] = {
        {-0x1000, boots},            // ends where the kernel's memory starts
        {static_cast<int32_t>(SIZE), boots},  // starts where it ends
        {-0x800, message},           // its console fields lie below: still the loader's
        {0x1000, message},
        {IMAGE - 0x40, message},     // the console fields end where the image starts
        {IMAGE - 0x3f, silent},      // ... or reach into it
        {IMAGE + 0x4000, silent},    // in the moved image
        {SIZE - 0x1000, silent},     // in its cleared zero-initialised area
    };
    zero_page* own = zp;
    for (const auto& c : cases) {
        fresh();
        // The payload is placed where the running image sits, ENTRY32_SIZE past IMAGE, and the
        // core is pointed at that copy.
        memcpy(kernel_memory + IMAGE + ENTRY32_SIZE, payload.data(), payload.size());
        set_compressed_payload_address(kernel_memory + IMAGE + ENTRY32_SIZE);
        // Only the image's own init_size counts: the record's may already be gone.
        kernel_layout.kernel_init_size = SIZE;
        own = zp;
        // The record under test lives inside the kernel's memory; copying display_info keeps the
        // console usable for the 'message' rows.
        zp = reinterpret_cast<zero_page*>(kernel_memory + c.offset);
        memset(zp, 0, sizeof(zero_page));
        zp->display_info = own->display_info;
        uint32_t result;
        // Both 'message' and 'silent' rows must halt; only 'boots' returns.
        EXPECT_EQ(run(start, &result), c.expected != boots) << c.offset;
        if (c.expected == boots) {
            EXPECT_EQ(result, start + ENTRY_OFFSET) << c.offset;
        } else if (c.expected == message) {
            char expected[160];
            snprintf(expected, sizeof expected, "boot parameter record 0x%x-0x%x lies inside the kernel's memory 0x%x-0x%x",
                     start + c.offset, start + c.offset + ZERO_PAGE_SIZE, start, start + SIZE);
            std::string text = expected;
            text.resize(160, '\0');
            EXPECT_EQ(row(2) + row(3), text) << c.offset;
        } else {
            // A silent halt writes no text and touches no port.
            EXPECT_EQ(row(2), std::string(80, '\0')) << c.offset;
            EXPECT_TRUE(fake::port_calls().empty()) << c.offset;
        }
        if (c.expected != boots) {
            EXPECT_NE(memcmp(kernel_memory, "\x7f" "ELF", 4), 0) << "unpacked all the same";
        }
        // Clears what a run may have unpacked so the next row's ELF check starts from zero bytes.
        memset(kernel_memory, 0, IMAGE);
        // Restoring the calloc'd record lets TearDown free the pointer it allocated.
        zp = own;
    }
    // The payload address points into memory about to be freed, so it is cleared first.
    set_compressed_payload_address(nullptr);
    free(memory);
}

TEST_F(DecompressorMain, ConsoleWithoutSizeHaltsSilently) {
    for (int which = 0; which < 2; ++which) {
        fresh();
        (which == 0 ? zp->display_info.text_rows : zp->display_info.text_columns) = 0;
        uint32_t result;
        // The misaligned output forces a halt, which must write no text and touch no port.
        EXPECT_TRUE(run(out_address(0x1000), &result));
        EXPECT_EQ(row(2), std::string(80, '\0'));
        EXPECT_TRUE(fake::port_calls().empty());
        // but unpacking itself is unaffected
        ASSERT_FALSE(run(out_address(), &result));
        EXPECT_EQ(result, out_address(ENTRY_OFFSET));
    }
}

TEST_F(DecompressorMain, UnpackFailuresHaltWithTheirMessage) {
    std::vector<uint8_t> not_elf = tiny_kernel();
    // Breaking the second magic byte makes the unpack reject the image as not ELF.
    not_elf[1] = 'X';
    set_payload(not_elf, false);
    uint32_t result;
    EXPECT_TRUE(run(out_address(), &result));
    EXPECT_EQ(row(2), padded("Kernel is not a valid ELF file"));

    // The one failure the unpack does not report itself must not become an entry.
    fresh();
    set_payload(tiny_kernel(), true);
    EXPECT_TRUE(run(out_address(), &result));
    EXPECT_EQ(row(2), padded("Not enough heap to unpack the kernel"));
}

TEST_F(DecompressorMain, RsdpSearchMayHalt) {
    // With this loader signature set and no system table in the record, the RSDP search halts with
    // the message below.
    memcpy(&zp->firmware_info.loader_signature, "EL32", 4);
    uint32_t result;
    EXPECT_TRUE(run(out_address(), &result));
    EXPECT_EQ(row(2), padded("EFI support advertised, but unable to locate system table."));
}

}  // namespace
}  // namespace quarn
