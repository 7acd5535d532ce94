#!/usr/bin/env python3
"""Boot tests of the image's UEFI path under 32-bit OVMF.

    uefi_boot.py CASE IMAGE

Each case boots a fresh machine (its own copy of the variable store, read-only or
snapshot disks, no NIC) with a time bound and checks what the test kernel reports on COM1
or what the stub prints on the firmware console (mirrored to COM1). The image is started
by the firmware's own loader, GRUB's chainloader or systemd-boot, also on a processor
with no-execute.
"""
import concurrent.futures
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot" / "lib"))
import quarnboot as qb  # noqa: E402

OVMF_CODE = os.environ.get("QUARN_OVMF32_CODE", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF_VARS = os.environ.get("QUARN_OVMF32_VARS", "/usr/share/OVMF/OVMF32_VARS_4M.fd")
MEMORY = "512M"
BOOT_TIMEOUT = 90
MIB = 0x100000
MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"

WARNING_BAD_HEADER = "EFI stub: WARNING: Decompression failed: bad header"
WARNING_NOT_ELF = "EFI stub: WARNING: Decompression failed: Kernel is not a valid ELF file"
WARNING_RELOCATION = "EFI stub: WARNING: Decompression failed: 32-bit relocation outside of kernel!"
ERROR_DECOMPRESS = "EFI stub: ERROR: Failed to decompress kernel"
ERROR_FINAL = "EFI stub: ERROR: efi_stub_entry() failed!"


def firmware_args(work, extra, variables=OVMF_VARS):
    """The machine with a copy of the variable store `variables` (by default the empty one)
    as work/VARS.fd, which holds what the firmware wrote once the run is over."""
    store = work / "VARS.fd"
    shutil.copyfile(variables, store)
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={store}", "-nic", "none", *extra]


def boot_ovmf(work, extra, name, variables=OVMF_VARS, cpu=None):
    return qb.boot(firmware_args(work, extra, variables), timeout=BOOT_TIMEOUT, memory=MEMORY, name=name, cpu=cpu)


def boot_ovmf_until(work, extra, texts, timeout=BOOT_TIMEOUT, variables=OVMF_VARS, memory=MEMORY):
    """Boots until every text has shown on COM1 and the firmware has printed something
    after the last of them (it got control back), or the timeout passes; returns the
    cleaned serial text and whether the texts all came."""
    serial = work / "com1.txt"
    command = [qb.QEMU, "-m", memory, *qb.BASE_ARGS, "-monitor", "none", "-serial", f"file:{serial}",
               *firmware_args(work, extra, variables)]
    deadline = time.monotonic() + timeout
    text = ""
    with open(work / "qemu.log", "w") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.2)
                text = "\n".join(qb.clean_lines(serial.read_text(errors="replace"))) if serial.exists() else ""
                last = max((text.rfind(t) for t in texts), default=-1)
                after = text[last:].split("\n")[1:]
                # A complete line after the last text: the firmware has control again.
                if all(t in text for t in texts) and len(after) >= 2 and after[0].strip():
                    break
        finally:
            proc.kill()
            proc.wait()
    text = "\n".join(qb.clean_lines(serial.read_text(errors="replace"))) if serial.exists() else ""
    return text, all(t in text for t in texts)


def expect_refusal(check, text, seen, expected, where=""):
    """The stub's messages all came, in order, the firmware got control back (it printed
    after the last of them) and the kernel never began."""
    prefix = f"{where}: " if where else ""
    check.expect_true(seen, f"{prefix}expected messages missing; console:\n{text[-3000:]}")
    positions = [text.find(t) for t in expected]
    check.expect_true(positions == sorted(positions), f"{prefix}messages out of order")
    if seen:
        after = text[max(text.rfind(t) + len(t) for t in expected):]
        check.expect_true(after.strip() != "", f"{prefix}nothing after the stub's messages: no return to the firmware")
    check.expect_true(qb.BEGIN not in text, f"{prefix}the kernel ran")


# e820 type by UEFI memory type 0..14; other types are dropped.
E820_TYPE = [2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7]


