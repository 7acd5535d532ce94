// The graphics set-up: which GOP is chosen, how the "video=efifb:" request picks a mode,
// the frame-buffer description in display_info, the mode list with its pause, and that
// every pool buffer is released.
#include <string.h>

#include <string>

#include "efistub/graphics.h"
#include "efistub/steps.h"
#include "efistub/video_options.h"
#include "tests/efistub-graphics/fake_gop.h"
#include "tests/efistub/stub_test_support.h"

namespace quarn::test {
namespace {

using fake_efi::add_gop;
using fake_efi::gop_mode;

constexpr EFI_PIXEL_BITMASK RGB565 = {0xf800, 0x07e0, 0x001f, 0};

class graphics_test : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        fake_efi::add_gop_reset();
        memset(&video_request, 0, sizeof video_request);
        memset(&info, 0, sizeof info);
    }
    void TearDown() override {
        expect_pool_released();
        fake_efi::add_gop_reset();
    }
    void expect_pool_released() {
        EXPECT_TRUE(f().pool.empty()) << f().pool.size() << " pool blocks left";
        EXPECT_TRUE(f().bad_frees.empty());
    }
    // The next row of a table: the previous one's buffers must be gone first.
    void next_case() {
        expect_pool_released();
        // Re-runs the whole SetUp, including the base fixture's, so each table row starts on fresh
        // fake firmware with no GOP, no video request and a zeroed info.
        SetUp();
    }
    EFI_STATUS configure() { return configure_graphics_output(&info); }
    void request(const char *text) { parse_video_option(text); }
    // Drops every '\r', so the expected console text can be written with plain "\n" line ends.
    std::string console() {
        std::string text;
        for (char c : f().console)
            if (c != '\r') text += c;
        return text;
    }
    display_info info;
};

// Compares every byte of the struct with zero, which shows that configure_graphics_output wrote
// nothing when it chose no GOP.
bool all_zero(const display_info &d) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&d);
    for (size_t i = 0; i < sizeof d; i++)
        if (p[i]) return false;
    return true;
}

// The position is the lowest set bit, and the size is the span from there to the highest set bit,
// gaps included. For example, 0x00f00f00 runs from bit 8 to bit 23, so it gives 8 and 16, and a
// zero mask gives 0 and 0. The 99s show that both outputs are always written.
TEST_F(graphics_test, ColourMaskHelpers) {
    struct row {
        uint32_t mask;
        uint8_t position, size;
    };
    const row masks[] = {{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5},
                         {0xff000000, 24, 8}, {0x80000000, 31, 1}, {0x00f00f00, 8, 16}};
    for (const row &r : masks) {
        uint8_t position = 99, size = 99;
        mask_size_and_shift(r.mask, &position, &size);
        EXPECT_EQ(position, r.position) << std::hex << r.mask;
        EXPECT_EQ(size, r.size) << std::hex << r.mask;
    }
    // For PixelBitMask, the bits are the span of the masks OR-ed together. Any other format value,
    // blt-only (3) and out-of-range 7 among them, gives 32.
    EXPECT_EQ(pixel_format_bits(PixelBitMask, RGB565), 16);
    EXPECT_EQ(pixel_format_bits(PixelBitMask, {0xff0000, 0xff00, 0xff, 0}), 24);
    EXPECT_EQ(pixel_format_bits(PixelBitMask, {0xff00, 0, 0, 0}), 8);  // span, not count from 0
    EXPECT_EQ(pixel_format_bits(PixelBitMask, {}), 0);
    for (uint32_t format : {0u, 1u, 3u, 7u}) EXPECT_EQ(pixel_format_bits(format, {}), 32) << format;
}

