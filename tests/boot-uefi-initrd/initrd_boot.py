#!/usr/bin/env python3
"""Boot tests of the initrd on the image's UEFI path under 32-bit OVMF.

    initrd_boot.py CASE IMAGE

The firmware's own loader offers -initrd through its LoadFile2 device; GRUB's
chainloader starts the image from a FAT system partition with "initrd=" options naming
files there. The test kernel reports where the ramdisk lies, its CRC-32 and the
configuration tables. Each case boots fresh machines (own variable store copies,
read-only disks, no NIC) with a time bound.
"""
import random
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "boot" / "lib"))
sys.path.insert(0, str(HERE.parent / "boot-uefi"))
import quarnboot as qb  # noqa: E402
import uefi_boot as ub  # noqa: E402

INITRD_TABLE_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
SOFT_LIMIT = 0x7fffffff
ERROR_FINAL = "EFI stub: ERROR: efi_stub_entry() failed!"


def file_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def tables(report):
    return {t.get("guid"): int(t.get("table", "0"), 0) for t in report.records("efi.config")}


def expect_ramdisk(check, report, data, limit):
    """The kernel found exactly data as its ramdisk, below limit, published as a table."""
    def placed(value):
        base = int(value, 0)
        return base != 0 and base % 4096 == 0 and base + len(data) - 1 <= limit

    check.expect(report, {"result": "pass", "hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data),
                          "ext_ramdisk_image": 0, "ext_ramdisk_size": 0, "hdr.ramdisk_image": placed})
    check.expect_true(INITRD_TABLE_GUID in tables(report), "no initrd configuration table")


def expect_no_ramdisk(check, report):
    check.expect(report, {"result": "pass", "hdr.ramdisk_image": 0, "hdr.ramdisk_size": 0,
                          "ramdisk.crc32": None})
    check.expect_true(INITRD_TABLE_GUID not in tables(report), "an initrd configuration table without initrd")


def case_load_file2(image, work):
    """-initrd: the firmware's LoadFile2 device gives the initrd; "noinitrd" turns it off."""
    data = file_bytes(300 * 1024 + 123, 1)
    initrd = work / "initrd.bin"
    initrd.write_bytes(data)
    check = qb.Checker("UEFI initrd: LoadFile2 device of the firmware's loader")
    cases = [("console=ttyS0", True), ("console=ttyS0 noinitrd", False)]

    def one(index, options, loaded):
        sub = work / f"run{index}"
        sub.mkdir()
        return ub.boot_ovmf(sub, ["-kernel", str(image), "-initrd", str(initrd), "-append", options],
                            "uefi-initrd")

    for (options, loaded), run in zip(cases, ub.in_parallel(one, cases)):
        report = check.report(run)
        if loaded:
            # The device path route allows anywhere below 4 GiB.
            expect_ramdisk(check, report, data, 0xffffffff)
        else:
            expect_no_ramdisk(check, report)
    check.done()


def case_option_files(image, work):
    """Files on the system partition named by "initrd=" options, loaded back to back: one
    plain path with a backslash, one with slashes in a directory, larger than one read."""
    first = file_bytes(1536 * 1024 + 77, 2)
    second = file_bytes(5000, 3)
    check = qb.Checker("UEFI initrd: files named by initrd= options, chain-loaded by GRUB")
    # grub.cfg unescapes "\\" to one backslash.
    esp = ub.make_grub_esp(image, work, "console=ttyS0 initrd=\\\\first.img initrd=/boot/dir/second.img")
    (esp / "first.img").write_bytes(first)
    (esp / "boot" / "dir").mkdir(parents=True)
    (esp / "boot" / "dir" / "second.img").write_bytes(second)
    run = ub.boot_ovmf(work, ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"], "uefi-initrd-files")
    report = check.report(run)
    expect_ramdisk(check, report, first + second, SOFT_LIMIT)
    options = "console=ttyS0 initrd=\\first.img initrd=/boot/dir/second.img"
    check.expect(report, {"cmdline": lambda v: qb.unescape(v) == options})
    check.done()


# The partition of QEMU's virtual FAT disk on the virtio slot that the ESP cases use, as
# the firmware's device path text names it.
ESP_PARTITION_TEXT = "PciRoot(0x0)/Pci(0x2,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"


def case_device_path(image, work):
    """A name that is a device path text of the partition and a file opens that file
    through the path; a plain name after it still comes from the image's own volume."""
    first = file_bytes(5000, 4)
    second = file_bytes(7000, 5)
    # The plain-path reading of the device path text names no file, so only the path
    # route can find the first file.
    esp = ub.make_grub_esp(image, work, f"initrd={ESP_PARTITION_TEXT}/\\\\sub\\\\first.img initrd=second.img")
    (esp / "sub").mkdir()
    (esp / "sub" / "first.img").write_bytes(first)
    (esp / "second.img").write_bytes(second)
    run = ub.boot_ovmf(work, ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"], "uefi-initrd-path")
    check = qb.Checker("UEFI initrd: a device path text names the file's partition")
    report = check.report(run)
    expect_ramdisk(check, report, first + second, SOFT_LIMIT)
    check.done()


def case_missing_file(image, work):
    """A name that opens no file fails the whole boot, with the stub's messages."""
    esp = ub.make_grub_esp(image, work, "initrd=/missing.img")
    expected = ["EFI stub: ERROR: Failed to open file: missing.img",
                "EFI stub: ERROR: Failed to load initrd: 0x8000000e", ERROR_FINAL]
    text, seen = ub.boot_ovmf_until(work, ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"],
                                    expected, timeout=90)
    check = qb.Checker("UEFI initrd: a missing file ends the boot")
    ub.expect_refusal(check, text, seen, expected)
    check.done()


CASES = {
    "load-file2": case_load_file2,
    "option-files": case_option_files,
    "device-path": case_device_path,
    "missing-file": case_missing_file,
}


def main():
    with ub.case_from_argv(CASES, "quarn-initrd") as (case, image, work):
        case(image, work)


if __name__ == "__main__":
    main()
