// The 32-bit UEFI interfaces the stub talks to: base types, status codes, the system
// table with its boot and runtime services, configuration tables, memory descriptors and
// the protocols the stub opens. Written for IA-32 firmware: UINTN and pointers are 32
// bits, members are naturally aligned (64-bit members on 8-byte boundaries, which the
// i386 SysV ABI would not do by itself, hence the explicit alignas), and every service
// is called with the C calling convention, arguments on the stack, a 64-bit argument as
// two words with the low word first. The layout checks hold for the 32-bit builds; the
// 64-bit host build of the portable code only needs the names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quarn/efi_guid.h"

#if defined(__i386__)
// cdecl is spelled out so every call through a firmware table pushes its arguments right to left
// and the caller pops them, whatever default convention the rest of the stub is built with. The
// variadic Multiple* services rely on the caller popping.
#define EFIAPI __attribute__((cdecl))
// Only the i386 build has the 4-byte pointers and UINTN that the offsets below assume, so only it
// enables the assertions.
#define QUARN_EFI_LAYOUT_CHECKS 1
#else
#define EFIAPI
// On the host EFIAPI is empty and the layout assertions are off. The structs there only give the
// portable code its names and are never handed to firmware.
#define QUARN_EFI_LAYOUT_CHECKS 0
#endif

#if QUARN_EFI_LAYOUT_CHECKS
// Each use expands to a static_assert whose message names the type through the # operator, so a
// failing build points at the layout that moved.
#define EFI_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
// The message joins type and member, for example "EFI_SYSTEM_TABLE.BootServices offset". Offsets
// are those of the IA-32 layout, where every pointer and UINTN takes four bytes.
#define EFI_CHECK_OFFSET(type, member, off) \
    static_assert(offsetof(type, member) == (off), #type "." #member " offset")
#else
// Without the checks, the macros still expand to a declaration. A use followed by its semicolon
// stays well formed at namespace scope, and the 64-bit host build, whose pointers are eight bytes,
// compiles the same lines without asserting offsets it cannot meet.
#define EFI_CHECK_SIZE(type, size) static_assert(true)
// Same empty assertion as the size check, so the checks at every struct below compile unchanged on
// the host.
#define EFI_CHECK_OFFSET(type, member, off) static_assert(true)
#endif

namespace quarn {

// ---------------------------------------------------------------------------------------
// Base types

typedef uintptr_t UINTN;
// INTN and UINTN follow the pointer width through intptr_t and uintptr_t: 32 bits in the IA-32
// stub, 64 bits in the host build.
typedef intptr_t INTN;
// BOOLEAN is one byte, so a BOOLEAN member such as CursorVisible takes a single byte and the
// struct pads after it.
typedef uint8_t BOOLEAN;
// char16_t is an unsigned 16-bit type in C++, so u"" literals give CHAR16 strings directly for
// OutputString and file names.
typedef char16_t CHAR16;
// EFI_STATUS is pointer-sized, so the error bit below sits at bit 31 in the stub and at bit 63 on
// the host.
typedef uintptr_t EFI_STATUS;
// Handles and events are opaque pointers: the stub only passes them back to the firmware and never
// looks through them.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
// Physical and virtual addresses stay 64 bits even though UINTN is 32 bits here. A 32-bit pointer
// has to be widened before it is passed as one, and such an argument takes two stack words.
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef uint64_t EFI_VIRTUAL_ADDRESS;
// A TPL is a plain UINTN level; the TPL_* constants further down give the levels used.
typedef UINTN EFI_TPL;

// Firmware treats any nonzero byte as true, so results are best tested against EFI_FALSE or zero
// rather than compared with EFI_TRUE.
inline constexpr BOOLEAN EFI_TRUE = 1;
inline constexpr BOOLEAN EFI_FALSE = 0;

// ---------------------------------------------------------------------------------------
// Status codes: errors have the top bit of UINTN set.

inline constexpr EFI_STATUS EFI_ERROR_BIT = (EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1);
// Only the top bit separates errors from the rest. A nonzero status with the top bit clear is a
// warning, and EFI_ERROR returns false for it, just as for EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }
// Builds an error status from its small number. In the stub efi_error_code(9),
// EFI_OUT_OF_RESOURCES, is 0x80000009; on the host it is the same number with bit 63 set instead.
constexpr EFI_STATUS efi_error_code(EFI_STATUS code) { return EFI_ERROR_BIT | code; }

// Success is the only status equal to zero, so a test against EFI_SUCCESS also rejects warnings,
// whereas EFI_ERROR would let them through.
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
// The numbering jumps from 21 to 26 because the codes in between are not needed here. Any new
// constant must keep the firmware's own number and not simply the next free one.
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);

// ---------------------------------------------------------------------------------------
// Memory

inline constexpr uint32_t EFI_PAGE_SIZE = 4096;
// EFI_PAGE_SHIFT is log2 of EFI_PAGE_SIZE. Bytes become pages by rounding up: (10000 + 4095) >> 12
// = 3 pages. Pages become bytes by shifting back: 3 << 12 = 12288.
inline constexpr uint32_t EFI_PAGE_SHIFT = 12;

// The AllocatePages mode. With AllocateMaxAddress, *Memory is an upper bound on entry. With
// AllocateAddress it is the exact address wanted. With AllocateAnyPages its value on entry is
// ignored.
enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// These numbers travel as a 32-bit value in memory descriptors and allocation calls, so each
// enumerator must keep its value. EfiMaxMemoryType is a bound on the valid types, not a type
// itself.
enum EFI_MEMORY_TYPE : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

// Memory descriptor Attribute bits (also the masks of the Memory Attribute protocol).
inline constexpr uint64_t EFI_MEMORY_UC = 0x1;
// Caching attributes occupy the low bits, while the protection bits WP, RP, XP and RO sit higher
// up. The Memory Attribute protocol accepts only the protection bits.
inline constexpr uint64_t EFI_MEMORY_WC = 0x2;
inline constexpr uint64_t EFI_MEMORY_WT = 0x4;
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_UCE = 0x10;
inline constexpr uint64_t EFI_MEMORY_WP = 0x1000;
inline constexpr uint64_t EFI_MEMORY_RP = 0x2000;
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_NV = 0x8000;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;
inline constexpr uint64_t EFI_MEMORY_SP = 0x40000;
inline constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// EFI_MEMORY_RUNTIME is bit 63. It only fits a 64-bit field such as Attribute and would be lost in
// a UINTN of the IA-32 build.
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// This is the descriptor version the layout below was written for. GetMemoryMap reports the
// firmware's version through its DescriptorVersion argument.
inline constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Firmware may hand out larger descriptors: walk a map in steps of its DescriptorSize.
struct EFI_MEMORY_DESCRIPTOR {
    // Type takes offset 0, followed by four bytes of padding.
    uint32_t Type;
    // The i386 SysV ABI aligns uint64_t members on four bytes, which would place PhysicalStart at
    // 4. alignas(8) moves it to 8, the offset the firmware writes to.
    alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
    alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
    alignas(8) uint64_t NumberOfPages;
    alignas(8) uint64_t Attribute;
};
// With every 64-bit member 8-aligned, the offsets are 8, 16, 24 and 32.
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32);
// The size is 4 bytes of Type, 4 of padding and four 8-byte fields: 40. The DescriptorSize the
// firmware reports may still be larger than this.
EFI_CHECK_SIZE(EFI_MEMORY_DESCRIPTOR, 40);