def convert_uefi_map(descriptors):
    """[(base, length, e820 type)] from [(UEFI type, start, pages)], in map order, a range
    merged into the previous entry when its type translates alike and it starts where
    that entry ends."""
    out = []
    for kind, start, pages in descriptors:
        if kind >= len(E820_TYPE):
            continue
        e820 = E820_TYPE[kind]
        if out and out[-1][2] == e820 and out[-1][0] + out[-1][1] == start:
            out[-1] = (out[-1][0], out[-1][1] + pages * 4096, e820)
        else:
            out.append((start, pages * 4096, e820))
    return out


@contextlib.contextmanager
def case_from_argv(cases, prefix, extra=()):
    """Reads `SCRIPT CASE IMAGE` and one more file for each name in extra; yields (case
    routine, image, work folder of its own, those files...) and removes the folder
    afterwards."""
    if len(sys.argv) != 3 + len(extra) or sys.argv[1] not in cases:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(cases)}}} IMAGE {' '.join(extra)}".rstrip())
    files = [Path(a).resolve() for a in sys.argv[2:]]
    for name, path in zip(("IMAGE", *extra), files):
        if not path.exists():
            sys.exit(f"{path}: no such {name} file (build it first)")
    work = Path(tempfile.mkdtemp(prefix=f"{prefix}-{sys.argv[1]}-", dir=os.environ.get("QUARN_BOOT_TMP")))
    try:
        yield cases[sys.argv[1]], files[0], work, *files[1:]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def in_parallel(function, cases):
    """function(index, *case) for every case, each machine at the same time; results in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = [pool.submit(function, i, *case) for i, case in enumerate(cases)]
        return [f.result() for f in futures]


def expect_uefi_handover(check, report, command_line):
    """What every successful UEFI boot hands the kernel."""
    check.expect(report, {
        "result": "pass", "hdr.type_of_loader": 0x21, "hdr.root_flags": 1, "hdr.vid_mode": 0xffff,
        "hdr.initrd_addr_max": 0x7fffffff, "hdr.header": 0, "hdr.version": 0, "hdr.loadflags": 0,
        "alt_mem_k": 0x8000, "ext_cmd_line_ptr": 0, "cmdline": command_line,
        "fw.loader_signature": "EL32", "fw.system_table_high": 0, "fw.memory_map_high": 0,
        "efi.signature": 0x5453595320494249, "entry.paging": 0,
    })
    if not report:
        return
    esi = report.get("entry.esi")
    check.expect(report, {"entry.edi": lambda v: v == esi})
    entries = report.int("e820_entries") if "e820_entries" in report else -1
    check.expect(report, {"entry.eax": entries})
    load = report.int("load_address") if "load_address" in report else 0
    check.expect_true(load % (2 * MIB) == 0 and 16 * MIB <= load <= 0x1fffffff,
                      f"kernel buffer at {load:#x}: not 2 MiB aligned in [16 MiB, 0x1fffffff]")

    # The e820 table is the firmware's final map, converted in the firmware's order:
    # non-overlapping ranges in whole pages, neighbours of one type merged, the kernel's
    # buffer RAM.
    ranges = [(int(e["base"], 0), int(e["length"], 0), int(e["type"])) for e in report.records("e820")]
    check.expect_true(0 < entries <= 128 and len(ranges) == entries, f"e820: {entries} entries")
    for (b0, l0, t0), (b1, l1, t1) in zip(ranges, ranges[1:]):
        check.expect_true(not (b0 + l0 == b1 and t0 == t1), f"e820 ranges at {b1:#x} were not merged")
    in_order = sorted(ranges)
    for (b0, l0, t0), (b1, l1, t1) in zip(in_order, in_order[1:]):
        check.expect_true(b0 + l0 <= b1, f"e820 ranges overlap at {b1:#x}")
    for base, length, kind in ranges:
        check.expect_true(base % 4096 == 0 and length % 4096 == 0 and length > 0 and kind in (1, 2, 3, 4, 5, 7),
                          f"e820 range {base:#x}+{length:#x} type {kind}")
    check.expect_true(any(t == 1 and b <= load and load + 0x400000 <= b + l for b, l, t in ranges),
                      "the kernel's buffer is not RAM in the e820 table")

    # Converted again here from the final UEFI map as the kernel finds it.
    if "uefi_map.count" in report and "uefi_map.truncated" not in report:
        descriptors = [(int(d["type"]), int(d["start"], 0), int(d["pages"], 0)) for d in report.records("uefi_map")]
        expected = convert_uefi_map(descriptors)
        check.expect_true(expected == ranges, "e820 table differs from the converted UEFI map:\n"
                          f"  expected {[(hex(b), hex(l), t) for b, l, t in expected]}\n"
                          f"  got      {[(hex(b), hex(l), t) for b, l, t in ranges]}")
    else:
        check.fail("the kernel saw no UEFI memory map")

    # firmware_info points at the map that is also published as a configuration table.
    tables = {t.get("guid"): int(t.get("table", "0"), 0) for t in report.records("efi.config")}
    table = tables.get(MEMORY_MAP_TABLE_GUID)
    check.expect_true(table is not None, "no memory map configuration table")
    if table is not None:
        check.expect(report, {"fw.memory_map": table + 20})
    check.expect(report, {"fw.system_table": lambda v: int(v, 0) != 0,
                          "fw.descriptor_size": lambda v: int(v, 0) >= 40,
                          "fw.memory_map_size": lambda v: int(v, 0) % max(1, report.int("fw.descriptor_size")) == 0})


def case_kernel_option(image, work):
    """The firmware's own loader: -kernel IMAGE -append ARGS becomes the load options."""
    # The firmware widens each byte of -append to one UTF-16 unit, so only ASCII comes
    # through unchanged here; the system partition case carries other characters.
    options = "console=ttyS0 quarn.test=1 mem_encrypt=on"
    run = boot_ovmf(work, ["-kernel", str(image), "-append", options], "uefi-kernel")
    check = qb.Checker("UEFI: firmware loader, load options from -append")
    report = check.report(run)
    expect_uefi_handover(check, report, options)
    check.expect(report, {"hdr.xloadflags": 0x80})
    check.done()


