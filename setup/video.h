// Video mode selection and the three video drivers of the setup program, and the
// keyboard and clock helpers of the mode menu.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "setup/setup.h"

namespace quarn {

inline constexpr uint8_t BIOS_CLOCK = 0x1a;

// Arguments in registers: the 16-bit code is much smaller without the pushes.
#define QV QUARN_REGPARM3

// ---- keyboard and clock (keyboard.cpp) ----
inline constexpr int KEY_WAIT_SECONDS = 30;
QV int keyboard_has_key();
QV int getchar();
QV uint8_t rtc_read_seconds();
QV void keyboard_discard();
QV int keyboard_wait_key();

// ---- mode numbers ----
inline constexpr uint16_t VID_MODE_NORMAL = 0xffff;
inline constexpr uint16_t VID_MODE_EXTENDED = 0xfffe;
inline constexpr uint16_t VID_MODE_ASK = 0xfffd;
inline constexpr uint16_t VID_MODE_CURRENT = 0x0f04;
inline constexpr uint16_t VID_MODE_RECALC = 0x8000;
inline constexpr uint32_t VID_MODE_SCAN = 0x1ccb7;  // "scan" read as a menu entry
inline constexpr uint16_t VGA_MODE_80X25 = 0x0f00;
inline constexpr uint16_t VGA_MODE_8POINT = 0x0f01;

struct video_mode_entry {
    uint16_t mode;
    uint16_t width;   // columns, or pixels
    uint16_t height;  // rows, or pixels
    uint16_t depth;   // bits per pixel; 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_driver {
    const char* name;
    QV int (*set_mode)(const video_mode_entry* entry);
    QV int (*probe)();
    const video_mode_entry* modes;
    int32_t mode_count;
    uint32_t scan_only;
    uint16_t passthrough_first;
    uint16_t passthrough_count;
};

inline constexpr int VIDEO_DRIVER_COUNT = 3;
extern video_driver video_drivers[VIDEO_DRIVER_COUNT];

// ---- the selection's state (video.cpp) ----
struct screen_snapshot_record {
    int32_t columns;
    int32_t rows;
    int32_t cursor_column;
    int32_t cursor_row;
    uint32_t data;  // offset of the copy on the setup heap; 0 = none
};
extern screen_snapshot_record screen_snapshot;
extern uint32_t screen_restore_needed;
extern uint8_t drivers_probed[2];

QV void video_drivers_probe(int scan_only);
QV int video_mode_listed(uint16_t mode);
QV int video_mode_apply(uint16_t mode);
QV uint32_t video_menu();
// INT 10h with AX, BX, CX; ES:DI at a VBE buffer.
// The result is the register block after the call (one block, overwritten by each call).
QV const bios_reg_block& video_bios(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0);
QV uint8_t bda_read8(uint16_t offset);  // BIOS data area, segment 0
QV uint16_t bda_read16(uint16_t offset);
inline constexpr uint16_t VBE_OK = 0x004f;
inline constexpr uint16_t VBE_CONTROLLER_INFO = 0x4f00;
inline constexpr uint16_t VBE_MODE_INFO = 0x4f01;
QV uint8_t indexed_reg_read(uint16_t port, uint8_t index);
QV void indexed_reg_write(uint8_t value, uint16_t port, uint8_t index);
// The setup heap's free bytes once its next pointer is rounded up to even; and that
// pointer as an address.
QV int32_t setup_heap_free();
QV video_mode_entry* setup_heap_list();

// ---- drivers (video_drivers.cpp) ----
inline constexpr uint16_t CRTC_COLOUR = 0x3d4;
inline constexpr uint16_t CRTC_MONO = 0x3b4;
QV uint16_t vga_crtc_port_detect();
QV int vga_adapter_probe();
QV int vga_text_mode_set(const video_mode_entry* entry);
QV void vga_load_8x8_font();
QV void vga_load_8x14_font();
QV void vga_program_480_lines();
QV void vga_display_end(uint16_t lines);
QV int vbe_modes_scan();
QV int vbe_mode_set(const video_mode_entry* entry);
QV void vbe_after_mode_set();
QV int bios_modes_scan();
QV int bios_video_mode_set(uint8_t mode);
QV int bios_driver_set(const video_mode_entry* entry);

// VBE records: only the first 256 bytes of each block are asked for.
struct __attribute__((packed)) vbe_info_block {
    union {
        char VbeSignature[4];
        uint32_t signature_word;
    };
    uint16_t VbeVersion;
    uint32_t OemStringPtr;
    uint32_t Capabilities;
    uint32_t VideoModePtr;  // real-mode far pointer
    uint16_t TotalMemory;   // 64 KiB units
    uint8_t rest[256 - 0x14];
};
static_assert(offsetof(vbe_info_block, VbeVersion) == 0x04);
static_assert(offsetof(vbe_info_block, Capabilities) == 0x0a);
static_assert(offsetof(vbe_info_block, VideoModePtr) == 0x0e);
static_assert(offsetof(vbe_info_block, TotalMemory) == 0x12);
static_assert(sizeof(vbe_info_block) == 256);

struct __attribute__((packed)) vbe_mode_info_block {
    uint16_t ModeAttributes;
    uint8_t window[14];
    uint16_t BytesPerScanLine;
    uint16_t XResolution;
    uint16_t YResolution;
    uint8_t XCharSize;
    uint8_t YCharSize;
    uint8_t NumberOfPlanes;
    uint8_t BitsPerPixel;
    uint8_t NumberOfBanks;
    uint8_t MemoryModel;
    uint8_t BankSize;
    uint8_t NumberOfImagePages;
    uint8_t Reserved;
    uint8_t RedMaskSize, RedFieldPosition, GreenMaskSize, GreenFieldPosition;
    uint8_t BlueMaskSize, BlueFieldPosition, RsvdMaskSize, RsvdFieldPosition;
    uint8_t DirectColorModeInfo;
    uint32_t PhysBasePtr;
    uint8_t rest[256 - 0x2c];
};
static_assert(offsetof(vbe_mode_info_block, BytesPerScanLine) == 0x10);
static_assert(offsetof(vbe_mode_info_block, XResolution) == 0x12);
static_assert(offsetof(vbe_mode_info_block, NumberOfPlanes) == 0x18);
static_assert(offsetof(vbe_mode_info_block, BitsPerPixel) == 0x19);
static_assert(offsetof(vbe_mode_info_block, MemoryModel) == 0x1b);
static_assert(offsetof(vbe_mode_info_block, NumberOfImagePages) == 0x1d);
static_assert(offsetof(vbe_mode_info_block, RedMaskSize) == 0x1f);
static_assert(offsetof(vbe_mode_info_block, BlueMaskSize) == 0x23);
static_assert(offsetof(vbe_mode_info_block, RsvdFieldPosition) == 0x26);
static_assert(offsetof(vbe_mode_info_block, PhysBasePtr) == 0x28);
static_assert(sizeof(vbe_mode_info_block) == 256);

inline constexpr uint32_t VBE_SIGNATURE = 0x41534556;  // "VESA"
extern vbe_info_block vbe_controller_info;
extern vbe_mode_info_block vbe_mode_info;

#ifdef QUARN_HOST
// Host tests: the drivers' table and the selection's state as at power-on.
void video_state_reset();
#endif

}  // namespace quarn