// ---------------------------------------------------------------------------------------
// Table header, time

struct EFI_TABLE_HEADER {
    // The 8-byte Signature forces 8-byte alignment on every table that starts with this header,
    // which is why those tables' sizes below are multiples of eight.
    alignas(8) uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
// Four 32-bit fields follow the signature at offsets 8, 12, 16 and 20.
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, Revision, 8);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, CRC32, 16);
// The header size is 8 + 4 × 4 = 24, so every service table's first function pointer sits at
// offset 24.
EFI_CHECK_SIZE(EFI_TABLE_HEADER, 24);

inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
inline constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
inline constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// A fixed 16-byte record. The pad bytes put Nanosecond on a 4-byte boundary at offset 8.
struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    // TimeZone is signed, so offsets west and east of UTC both fit in the 16 bits.
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
EFI_CHECK_OFFSET(EFI_TIME, Month, 2);
EFI_CHECK_OFFSET(EFI_TIME, Day, 3);
EFI_CHECK_OFFSET(EFI_TIME, Hour, 4);
EFI_CHECK_OFFSET(EFI_TIME, Minute, 5);
EFI_CHECK_OFFSET(EFI_TIME, Second, 6);
EFI_CHECK_OFFSET(EFI_TIME, Nanosecond, 8);
EFI_CHECK_OFFSET(EFI_TIME, TimeZone, 12);
EFI_CHECK_OFFSET(EFI_TIME, Daylight, 14);
// The size is 2 + 5 + 1 pad + 4 + 2 + 1 + 1 pad = 16. EFI_FILE_INFO below embeds three of these
// back to back.
EFI_CHECK_SIZE(EFI_TIME, 16);

// ---------------------------------------------------------------------------------------
// Device path

struct EFI_DEVICE_PATH_PROTOCOL {
    // Every member is a byte or a byte array, so the header has alignment 1 and may be overlaid on
    // a node at any byte offset of a path.
    uint8_t Type;
    uint8_t SubType;
    // Length is assembled as Length[0] | Length[1] << 8. For example the bytes 0x14, 0x00 give 20,
    // the size of a vendor node. A length below 4 cannot be a valid node, and unwrap_load_options
    // stops its walk on such a value.
    uint8_t Length[2];  // little-endian, header included
};
// Type at 0, SubType at 1, the two Length bytes at 2. These hold on both builds, since every
// member is a single byte.
EFI_CHECK_OFFSET(EFI_DEVICE_PATH_PROTOCOL, SubType, 1);
EFI_CHECK_OFFSET(EFI_DEVICE_PATH_PROTOCOL, Length, 2);
// Four bytes, so a node's payload always begins four bytes after its header.
EFI_CHECK_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4);

