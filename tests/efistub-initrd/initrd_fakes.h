// Firmware pieces the initrd steps talk to, beside the common fake firmware: a LoadFile2
// device on the initrd vendor media path, FAT-like volumes behind the Simple File System
// and File protocols, a device-path-from-text protocol that knows those volumes, and a
// TCG2 protocol that records what it measures. install() puts its own LocateDevicePath
// into the fake boot services.
//
// Device path texts: "VOL<n>" names volume n (a hardware vendor node), optionally
// followed by "/" and a file path ("VOL1/\dir\file" gives the volume node and a file path
// node), or by "/NODE" for a node of another kind. Any other text converts to a lone file
// path node, which no volume claims.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "efistub/efi.h"

namespace quarn::initrd_fake {

struct read_call {
    std::u16string file;
    uint32_t requested;
};

struct volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::map<std::u16string, uint64_t> announced_sizes;  // FileSize that GetInfo reports instead
    EFI_STATUS open_volume_status = EFI_SUCCESS;
    uint32_t index = 0;
};

struct load_file_device {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    std::vector<uint8_t> data;
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;  // answer of the size probe
    EFI_STATUS load_status = EFI_SUCCESS;            // answer of the load itself
    std::vector<EFI_DEVICE_PATH_PROTOCOL *> file_paths;
    std::vector<BOOLEAN> boot_policies;
};

struct state {
    std::vector<volume *> volumes;
    load_file_device *device = nullptr;
    EFI_STATUS locate_device_path_status = EFI_SUCCESS;  // non-success: every look-up fails so
    bool text_protocol = false;
    // When set, the PathName of the file path node a "VOL<n>/..." text converts to, in
    // place of the text's own (a node longer than any name the options can hold).
    std::u16string converted_path;
    // Scripted file failures, by file name ("" for any).
    EFI_STATUS open_status = EFI_SUCCESS;
    EFI_STATUS get_info_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;
    bool read_returns_nothing = false;
    std::vector<std::u16string> opened;       // names as Open received them
    std::vector<uint32_t> opened_on;          // the volume of each Open
    std::vector<read_call> reads;
    int open_handles = 0;                     // volumes and files not closed yet
    // TCG2
    bool tcg2 = false;
    std::vector<std::pair<uint64_t, uint64_t>> measured;  // (address, length)
};

state &st();
// Fresh state on the current fake firmware (call after fake_efi::reset()).
void install();

// Volume n (from 1), attached to the image's DeviceHandle when own is set.
volume *add_volume(bool own);
void add_file(volume *v, const std::u16string &name, std::vector<uint8_t> data);
load_file_device *add_load_file_device(std::vector<uint8_t> data);
void add_text_protocol();
void add_tcg2();

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed);

}  // namespace quarn::initrd_fake
