#!/usr/bin/env python3
"""Boot tests of the BIOS path: the image's 16-bit setup program entered by real BIOS
loaders (QEMU's own loader under SeaBIOS, also on a processor with no-execute, GRUB
`linux16`, ISOLINUX, SYSLINUX on a partitioned disk, and a disk loader of our own that
loads the image as an old loader would and leaves an unkind machine: stale memory, a
stack in another segment, the A20 gate closed, the BIOS's A20 service refused), its own
output on COM1, its refusal of processors the kernel cannot run on and of a setup part
loaded short, of an initrd placed inside the kernel's memory and of too little RAM for
it, and the extraction core's console continuing on the text screen below what
the setup program printed.

    bios_boot.py CASE --image IMG --setup-elf ELF --disk-loader BIN --scratch DIR
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot" / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
NOTICE = "early console in setup code"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU."
INITRD_300K = 300000
BIOS_ROM_BASE = 0xfffc0000  # the ROM's reserved range at the top of 4 GiB
SEABIOS_RESERVED = 0x20000  # SeaBIOS keeps the last 128 KiB of RAM for itself (on `pc`)

# Fields of the header copy that loaders write.
LOADER_FIELDS = ("realmode_swtch", "type_of_loader", "loadflags", "heap_end_ptr", "cmd_line_ptr", "ramdisk_image",
                 "ramdisk_size", "vid_mode", "ext_loader_ver", "ext_loader_type")


def setup_symbol(setup_elf, name):
    out = subprocess.run(["nm", str(setup_elf)], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"{setup_elf}: no symbol {name}")


def serial_before_report(serial):
    """The COM1 lines printed before the test kernel's report began."""
    lines = qb.clean_lines(serial)
    for i, line in enumerate(lines):
        if line.endswith(qb.BEGIN):
            return lines[:i]
    return lines


def expect_memory(check, report, memory):
    """The e820 table describes this machine: RAM from 0 and from 1 MiB, and everything
    below the ROM ends exactly at the memory size; E801 and 88h agree with it."""
    entries = [{k: int(v, 0) for k, v in e.items()} for e in report.records("e820")]
    check.expect(report, {"e820_entries": len(entries)})
    check.expect_true(len(entries) >= 3, f"only {len(entries)} e820 entries")
    if len(entries) < 3:
        return
    check.expect_true(entries[0]["base"] == 0 and entries[0]["type"] == 1 and entries[0]["length"] >= 0x9f000,
                      f"no conventional RAM at 0: {entries[0]}")
    for a, b in zip(entries, entries[1:]):
        check.expect_true(a["base"] + a["length"] <= b["base"], f"e820 entries overlap or are unsorted: {a} {b}")
    high = [e for e in entries if e["type"] == 1 and e["base"] == MIB]
    check.expect_true(len(high) == 1, "no RAM entry starting at 1 MiB")
    below_rom = [e for e in entries if e["base"] < BIOS_ROM_BASE]
    top = max(e["base"] + e["length"] for e in below_rom)
    check.expect_true(top == memory, f"the e820 table ends at {top:#x}, the machine has {memory:#x}")
    if high:
        ram_end = MIB + high[0]["length"]
        check.expect_true(ram_end >= memory - MIB, f"RAM above 1 MiB ends at {ram_end:#x}")
        kib_above_1m = (ram_end - MIB) // 1024
        check.expect(report, {"alt_mem_k": kib_above_1m,
                              "display.extended_memory_kib": min(kib_above_1m, 0xfc00)})