def case_no_encryption(image, work):
    """Without "mem_encrypt=on" (or with a later "off") xloadflags stays 0."""
    options = "mem_encrypt=on mem_encrypt=off"
    run = boot_ovmf(work, ["-kernel", str(image), "-append", options], "uefi-noenc")
    check = qb.Checker("UEFI: mem_encrypt=off after on")
    report = check.report(run)
    expect_uefi_handover(check, report, options)
    check.expect(report, {"hdr.xloadflags": 0})
    check.done()


def make_grub_esp(image, work, options):
    """A FAT system partition directory: GRUB for 32-bit UEFI as the removable-media loader,
    chain-loading the image with load options."""
    esp = work / "esp"
    boot = esp / "EFI" / "BOOT"
    boot.mkdir(parents=True)
    shutil.copyfile(image, esp / "quarn.efi")
    (boot / "grub.cfg").write_text(
        "set timeout=0\n"
        "serial --unit=0 --speed=115200\n"
        "terminal_output serial\n"
        f"chainloader /quarn.efi {options}\n"
        "boot\n")
    subprocess.run(["grub-mkimage", "-O", "i386-efi", "-p", "/EFI/BOOT", "-o", str(boot / "BOOTIA32.EFI"),
                    "fat", "part_gpt", "part_msdos", "normal", "configfile", "chain", "serial",
                    "terminal", "echo"], check=True)
    return esp


