// A test program for 32-bit UEFI firmware in setup mode: it enrolls a platform key, a key
// exchange key and a signature database from signed variable updates on its own volume,
// so that the next boot of that variable store runs with Secure Boot enforced.
//
// Each file \NAME.auth holds the variable's attributes (u32, little-endian) followed by
// the time-based authenticated update (what `sbvarsign --include-attrs` writes). The
// platform key goes first: from then on the firmware is in user mode and checks each
// later update against the keys already enrolled, so the order works whether or not the
// firmware verifies updates made in setup mode.
//
// It reports on the firmware console ("enroll NAME: status 0x...", then "SetupMode=N")
// and leaves QEMU through isa-debug-exit: 0x10 when every write succeeded, 0x11 otherwise.
#include "efistub/efi.h"

namespace quarn::enroll {

namespace {

inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = QUARN_EFI_GUID(
    0xd719b2cb, 0x3d3a, 0x4596, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f);

inline constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
inline constexpr uint8_t EXIT_ENROLLED = 0x10;
inline constexpr uint8_t EXIT_FAILED = 0x11;
inline constexpr UINTN ATTRIBUTES_SIZE = 4;
// A signed update of one certificate is a few KiB; a file that fills the buffer is refused.
inline constexpr UINTN FILE_LIMIT = 64 * 1024;

alignas(8) uint8_t file_buffer[FILE_LIMIT];
EFI_SYSTEM_TABLE *system_table;

void print(const CHAR16 *text) {
    system_table->ConOut->OutputString(system_table->ConOut, const_cast<CHAR16 *>(text));
}

void print_hex(uint32_t value) {
    CHAR16 text[11];
    for (int i = 0; i < 8; ++i) {
        uint32_t digit = (value >> (28 - 4 * i)) & 0xf;
        text[i] = static_cast<CHAR16>(digit < 10 ? u'0' + digit : u'a' + digit - 10);
    }
    text[8] = u'\r';
    text[9] = u'\n';
    text[10] = 0;
    print(u"0x");
    print(text);
}

EFI_STATUS read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *name, UINTN *size) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16 *>(name), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) return status;
    *size = FILE_LIMIT;
    status = file->Read(file, size, file_buffer);
    file->Close(file);
    if (!EFI_ERROR(status) && (*size <= ATTRIBUTES_SIZE || *size == FILE_LIMIT)) status = EFI_BAD_BUFFER_SIZE;
    return status;
}

bool enroll(EFI_FILE_PROTOCOL *root, const CHAR16 *variable, const CHAR16 *file_name,
            const EFI_GUID &vendor) {
    UINTN size = 0;
    EFI_STATUS status = read_file(root, file_name, &size);
    if (!EFI_ERROR(status)) {
        uint32_t attributes = static_cast<uint32_t>(file_buffer[0]) | file_buffer[1] << 8 |
                              file_buffer[2] << 16 | static_cast<uint32_t>(file_buffer[3]) << 24;
        status = system_table->RuntimeServices->SetVariable(const_cast<CHAR16 *>(variable),
                                                            efi_guid_arg(vendor), attributes,
                                                            size - ATTRIBUTES_SIZE,
                                                            file_buffer + ATTRIBUTES_SIZE);
    }
    print(u"enroll ");
    print(variable);
    print(u": status ");
    print_hex(status);
    return status == EFI_SUCCESS;
}

bool enroll_all(EFI_HANDLE image_handle) {
    EFI_BOOT_SERVICES *boot = system_table->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_FILE_PROTOCOL *root = nullptr;
    if (EFI_ERROR(boot->HandleProtocol(image_handle, efi_guid_arg(EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                       reinterpret_cast<void **>(&image))) ||
        EFI_ERROR(boot->HandleProtocol(image->DeviceHandle, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                                       reinterpret_cast<void **>(&volume))) ||
        EFI_ERROR(volume->OpenVolume(volume, &root))) {
        print(u"enroll: cannot open the program's own volume\r\n");
        return false;
    }
    // Separate calls, not a table: a table of pointers would need relocating.
    bool ok = enroll(root, u"PK", u"\\PK.auth", EFI_GLOBAL_VARIABLE) &&
              enroll(root, u"KEK", u"\\KEK.auth", EFI_GLOBAL_VARIABLE) &&
              enroll(root, u"db", u"\\db.auth", EFI_IMAGE_SECURITY_DATABASE_GUID);
    root->Close(root);

    uint8_t setup_mode = 0xff;
    UINTN size = 1;
    system_table->RuntimeServices->GetVariable(const_cast<CHAR16 *>(u"SetupMode"),
                                               efi_guid_arg(EFI_GLOBAL_VARIABLE), nullptr, &size,
                                               &setup_mode);
    print(u"SetupMode=");
    print(setup_mode == 0 ? u"0\r\n" : setup_mode == 1 ? u"1\r\n" : u"?\r\n");
    return ok;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table) {
    system_table = table;
    print(u"quarn-enroll-keys: begin\r\n");
    bool ok = enroll_all(image_handle);
    uint8_t code = ok ? EXIT_ENROLLED : EXIT_FAILED;
    __asm__ volatile("outb %0, %1" : : "a"(code), "Nd"(DEBUG_EXIT_PORT));
    return ok ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace quarn::enroll