def expect_bios_record(check, report, args, segment, cmdline, ramdisk, heap=True):
    """What the setup program put into its record, and the hand-over to the kernel."""
    zero_page = segment * 16 + setup_symbol(args.setup_elf, "_ZN5quarn15setup_zero_pageE")
    check.expect(report, {"result": "pass", "entry.esi": zero_page, "entry.eax": 0x1000000})
    qb.expect_handover(check, report, args.image, 0x1000000)
    qb.expect_header_copy(check, report, args.image, loader_fields=LOADER_FIELDS)
    check.expect(report, {
        "cmdline.present": 1, "cmdline": cmdline, "cmdline.length": len(cmdline),
        "hdr.loadflags": 0x81 if heap else 0x01,  # loaded high; the loader gave a heap
        "kbd_status": 0,
        # SeaBIOS has no IST service: the registers come back as it left them.
        "ist.eax": 0x8680, "ist.edx": 0x47534943,
        "display.video_mode": 3, "display.text_columns": 80, "display.text_rows": 25,
        "display.font_height": 16, "display.video_page": 0,
        "display.video_type": 1,  # the video step found a VGA
        "display.cursor_row": lambda v: int(v, 0) < 25,
        "display.cursor_column": lambda v: int(v, 0) < 80,
        "secure_boot": 0, "sentinel": 0, "setup_data.count": 0,
    })
    if ramdisk:
        data = ramdisk.read_bytes()
        check.expect(report, {"hdr.ramdisk_image": lambda v: int(v, 0) >= MIB,
                              "hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data)})
    else:
        check.expect(report, {"hdr.ramdisk_image": 0, "hdr.ramdisk_size": 0})


def qemu_kernel_case(args, check, memory, append, ramdisk=None, cpu=None):
    extra = ["-initrd", str(ramdisk)] if ramdisk else []
    run = qb.boot(["-kernel", str(args.image), "-append", append, *extra],
                  memory=f"{memory // MIB}M", name=args.case, cpu=cpu)
    report = check.report(run)
    expect_bios_record(check, report, args, 0x1000, append, ramdisk)
    expect_memory(check, report, memory)
    check.expect(report, {"hdr.type_of_loader": 0xb0})
    return run, report


def grub_iso(scratch, image, append, ramdisk):
    """A rescue ISO whose GRUB enters the setup program through linux16/initrd16."""
    root = scratch / "iso"
    shutil.rmtree(root, ignore_errors=True)
    (root / "boot" / "grub").mkdir(parents=True)
    shutil.copy(image, root / "quarn.img")
    shutil.copy(ramdisk, root / "initrd.img")
    (root / "boot" / "grub" / "grub.cfg").write_text(
        "serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\n"
        "set timeout=0\nmenuentry quarn {\n"
        f"  linux16 /quarn.img {append}\n  initrd16 /initrd.img\n}}\n")
    iso = scratch / "grub.iso"
    subprocess.run(["grub-mkrescue", "-o", str(iso), str(root)], check=True, capture_output=True, timeout=120)
    return iso


def isolinux_iso(scratch, image, append, ramdisk):
    """An ISO made with xorriso whose ISOLINUX loads the image and the ramdisk."""
    root = scratch / "iso"
    shutil.rmtree(root, ignore_errors=True)
    (root / "isolinux").mkdir(parents=True)
    shutil.copy("/usr/lib/ISOLINUX/isolinux.bin", root / "isolinux")
    shutil.copy("/usr/lib/syslinux/modules/bios/ldlinux.c32", root / "isolinux")
    shutil.copy(image, root / "quarn.img")
    shutil.copy(ramdisk, root / "initrd.img")
    (root / "isolinux" / "isolinux.cfg").write_text(
        "SERIAL 0 115200\nDEFAULT quarn\nPROMPT 0\nTIMEOUT 0\nLABEL quarn\n"
        f"  KERNEL /quarn.img\n  APPEND initrd=/initrd.img {append}\n")
    iso = scratch / "isolinux.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-o", str(iso), "-b", "isolinux/isolinux.bin",
                    "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
                    str(root)], check=True, capture_output=True, timeout=120)
    return iso


SECTOR = 512
PARTITION_START = 2048  # sectors: the first partition at 1 MiB, as partitioning tools place it
FAT16_LBA = 0x0e


def chs(lba, heads=255, sectors=63):
    """The CHS triple of a partition table entry for lba; beyond 1023 cylinders the
    largest one, which tells the MBR code to use LBA."""
    cylinder, rest = divmod(lba, heads * sectors)
    if cylinder > 1023:
        return b"\xfe\xff\xff"
    head, sector = divmod(rest, sectors)
    return bytes([head, (cylinder >> 2) & 0xc0 | sector + 1, cylinder & 0xff])


