#!/usr/bin/env python3
"""Boot test through GRUB's 32-bit `linux` command (a real 32-bit boot protocol loader):
a BIOS rescue ISO made with grub-mkrescue holds the image (and a ramdisk); the test
kernel's report is checked field by field. Also a corrupt payload's failure screen, and
GRUB for 32-bit UEFI, whose `linux` also enters the 32-bit entry.

    grub_boot.py CASE --image IMG --ramdisk FILE
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
GRUB_PC = "/usr/lib/grub/i386-pc"
# Fields of the header copy that GRUB writes itself.
GRUB_FIELDS = ("root_dev", "boot_flag", "type_of_loader", "loadflags", "code32_start", "ramdisk_image",
               "ramdisk_size", "heap_end_ptr", "cmd_line_ptr", "xloadflags")
GRUB_CFG = """serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry quarn {{
  linux /quarn.img {args}
  {initrd}
  boot
}}
"""


def make_iso(work, image, args, ramdisk=None):
    root = work / "iso"
    (root / "boot" / "grub").mkdir(parents=True)
    shutil.copy(image, root / "quarn.img")
    initrd = ""
    if ramdisk:
        shutil.copy(ramdisk, root / "ramdisk")
        initrd = "initrd /ramdisk"
    (root / "boot" / "grub" / "grub.cfg").write_text(GRUB_CFG.format(args=args, initrd=initrd))
    iso = work / "quarn.iso"
    subprocess.run(["grub-mkrescue", f"--directory={GRUB_PC}", "-o", str(iso), str(root)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    return iso


def grub_linux(args, check, kernel_args, ramdisk):
    with tempfile.TemporaryDirectory(prefix="quarn-grub-") as tmp:
        iso = make_iso(Path(tmp), args.image, kernel_args, ramdisk)
        run = qb.boot(["-cdrom", str(iso)], timeout=90, name="grub")
    report = check.report(run)
    qb.expect_handover(check, report, args.image, 16 * MIB)
    qb.expect_header_copy(check, report, args.image, loader_fields=GRUB_FIELDS)
    cmdline = f"BOOT_IMAGE=/quarn.img {kernel_args}"
    header = qb.image_header(args.image)
    check.expect(report, {
        "hdr.type_of_loader": lambda v: int(v, 0) not in (0, 0xff),
        "hdr.loadflags": lambda v: int(v, 0) & ~0x80 == header["loadflags"] & ~0x02,
        "hdr.xloadflags": header["xloadflags"],
        "cmdline.present": 1, "cmdline": cmdline, "cmdline.length": len(cmdline),
        "e820_entries": lambda v: 0 < int(v) <= 128,
        "e820.0.base": 0, "sentinel": 0, "kbd_status": 0,
        "footprint_check": "pass", "setup_data.count": 0,
        "fw.loader_signature": "\\x00\\x00\\x00\\x00",
    })
    # The entry's position probe used the scratch field as its one stack slot.
    start = check.number(report, "hdr.code32_start")
    check.expect(report, {"scratch": lambda v: start is not None and start <= int(v, 0) < start + 0x1000})
    ram = [e for e in report.records("e820") if e.get("type") == "1"]
    check.expect_true(any(int(e["base"], 0) <= 16 * MIB and
                          16 * MIB + header["init_size"] <= int(e["base"], 0) + int(e["length"], 0) for e in ram),
                      "no usable RAM entry covers the output region in the reported e820 table")
    if ramdisk:
        data = Path(ramdisk).read_bytes()
        check.expect(report, {"hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data),
                              "hdr.ramdisk_image": lambda v: 0 < int(v, 0) and
                              int(v, 0) + len(data) - 1 <= header["initrd_addr_max"]})
    else:
        check.expect(report, {"hdr.ramdisk_image": 0, "hdr.ramdisk_size": 0, "ramdisk.crc32": None})


OVMF_CODE = os.environ.get("QUARN_OVMF32_CODE", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF_VARS = os.environ.get("QUARN_OVMF32_VARS", "/usr/share/OVMF/OVMF32_VARS_4M.fd")
EFI_ACPI_20_TABLE_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"
ACPI_TABLE_GUID = "eb9d2d30-2d88-11d3-9a16-0090273fc14d"
EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
# GRUB for UEFI also writes the alignment it placed the image with.
GRUB_EFI_FIELDS = GRUB_FIELDS + ("kernel_alignment",)


def boot_grub_efi_linux(image, ramdisk, kernel_args, name="grub-efi"):
    """Boots OVMF with a system partition whose GRUB runs `linux` and `initrd`."""
    with tempfile.TemporaryDirectory(prefix="quarn-grub-efi-") as tmp:
        work = Path(tmp)
        boot_dir = work / "esp" / "EFI" / "BOOT"
        boot_dir.mkdir(parents=True)
        shutil.copy(image, work / "esp" / "quarn.img")
        shutil.copy(ramdisk, work / "esp" / "ramdisk")
        (boot_dir / "grub.cfg").write_text(
            "set timeout=0\nserial --unit=0 --speed=115200\nterminal_output serial\n"
            f"linux /quarn.img {kernel_args}\ninitrd /ramdisk\nboot\n")
        subprocess.run(["grub-mkimage", "-O", "i386-efi", "-p", "/EFI/BOOT", "-o", str(boot_dir / "BOOTIA32.EFI"),
                        "fat", "part_gpt", "part_msdos", "normal", "configfile", "linux", "serial", "terminal",
                        "echo"], check=True, timeout=60)
        variables = work / "VARS.fd"
        shutil.copyfile(OVMF_VARS, variables)
        return qb.boot(["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
                        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                        "-drive", f"if=pflash,format=raw,unit=1,file={variables}", "-nic", "none",
                        "-drive", f"file=fat:{work / 'esp'},format=raw,if=virtio,readonly=on"],
                       timeout=120, memory="512M", name=name)


def grub_efi_linux(args, check, kernel_args):
    """GRUB for 32-bit UEFI: `linux` enters the 32-bit entry with a record that describes
    the firmware (firmware_info "EL32"), so the extraction core takes the RSDP from the
    UEFI configuration table."""
    run = boot_grub_efi_linux(args.image, args.ramdisk, kernel_args)
    report = check.report(run)
    # The output follows from where GRUB put the image; without either value there is
    # none to check the hand-over against, which is a failure of its own.
    start = check.number(report, "hdr.code32_start")
    alignment = check.number(report, "hdr.kernel_alignment")
    if start is not None and alignment is not None:
        qb.expect_handover(check, report, args.image, qb.output_address(start, alignment))
    qb.expect_header_copy(check, report, args.image, loader_fields=GRUB_EFI_FIELDS)
    cmdline = f"BOOT_IMAGE=/quarn.img {kernel_args}"
    data = Path(args.ramdisk).read_bytes()
    check.expect(report, {
        "cmdline": cmdline, "hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data),
        "fw.loader_signature": "EL32", "fw.system_table_high": 0, "fw.memory_map_high": 0,
        "efi.signature": EFI_SYSTEM_TABLE_SIGNATURE, "efi.config_count": lambda v: int(v) > 0,
        "e820_entries": lambda v: int(v) > 0, "footprint_check": "pass",
    })
    tables = {t.get("guid"): t.get("table") for t in reversed(report.records("efi.config"))}
    rsdp = tables.get(EFI_ACPI_20_TABLE_GUID) or tables.get(ACPI_TABLE_GUID)
    check.expect_true(rsdp is not None, "the firmware lists no ACPI table")
    if rsdp:
        check.expect(report, {"acpi_rsdp_addr": int(rsdp, 0)})


def grub_screen_corrupt(args, check):
    """A corrupt payload through GRUB: the message starts at the cursor GRUB put in
    display_info, two rows down, and " -- System halted" two rows further; the rows passed
    over keep what the firmware wrote there."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import loader_boot
    with tempfile.TemporaryDirectory(prefix="quarn-grub-") as tmp:
        image = loader_boot.corrupt_copy(args.image, Path(tmp) / "corrupt.img")
        iso = make_iso(Path(tmp), image, "quarn.test=grub-corrupt")
        screen = qb.boot_to_screen(["-cdrom", str(iso)], until="System halted", timeout=90, name="grub-screen")
    check.serial = screen.serial
    rows = [r.rstrip() for r in screen.rows]
    halted = [i for i, r in enumerate(rows) if r.startswith(" -- System halted")]
    check.expect_true(len(halted) == 1, f"expected one ' -- System halted' row, screen:\n{screen.text()}")
    row = halted[0] - 2 if halted else -1
    check.expect_true(row >= 0 and rows[row].startswith("LZMA data is corrupt"),
                      f"the message should start two rows above ' -- System halted' (row {row}), "
                      f"screen:\n{screen.text()}")
    check.expect_true(row <= 0 or rows[0] != "", "the firmware's first row was cleared")
    check.expect_true(qb.parse_report(screen.serial) is None, "the kernel ran after all")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--image", required=True, type=Path)
    parser.add_argument("--ramdisk", type=Path)
    args = parser.parse_args()
    check = qb.Checker(f"grub.{args.case}")
    if args.case == "linux":
        grub_linux(args, check, "console=ttyS0 quarn.test=grub", None)
    elif args.case == "linux-initrd":
        grub_linux(args, check, "quarn.test=grub-initrd mem_encrypt=off", args.ramdisk)
    elif args.case == "efi-linux":
        grub_efi_linux(args, check, "console=ttyS0 quarn.test=grub-efi")
    elif args.case == "screen-corrupt":
        grub_screen_corrupt(args, check)
    else:
        parser.error(f"unknown case {args.case}")
    check.done()


if __name__ == "__main__":
    main()