// With no GOP installed, the status of the handle look-up is returned as it is. A scripted look-up
// failure wins even once a usable GOP exists, and info stays all zero both times.
TEST_F(graphics_test, NoGraphicsOutputAtAll) {
    EXPECT_EQ(configure(), EFI_NOT_FOUND);  // LocateHandleBuffer's own answer
    EXPECT_TRUE(all_zero(info));
    f().locate_handle_buffer_status = [](uint32_t, const EFI_GUID &) { return EFI_OUT_OF_RESOURCES; };
    add_gop({gop_mode(800, 600, 1)}, 0);
    EXPECT_EQ(configure(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(all_zero(info));
}

// The first instance's current mode is blt-only and the second's format 4 is not a usable one.
// Neither is chosen, so even "auto" never sets a mode on the blt-only instance, although its mode
// 1 would do.
TEST_F(graphics_test, BltOnlyInstancesAreNeverChosen) {
    fake_efi::fake_gop *a = add_gop({gop_mode(800, 600, PixelBltOnly), gop_mode(640, 480, 1)}, 0, true);
    add_gop({gop_mode(1024, 768, 4)}, 0);
    request("auto");
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_TRUE(all_zero(info));
    EXPECT_TRUE(a->set_modes.empty());
}

// Usability is judged by each instance's current mode: format 1 is usable, 3 is blt-only. A usable
// console-output device beats an earlier plain one, two console devices go to the first, and an
// unusable console device loses.
TEST_F(graphics_test, ConsoleOutputDeviceWinsElseTheFirstUsable) {
    struct row {
        bool first_usable, first_console, second_console;
        int chosen;  // 0 or 1: the width tells
    };
    const row rows[] = {
        {true, false, true, 1},
        {true, false, false, 0},
        {true, true, true, 0},
        {false, true, false, 1},  // a blt-only console device loses to a usable plain one
    };
    for (const row &r : rows) {
        next_case();
        add_gop({gop_mode(640, 480, r.first_usable ? 1 : 3)}, 0, r.first_console);
        add_gop({gop_mode(800, 600, 1)}, 0, r.second_console);
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(info.fb_width, r.chosen ? 800 : 640);
    }
}

// The current mode 1 has 1056 pixels per scan line, so line bytes are 1056*4 = 4224 and fb_size is
// 4224*768. With no request, nothing is queried or set, and nothing is printed.
TEST_F(graphics_test, WithoutRequestTheCurrentModeIsDescribed) {
    fake_efi::fake_gop *g =
        add_gop({gop_mode(640, 480, 0), gop_mode(1024, 768, 1, 1056)}, 1, true, 0x80000000);
    info.cursor_row = 7;  // bytes that are not the frame buffer's stay as they were
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_TRUE(g->set_modes.empty());
    EXPECT_TRUE(g->queries.empty());
    EXPECT_EQ(info.cursor_row, 7);
    EXPECT_EQ(info.video_type, VIDEO_TYPE_EFI);
    EXPECT_EQ(info.fb_width, 1024);
    EXPECT_EQ(info.fb_height, 768);
    EXPECT_EQ(info.fb_base, 0x80000000u);
    EXPECT_EQ(info.fb_base_high, 0u);
    EXPECT_EQ(info.fb_capabilities, 1u);
    EXPECT_EQ(info.fb_pages, 1);
    EXPECT_EQ(info.fb_bits_per_pixel, 32);
    EXPECT_EQ(info.fb_line_bytes, 1056 * 4);
    EXPECT_EQ(info.fb_size, 1056u * 4 * 768);
    EXPECT_EQ(info.video_mode, 0);
    EXPECT_EQ(info.vbe_mode_attributes, 0);
    EXPECT_EQ(console(), "");
}

// Formats 0 and 1 have fixed 8-bit channels: RGB puts red at 0, BGR puts it at 16. Format 2 takes
// sizes and positions from the masks. Line bytes are pixels per line times bits over 8, e.g.
// 1024*16/8 = 2048. A base above 4 GiB is split: 0x1c0000000 gives low 0xc0000000 and high 1, and
// capabilities gain bit 1 (3 instead of 1).
TEST_F(graphics_test, FrameBufferLayoutByPixelFormat) {
    struct row {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
        uint64_t base;
        uint8_t rs, rp, gs, gp, bs, bp, xs, xp;
        uint16_t bpp, line_bytes;
        uint32_t caps;
    };
    const row rows[] = {
        {gop_mode(800, 600, 0), 0xc0000000, 8, 0, 8, 8, 8, 16, 8, 24, 32, 3200, 1},
        {gop_mode(800, 600, 1), 0x1c0000000ull, 8, 16, 8, 8, 8, 0, 8, 24, 32, 3200, 3},
        {gop_mode(1024, 768, 2, 1024, RGB565), 0xfd000000, 5, 11, 6, 5, 5, 0, 0, 0, 16, 2048, 1},
        // 24 bits over 1001 pixels: the line's bytes round down.
        {gop_mode(1001, 10, 2, 1001, {0xff0000, 0xff00, 0xff, 0}), 0, 8, 16, 8, 8, 8, 0, 0, 0, 24,
         3003, 1},
        {gop_mode(10, 10, 2, 10, {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000}), 0, 10, 20, 10, 10, 10, 0,
         2, 30, 32, 40, 1},
    };
    for (const row &r : rows) {
        next_case();
        add_gop({r.mode}, 0, false, r.base);
        SCOPED_TRACE(r.mode.PixelFormat);
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(info.red_size, r.rs);
        EXPECT_EQ(info.red_position, r.rp);
        EXPECT_EQ(info.green_size, r.gs);
        EXPECT_EQ(info.green_position, r.gp);
        EXPECT_EQ(info.blue_size, r.bs);
        EXPECT_EQ(info.blue_position, r.bp);
        EXPECT_EQ(info.reserved_size, r.xs);
        EXPECT_EQ(info.reserved_position, r.xp);
        EXPECT_EQ(info.fb_bits_per_pixel, r.bpp);
        EXPECT_EQ(info.fb_line_bytes, r.line_bytes);
        EXPECT_EQ(info.fb_size, uint32_t(r.line_bytes) * r.mode.VerticalResolution);
        EXPECT_EQ(info.fb_base, uint32_t(r.base));
        EXPECT_EQ(info.fb_base_high, uint32_t(r.base >> 32));
        EXPECT_EQ(info.fb_capabilities, r.caps);
    }
}

// Mode 1 (800x600, 32 bits) is current and MaxMode is 4. Mode 0 is blt-only, mode 2 is RGB565, and
// mode 3's query fails. Every refusal prints one error and leaves mode 1 described with configure
// still returning EFI_SUCCESS. Asking for the current mode skips both the query and SetMode.
TEST_F(graphics_test, ModeNumberRequests) {
    struct row {
        const char *option;
        int set_to;        // -1: no SetMode
        const char *error; // nullptr: no message
        bool queried;      // the requested mode was queried
    };
    const row rows[] = {
        {"mode=2", 2, nullptr, true},
        {"mode=1", -1, nullptr, false},  // the current mode
        {"mode=4", -1, "EFI stub: ERROR: Requested mode is invalid\n", false},  // = MaxMode
        {"mode=3", -1, "EFI stub: ERROR: Couldn't get mode information\n", true},
        {"mode=0", -1, "EFI stub: ERROR: Invalid PixelFormat\n", true},
    };
    for (const row &r : rows) {
        next_case();
        SCOPED_TRACE(r.option);
        fake_efi::fake_gop *g = add_gop({gop_mode(640, 480, PixelBltOnly), gop_mode(800, 600, 1),
                                         gop_mode(1280, 1024, 2, 1280, RGB565), gop_mode(1024, 768, 0)},
                                        1);
        g->failing_queries = {3};
        request(r.option);
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(g->set_modes, r.set_to < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{uint32_t(r.set_to)});
        EXPECT_EQ(console(), r.error ? r.error : "");
        EXPECT_EQ(!g->queries.empty(), r.queried);
        EXPECT_EQ(info.fb_width, r.set_to == 2 ? 1280 : 800);
        EXPECT_EQ(info.fb_bits_per_pixel, r.set_to == 2 ? 16 : 32);
    }
}

// A suffix after the resolution picks the pixel order ("-bgr", "-rgb") or the bits per pixel
// ("-16"). A request that no usable mode meets leaves the current mode in place without any
// message.
TEST_F(graphics_test, ResolutionRequests) {
    struct row {
        const char *option;
        int set_to;
    };
    // Modes: 0 1024x768 rgb, 1 800x600 bgr (current), 2 1024x768 bgr, 3 1024x768 16-bit masks,
    // 4 1280x1024 blt-only.
    const row rows[] = {
        {"1024x768", 0},      // the lowest-numbered match
        {"1024x768-bgr", 2},
        {"1024x768-rgb", 0},
        {"1024x768-16", 3},
        {"1024x768-24", -1},  // no match: nothing changes, nothing printed
        {"1280x1024", -1},    // only an unusable mode has it
        {"800x600", -1},      // the current mode already satisfies it
        {"800x600-32", -1},
    };
    for (const row &r : rows) {
        next_case();
        SCOPED_TRACE(r.option);
        fake_efi::fake_gop *g = add_gop({gop_mode(1024, 768, 0), gop_mode(800, 600, 1), gop_mode(1024, 768, 1),
                                         gop_mode(1024, 768, 2, 1024, RGB565), gop_mode(1280, 1024, 3)},
                                        1);
        request(r.option);
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(g->set_modes, r.set_to < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{uint32_t(r.set_to)});
        EXPECT_EQ(info.fb_width, r.set_to < 0 ? 800 : 1024);
        EXPECT_EQ(console(), "");
    }
}

// Both modes are 1024x768, but current mode 1 is kept rather than switching to mode 0. The 1040*4
// = 4160 line bytes show that mode 1 is the one described.
TEST_F(graphics_test, CurrentModeSatisfyingTheRequestIsKeptOverALowerMatch) {
    fake_efi::fake_gop *g = add_gop({gop_mode(1024, 768, 1), gop_mode(1024, 768, 1, 1040)}, 1);
    request("1024x768");
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_TRUE(g->set_modes.empty());
    EXPECT_EQ(info.fb_line_bytes, 1040 * 4);
}

// Area decides first and bits per pixel break a tie of area. On a full tie the lower mode number
// wins. Blt-only modes and modes whose query fails are passed over. When every query fails, the
// pick falls to mode 0, which is then set because mode 1 is current.
TEST_F(graphics_test, AutoPicksTheLargestModeFirstOnTies) {
    struct row {
        const char *what;
        std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
        std::set<uint32_t> failing;
        uint32_t current;
        int set_to;
    };
    const row rows[] = {
        {"equal modes 3 and 5",
         {gop_mode(640, 480, 1), gop_mode(800, 600, 1), gop_mode(640, 480, 0), gop_mode(1024, 768, 1),
          gop_mode(2048, 2048, 3), gop_mode(1024, 768, 0)},
         {}, 0, 3},
        {"24-bit masks lose to 32 bits of equal size",
         {gop_mode(1024, 768, 2, 1024, {0xff0000, 0xff00, 0xff, 0}), gop_mode(640, 480, 1), gop_mode(1024, 768, 1)},
         {}, 1, 2},
        {"32 bits of masks tie with a direct-colour mode: the earlier wins",
         {gop_mode(1024, 768, 1), gop_mode(1024, 768, 2, 1024, {0xff0000, 0xff00, 0xff, 0xff000000})},
         {}, 1, 0},
        {"a failing query skips that mode", {gop_mode(640, 480, 1), gop_mode(1920, 1080, 1)}, {1}, 1, 0},
        {"every query failing selects mode 0", {gop_mode(640, 480, 1), gop_mode(1920, 1080, 1)}, {0, 1}, 1, 0},
        {"the largest is current already", {gop_mode(640, 480, 1), gop_mode(1920, 1080, 1)}, {}, 1, -1},
    };
    for (const row &r : rows) {
        next_case();
        SCOPED_TRACE(r.what);
        fake_efi::fake_gop *g = add_gop(r.modes, r.current);
        g->failing_queries = r.failing;
        request("auto");
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(g->set_modes, r.set_to < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{uint32_t(r.set_to)});
        // Each mode is queried once, the current one and failing ones included.
        EXPECT_EQ(g->queries.size(), r.modes.size());  // every mode visited
    }
}

// SetMode's failure is reported, yet configure succeeds and info still describes the GOP, here the
// 640-wide mode 0 that stayed current.
TEST_F(graphics_test, FailedSetModeDescribesTheModeThenCurrent) {
    fake_efi::fake_gop *g = add_gop({gop_mode(640, 480, 1), gop_mode(1024, 768, 0)}, 0);
    g->set_mode_status = EFI_DEVICE_ERROR;
    request("mode=1");
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(g->set_modes, std::vector<uint32_t>{1});
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(info.video_type, VIDEO_TYPE_EFI);
    EXPECT_EQ(info.fb_width, 640);
}

// The range runs 0 to MaxMode-1. Mode 2 is missing because its query fails in the test below. '*'
// marks the current mode and '-' marks blt-only and unknown formats, shown as "blt" and "xxx".
// Mask formats show their bit count, here 16.
const char LIST_TEXT[] =
    "Available graphics modes are 0-5\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-bgr\n"
    "Mode   1 * : Resolution 1024x768-rgb\n"
    "Mode   3   : Resolution 1024x768-16\n"
    "Mode   4  -: Resolution 800x600-blt\n"
    "Mode   5  -: Resolution 320x200-xxx\n"
    "\nPress any key to continue (or wait 10 seconds)\n";

std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> list_modes() {
    return {gop_mode(640, 480, 1), gop_mode(1024, 768, 0), gop_mode(1, 1, 1),
            gop_mode(1024, 768, 2, 1024, RGB565), gop_mode(800, 600, 3), gop_mode(320, 200, 9)};
}

// A key press or a timeout ends the pause silently. Missing console input or a failed key read
// prints the error and then stalls 10,000,000 microseconds instead. The timer is set to
// 100,000,000 units of 100 ns, also 10 seconds. The list changes no mode, so the current 1024-wide
// mode is described.
TEST_F(graphics_test, ListPrintsEveryQueryableModeAndPauses) {
    struct row {
        const char *what;
        bool con_in, key;
        EFI_STATUS read_status;
        const char *error;
        uint64_t stalled;
    };
    const char *error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
    const row rows[] = {
        {"key pressed", true, true, EFI_SUCCESS, "", 0},
        {"timed out", true, false, EFI_SUCCESS, "", 0},
        {"no console input", false, false, EFI_SUCCESS, error, 10000000},
        {"key not readable", true, true, EFI_DEVICE_ERROR, error, 10000000},
    };
    for (const row &r : rows) {
        next_case();
        SCOPED_TRACE(r.what);
        fake_efi::fake_input &in = r.con_in ? fake_efi::install_input() : fake_efi::install_events();
        in.key_pressed = r.key;
        in.read_status = r.read_status;
        stub_log_level = QUIET_LOG_LEVEL;  // the list has no level: "quiet" still shows it
        fake_efi::fake_gop *g = add_gop(list_modes(), 1);
        g->failing_queries = {2};
        request("list");
        EXPECT_EQ(configure(), EFI_SUCCESS);
        EXPECT_TRUE(g->set_modes.empty());
        EXPECT_EQ(console(), std::string(LIST_TEXT) + r.error);
        EXPECT_EQ(f().stalled_microseconds, r.stalled);
        if (r.con_in) {
            EXPECT_EQ(in.trigger_time, 100000000ull);
        }
        EXPECT_EQ(info.fb_width, 1024);
    }
}

}  // namespace
}  // namespace quarn::test
