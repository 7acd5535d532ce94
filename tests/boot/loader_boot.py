#!/usr/bin/env python3
"""Boot tests through the multiboot test loader, which enters the 32-bit entry at any
address: the kernel alone (placed and relocated by the loader, to prove the kernel's own
checks catch unrelocated and damaged kernels), the image at 1 MiB, 20 MiB (also on a
processor with no-execute), 18 MiB + 208 KiB and 20 MiB + 8 KiB (with 8 KiB alignment asked for), an image whose move
overlaps its load address on stale memory, a record copied from the image's first sector,
and failures read off the VGA text screen (an initrd inside the kernel's memory among them),
records placed inside the kernel's memory or just after it, and records whose
init_size is not the image's.

    loader_boot.py CASE --loader ELF --kernel ELF [--image IMG] [--ramdisk FILE] [--scratch DIR]
"""
import argparse
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
KERNEL_CMDLINE = "console=ttyS0 quarn.test=loader \\ end"


def loader_boot(args, options, cmdline, modules, extra=(), **kw):
    initrd = ",".join(str(m) for m in modules)
    return qb.boot(["-kernel", str(args.loader), "-initrd", initrd,
                    "-append", f"{options} -- {cmdline}", *extra], name=args.case, **kw)


def expect_loader_record(check, report, cmdline):
    """What the loader put into a fresh record reaches the kernel unchanged."""
    loader = report.loader
    check.expect_true(loader, "the loader wrote no lines")
    if not loader:
        return
    check.expect(report, {
        "entry.esi": int(loader["loader.zero_page"], 0),
        "hdr.cmd_line_ptr": int(loader["loader.cmd_line_ptr"], 0),
        "hdr.type_of_loader": 0xff,
        "cmdline.present": 1, "cmdline.length": len(cmdline),
        "cmdline": cmdline.replace("\\", "\\x5c"),
        "footprint_check": "pass", "paging_check": "pass", "load_check": "pass",
        "secure_boot": 0, "sentinel": 0,
        "fw.loader_signature": "\\x00\\x00\\x00\\x00",
    })
    expect_loader_e820(check, report)


def expect_loader_e820(check, report):
    """The e820 map the loader wrote reaches the kernel."""
    check.expect(report, {"e820_entries": int(report.loader.get("loader.e820_entries", "0"), 0),
                          "e820.0.base": 0, "e820.0.type": 1})
    ram = [e for e in report.records("e820") if e.get("type") == "1"]
    check.expect_true(any(int(e["base"], 0) <= 16 * MIB < int(e["base"], 0) + int(e["length"], 0) for e in ram),
                      "no usable RAM entry covers 16 MiB in the reported e820 table")


def kernel_case(args, check, load, extra="", exit_code=qb.EXIT_PASS):
    run = loader_boot(args, f"elf load={load:#x} {extra}", KERNEL_CMDLINE, [args.kernel])
    report = check.report(run, exit_code)
    expect_loader_record(check, report, KERNEL_CMDLINE)
    check.expect(report, {"load_address": load, "load_delta": load - 0x1000000,
                          "reloc.checked": lambda v: int(v) > 6000,
                          "reloc.in_elf": lambda v: v == report.get("reloc.checked")})
    return report