// Vendor and file path are subtypes within the media type. A node is identified only by the pair
// of Type and SubType, so both must be compared.
inline constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
inline constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
inline constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
// unwrap_load_options compares type & 0x7f with this value, so a type byte of 0xff also counts as
// an end node.
inline constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
// This subtype ends the whole path. unwrap_load_options stops walking only on this one and steps
// over any other end node.
inline constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
// An end-of-instance node separates one path instance from the next, so nodes still follow it and
// a walk has to continue past it.
inline constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Device path nodes are byte-packed: the GUID of a vendor node sits at offset 4.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
    // The node is packed so the struct has alignment 1, like the header, and overlays a vendor
    // node at whatever offset it sits in a path.
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
// These asserts are unconditional because a packed layout is the same on the 32-bit and 64-bit
// builds.
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
// The size is the 4-byte header plus the 16-byte GUID: 20, the Length a bare vendor node carries.
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// A file path node: the NUL-terminated UTF-16 path follows the header.
struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
    // PathName[1] stands for the whole string. A node naming a path of n units has Length 4 + 2 ×
    // (n + 1); for a two-unit path that is 4 + 6 = 10.
    EFI_DEVICE_PATH_PROTOCOL Header;
    CHAR16 PathName[1];
};
// sizeof is not asserted, since it counts only one unit of the name and says nothing about a real
// node.
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

// ---------------------------------------------------------------------------------------
// Simple Text Input and Output

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
// Both protocols are declared ahead because their function pointers take This as a pointer to the
// protocol itself.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// The firmware fills a key record of two 16-bit fields, 4 bytes in all.
struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};
EFI_CHECK_OFFSET(EFI_INPUT_KEY, UnicodeChar, 2);
// Four bytes, with UnicodeChar at offset 2.
EFI_CHECK_SIZE(EFI_INPUT_KEY, 4);

// Every member function takes This first. A call is written as proto->Fn(proto, ...), and the
// firmware finds its own state through that pointer.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
// ReadKeyStroke fills *Key from the key queue. When no key is waiting it returns EFI_NOT_READY
// instead.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);

// Two function pointers and an event, 4 bytes each in the stub: 12.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    // WaitForKey can be passed to WaitForEvent to block until a key is ready, after which
    // ReadKeyStroke returns it.
    EFI_EVENT WaitForKey;
};
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 8);
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 12);

// The firmware's current state of the text console, reached through Mode of the output protocol.
struct SIMPLE_TEXT_OUTPUT_MODE {
    int32_t MaxMode;
    int32_t Mode;
    int32_t Attribute;
    int32_t CursorColumn;
    int32_t CursorRow;
    BOOLEAN CursorVisible;
};
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, Mode, 4);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, Attribute, 8);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn, 12);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorRow, 16);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible, 20);
// CursorVisible at 20 takes one byte. The struct's 4-byte alignment rounds the size up to 24.
EFI_CHECK_SIZE(SIMPLE_TEXT_OUTPUT_MODE, 24);

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
// OutputString takes a NUL-terminated UTF-16 string through a non-const pointer.
// console_write_utf8 hands it chunks of at most 127 units plus the terminating zero.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 CHAR16 *String);
// QueryMode reports the Columns and Rows of one mode number, between 0 and Mode->MaxMode - 1.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   BOOLEAN Visible);

// Nine function pointers and the Mode pointer, each 4 bytes: member k sits at 4 × k, and the size
// is 40.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
// The checks are in a different order from the members, but together they cover every member at 4
// × k.
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString, 8);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode, 12);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode, 16);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute, 20);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition, 28);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor, 32);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen, 24);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 36);
// The size is 10 × 4 = 40. An added or removed member would shift Mode, and this check would fail.
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40);

// ---------------------------------------------------------------------------------------
// Configuration table

struct EFI_CONFIGURATION_TABLE {
    // A GUID naming what VendorTable points to. Lookups compare GUIDs and never look at the
    // pointer.
    EFI_GUID VendorGuid;
    void *VendorTable;
};
// The 16-byte GUID comes first, so VendorTable is at 16.
EFI_CHECK_OFFSET(EFI_CONFIGURATION_TABLE, VendorTable, 16);
// The size is 16 + 4 = 20 in the stub. Entry i of the array sits 20 × i bytes past
// ConfigurationTable; the host layout is not checked.
EFI_CHECK_SIZE(EFI_CONFIGURATION_TABLE, 20);

// ---------------------------------------------------------------------------------------
// Boot services

enum EFI_TIMER_DELAY : uint32_t {
    // TimerCancel stops a timer, TimerPeriodic repeats it, and TimerRelative fires it once after
    // TriggerTime.
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

// AllHandles ignores the Protocol and SearchKey arguments; ByProtocol uses Protocol;
// ByRegisterNotify uses the SearchKey from RegisterProtocolNotify.
enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : uint32_t {
    EFI_NATIVE_INTERFACE = 0,
};

// Event type flags for CreateEvent and CreateEventEx. A notify function is only called when
// NOTIFY_WAIT or NOTIFY_SIGNAL is set.
inline constexpr uint32_t EVT_TIMER = 0x80000000;
inline constexpr uint32_t EVT_RUNTIME = 0x40000000;
inline constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;

// Task priority levels rise from APPLICATION to HIGH_LEVEL. RaiseTPL may only go up, and
// RestoreTPL must get back the value RaiseTPL returned.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Bits for OpenProtocol's Attributes argument. GET_PROTOCOL only looks the interface up and
// records no opener.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// A notify function receives the event and the context pointer given at creation, and runs at the
// event's NotifyTpl.
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

// The old level that RaiseTPL returns is the one to pass back to RestoreTPL, which keeps nested
// raises balanced.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef void(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Memory is a pointer to a 64-bit address that is both read and written. On IA-32 only the pointer
// is pushed, one word, even though the address is 64 bits.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// FreePages takes the 64-bit address by value. On IA-32 it takes two stack words, low word first,
// ahead of Pages, so the call pushes three words.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is in and out. When the buffer is too small the call returns EFI_BUFFER_TOO_SMALL
// and writes the size needed. MapKey identifies this exact map for ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize,
                                               uint32_t *DescriptorVersion);