def syslinux_disk(scratch, image, append, ramdisk, size=32 * MIB):
    """A partitioned disk: syslinux's MBR, one active FAT partition at 1 MiB made with
    mkfs.fat, with SYSLINUX installed into it by mtools (no mounting), its syslinux.cfg
    loading the image with APPEND and INITRD."""
    disk = scratch / "syslinux-disk.img"
    count = size // SECTOR - PARTITION_START
    data = bytearray(size)
    mbr = Path("/usr/lib/syslinux/mbr/mbr.bin").read_bytes()
    data[:len(mbr)] = mbr
    data[0x1be:0x1ce] = (bytes([0x80]) + chs(PARTITION_START) + bytes([FAT16_LBA]) +
                         chs(PARTITION_START + count - 1) + struct.pack("<II", PARTITION_START, count))
    data[0x1fe:0x200] = b"\x55\xaa"
    disk.write_bytes(data)
    subprocess.run(["mkfs.fat", f"--offset={PARTITION_START}", "-h", str(PARTITION_START), str(disk),
                    str(count * SECTOR // 1024)], check=True, capture_output=True, timeout=60)
    offset = PARTITION_START * SECTOR
    subprocess.run(["syslinux", "--install", "--offset", str(offset), str(disk)], check=True, capture_output=True,
                   timeout=60)
    config = scratch / "syslinux.cfg"
    config.write_text("SERIAL 0 115200\nDEFAULT quarn\nPROMPT 0\nTIMEOUT 0\nLABEL quarn\n"
                      f"  KERNEL /quarn.img\n  INITRD /initrd.img\n  APPEND {append}\n")
    shutil.copy(ramdisk, scratch / "initrd.img")
    shutil.copy(image, scratch / "quarn.img")
    subprocess.run(["mcopy", "-i", f"{disk}@@{offset}", str(config), str(scratch / "quarn.img"),
                    str(scratch / "initrd.img"), "::/"], check=True, capture_output=True, timeout=60,
                   env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    return disk


def refusal_case(args, check, cpu, text):
    """A processor the kernel cannot run on: the reason and the refusal on COM1, then the
    machine halts (the run is stopped once the refusal shows on the screen)."""
    screen = qb.boot_to_screen(["-cpu", cpu, "-kernel", str(args.image),
                                "-append", "earlyprintk=serial,ttyS0,115200"],
                               until=UNABLE, memory="64M", name=args.case)
    lines = [line for line in qb.clean_lines(screen.serial) if line]
    check.expect_true(lines == text + [UNABLE], f"COM1 shows {lines!r}, expected {text + [UNABLE]!r}")
    check.expect_true(qb.BEGIN not in screen.serial, "the kernel ran on a refused processor")
    check.expect_true(any(UNABLE in row for row in screen.rows), "the refusal is not on the screen")
    check.serial = screen.serial


def setup_refusal(args, check, extra, memory, until, pattern):
    """A refusal of the setup program's before the move, with QEMU's loader: the text
    (matching pattern) last on COM1 (earlyprintk) and on the screen, the processor halted
    in RAM, no kernel. Returns the match, or None."""
    screen = qb.boot_to_screen(["-kernel", str(args.image), *extra, "-append", "earlyprintk=serial,ttyS0,115200"],
                               until=until, memory=f"{memory // MIB}M", name=args.case, halted_in=(0, memory))
    lines = [line for line in qb.clean_lines(screen.serial) if line]
    found = re.fullmatch(pattern, lines[-1]) if lines else None
    check.expect_true(found is not None, f"COM1 shows {lines!r}")
    if found:
        # Longer than a row: the teletype goes on in the next one.
        text = lines[-1]
        rows = [text[i:i + qb.VGA_COLUMNS] for i in range(0, len(text), qb.VGA_COLUMNS)]
        check.expect_screen(screen, [*rows, ""])
    cpu = screen.cpu or {}
    check.expect_true(cpu.get("halted") and cpu.get("linear", memory) < memory,
                      f"the processor is not halted in RAM: {cpu!r}")
    check.expect_true(qb.BEGIN not in screen.serial, "the kernel ran")
    check.serial = screen.serial
    return found


def corrupt_copy(image, dest):
    """A copy whose payload starts with a code word of all ones, which the decoder
    reports as corrupt before writing anything."""
    data = bytearray(Path(image).read_bytes())
    payload = (data[0x1f1] + 1) * 512 + int.from_bytes(data[0x248:0x24c], "little")
    data[payload + 14:payload + 18] = b"\xff\xff\xff\xff"
    Path(dest).write_bytes(data)
    return dest


def short_setup_copy(image, dest):
    """A copy whose header claims 1 setup sector after the boot sector: a loader that
    trusts it leaves the signature and all of the setup program but its entry behind."""
    data = bytearray(Path(image).read_bytes())
    data[0x1f1] = 1
    Path(dest).write_bytes(data)
    return dest


# The disk loader's configuration flags (disk_loader.S).
LOADER_HEAP, LOADER_SWTCH_HOOK, LOADER_A20_OFF, LOADER_WATCH_2401, LOADER_REFUSE_2401 = 0x01, 0x02, 0x04, 0x08, 0x10
LOADER_CONFIG = 0x200
LOADER_CMDLINE_MAX = 128
SETUP_SEGMENT = 0x9000
# A loader stack in a segment of its own; its offset taken in the setup segment lands on
# the setup program's entry code, so a setup program that kept SP there would crash.
FOREIGN_STACK = (0x8000, 0x0400)
A20_GATE_BIT = 0x02


def disk_loader_disk(loader, image, dest, flags, stack, cmdline, cmdline_offset, heap_end_ptr=0):
    """A raw disk: the disk loader with its configuration filled in (flags, the stack
    SS:SP it leaves, the command line and its offset in the setup segment, heap_end_ptr),
    then the image from LBA 2."""
    data = bytearray(Path(loader).read_bytes())
    if data[LOADER_CONFIG:LOADER_CONFIG + 4] != b"QDL1":
        raise SystemExit(f"{loader}: no configuration block")
    text = cmdline.encode() + b"\0"
    if len(text) > LOADER_CMDLINE_MAX:
        raise SystemExit("command line too long for the disk loader")
    struct.pack_into("<HHHHH", data, LOADER_CONFIG + 4, flags, *stack, heap_end_ptr, cmdline_offset)
    data[LOADER_CONFIG + 14:LOADER_CONFIG + 14 + len(text)] = text
    data += Path(image).read_bytes()
    data += bytes(-len(data) % 512)
    Path(dest).write_bytes(data)
    return dest


def disk_loader_case(args, check, flags, stack, cmdline, cmdline_offset, heap_end_ptr=0, extra=()):
    """Boots the disk loader with the image, on stale memory: the record as the setup
    program made it, the memory map, the header fields the loader wrote."""
    disk = disk_loader_disk(args.disk_loader, args.image, args.scratch / "disk.img", flags, stack, cmdline,
                            cmdline_offset, heap_end_ptr)
    memory = 32 * MIB
    run = qb.boot(["-drive", f"file={disk},format=raw,if=ide,snapshot=on", *qb.stale_memory(args.scratch, memory),
                   *extra], memory=f"{memory // MIB}M", timeout=40, name=args.case)
    report = check.report(run)
    heap = bool(flags & LOADER_HEAP)
    expect_bios_record(check, report, args, SETUP_SEGMENT, cmdline, None, heap=heap)
    expect_memory(check, report, memory)
    qb.expect_stale(check, report)
    check.expect(report, {"hdr.type_of_loader": 0,
                          "hdr.cmd_line_ptr": SETUP_SEGMENT * 16 + cmdline_offset,
                          "hdr.heap_end_ptr": heap_end_ptr if heap else qb.image_header(args.image)["heap_end_ptr"]})
    return run, report


# A20 as QEMU's trace shows it: writes to the fast gate (port 0x92) and to the keyboard
# controller's output port, with the value written; bit 1 is the gate.
A20_TRACE = ["port92_write", "pckbd_outport_write"]
A20_TRACE_LINE = re.compile(r"^(port92_write|pckbd_outport_write)\b.*?(0x[0-9a-f]+)\s*$")


def a20_writes(trace):
    writes = []
    for line in trace.splitlines():
        m = A20_TRACE_LINE.match(line.strip())
        if m:
            writes.append(("fast" if m.group(1) == "port92_write" else "kbc", int(m.group(2), 16)))
    return writes


def a20_case(args, check, flags, gate):
    """The loader closes A20 at both gates and hooks INT 15h; the setup program must find
    the gate closed (its call of AX=2401h, which only follows a failed test, shows on
    COM1) and open it by `gate`, the first method in its order that works here: the
    BIOS, or the keyboard controller when the BIOS refuses. (QEMU has no machine with the
    fast gate but no keyboard controller: both come and go together.)"""
    trace = args.scratch / "a20-trace.log"
    trace.unlink(missing_ok=True)
    cmdline = f"earlyprintk=serial,ttyS0,115200 via=disk-loader a20={gate}"
    # A heap and a stack in another segment: the setup program's stack then ends at
    # heap_end_ptr + 0x400, and the command line lies right above it.
    heap_end_ptr = 0x7e00
    run, report = disk_loader_case(args, check, LOADER_HEAP | LOADER_A20_OFF | LOADER_WATCH_2401 | flags,
                                   FOREIGN_STACK, cmdline, heap_end_ptr + 0x400, heap_end_ptr=heap_end_ptr,
                                   extra=qb.trace_args(trace, A20_TRACE))
    refused = bool(flags & LOADER_REFUSE_2401)
    hook_line = f"int 15h ax=2401h {'refused' if refused else 'passed on'}"
    before = serial_before_report(run.serial)
    check.expect_true(before == [hook_line], f"COM1 before the report: {before!r}, expected {[hook_line]!r}")
    writes = a20_writes(trace.read_text() if trace.exists() else "")
    closed = [i for i, (_, value) in enumerate(writes) if not value & A20_GATE_BIT]
    check.expect_true(closed, f"the loader closed no gate: {writes!r}")
    after = writes[closed[-1] + 1:] if closed else []
    opened = [g for g, value in after if value & A20_GATE_BIT]
    # SeaBIOS's service opens the fast gate itself; the setup program's own fast gate
    # would come only after a keyboard controller attempt.
    want = {"bios": ["fast"], "kbc": ["kbc"]}[gate]
    check.expect_true(opened == want, f"gate writes after the loader closed A20: {after!r}, expected one by {gate}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--image", required=True, type=Path)
    parser.add_argument("--setup-elf", required=True, type=Path)
    parser.add_argument("--disk-loader", required=True, type=Path)
    parser.add_argument("--scratch", required=True, type=Path)
    args = parser.parse_args()
    args.scratch.mkdir(parents=True, exist_ok=True)
    # A ramdisk of odd size whose every byte counts (its CRC is compared).
    args.ramdisk = args.scratch / "ramdisk.bin"
    args.ramdisk.write_bytes(bytes((i * 7 + (i >> 8)) & 0xff for i in range(70001)))
    check = qb.Checker(f"bios.{args.case}")
    case = args.case

    if case == "qemu-64m-earlyprintk":
        append = "earlyprintk=serial,ttyS0,115200 debug quarn.test=bios"
        run, _ = qemu_kernel_case(args, check, 64 * MIB, append)
        before = serial_before_report(run.serial)
        check.expect_true(before == [NOTICE], f"COM1 before the report: {before!r}")
    elif case == "qemu-256m-initrd-console":
        append = "console=uart8250,io,0x3f8,115200 debug"
        run, report = qemu_kernel_case(args, check, 256 * MIB, append, args.ramdisk)
        before = serial_before_report(run.serial)
        check.expect_true(before == [NOTICE], f"COM1 before the report: {before!r}")
        check.expect(report, {"display.cursor_column": 0})  # the notice ended with a newline
    elif case == "qemu-1g-quiet":
        append = "quiet root=/dev/ram0"
        run, _ = qemu_kernel_case(args, check, 1024 * MIB, append, args.ramdisk)
        before = serial_before_report(run.serial)
        check.expect_true(before == [], f"the setup program wrote to COM1 unasked: {before!r}")
    elif case == "grub-linux16":
        append = "earlyprintk=ttyS0,115200 debug via=grub"
        run = qb.boot(["-cdrom", str(grub_iso(args.scratch, args.image, append, args.ramdisk))], memory="192M",
                      timeout=90, name=case)
        report = check.report(run)
        expect_bios_record(check, report, args, 0x9000, f"BOOT_IMAGE=/quarn.img {append}", args.ramdisk)
        expect_memory(check, report, 192 * MIB)
        check.expect(report, {"hdr.type_of_loader": 0x72})
        check.expect_true(NOTICE in serial_before_report(run.serial), "no setup notice on COM1")
    elif case == "isolinux":
        append = "earlyprintk=ttyS0,115200 debug via=isolinux"
        run = qb.boot(["-cdrom", str(isolinux_iso(args.scratch, args.image, append, args.ramdisk))], memory="96M",
                      timeout=90, name=case)
        report = check.report(run)
        expect_bios_record(check, report, args, 0x1000,
                           f"BOOT_IMAGE=/quarn.img initrd=/initrd.img {append}", args.ramdisk)
        expect_memory(check, report, 96 * MIB)
        check.expect(report, {"hdr.type_of_loader": lambda v: int(v, 0) >> 4 == 3})
        check.expect_true(NOTICE in serial_before_report(run.serial), "no setup notice on COM1")
    elif case == "syslinux-disk":
        append = "console=ttyS0 quarn.test=syslinux"
        disk = syslinux_disk(args.scratch, args.image, append, args.ramdisk)
        run = qb.boot(["-drive", f"file={disk},format=raw,if=ide,snapshot=on"], memory="96M", timeout=90, name=case)
        report = check.report(run)
        # SYSLINUX adds the INITRD line to the command line, after APPEND.
        expect_bios_record(check, report, args, 0x1000,
                           f"BOOT_IMAGE=/quarn.img {append} initrd=/initrd.img", args.ramdisk)
        expect_memory(check, report, 96 * MIB)
        check.expect(report, {"hdr.type_of_loader": lambda v: int(v, 0) >> 4 == 3})
    elif case in ("qemu-20m-initrd-inside", "qemu-24m-initrd"):
        # QEMU's loader puts the initrd at the top of RAM. With 20 MiB that is inside the
        # kernel's memory: the setup program refuses it on the screen and on COM1 before
        # the move; with 24 MiB it lies above and reaches the kernel whole.
        initrd = args.scratch / "initrd-300k.bin"
        initrd.write_bytes(bytes((i * 13 + (i >> 9)) & 0xff for i in range(INITRD_300K)))
        if case == "qemu-24m-initrd":
            qemu_kernel_case(args, check, 24 * MIB, "quarn.test=initrd-24m", initrd)
        else:
            end = 16 * MIB + qb.image_header(args.image)["init_size"]
            found = setup_refusal(args, check, ["-initrd", str(initrd)], 20 * MIB, "lies inside",
                                  rf"initrd (0x[0-9a-f]+)-(0x[0-9a-f]+) lies inside the kernel's memory "
                                  rf"0x1000000-{end:#x}")
            if found:
                start, stop = int(found.group(1), 16), int(found.group(2), 16)
                check.expect_true(stop - start == INITRD_300K and 16 * MIB < stop and start < end,
                                  f"the refusal names {start:#x}-{stop:#x}")
    elif case in ("qemu-16m-short", "qemu-17m-short", "qemu-19m-short", "qemu-20m"):
        # The test kernel's image needs RAM up to 16 MiB + init_size. With less, the
        # setup program says so on the screen and on COM1 and halts where it is, in RAM,
        # never jumping; with 20 MiB it boots. At 16 MiB no RAM holds the output address.
        memory = int(case.split("-")[1][:-1]) * MIB
        end = 16 * MIB + qb.image_header(args.image)["init_size"]
        if case == "qemu-20m":
            qemu_kernel_case(args, check, memory, "earlyprintk=ttyS0,115200 quarn.test=20m")
        elif case == "qemu-16m-short":
            setup_refusal(args, check, [], memory, "is not all RAM",
                          rf"the kernel's memory 0x1000000-{end:#x} is not all RAM \(no RAM at 0x1000000\)")
        else:
            found = setup_refusal(args, check, [], memory, "is not all RAM",
                                  rf"the kernel's memory 0x1000000-{end:#x} is not all RAM "
                                  rf"\(RAM at 0x1000000 ends at (0x[0-9a-f]+)\)")
            if found:
                ram_end = int(found.group(1), 16)
                check.expect_true(ram_end == memory - SEABIOS_RESERVED,
                                  f"RAM said to end at {ram_end:#x}, expected {memory - SEABIOS_RESERVED:#x}")
    elif case == "qemu-nx":
        # A processor with no-execute changes nothing on the BIOS path.
        _, report = qemu_kernel_case(args, check, 64 * MIB, "quarn.test=bios-nx", cpu=qb.NX_CPU)
        qb.expect_paging_off(check, report)
    elif case == "cpu-level5":
        refusal_case(args, check, "pentium",
                     ["This kernel requires an i686 CPU, but only detected an i586 CPU."])
    elif case == "cpu-no-cmov":
        refusal_case(args, check, "qemu32,-cmov",
                     ["This kernel requires the following features not present on the CPU:", "cmov "])
    elif case == "screen-corrupt":
        image = corrupt_copy(args.image, args.scratch / "corrupt.img")
        screen = qb.boot_to_screen(["-kernel", str(image), "-append", "debug"],
                                   until=" -- System halted", memory="64M", name=case)
        check.expect_screen(screen, [NOTICE, "", "", "LZMA data is corrupt", "", " -- System halted"])
    elif case in ("screen-short-payload", "screen-short-length"):
        # A stream that ends before the whole kernel is written, or a layout that says the
        # kernel ends 0x40 bytes before the stream does: corrupt, not a kernel.
        if case == "screen-short-payload":
            image = qb.short_payload_copy(args.image, args.scratch / "short.img", 0x1000)
        else:
            image = qb.short_layout_length_copy(args.image, args.scratch / "short-length.img", 0x40)
        screen = qb.boot_to_screen(["-kernel", str(image), "-append", "debug"],
                                   until=" -- System halted", memory="64M", name=case)
        check.expect_screen(screen, [NOTICE, "", "", "LZMA data is corrupt", "", " -- System halted"])
        check.expect_true(qb.BEGIN not in screen.serial, "the kernel ran")
    elif case == "old-loader":
        # No heap, the command line by the old protocol (below setup_move_size: read from
        # the setup segment), a stack in another segment, and the loader's real-mode hook
        # called just before the switch; on stale memory.
        cmdline = "earlyprintk=serial,ttyS0,115200 debug via=old-loader"
        run, report = disk_loader_case(args, check, LOADER_SWTCH_HOOK, FOREIGN_STACK, cmdline, 0x7f00)
        before = serial_before_report(run.serial)
        check.expect_true(before == [NOTICE, "WARNING: Ancient bootloader, some functionality may be limited!",
                                     "realmode_swtch hook"], f"COM1 before the report: {before!r}")
        check.expect(report, {"hdr.realmode_swtch": lambda v: 0x7c00 < int(v, 0) < 0x8000})
    elif case == "a20-bios":
        a20_case(args, check, 0, "bios")
    elif case == "a20-kbc":
        a20_case(args, check, LOADER_REFUSE_2401, "kbc")
    elif case == "screen-no-signature":
        image = short_setup_copy(args.image, args.scratch / "short.img")
        screen = qb.boot_to_screen(["-kernel", str(image), "-append", "earlyprintk=serial debug"],
                                   until="No setup signature found...", memory="64M", name=case)
        check.expect_screen(screen, ["No setup signature found...", ""])
        # Printed before the serial console could exist: the screen alone.
        check.expect_true(screen.serial == "", f"COM1 shows {screen.serial!r}")
        check.expect_true(qb.BEGIN not in screen.serial, "the kernel ran")
    else:
        parser.error(f"unknown case {case}")
    check.done()


if __name__ == "__main__":
    main()