def image_case(args, check, load, output, cmdline=KERNEL_CMDLINE, ramdisk=None, xloadflags_set=0,
               options="", rsdp_valid=True, **boot):
    modules = [args.image] + ([ramdisk] if ramdisk else [])
    run = loader_boot(args, f"load={load:#x} {options}", cmdline, modules, **boot)
    report = check.report(run)
    qb.expect_handover(check, report, args.image, output, rsdp_valid=rsdp_valid)
    expect_loader_record(check, report, cmdline)
    header = qb.image_header(args.image)
    qb.expect_header_copy(check, report, args.image,
                          loader_fields=("type_of_loader", "code32_start", "cmd_line_ptr", "ramdisk_image",
                                         "ramdisk_size", "xloadflags", "setup_data", "kernel_alignment",
                                         "init_size"))
    if "setup_data" not in options:
        check.expect(report, {"hdr.setup_data": 0, "setup_data.count": 0})
    if "align=" not in options:
        check.expect(report, {"hdr.kernel_alignment": header["kernel_alignment"]})
    if "init_size=" not in options:
        check.expect(report, {"hdr.init_size": header["init_size"]})
    check.expect(report, {
        "hdr.code32_start": load, "hdr.xloadflags": header["xloadflags"] | xloadflags_set,
        # Nothing was printed on the way: the console's cursor is where the loader left it.
        "display.video_mode": 3, "display.text_columns": 80, "display.text_rows": 25,
        "display.cursor_column": 0, "display.cursor_row": 0,
        # The entry's position probe used the scratch field as its one stack slot.
        "scratch": lambda v: load <= int(v, 0) < load + 0x1000,
        "alt_mem_k": lambda v: int(v, 0) > 0,
    })
    if ramdisk:
        data = Path(ramdisk).read_bytes()
        check.expect(report, {"hdr.ramdisk_image": int(report.loader.get("loader.ramdisk_image", "0"), 0),
                              "hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data)})
    return report


def le(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little")


def escaped(data):
    return "".join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else f"\\x{b:02x}" for b in data)


def sector_case(args, check):
    """A record made by copying the image's first sector carries the 0xff sentinel: it is
    sanitised, so what lay outside the kept regions reads 0 and what lay inside survives,
    the e820 map that the loader added after the copy included."""
    sector = Path(args.image).read_bytes()[:512]
    check.expect_true(sector[0x1ef] == 0xff, f"the image holds {sector[0x1ef]:#x} at 0x1ef, not 0xff")
    run = loader_boot(args, "record=sector load=0x100000", KERNEL_CMDLINE, [args.image])
    report = check.report(run)
    qb.expect_handover(check, report, args.image, 16 * MIB)
    qb.expect_header_copy(check, report, args.image,
                          loader_fields=("type_of_loader", "code32_start", "cmd_line_ptr"))
    check.expect(report, {
        "entry.esi": int(report.loader.get("loader.zero_page", "0"), 0),
        "cmdline": KERNEL_CMDLINE.replace("\\", "\\x5c"),
        # kept regions: display_info, ist_record, firmware_info, alt_mem_k, e820_entries,
        # secure_boot hold the sector's bytes
        "display.cursor_column": sector[0], "display.cursor_row": sector[1],
        "display.video_mode": sector[6], "display.text_columns": sector[7],
        "display.text_rows": sector[0xe], "display.fb_base": le(sector, 0x18, 4),
        "display.fb_base_high": le(sector, 0x3a, 4),
        "ist.eax": le(sector, 0x60, 4), "ist.edx": le(sector, 0x6c, 4),
        "fw.loader_signature": escaped(sector[0x1c0:0x1c4]),
        "fw.system_table": le(sector, 0x1c4, 4), "fw.memory_map_high": le(sector, 0x1dc, 4),
        "alt_mem_k": le(sector, 0x1e0, 4), "secure_boot": sector[0x1ec],
        # outside them: cleared, the sentinel included; the RSDP search ran afterwards
        "kbd_status": 0, "sentinel": 0, "ext_ramdisk_image": 0, "ext_ramdisk_size": 0,
        "ext_cmd_line_ptr": 0, "acpi_rsdp_valid": 1,
    })
    check.expect_true(any(le(sector, o, 4) for o in (0xc0, 0xc4, 0xc8)) or sector[0x1eb] != 0,
                      "the sector has nothing to clear outside the kept regions; the case proves little")
    # The loader's e820 map (beyond the sector, count at 0x1e8) is kept as well.
    expect_loader_e820(check, report)


def halt_screen(message):
    # The loader blanks the screen and puts the cursor at the top left; a message longer
    # than a row goes on in the next.
    rows = [message[i:i + qb.VGA_COLUMNS] for i in range(0, len(message), qb.VGA_COLUMNS)]
    return ["", "", *rows, "", " -- System halted"]


def screen_case(args, check, options, image, message):
    screen = qb.boot_to_screen(["-kernel", str(args.loader), "-initrd", str(image),
                                "-append", f"{options} -- {KERNEL_CMDLINE}"],
                               until="System halted", name=args.case)
    check.expect_screen(screen, halt_screen(message), first_row=0)
    check.expect_true(qb.parse_report(screen.serial) is None, "the kernel ran after all")
    check.serial = screen.serial


def corrupt_copy(image, dest):
    """A copy whose payload starts with a code word of all ones: the first symbol decodes
    as a repeated match before any byte was written, which the decoder calls corrupt."""
    data = bytearray(Path(image).read_bytes())
    setup_sects = data[0x1f1] or 4
    payload = (setup_sects + 1) * 512 + le(data, 0x248, 4)
    data[payload + 14:payload + 18] = b"\xff\xff\xff\xff"
    Path(dest).write_bytes(data)
    return dest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--loader", required=True, type=Path)
    parser.add_argument("--kernel", type=Path)
    parser.add_argument("--image", type=Path)
    parser.add_argument("--ramdisk", type=Path)
    parser.add_argument("--scratch", type=Path, help="directory for files the case makes")
    args = parser.parse_args()
    check = qb.Checker(f"loader.{args.case}")
    case = args.case

    if case == "kernel-16m":
        report = kernel_case(args, check, 16 * MIB)
        # At its link address nothing needs moving.
        check.expect(report, {"result": "pass"})
        check.expect(report.loader, {"loader.elf_relocations": 0})
    elif case == "kernel-20m":
        report = kernel_case(args, check, 20 * MIB)
        check.expect(report, {"result": "pass", "reloc_check": "pass", "content_check": "pass"})
        # The loader applied every absolute relocation of the kernel's file.
        in_elf = check.number(report, "reloc.in_elf")
        check.expect(report.loader, {"loader.elf_relocations": lambda v: in_elf is not None and int(v, 0) == in_elf})
    elif case == "kernel-unrelocated":
        report = kernel_case(args, check, 20 * MIB, "norelocs", qb.EXIT_FAIL)
        check.expect(report, {"result": "fail", "reloc_check": "fail", "content_check": "pass",
                              "reloc.bad": lambda v: v == report.get("reloc.checked")})
    elif case == "kernel-damaged":
        # one byte deep inside the text blob
        report = kernel_case(args, check, 20 * MIB, f"poke={20 * MIB + MIB:#x}", qb.EXIT_FAIL)
        check.expect(report, {"result": "fail", "content_check": "fail", "reloc_check": "pass"})
    elif case == "image-1m":
        report = image_case(args, check, 1 * MIB, 16 * MIB, ramdisk=args.ramdisk)
        check.expect(report, {"kbd_status": 0})
    elif case == "image-20m":
        # loadflags bit 1 set by the loader is cleared on the way (the header copy check
        # expects the image's loadflags without it); the later "mem_encrypt=on" wins.
        image_case(args, check, 20 * MIB, 20 * MIB, cmdline="quarn mem_encrypt=off mem_encrypt=on",
                   xloadflags_set=0x80, options="loadflags=0x02")
    elif case == "image-20m-nx":
        # A processor with no-execute changes nothing on the 32-bit path.
        report = image_case(args, check, 20 * MIB, 20 * MIB, cpu=qb.NX_CPU)
        qb.expect_paging_off(check, report)
    elif case == "image-18m208k":
        # With sentinel 0 nothing is sanitised: what the loader put in the record stays,
        # its own acpi_rsdp_addr (no search) and kbd_status included, and its setup_data
        # chain reaches the kernel as it was built.
        fake_rsdp = 0xE1230
        report = image_case(args, check, 18 * MIB + 208 * 1024, 20 * MIB,
                            options=f"setup_data rsdp={fake_rsdp:#x} kbd=0x20", rsdp_valid=False)
        check.expect(report, {
            "acpi_rsdp_addr": fake_rsdp, "kbd_status": 0x20,
            "hdr.setup_data": int(report.loader.get("loader.setup_data", "0"), 0),
            "setup_data.count": 2, "setup_data.truncated": None,
            "setup_data.0.addr": int(report.loader.get("loader.setup_data", "0"), 0),
            "setup_data.0.type": 0x7f, "setup_data.0.len": 24,
            "setup_data.1.type": 0x80, "setup_data.1.len": 24, "setup_data.1.next": 0,
        })
    elif case == "image-8k-aligned":
        # A record asking for 8 KiB alignment: an output address that is a multiple of
        # 8 KiB but not of 16 KiB passes the image's check, and the kernel is relocated there.
        load = 20 * MIB + 8192
        report = image_case(args, check, load, load, options="align=0x2000")
        check.expect(report, {"hdr.kernel_alignment": 0x2000, "load_alignment": 0x2000})
    elif case == "image-dense-overlap":
        # A kernel that hardly compresses: the image's move to the top of
        # [output, output + init_size) overlaps the place it was loaded, so only a copy
        # from the highest word down keeps it whole; on stale memory.
        load = 20 * MIB
        header, layout = qb.image_header(args.image), qb.image_layout(args.image)
        moved = load + header["init_size"] - layout["memory_size"]
        check.expect_true(load < moved < load + layout["copy_size"],
                          f"the move to {moved:#x} does not overlap the {layout['copy_size']:#x} bytes at {load:#x}")
        args.scratch.mkdir(parents=True, exist_ok=True)
        memory = 32 * MIB
        report = image_case(args, check, load, load, extra=qb.stale_memory(args.scratch, memory),
                            memory=f"{memory // MIB}M", timeout=40)
        qb.expect_stale(check, report)
    elif case == "image-sector":
        sector_case(args, check)
    elif case == "screen-alignment":
        # kernel_alignment 4 KiB and a load address 4 KiB past a multiple of 8 KiB
        screen_case(args, check, f"align=0x1000 load={20 * MIB + 4096:#x}", args.image,
                    "Destination physical address inappropriately aligned")
    elif case == "screen-corrupt":
        args.scratch.mkdir(parents=True, exist_ok=True)
        image = corrupt_copy(args.image, args.scratch / "corrupt.img")
        screen_case(args, check, "load=0x100000", image, "LZMA data is corrupt")
    elif case == "screen-short-payload":
        args.scratch.mkdir(parents=True, exist_ok=True)
        image = qb.short_payload_copy(args.image, args.scratch / "short.img", 0x1000)
        screen_case(args, check, "load=0x100000", image, "LZMA data is corrupt")
    elif case == "screen-short-length":
        # The layout says the kernel ends 0x40 bytes before the stream does.
        args.scratch.mkdir(parents=True, exist_ok=True)
        image = qb.short_layout_length_copy(args.image, args.scratch / "short-length.img", 0x40)
        screen_case(args, check, "load=0x100000", image, "LZMA data is corrupt")
    elif case == "screen-initrd-inside":
        # A 32-bit loader's initrd at the first byte of the kernel's memory: the core
        # refuses it before decoding anything there.
        output, size = 16 * MIB, len(args.ramdisk.read_bytes())
        end = output + qb.image_header(args.image)["init_size"]
        screen_case(args, check, f"load=0x100000 ramdisk={output:#x}", f"{args.image},{args.ramdisk}",
                    f"initrd {output:#x}-{output + size:#x} lies inside the kernel's memory {output:#x}-{end:#x}")
    elif case in ("record-in-moved-copy", "record-in-cleared-area", "record-after", "screen-record-inside"):
        # A record where the loader may put it. Inside the kernel's memory the entry's
        # move, or its clearing of the zero-initialised area, may already have written
        # over it: the core judges it by its address alone and never enters the kernel,
        # with a message only where the record's console fields lie below the moved
        # image. One that starts where the kernel's memory ends boots.
        header, layout = qb.image_header(args.image), qb.image_layout(args.image)
        output = 16 * MIB
        end = output + header["init_size"]
        moved = end - layout["memory_size"]
        if case == "record-after":
            report = image_case(args, check, MIB, output, options=f"record_at={end:#x}")
            check.expect(report, {"entry.esi": end})
        elif case == "screen-record-inside":
            screen_case(args, check, f"load=0x100000 record_at={output:#x}", args.image,
                        f"boot parameter record {output:#x}-{output + 0x1000:#x} lies inside the kernel's memory "
                        f"{output:#x}-{end:#x}")
        else:
            if case == "record-in-moved-copy":
                record = (moved + layout["copy_size"] // 2) & ~0xfff
            else:
                record = (moved + layout["copy_size"] + 0xfff) & ~0xfff
            screen = qb.boot_to_screen(["-kernel", str(args.loader), "-initrd", str(args.image),
                                        "-append", f"load=0x100000 record_at={record:#x} -- {KERNEL_CMDLINE}"],
                                       until=None, halted_in=(moved, end), timeout=30, name=case,
                                       save=(record, 0x1000))
            cpu = screen.cpu or {}
            check.expect_true(cpu.get("halted") and moved <= cpu.get("linear", 0) < end,
                              f"the processor is not halted in the moved image: {cpu!r}")
            check.expect_true(f"loader.zero_page={record:#010x}" in screen.serial,
                              f"the loader did not put the record at {record:#x}")
            check.expect_true(qb.parse_report(screen.serial) is None, "the kernel ran")
            check.expect_true(not any(row.strip(" \0") for row in screen.rows),
                              f"the screen shows {screen.text()!r}: the console read overwritten fields")
            if case == "record-in-moved-copy":
                # Nothing was written into it after the move: it holds the image's bytes.
                data = Path(args.image).read_bytes()
                copied = (data[0x1f1] + 1) * 512 + record - moved
                check.expect_true(screen.memory == data[copied:copied + 0x1000],
                                  "the record in the moved image was written to after the move")
            check.serial = screen.serial
    elif case in ("record-init-size-larger", "record-init-size-zero", "record-init-size-small"):
        # A 32-bit loader that builds the record itself may give an init_size of its own.
        # The entry moves the image by the image's own, by which the core also judges the
        # kernel's memory: a record where a move by the loader's value would have put the
        # image is left intact, and one below the image's memory size moves nothing onto
        # the decoder.
        header, layout = qb.image_header(args.image), qb.image_layout(args.image)
        output = 16 * MIB
        given, record = {
            "record-init-size-larger": (0x800000, output + 0x800000 - 0x10000),
            "record-init-size-zero": (0, output - 0x1000),
            "record-init-size-small": (layout["memory_size"] - 0x1000, None),
        }[case]
        options = f"init_size={given:#x}" + (f" record_at={record:#x}" if record else "")
        report = image_case(args, check, MIB, output, options=options)
        check.expect(report, {"hdr.init_size": given})
        if record:
            check.expect(report, {"entry.esi": record})
    else:
        parser.error(f"unknown case {case}")
    check.done()


if __name__ == "__main__":
    main()