// A pool allocation of Size bytes in memory of PoolType, returned through Buffer and released with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              void **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(void *Buffer);
// NotifyFunction and NotifyContext are only used when Type holds one of the EVT_NOTIFY_* bits.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(uint32_t Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction,
                                             void *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts units of 100 ns: one second is 10,000,000. As a 64-bit argument it takes two
// stack words, low word first.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          uint64_t TriggerTime);
// Index receives the position in Event of the event that was signalled.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// InstallProtocolInterface creates a new handle when *Handle is null and writes it back.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           void *Interface);
// Reinstall replaces an interface on a handle in place and lets drivers reconnect to the new one.
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID *Protocol,
                                                             void *OldInterface,
                                                             void *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID *Protocol,
                                                             void *Interface);
// A lookup of one protocol on one handle. OpenProtocol covers the same case and also records the
// agent.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                void **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event,
                                                         void **Registration);
// BufferSize is in and out, in bytes. When it is too small the call returns EFI_BUFFER_TOO_SMALL
// with the size needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              EFI_GUID *Protocol, void *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
// LocateDevicePath finds the handle that best matches the start of *DevicePath and advances
// *DevicePath past the part that matched.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// A null Table removes the entry for Guid; otherwise the entry is added or replaced.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, void *Table);
// A non-null SourceBuffer loads the image from memory, with SourceSize bytes, rather than from
// DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           void *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
// StartImage returns only when the started image exits, with the status it passed to Exit.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
// Exit ends the calling image with ExitStatus and optional exit data, returning control to whoever
// started it.
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap. An allocation made in between changes the map,
// and the call then fails with EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(uint64_t *Count);
// Stall busy-waits for the given number of microseconds.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// A Timeout of 0 disables the watchdog. WatchdogCode sits between two UINTN arguments, so on IA-32
// the call pushes five words: Timeout, the code's low and high words, DataSize and WatchdogData.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, uint64_t WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// Attributes takes the EFI_OPEN_PROTOCOL_* bits. AgentHandle is normally the calling image's
// handle, and ControllerHandle is only used when opening for a driver or a child controller.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                              void **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, uint32_t Attributes);
// CloseProtocol undoes an OpenProtocol made with the same handle, protocol, agent and controller.
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                          void **EntryBuffer,
                                                          UINTN *EntryCount);
// The firmware allocates ProtocolBuffer, an array of GUID pointers, and the caller frees it with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle,
                                                     EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// Unlike LocateHandle, this call allocates the handle array itself. The caller frees it with
// FreePool and reads the count from NoHandles.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     EFI_GUID *Protocol, void *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// LocateProtocol returns the first interface found for Protocol, on any handle.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, void *Registration,
                                                void **Interface);
// The two Multiple* services are variadic in the firmware's binding as well.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// The arguments after Handle are pairs of protocol GUID and interface pointer, ended by a null
// pointer. Under cdecl the caller pops however many words it pushed.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
// The CRC32 of DataSize bytes, written to *Crc32.
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(void *Data, UINTN DataSize, uint32_t *Crc32);
// CopyMem and SetMem return nothing. SetMem takes the value last, after the size, which is the
// reverse of memset.
typedef void(EFIAPI *EFI_COPY_MEM)(void *Destination, void *Source, UINTN Length);
typedef void(EFIAPI *EFI_SET_MEM)(void *Buffer, UINTN Size, uint8_t Value);
// CreateEventEx adds an event group. Signalling one event of a group signals every event in it.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(uint32_t Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const void *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);

// The 24-byte header is followed by 44 function pointers of 4 bytes each: 24 + 44 × 4 = 200.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_RAISE_TPL RaiseTPL;
    EFI_RESTORE_TPL RestoreTPL;
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    EFI_CHECK_EVENT CheckEvent;
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // The unused slot at 92 keeps each later service at its offset. Removing it would shift every
    // member from RegisterProtocolNotify onward by four bytes.
    void *Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    EFI_IMAGE_LOAD LoadImage;
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    EFI_STALL Stall;
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    EFI_OPEN_PROTOCOL OpenProtocol;
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
    EFI_CALCULATE_CRC32 CalculateCrc32;
    EFI_COPY_MEM CopyMem;
    EFI_SET_MEM SetMem;
    EFI_CREATE_EVENT_EX CreateEventEx;
};
// The offsets climb by 4 from 24, so member k after the header sits at 24 + 4 × k; CreateEventEx,
// the 44th, is at 196.
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, RaiseTPL, 24);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, RestoreTPL, 28);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 32);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePages, 36);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, GetMemoryMap, 40);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 44);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePool, 48);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 52);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, SetTimer, 56);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, WaitForEvent, 60);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, SignalEvent, 64);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 68);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CheckEvent, 72);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 76);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 80);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 84);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 88);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, Reserved, 92);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, RegisterProtocolNotify, 96);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 100);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateDevicePath, 104);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable, 108);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LoadImage, 112);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, StartImage, 116);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, Exit, 120);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UnloadImage, 124);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, ExitBootServices, 128);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, GetNextMonotonicCount, 132);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, Stall, 136);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, SetWatchdogTimer, 140);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, ConnectController, 144);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, DisconnectController, 148);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 152);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CloseProtocol, 156);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, OpenProtocolInformation, 160);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, ProtocolsPerHandle, 164);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer, 168);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 172);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 176);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 180);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 184);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CopyMem, 188);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, SetMem, 192);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 196);
// A service added to or removed from the struct changes this size, and the build fails here.
EFI_CHECK_SIZE(EFI_BOOT_SERVICES, 200);