def case_esp_chainload(image, work):
    """The image as a file on a FAT system partition, started with load options by GRUB."""
    # GRUB widens each byte of its arguments on its own (with sign extension), so the
    # arguments stay ASCII here as well.
    options = "root=/dev/vda quarn.test=2 mem_encrypt=on"
    esp = make_grub_esp(image, work, options)
    run = boot_ovmf(work, ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"], "uefi-esp")
    check = qb.Checker("UEFI: image on the system partition, chain-loaded with load options")
    report = check.report(run)
    expect_uefi_handover(check, report, options)
    check.expect(report, {"hdr.xloadflags": 0x80})
    check.done()


def corrupt_payload(image, work):
    """A copy of the image whose LZMA properties byte is out of range."""
    data = bytearray(Path(image).read_bytes())
    setup_sects = data[0x1f1] or 4
    payload = (setup_sects + 1) * 512 + int.from_bytes(data[0x248:0x24c], "little")
    data[payload] = 0xe1
    broken = work / "broken.img"
    broken.write_bytes(bytes(data))
    return broken


def case_corrupt_payload(image, work):
    """A corrupt payload ends the image through Exit with the decoder's message; "quiet"
    hides the warning, and "efi=debug" after it shows it again."""
    broken = corrupt_payload(image, work)
    check = qb.Checker("UEFI: corrupt payload, messages by level")
    cases = [("", True), ("quiet", False), ("quiet efi=debug", True)]

    def one(index, options, warning_shown):
        sub = work / f"run{index}"
        sub.mkdir()
        expected = [ERROR_DECOMPRESS, ERROR_FINAL] + ([WARNING_BAD_HEADER] if warning_shown else [])
        return boot_ovmf_until(sub, ["-kernel", str(broken), "-append", options], expected, timeout=60)

    for (options, warning_shown), (text, seen) in zip(cases, in_parallel(one, cases)):
        where = f"options {options!r}"
        check.expect_true(seen, f"{where}: expected messages missing; console:\n{text[-3000:]}")
        if not seen:
            continue
        check.expect_true((WARNING_BAD_HEADER in text) == warning_shown,
                          f"{where}: warning {'missing' if warning_shown else 'shown'}")
        in_order = ([WARNING_BAD_HEADER] if warning_shown else []) + [ERROR_DECOMPRESS, ERROR_FINAL]
        positions = [text.find(t) for t in in_order]
        check.expect_true(positions == sorted(positions), f"{where}: messages out of order")
        check.expect_true(qb.BEGIN not in text, f"{where}: the kernel ran")
        # Exit hands control back: the firmware goes on and prints after the stub.
        check.expect_true(text[text.rfind(ERROR_FINAL) + len(ERROR_FINAL):].strip() != "",
                          f"{where}: nothing after the final message")
    check.done()


def expect_corrupt_stream_refused(work, damaged, title):
    """A damaged image is refused: the decoder's message as a warning, then the stub's
    failure, and Exit back to the firmware; the kernel never runs."""
    check = qb.Checker(title)
    warning = "EFI stub: WARNING: Decompression failed: LZMA data is corrupt"
    expected = [warning, ERROR_DECOMPRESS, ERROR_FINAL]
    text, seen = boot_ovmf_until(work, ["-kernel", str(damaged)], expected, timeout=60)
    expect_refusal(check, text, seen, expected)
    check.done()


def case_short_payload(image, work):
    """A payload that decodes to less than the whole kernel."""
    expect_corrupt_stream_refused(work, qb.short_payload_copy(image, work / "short.img", 0x1000),
                                  "UEFI: payload shorter than the kernel")


def case_short_length(image, work):
    """A layout record that says the kernel ends 0x40 bytes before the stream does."""
    expect_corrupt_stream_refused(work, qb.short_layout_length_copy(image, work / "short-length.img", 0x40),
                                  "UEFI: layout length shorter than the payload's image")


PCI_BRIDGES = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1",
               "-device", "virtio-rng-pci,bus=rp1",
               "-device", "pci-bridge,id=br1,bus=pcie.0,addr=0x5,chassis_nr=2",
               "-device", "virtio-rng-pci,bus=br1,addr=0x3"]
BUS_MASTER_ENABLE = 0x4


