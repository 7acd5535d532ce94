/*
 * Backs the initrd fakes with one heap storage object per install(), which owns the volumes, file
 * handles, built device paths, the LoadFile2 device and the text and TCG2 tables. The file-scope
 * current pointer lets the EFIAPI callbacks, which receive only protocol pointers, reach that
 * storage. Each callback casts the protocol pointer back to its owner, whose first member is that
 * protocol. fake_text_to_path builds device paths that fake_locate_device_path later parses,
 * stepping the path past the node it matched. OpenVolume and Open raise open_handles and Close
 * lowers it, so tests can see handles left open. install() must run before any other function
 * here, since all of them dereference current.
 */
#include "tests/efistub-initrd/initrd_fakes.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "tests/efistub/fake_firmware.h"

namespace quarn::initrd_fake {

namespace {

constexpr uint8_t HARDWARE_DEVICE_PATH = 1;
constexpr uint8_t HARDWARE_VENDOR_DP = 4;
constexpr uint8_t MESSAGING_DEVICE_PATH = 3;
// A 4-byte node header plus a 16-byte EFI_GUID, the size of the volume node fake_text_to_path
// builds.
constexpr uint32_t VOLUME_NODE_BYTES = 20;

// The initrd device's path, byte for byte: vendor media node, then the end node.
const uint8_t INITRD_DEVICE_PATH[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                        0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                        0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};

struct fake_file {
    EFI_FILE_PROTOCOL protocol;  // first: This points here
    volume *vol;
    bool root;
    std::u16string name;
    // The byte offset that fake_read starts from and advances.
    uint32_t position;
};

fake_file *new_handle(volume *v, bool root, const std::u16string &name);

// Volumes, file handles and the device are held through unique_ptr, and each path is its own
// vector. Raw pointers handed to the code under test therefore stay valid as these vectors grow,
// until the next install() frees them all.
struct storage {
    state s;
    std::vector<std::unique_ptr<volume>> volumes;
    std::vector<std::unique_ptr<fake_file>> files;
    std::vector<std::vector<uint8_t>> paths;
    std::unique_ptr<load_file_device> device;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL text;
    EFI_TCG2_PROTOCOL tcg2;
};

storage *current = nullptr;

void log_call(const char *name) { fake_efi::fw().calls.push_back(name); }

// Writes the 4-byte header with a little-endian 16-bit length of 4 + bytes, then the data. An end
// node is 4 bytes, and a GUID node is 20.
void put_node(std::vector<uint8_t> &path, uint8_t type, uint8_t subtype, const void *data, uint32_t bytes) {
    uint32_t length = 4 + bytes;
    path.push_back(type);
    path.push_back(subtype);
    path.push_back(uint8_t(length));
    path.push_back(uint8_t(length >> 8));
    const uint8_t *p = static_cast<const uint8_t *>(data);
    path.insert(path.end(), p, p + bytes);
}

// PathName is UTF-16 with its NUL included. For example, a 2-character name gives 6 data bytes and
// a node length of 10.
void put_file_node(std::vector<uint8_t> &path, const std::u16string &name) {
    std::u16string with_nul = name + u'\0';
    put_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, with_nul.data(), uint32_t(with_nul.size() * 2));
}

// Only the fourth character is read as the digit, and it goes into the GUID's first field, where
// fake_locate_device_path reads the volume index back. "VOL<n>" without a slash yields just the
// volume node. Every result ends with an end node and is kept in storage, so the returned pointer
// outlives the call.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI fake_text_to_path(const CHAR16 *text) {
    log_call("ConvertTextToDevicePath");
    std::u16string t(text);
    if (t.empty()) return nullptr;
    std::vector<uint8_t> path;
    if (t.size() >= 4 && t.compare(0, 3, u"VOL") == 0 && t[3] >= u'0' && t[3] <= u'9') {
        EFI_GUID guid = {uint32_t(t[3] - u'0'), 0, 0, {0}};
        put_node(path, HARDWARE_DEVICE_PATH, HARDWARE_VENDOR_DP, &guid, sizeof guid);
        size_t slash = t.find(u'/');
        if (slash != std::u16string::npos) {
            std::u16string rest = t.substr(slash + 1);
            if (rest == u"NODE")
                put_node(path, MESSAGING_DEVICE_PATH, 5, nullptr, 0);
            else
                put_file_node(path, current->s.converted_path.empty() ? rest : current->s.converted_path);
        }
    } else {
        put_file_node(path, t);
    }
    put_node(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
    current->paths.push_back(std::move(path));
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(current->paths.back().data());
}

// A scripted status beats everything else. For LoadFile2, the path must equal all 24 bytes of the
// initrd table, and it is then advanced 20 bytes to the end node. For Simple File System, the
// first node must be a 20-byte hardware vendor node whose index matches a volume. Indexes start at
// 1, so "VOL0" and bare file paths give EFI_NOT_FOUND.
EFI_STATUS EFIAPI fake_locate_device_path(EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                          EFI_HANDLE *handle) {
    log_call("LocateDevicePath");
    state &s = current->s;
    if (s.locate_device_path_status != EFI_SUCCESS) return s.locate_device_path_status;
    if (path == nullptr || *path == nullptr) return EFI_INVALID_PARAMETER;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(*path);
    if (fake_efi::same_guid(*guid, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
        if (s.device == nullptr || memcmp(bytes, INITRD_DEVICE_PATH, sizeof INITRD_DEVICE_PATH) != 0)
            return EFI_NOT_FOUND;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(bytes) + 20);
        *handle = s.device;
        return EFI_SUCCESS;
    }
    if (fake_efi::same_guid(*guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) &&
        bytes[0] == HARDWARE_DEVICE_PATH && bytes[1] == HARDWARE_VENDOR_DP && bytes[2] == VOLUME_NODE_BYTES) {
        uint32_t index;
        memcpy(&index, bytes + 4, 4);
        for (volume *v : s.volumes) {
            if (v->index != index) continue;
            *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(bytes) + VOLUME_NODE_BYTES);
            *handle = v;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// Records every call's path and boot policy. A null buffer or a too-small size only reports the
// data size with probe_status. With a big enough buffer the probe is skipped, and load_status can
// still fail the copy.
EFI_STATUS EFIAPI fake_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                 BOOLEAN boot_policy, UINTN *size, void *buffer) {
    log_call("LoadFile");
    load_file_device *d = reinterpret_cast<load_file_device *>(self);
    d->file_paths.push_back(file_path);
    d->boot_policies.push_back(boot_policy);
    if (buffer == nullptr || *size < d->data.size()) {
        *size = d->data.size();
        return d->probe_status;
    }
    if (d->load_status != EFI_SUCCESS) return d->load_status;
    memcpy(buffer, d->data.data(), d->data.size());
    *size = d->data.size();
    return EFI_SUCCESS;
}

// The name and volume are recorded before the scripted failure, so tests see refused attempts too.
// Only the root handle opens files, read-only with no attributes, and names must match a files key
// exactly.
EFI_STATUS EFIAPI fake_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, uint64_t mode,
                            uint64_t attributes) {
    log_call("Open");
    fake_file *dir = reinterpret_cast<fake_file *>(self);
    state &s = current->s;
    std::u16string n(name);
    s.opened.push_back(n);
    s.opened_on.push_back(dir->vol->index);
    if (s.open_status != EFI_SUCCESS) return s.open_status;
    if (!dir->root || mode != EFI_FILE_MODE_READ || attributes != 0) return EFI_INVALID_PARAMETER;
    if (dir->vol->files.count(n) == 0) return EFI_NOT_FOUND;
    *out = &new_handle(dir->vol, false, n)->protocol;
    return EFI_SUCCESS;
}

// Lowers the count whatever handle is closed. The handle object itself lives on in storage until
// the next install().
EFI_STATUS EFIAPI fake_close(EFI_FILE_PROTOCOL *) {
    log_call("Close");
    current->s.open_handles--;
    return EFI_SUCCESS;
}

// The requested size is logged before any scripted failure. The copy is capped at what remains: a
// 10-byte file at position 8 with 4 requested yields 2 bytes. read_returns_nothing reports success
// with 0 bytes.
EFI_STATUS EFIAPI fake_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    log_call("Read");
    fake_file *f = reinterpret_cast<fake_file *>(self);
    state &s = current->s;
    s.reads.push_back({f->name, uint32_t(*size)});
    if (s.read_status != EFI_SUCCESS) return s.read_status;
    const std::vector<uint8_t> &data = f->vol->files[f->name];
    if (s.read_returns_nothing) {
        *size = 0;
        return EFI_SUCCESS;
    }
    UINTN n = std::min<UINTN>(*size, data.size() - f->position);
    memcpy(buffer, data.data() + f->position, n);
    f->position += n;
    *size = n;
    return EFI_SUCCESS;
}