// ---------------------------------------------------------------------------------------
// Runtime services

inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
// Attribute bits for SetVariable and GetVariable. A variable without RUNTIME_ACCESS can be read
// only before ExitBootServices.
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ResetSystem does not return. EfiResetPlatformSpecific takes a GUID-tagged record as ResetData.
enum EFI_RESET_TYPE : uint32_t {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// Capabilities may be null when the clock's resolution and accuracy are not wanted.
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, void *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending,
                                                EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Called once after ExitBootServices with the map of new virtual addresses for the runtime
// regions.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize,
                                                        UINTN DescriptorSize,
                                                        uint32_t DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, void **Address);
// DataSize is in and out. A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the size
// needed; Attributes may be null.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             uint32_t *Attributes, UINTN *DataSize,
                                             void *Data);
// VariableNameSize counts bytes, not units. Starting from an empty name enumerates every variable,
// and EFI_NOT_FOUND marks the end.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             uint32_t Attributes, UINTN DataSize, void *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(uint32_t *HighCount);
// ResetSystem returns nothing, since a successful reset never comes back to the caller.
typedef void(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, void *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(void **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(void **CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           uint64_t *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(uint32_t Attributes,
                                                    uint64_t *MaximumVariableStorageSize,
                                                    uint64_t *RemainingVariableStorageSize,
                                                    uint64_t *MaximumVariableSize);

// The 24-byte header is followed by 14 function pointers: 24 + 14 × 4 = 80.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;
    EFI_GET_VARIABLE GetVariable;
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    EFI_RESET_SYSTEM ResetSystem;
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetTime, 24);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetTime, 28);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetWakeupTime, 32);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetWakeupTime, 36);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 40);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, ConvertPointer, 44);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetNextVariableName, 52);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 60);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 64);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, UpdateCapsule, 68);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 72);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 76);
// A check on the size of the whole runtime table, so a member slipped in anywhere moves it off 80.
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80);

// ---------------------------------------------------------------------------------------
// System table

struct EFI_SYSTEM_TABLE {
    // Every member after the header is 4 bytes in the stub, including FirmwareRevision among the
    // pointers, so the twelve of them end at 24 + 12 × 4 = 72.
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    // ConIn, ConOut and StdErr each come right after the handle they belong to, so each pointer
    // sits 4 bytes past its handle.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    // RuntimeServices comes before BootServices, at 56 and 60.
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // NumberOfTableEntries counts EFI_CONFIGURATION_TABLE entries, not bytes. In the stub the
    // array spans 20 × NumberOfTableEntries bytes.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 24);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 28);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleInHandle, 32);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleOutHandle, 40);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StandardErrorHandle, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 68);
// A UINTN or pointer that grew would move ConfigurationTable off 68 and the size off 72, and the
// build stops here.
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72);

// ---------------------------------------------------------------------------------------
// Loaded Image

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD_FN)(EFI_HANDLE ImageHandle);

// Every member up to ImageBase is 4 bytes in the stub. ImageBase sits at 32 and would leave
// ImageSize at 36, but alignas(8) moves it to 40.
struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // LoadOptionsSize counts bytes. command_line_from_load_options treats the options as UTF-16
    // and halves the count, so 14 bytes give 7 units, and a trailing odd byte is ignored.
    uint32_t LoadOptionsSize;  // bytes
    // LoadOptions may be null. It may also hold a whole EFI_LOAD_OPTION rather than plain text,
    // which unwrap_load_options detects and strips down to the OptionalData.
    void *LoadOptions;
    void *ImageBase;
    // 64-bit even in the stub, so the struct takes 8-byte alignment as well.
    alignas(8) uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD_FN Unload;
};
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 4);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 8);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 12);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 16);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 28);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 48);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 52);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, Unload, 56);
// Unload ends at 60, and the 8-byte alignment rounds the size up to 64.
EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64);

// ---------------------------------------------------------------------------------------
// Memory Attribute

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

// BaseAddress and Length are 64 bits each, so on IA-32 a call pushes This, two words for each of
// them and the Attributes pointer: six words.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      uint64_t Length, uint64_t *Attributes);
// Set adds the given bits to a range and Clear removes them, so clearing EFI_MEMORY_XP on a range
// lets code there run.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      uint64_t Length, uint64_t Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        uint64_t Length, uint64_t Attributes);

// Three function pointers, each 4 bytes: 12.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
EFI_CHECK_OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes, 4);
EFI_CHECK_OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, 8);
EFI_CHECK_SIZE(EFI_MEMORY_ATTRIBUTE_PROTOCOL, 12);

// ---------------------------------------------------------------------------------------
// PCI I/O

struct EFI_PCI_IO_PROTOCOL;

// The Fifo widths keep the device address fixed while the buffer advances. The Fill widths keep
// the buffer fixed while the device address advances. The plain widths advance both.
enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};