def case_pci_bus_master(image, work):
    """With "efi=disable_early_pci_dma" the kernel finds Bus Master Enable cleared in every
    PCI-to-PCI bridge; without it the firmware's setting (enabled, for the devices behind
    them) stays."""
    check = qb.Checker("UEFI: PCI bus-master disabling on request")
    cases = [("", True), ("efi=disable_early_pci_dma", False)]

    def one(index, options, enabled):
        sub = work / f"run{index}"
        sub.mkdir()
        return boot_ovmf(sub, [*PCI_BRIDGES, "-kernel", str(image), "-append", options], "uefi-pci")

    for (options, enabled), run in zip(cases, in_parallel(one, cases)):
        report = check.report(run)
        check.expect(report, {"result": "pass", "cmdline": options, "pci.bridge.count": 2})
        bridges = report.records("pci.bridge")
        check.expect_true(len(bridges) == 2, f"options {options!r}: {len(bridges)} bridge records, expected 2")
        for bridge in bridges:
            command = int(bridge.get("command", "0"), 0)
            check.expect_true(bool(command & BUS_MASTER_ENABLE) == enabled,
                              f"options {options!r}: bridge {bridge.get('bdf')} command {command:#06x}")
            # Only Bus Master Enable changes; memory and I/O decoding stay on.
            check.expect_true(command & 0x3 == 0x3, f"bridge {bridge.get('bdf')}: decoding switched off")
    check.done()


def case_nx_processor(image, work):
    """On a processor with no-execute the firmware runs with PAE paging on; the kernel
    still starts with paging and PAE off."""
    options = "console=ttyS0 quarn.test=nx"
    run = boot_ovmf(work, ["-kernel", str(image), "-append", options], "uefi-nx", cpu=qb.NX_CPU)
    check = qb.Checker("UEFI: firmware loader on a processor with no-execute")
    report = check.report(run)
    expect_uefi_handover(check, report, options)
    qb.expect_paging_off(check, report)
    check.done()


def case_small_memory(image, work):
    """With too little memory OVMF leaves no free 2 MiB-aligned slot for the kernel at or
    above 16 MiB: the stub says so and returns to the firmware."""
    expected = [ERROR_DECOMPRESS, ERROR_FINAL]
    text, seen = boot_ovmf_until(work, ["-kernel", str(image)], expected, timeout=60, memory="64M")
    check = qb.Checker("UEFI: no room for the kernel at or above 16 MiB")
    expect_refusal(check, text, seen, expected)
    check.done()


def relocation_limit_copy(image, dest, limit):
    """A copy whose relocation_limit is `limit`."""
    data = bytearray(Path(image).read_bytes())
    at = qb.image_value_places(data)["relocation_limit"]
    data[at:at + 4] = limit.to_bytes(4, "little")
    Path(dest).write_bytes(data)
    return dest


def not_elf_payload_copy(image, dest):
    """A copy whose payload is a sound LZMA-alone stream of exactly the unpacked image's
    length, all zeros, so not an ELF file: the old stream's place is zero-filled past the
    new one's end marker, and the trailer stays."""
    data = bytearray(Path(image).read_bytes())
    places = qb.image_value_places(data)
    at = places["layout"] + qb.UNPACKED_IMAGE_LENGTH_OFFSET
    length = int.from_bytes(data[at:at + 4], "little")
    room = places["payload_length"] - 4
    stream = qb.payload_stream(bytes(length), room)
    data[places["payload"]:places["payload"] + room] = stream + bytes(room - len(stream))
    Path(dest).write_bytes(data)
    return dest


def case_kernel_refused(image, work):
    """What the extraction core refuses after decoding (a payload that is not an ELF file,
    a relocation outside the kernel) ends like a decoding failure: its message as a
    warning, the stub's failure, Exit back to the firmware; the kernel never runs."""
    # With relocation_limit 0 every relocation is outside the kernel; the firmware puts
    # the buffer above 16 MiB here, so the relocations are applied, and checked.
    cases = [("payload not ELF", not_elf_payload_copy(image, work / "not-elf.img"), WARNING_NOT_ELF),
             ("relocation_limit 0", relocation_limit_copy(image, work / "no-limit.img", 0), WARNING_RELOCATION)]
    check = qb.Checker("UEFI: a payload that is not ELF, and a relocation outside the kernel")

    def one(index, name, copy, warning):
        sub = work / f"run{index}"
        sub.mkdir()
        return boot_ovmf_until(sub, ["-kernel", str(copy)], [warning, ERROR_DECOMPRESS, ERROR_FINAL], timeout=60)

    for (name, copy, warning), (text, seen) in zip(cases, in_parallel(one, cases)):
        expect_refusal(check, text, seen, [warning, ERROR_DECOMPRESS, ERROR_FINAL], name)
    check.done()


