#!/usr/bin/env python3
"""boot-cost: what the boot image itself costs at boot, in guest instructions.

    build/bench/boot-cost [--image IMG] [--path bios|loader|uefi ...]

Boots the image under qemu-system-i386 with -icount shift=0,sleep=off, where the time
stamp counter counts guest instructions, so every figure is the same on every run. The
test kernel reports the counter just after its first instructions (entry.tsc). A second
boot of a copy of the image whose first instruction is replaced by a probe
(boot_cost_probe.S) gives the counter at the image's first instruction, after exactly the
same firmware and loader work; the difference is the image's own cost:

    bios     QEMU's loader and the setup program (the probe sits at the target of the
             jump at 0x200, so the count starts one instruction in)
    loader   the test loader and the 32-bit entry
    uefi     32-bit OVMF and the PE entry point (about 0.8 M instructions of boot
             services after the decoder belong to the stub's path)

It prints, per path, the instructions, the unpacked image's bytes and the instructions
per output byte, and one line with the image's bytes beyond its payload, split into the
setup part (with the file headers), the 32-bit entry, code, read-only data, initialised
data and padding (from a link of the image parts around an empty payload).
"""
import argparse
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

QEMU = os.environ.get("QUARN_QEMU", "qemu-system-i386")
ICOUNT = ["-icount", "shift=0,sleep=off"]
BASE = ["-display", "none", "-no-reboot", "-monitor", "none", "-nic", "none",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
OVMF_CODE = os.environ.get("QUARN_OVMF32_CODE", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF_VARS = os.environ.get("QUARN_OVMF32_VARS", "/usr/share/OVMF/OVMF32_VARS_4M.fd")
TIMEOUT = 600
PROBE_KEY = "boot-cost.tsc="
KERNEL_KEY = "entry.tsc="
ENTRY32_SIZE = 148


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def setup_size(data):
    return ((data[0x1f1] or 4) + 1) * 512


def payload_span(data):
    start = setup_size(data) + u32(data, 0x248)
    return start, u32(data, 0x24c)


def unpacked_length(data):
    start, length = payload_span(data)
    return len(lzma.decompress(bytes(data[start:start + length - 4]), format=lzma.FORMAT_ALONE))


def pe_entry_offset(data):
    """File offset of the PE entry point."""
    pe = u32(data, 0x3c)
    sections, optional = u16(data, pe + 6), u16(data, pe + 20)
    entry = u32(data, pe + 24 + 16)
    table = pe + 24 + optional
    for i in range(sections):
        va, raw_size, raw = struct.unpack_from("<III", data, table + 40 * i + 12)
        if va <= entry < va + raw_size:
            return raw + entry - va
    raise ValueError("the PE entry point lies in no section")


def probe_offset(data, path):
    if path == "bios":
        if data[0x200] != 0xeb:
            raise ValueError("no short jump at 0x200")
        return 0x202 + data[0x201]
    if path == "loader":
        return setup_size(data)
    return pe_entry_offset(data)


def machine(path, image, work, loader):
    if path == "bios":
        return ["-m", "128M", "-kernel", str(image)]
    if path == "loader":
        return ["-m", "128M", "-kernel", str(loader), "-initrd", str(image), "-append", "load=0x100000 --"]
    variables = work / "VARS.fd"
    shutil.copyfile(OVMF_VARS, variables)
    return ["-m", "512M", "-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}", "-kernel", str(image)]


def counter(path, image, work, loader, key):
    """The counter value that the run prints after key."""
    serial = work / "com1.txt"
    command = [QEMU, *ICOUNT, *BASE, "-serial", f"file:{serial}", *machine(path, image, work, loader)]
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    text = serial.read_text(errors="replace") if serial.exists() else ""
    for line in text.replace("\r", "").split("\n"):
        at = line.find(key)
        if at >= 0:
            value = line[at + len(key):].strip()
            return int(value[2:] if value.startswith("0x") else value, 16)
    raise RuntimeError(f"{path}: no {key.rstrip('=')} on COM1 ({' '.join(command)})")


def cost(path, data, image, probe, work, loader):
    probed = bytearray(data)
    at = probe_offset(data, path)
    probed[at:at + len(probe)] = probe
    probed_image = work / f"probe-{path}.img"
    probed_image.write_bytes(probed)
    start = counter(path, probed_image, work, loader, PROBE_KEY)
    end = counter(path, image, work, loader, KERNEL_KEY)
    return end - start


def elf_sections(elf):
    """{name: (size, type)} of an ELF32 file's sections."""
    shoff, shentsize, shnum, shstrndx = u32(elf, 0x20), u16(elf, 0x2e), u16(elf, 0x30), u16(elf, 0x32)
    headers = [struct.unpack_from("<IIIIIIIIII", elf, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    result = {}
    for h in headers:
        name = elf[names + h[0]:elf.index(b"\0", names + h[0])].decode()
        result[name] = (h[5], h[1])
    return result


def size_line(data, parts, work):
    """The image's bytes beyond its payload, by kind."""
    empty = work / "quarn-payload.bin"
    empty.write_bytes(b"")
    elf = work / "protected_mode.elf"
    subprocess.run(["ld", "-m", "elf_i386", "-T", str(parts / "protected_mode.ld"), "-z", "noexecstack",
                    "--no-warn-rwx-segments", "-o", str(elf), str(parts / "protected_mode.o"),
                    "-b", "binary", str(empty)], check=True)
    sections = elf_sections(elf.read_bytes())
    code = sections.get(".text", (0, 0))[0]
    rodata = sections.get(".rodata", (0, 0))[0]
    initialised = sections.get(".data", (0, 0))[0]
    beyond = len(data) - payload_span(data)[1]
    setup = setup_size(data)
    padding = beyond - setup - ENTRY32_SIZE - code - rodata - initialised
    return (f"size beyond_payload={beyond} setup={setup} entry={ENTRY32_SIZE} code={code} "
            f"rodata={rodata} data={initialised} padding={padding}")


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description="guest instructions the boot image costs, per boot path")
    parser.add_argument("--image", type=Path, default=Path(os.environ.get("QUARN_IMAGE", "quarn.img")))
    parser.add_argument("--loader", type=Path, default=Path(os.environ.get("QUARN_LOADER", "quarn_test_loader")))
    parser.add_argument("--probes", type=Path, default=Path(os.environ.get("QUARN_PROBES", str(here))),
                        help="folder with boot_cost_probe16.bin and boot_cost_probe32.bin")
    parser.add_argument("--parts", type=Path, default=Path(os.environ.get("QUARN_PARTS", "image/parts")))
    parser.add_argument("--path", action="append", choices=["bios", "loader", "uefi"],
                        help="boot path (repeatable; default: bios and loader)")
    args = parser.parse_args()
    paths = args.path or ["bios", "loader"]
    data = Path(args.image).read_bytes()
    output = unpacked_length(data)
    work = Path(tempfile.mkdtemp(prefix="quarn-boot-cost-"))
    try:
        for path in paths:
            probe = (args.probes / ("boot_cost_probe16.bin" if path == "bios" else "boot_cost_probe32.bin")).read_bytes()
            instructions = cost(path, data, args.image, probe, work, args.loader)
            print(f"{path} instructions={instructions} output_bytes={output} "
                  f"per_byte={instructions / output:.2f}", flush=True)
        print(size_line(data, args.parts, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