// How a Map call will be used: the device reads host memory, the device writes host memory, or
// both share a common buffer.
enum EFI_PCI_IO_PROTOCOL_OPERATION : uint32_t {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};

// The Attributes call's operation. Get and Supported return their value in Result, and Set, Enable
// and Disable apply Attributes.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : uint32_t {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
    EfiPciIoAttributeOperationMaximum = 5,
};

// Offset, Mask, Value and Delay are 64 bits each, so this call pushes eleven words on IA-32. Delay
// is in units of 100 ns.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            uint8_t BarIndex, uint64_t Offset,
                                                            uint64_t Mask, uint64_t Value,
                                                            uint64_t Delay, uint64_t *Result);
// Count is the number of Width-sized items moved between Buffer and the BAR selected by BarIndex.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       uint8_t BarIndex, uint64_t Offset,
                                                       UINTN Count, void *Buffer);
// Config accesses take a 32-bit offset into the device's configuration space, with no BAR
// involved.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       uint32_t Offset, UINTN Count,
                                                       void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                         EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         uint8_t DestBarIndex,
                                                         uint64_t DestOffset,
                                                         uint8_t SrcBarIndex,
                                                         uint64_t SrcOffset, UINTN Count);
// NumberOfBytes is in and out, and the firmware may map fewer bytes than asked. DeviceAddress is
// the address to program into the device; Mapping is the token Unmap takes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    void *HostAddress, UINTN *NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                    void **Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This,
                                                                EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType,
                                                                UINTN Pages, void **HostAddress,
                                                                uint64_t Attributes);
// FreeBuffer takes the same page count and address that AllocateBuffer returned.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This,
                                                            UINTN Pages, void *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This,
                                                             UINTN *SegmentNumber,
                                                             UINTN *BusNumber,
                                                             UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(
    EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
    uint64_t Attributes, uint64_t *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   uint8_t BarIndex,
                                                                   uint64_t *Supports,
                                                                   void **Resources);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   uint64_t Attributes,
                                                                   uint8_t BarIndex,
                                                                   uint64_t *Offset,
                                                                   uint64_t *Length);

// Read and Write form a pair: 8 bytes, checked near the end of this header.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Config access uses the same pairing: 8 bytes.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// The three pairs occupy 8 to 32, and the twelve single pointers fill the rest up to 72.
struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    // RomSize already falls at 72, a multiple of 8. alignas changes no offset here, but it gives
    // the struct 8-byte alignment, so RomImage at 80 is followed by padding to 88 rather than
    // ending at 84.
    alignas(8) uint64_t RomSize;
    void *RomImage;
};
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, PollIo, 4);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Mem, 8);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Io, 16);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Pci, 24);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Map, 36);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Unmap, 40);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, AllocateBuffer, 44);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, FreeBuffer, 48);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Flush, 52);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, CopyMem, 32);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Attributes, 60);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, GetBarAttributes, 64);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation, 56);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, SetBarAttributes, 68);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, RomSize, 72);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, RomImage, 80);
// A check on the size of the whole PCI I/O record, padding included.
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL, 88);

// ---------------------------------------------------------------------------------------
// Device Path From Text

typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_NODE)(
    const CHAR16 *TextDeviceNode);
// Both conversions return a device path built by the firmware, or null when the text does not
// parse.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_PATH)(
    const CHAR16 *TextDevicePath);

// Two function pointers: 8 bytes.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
EFI_CHECK_OFFSET(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, 4);
EFI_CHECK_SIZE(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, 8);

// ---------------------------------------------------------------------------------------
// Load File 2

struct EFI_LOAD_FILE2_PROTOCOL;

// BufferSize is in and out. A null Buffer, or one too small, gives EFI_BUFFER_TOO_SMALL with the
// size needed, so callers commonly ask twice: once to size the buffer and once to fill it.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);

// A single function pointer: 4 bytes.
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
EFI_CHECK_SIZE(EFI_LOAD_FILE2_PROTOCOL, 4);

// ---------------------------------------------------------------------------------------
// Simple File System and File

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_FILE_PROTOCOL;

// EFI_FILE_MODE_CREATE is bit 63 and is only valid together with READ and WRITE. Open takes it as
// a 64-bit argument.
inline constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
inline constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

// File attribute bits, used both in Open's Attributes argument and in EFI_FILE_INFO's Attribute;
// EFI_FILE_DIRECTORY marks a directory.
inline constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
inline constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
inline constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
inline constexpr uint64_t EFI_FILE_RESERVED = 0x08;
inline constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
inline constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

// OpenVolume returns the root directory, from which every other file is opened.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

// The 8-byte Revision comes first, OpenVolume sits at 8, and alignment pads the size from 12 to
// 16.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    alignas(8) uint64_t Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
EFI_CHECK_OFFSET(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8);
EFI_CHECK_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16);

// OpenMode and Attributes are 64 bits each, so on IA-32 the call pushes seven words: This,
// NewHandle, FileName and two words for each of the pair.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          CHAR16 *FileName, uint64_t OpenMode,
                                          uint64_t Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize is in and out. At the end of a file the call succeeds with BufferSize set to 0.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                          void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           void *Buffer);