// The needed size is the fixed part plus the name with its NUL, in UTF-16. A smaller buffer gets
// EFI_BUFFER_TOO_SMALL and the needed size. The header is zeroed first, so fields not set below
// read as 0. An announced size can report a FileSize that differs from the stored data.
EFI_STATUS EFIAPI fake_get_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, void *buffer) {
    log_call("GetInfo");
    fake_file *f = reinterpret_cast<fake_file *>(self);
    state &s = current->s;
    if (s.get_info_status != EFI_SUCCESS) return s.get_info_status;
    if (!fake_efi::same_guid(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    UINTN needed = EFI_FILE_INFO_NAME_OFFSET + (f->name.size() + 1) * 2;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    memset(buffer, 0, EFI_FILE_INFO_NAME_OFFSET);
    EFI_FILE_INFO *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = needed;
    auto announced = f->vol->announced_sizes.find(f->name);
    info->FileSize = announced != f->vol->announced_sizes.end() ? announced->second
                                                                : f->vol->files[f->name].size();
    info->PhysicalSize = info->FileSize;
    memcpy(info->FileName, f->name.c_str(), (f->name.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
}

// The protocol is zeroed before Open, Close, Read and GetInfo are set, so every other member is
// null. Each handle counts as open until a Close.
fake_file *new_handle(volume *v, bool root, const std::u16string &name) {
    current->files.push_back(std::make_unique<fake_file>());
    fake_file *f = current->files.back().get();
    memset(&f->protocol, 0, sizeof f->protocol);
    f->vol = v;
    f->root = root;
    f->name = name;
    f->position = 0;
    current->s.open_handles++;
    f->protocol.Open = fake_open;
    f->protocol.Close = fake_close;
    f->protocol.Read = fake_read;
    f->protocol.GetInfo = fake_get_info;
    return f;
}

// Each volume can script its own failure. Otherwise it gets a root handle with an empty name, the
// only kind fake_open accepts.
EFI_STATUS EFIAPI fake_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    log_call("OpenVolume");
    volume *v = reinterpret_cast<volume *>(self);
    if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
    *root = &new_handle(v, true, u"")->protocol;
    return EFI_SUCCESS;
}

// Records only the address and length, and succeeds for any input.
EFI_STATUS EFIAPI fake_hash_log_extend(EFI_TCG2_PROTOCOL *, uint64_t, EFI_PHYSICAL_ADDRESS address,
                                       uint64_t length, EFI_TCG2_EVENT *) {
    log_call("HashLogExtendEvent");
    current->s.measured.push_back({address, length});
    return EFI_SUCCESS;
}

}  // namespace

state &st() { return current->s; }

// Deleting the previous storage leaves every pointer it handed out dangling. Only LocateDevicePath
// is patched here, and the other protocols appear through the add_ calls.
void install() {
    delete current;
    current = new storage();
    fake_efi::fw().boot.LocateDevicePath = fake_locate_device_path;
}

// The index is the count after the push, so the first volume is 1, the one "VOL1" names. With own
// set, it also becomes the image's DeviceHandle.
volume *add_volume(bool own) {
    current->volumes.push_back(std::make_unique<volume>());
    volume *v = current->volumes.back().get();
    memset(&v->protocol, 0, sizeof v->protocol);
    v->protocol.OpenVolume = fake_open_volume;
    v->index = uint32_t(current->volumes.size());
    current->s.volumes.push_back(v);
    fake_efi::install_protocol(v, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->protocol);
    if (own) fake_efi::fw().image.DeviceHandle = v;
    return v;
}

// A second add under the same name replaces the earlier contents.
void add_file(volume *v, const std::u16string &name, std::vector<uint8_t> data) {
    v->files[name] = std::move(data);
}

// Replacing the unique_ptr frees any previous device, whose pointer in state is then overwritten.
load_file_device *add_load_file_device(std::vector<uint8_t> data) {
    current->device = std::make_unique<load_file_device>();
    load_file_device *d = current->device.get();
    d->protocol.LoadFile = fake_load_file;
    d->data = std::move(data);
    current->s.device = d;
    fake_efi::install_protocol(d, EFI_LOAD_FILE2_PROTOCOL_GUID, &d->protocol);
    return d;
}

void add_text_protocol() {
    current->text.ConvertTextToDeviceNode = nullptr;
    current->text.ConvertTextToDevicePath = fake_text_to_path;
    // A function-static int gives the protocol a fixed handle address across installs.
    static int handle;
    fake_efi::install_protocol(&handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &current->text);
    current->s.text_protocol = true;
}

void add_tcg2() {
    memset(&current->tcg2, 0, sizeof current->tcg2);
    current->tcg2.HashLogExtendEvent = fake_hash_log_extend;
    static int handle;
    fake_efi::install_protocol(&handle, EFI_TCG2_PROTOCOL_GUID, &current->tcg2);
    current->s.tcg2 = true;
}

// Deterministic bytes: seed + 7i + i/256, truncated to 8 bits. Because 7*256 is a multiple of 256,
// byte 256 would repeat byte 0 without the i/256 term. With it, byte 256 is seed + 1.
std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; i++) out[i] = uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

}  // namespace quarn::initrd_fake