SYSTEMD_BOOT_IA32 = os.environ.get("QUARN_SYSTEMD_BOOT_IA32") or next(
    (p for p in ("/usr/lib/systemd/boot/efi/systemd-bootia32.efi",
                 "/opt/quarn/systemd-boot-efi-i386/usr/lib/systemd/boot/efi/systemd-bootia32.efi")
     if Path(p).exists()), None)
ESP_SIZE_KIB = 16 * 1024


def make_fat_image(path, files, size_kib=ESP_SIZE_KIB):
    """A FAT file system image holding files ({path on the volume: local file}), made with
    mkfs.fat and mtools, with no mounting."""
    env = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
    subprocess.run(["mkfs.fat", "-C", str(path), str(size_kib)], check=True, capture_output=True, timeout=60)
    folders = {str(folder) for name in files for folder in Path(name).parents} - {"/"}
    for folder in sorted(folders, key=len):
        subprocess.run(["mmd", "-i", str(path), f"::{folder}"], env=env, check=True, timeout=60)
    for name, local in files.items():
        subprocess.run(["mcopy", "-i", str(path), str(local), f"::{name}"], env=env, check=True, timeout=60)
    return path


def case_systemd_boot(image, work):
    """systemd-boot for 32-bit UEFI on a FAT system partition starts the image from a
    loader entry with linux, options and initrd lines; on the default processor and on
    one with no-execute."""
    check = qb.Checker("UEFI: systemd-boot loader entry with options and initrd")
    if SYSTEMD_BOOT_IA32 is None:
        check.fail("systemd-bootia32.efi not found (scripts/install-deps unpacks it)")
        check.done()
    data = bytes((i * 13 + (i >> 9)) & 0xff for i in range(200 * 1024 + 11))
    (work / "initrd.img").write_bytes(data)
    options = "console=ttyS0 quarn.test=systemd-boot"
    (work / "loader.conf").write_text("timeout 0\ndefault quarn.conf\n")
    (work / "quarn.conf").write_text(f"title Quarn\nlinux /quarn.img\ninitrd /initrd.img\noptions {options}\n")
    esp = make_fat_image(work / "esp.img", {
        "/EFI/BOOT/BOOTIA32.EFI": SYSTEMD_BOOT_IA32, "/loader/loader.conf": work / "loader.conf",
        "/loader/entries/quarn.conf": work / "quarn.conf", "/quarn.img": image, "/initrd.img": work / "initrd.img"})
    cpus = [(None,), (qb.NX_CPU,)]

    def one(index, cpu):
        sub = work / f"run{index}"
        sub.mkdir()
        return boot_ovmf(sub, ["-drive", f"file={esp},format=raw,if=virtio,snapshot=on"], "uefi-systemd-boot",
                         cpu=cpu)

    for (cpu,), run in zip(cpus, in_parallel(one, cpus)):
        before = len(check.failures)
        report = check.report(run)
        # systemd-boot names the initrd in the options as well as offering it through
        # LoadFile2: the stub must load it once.
        expect_uefi_handover(check, report, "initrd=\\x5cinitrd.img " + options)
        check.expect(report, {"hdr.ramdisk_size": len(data), "ramdisk.crc32": zlib.crc32(data)})
        qb.expect_paging_off(check, report)
        check.failures[before:] = [f"cpu {cpu or 'default'}: {f}" for f in check.failures[before:]]
    check.done()


CASES = {
    "kernel-option": case_kernel_option,
    "no-encryption": case_no_encryption,
    "esp-chainload": case_esp_chainload,
    "corrupt-payload": case_corrupt_payload,
    "short-payload": case_short_payload,
    "short-length": case_short_length,
    "pci-bus-master": case_pci_bus_master,
    "nx-processor": case_nx_processor,
    "small-memory": case_small_memory,
    "kernel-refused": case_kernel_refused,
    "systemd-boot": case_systemd_boot,
}


def main():
    with case_from_argv(CASES, "quarn-uefi") as (case, image, work):
        case(image, work)


if __name__ == "__main__":
    main()