// Positions are 64-bit byte offsets. On IA-32, SetPosition takes its Position argument as two
// words, low first.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, uint64_t *Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, uint64_t Position);
// InformationType is a GUID pointer. A buffer that is too small gives EFI_BUFFER_TOO_SMALL with
// the size needed in *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN *BufferSize, void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN BufferSize, void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
// Revision 2 members; never called here, present so the record has its full size.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This,
                                             EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                             uint64_t OpenMode, uint64_t Attributes,
                                             void *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_IO_EX)(EFI_FILE_PROTOCOL *This, void *Token);

// The 8-byte Revision comes first, then 14 function pointers from 8 to 60: 8 + 14 × 4 = 64.
struct EFI_FILE_PROTOCOL {
    alignas(8) uint64_t Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_IO_EX ReadEx;
    EFI_FILE_IO_EX WriteEx;
    EFI_FILE_IO_EX FlushEx;
};
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Open, 8);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Close, 12);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Delete, 16);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Write, 24);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, GetPosition, 28);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Read, 20);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, SetPosition, 32);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, GetInfo, 36);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, SetInfo, 40);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, OpenEx, 48);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, ReadEx, 52);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, WriteEx, 56);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Flush, 44);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, FlushEx, 60);
// A check on the size of the whole revision-2 record: 64.
EFI_CHECK_SIZE(EFI_FILE_PROTOCOL, 64);

// Followed by the NUL-terminated file name; Size counts the name too.
struct EFI_FILE_INFO {
    // Three 64-bit sizes take 0 to 24, and three EFI_TIME records of 16 bytes take 24 to 72.
    alignas(8) uint64_t Size;
    alignas(8) uint64_t FileSize;
    alignas(8) uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    // Attribute holds the EFI_FILE_* bits, at offset 72 after the three time records.
    alignas(8) uint64_t Attribute;
    CHAR16 FileName[1];
};
EFI_CHECK_OFFSET(EFI_FILE_INFO, FileSize, 8);
EFI_CHECK_OFFSET(EFI_FILE_INFO, PhysicalSize, 16);
EFI_CHECK_OFFSET(EFI_FILE_INFO, CreateTime, 24);
EFI_CHECK_OFFSET(EFI_FILE_INFO, LastAccessTime, 40);
EFI_CHECK_OFFSET(EFI_FILE_INFO, ModificationTime, 56);
EFI_CHECK_OFFSET(EFI_FILE_INFO, Attribute, 72);
EFI_CHECK_OFFSET(EFI_FILE_INFO, FileName, 80);
// The name's offset is fixed as 80 because sizeof would count padding. The record for a 5-unit
// name such as a.txt is 80 + 2 × (5 + 1) = 92 bytes.
inline constexpr uint32_t EFI_FILE_INFO_NAME_OFFSET = 80;

// ---------------------------------------------------------------------------------------
// Graphics Output

enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
    // The first two formats are 32-bit pixels in the byte order they name. PixelBitMask describes
    // the pixel through EFI_PIXEL_BITMASK, and PixelBltOnly offers no framebuffer at all.
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

// The bitmask only carries meaning when PixelFormat is PixelBitMask.
struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
EFI_CHECK_OFFSET(EFI_PIXEL_BITMASK, GreenMask, 4);
EFI_CHECK_OFFSET(EFI_PIXEL_BITMASK, BlueMask, 8);
EFI_CHECK_OFFSET(EFI_PIXEL_BITMASK, ReservedMask, 12);
EFI_CHECK_SIZE(EFI_PIXEL_BITMASK, 16);

// Five 32-bit fields with the 16-byte bitmask between them: 36 bytes.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // A scan line can be longer than the visible width. For 32-bit pixels, (x, y) lies at (y ×
    // PixelsPerScanLine + x) × 4; with x = 10, y = 2 and 1024 pixels per line that is 8232.
    uint32_t PixelsPerScanLine;
};
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution, 4);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution, 8);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat, 12);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation, 16);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine, 32);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, 36);

// FrameBufferBase already falls at 16, but alignas(8) gives the struct 8-byte alignment, so
// FrameBufferSize at 24 is followed by padding to 32.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
    // FrameBufferSize is a UINTN, so it is 32 bits in the stub even though the base address is 64.
    UINTN FrameBufferSize;
};
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode, 4);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info, 8);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo, 12);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase, 16);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize, 24);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Info is allocated by the firmware for the queried mode, and SizeOfInfo gives its length, which
// may exceed this struct's 36 bytes.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber, UINTN *SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// After a successful SetMode, Mode->Info and the framebuffer fields describe the new mode.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber);
// Blt is never called; its argument list is kept for the record's sake.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, void *BltBuffer, uint32_t BltOperation, UINTN SourceX,
    UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
    UINTN Delta);

// Three function pointers and the Mode pointer: 16 bytes.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt, 8);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode, 4);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 12);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_PROTOCOL, 16);

// ---------------------------------------------------------------------------------------
// RNG

typedef EFI_GUID EFI_RNG_ALGORITHM;
// A GUID that names an RNG algorithm.
struct EFI_RNG_PROTOCOL;

// RNGAlgorithmListSize counts bytes, 16 per algorithm GUID. A list that is too small gives
// EFI_BUFFER_TOO_SMALL and the size needed.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This,
                                             UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null RNGAlgorithm selects the firmware's default algorithm, and RNGValueLength bytes are
// written to RNGValue.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This,
                                            EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                                            uint8_t *RNGValue);

// Two function pointers: 8 bytes.
struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};
EFI_CHECK_OFFSET(EFI_RNG_PROTOCOL, GetRNG, 4);
EFI_CHECK_SIZE(EFI_RNG_PROTOCOL, 8);
// The PCI access pairs are checked here, at the end, rather than after their definitions.
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL_ACCESS, 8);
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, 8);

// ---------------------------------------------------------------------------------------
// TCG2 and confidential-computing measurement

typedef uint32_t EFI_TCG2_EVENT_LOG_FORMAT;
// GetEventLog takes one of these values to choose the log format it reports.
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;
typedef uint32_t EFI_CC_EVENT_LOG_FORMAT;
inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// Both event headers have version 1. HeaderSize must be 14, the packed size of the header.
inline constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;
inline constexpr uint16_t EFI_CC_EVENT_HEADER_VERSION = 1;
// EV_EVENT_TAG is the event type whose event data is a TCG_PCClientTaggedEvent.
inline constexpr uint32_t EV_EVENT_TAG = 6;

// Packed, the header is 4 + 2 + 4 + 4 = 14 bytes. Unpacked, PCRIndex would move to 8 and the
// header would grow to 16.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// Size covers the whole record, with the header and the event data. With 10 bytes of data it is 4
// + 14 + 10 = 28.
struct __attribute__((packed)) EFI_TCG2_EVENT {
    uint32_t Size;
    EFI_TCG2_EVENT_HEADER Header;
    uint8_t Event[1];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// The same 14-byte shape as the TCG2 header, with a measurement-register index in place of the PCR
// index.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t MrIndex;
    uint32_t EventType;
};
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

// As with EFI_TCG2_EVENT, the data starts at 18 and Size counts it together with the 18 bytes
// before it.
struct __attribute__((packed)) EFI_CC_EVENT {
    uint32_t Size;
    EFI_CC_EVENT_HEADER Header;
    uint8_t Event[1];
};
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

// Event data of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
    // taggedEventDataSize counts only the tag's data. The whole event data is 8 bytes larger; 16
    // bytes of tag data give 24.
    uint32_t taggedEventID;
    uint32_t taggedEventDataSize;
    uint8_t taggedEventData[1];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventDataSize) == 4);
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

// A 16-byte header followed by NumberOfEvents event records of varying length.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    alignas(8) uint64_t Version;
    alignas(8) uint64_t NumberOfEvents;
    // events follow
};
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
// The confidential-computing log shares this layout, so one type serves both.
typedef EFI_TCG2_FINAL_EVENTS_TABLE EFI_CC_FINAL_EVENTS_TABLE;

struct EFI_TCG2_PROTOCOL;
struct EFI_CC_MEASUREMENT_PROTOCOL;

// ProtocolCapability is left untyped here, as a buffer the firmware fills.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    void *ProtocolCapability);
// The log's start address and last entry are 64-bit values written through pointers.
// EventLogTruncated reports whether entries were dropped.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// Flags, DataToHash and DataToHashLen are 64 bits each, so on IA-32 the call pushes eight words:
// This, two words for each of the three, and the event pointer. DataToHash is a widened 32-bit
// address.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This,
                                                           uint64_t Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           uint64_t DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
// A raw TPM command. Both block sizes are 32-bit byte counts.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                                    uint32_t InputParameterBlockSize,
                                                    uint8_t *InputParameterBlock,
                                                    uint32_t OutputParameterBlockSize,
                                                    uint8_t *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          uint32_t *ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          uint32_t ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(
    EFI_TCG2_PROTOCOL *This, uint32_t *OperationPresent, uint32_t *Response);

// Seven function pointers, 4 bytes each: 28.
struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, GetEventLog, 4);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, SubmitCommand, 12);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, GetActivePcrBanks, 16);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, SetActivePcrBanks, 20);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks, 24);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 8);
EFI_CHECK_SIZE(EFI_TCG2_PROTOCOL, 28);

typedef EFI_STATUS(EFIAPI *EFI_CC_GET_CAPABILITY)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                  void *ProtocolCapability);
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                 EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                 BOOLEAN *EventLogTruncated);
// The same argument shape as the TCG2 call, so it also pushes eight words on IA-32.
typedef EFI_STATUS(EFIAPI *EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                         uint64_t Flags,
                                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                                         uint64_t DataToHashLen,
                                                         EFI_CC_EVENT *EfiCcEvent);
// MapPcrToMrIndex gives the measurement-register index for a PCR number, the value that the
// MrIndex field of an EFI_CC_EVENT_HEADER takes.
typedef EFI_STATUS(EFIAPI *EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                       uint32_t PcrIndex, uint32_t *MrIndex);

// Four function pointers, 4 bytes each: 16.
struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_CC_GET_CAPABILITY GetCapability;
    EFI_CC_GET_EVENT_LOG GetEventLog;
    EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog, 4);
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent, 8);
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex, 12);
EFI_CHECK_SIZE(EFI_CC_MEASUREMENT_PROTOCOL, 16);

// ---------------------------------------------------------------------------------------
// GUIDs (defined in quarn/efi_guid.h). Services take non-const GUID pointers; they only
// read through them.
inline EFI_GUID *efi_guid_arg(const EFI_GUID &guid) { return const_cast<EFI_GUID *>(&guid); }

}  // namespace quarn
