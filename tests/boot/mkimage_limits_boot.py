#!/usr/bin/env python3
"""Boot tests of what quarn-mkimage lets through: the image copies the kernel's program
headers into its 64 KiB decompressor heap, so the most that fit there (2047) must boot,
and one more must halt the image, which is why the tool refuses it.

The test kernel is split into 2047 PT_LOAD segments (its largest segment cut into pieces,
never inside a relocated word) and built with the tool. The case with one more header
cannot be built: it takes that image's payload and gives its ELF file one more header
(the zero padding after the table, a PT_NULL one), which the image copies all the same.
Both are entered at 20 MiB through the multiboot test loader.

    mkimage_limits_boot.py CASE --loader ELF --kernel ELF --mkimage PROGRAM --scratch DIR
"""
import argparse
import lzma
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
MOST_HEADERS = 2047  # (64 KiB - 1) // 32: a heap block must end below the heap's end
KERNEL_CMDLINE = "console=ttyS0 quarn.test=mkimage-limits"
PT_LOAD, SHT_REL = 1, 9
PHDR = struct.Struct("<8I")
SHDR = struct.Struct("<10I")
E_PHOFF, E_PHNUM = 0x1C, 0x2C
LOAD = 20 * MIB


def split_kernel(kernel, headers):
    """The ELF file `kernel` with its largest PT_LOAD segment cut into as many pieces as
    make `headers` PT_LOAD segments in all, and its program header table moved to the end."""
    data = bytearray(kernel)
    phoff, = struct.unpack_from("<I", data, E_PHOFF)
    phnum, = struct.unpack_from("<H", data, E_PHNUM)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shnum, = struct.unpack_from("<H", data, 0x30)
    phs = [list(PHDR.unpack_from(data, phoff + 32 * i)) for i in range(phnum)]
    # Relocated words may not straddle a cut: the tool wants each inside one segment.
    words = set()
    for i in range(shnum):
        sh = SHDR.unpack_from(data, shoff + 40 * i)
        if sh[1] == SHT_REL:
            words.update(struct.unpack_from("<I", data, sh[4] + off)[0] for off in range(0, sh[5], 8))
    loads = [ph for ph in phs if ph[0] == PT_LOAD]
    big = max(loads, key=lambda ph: ph[4])
    pieces = headers - (len(loads) - 1)
    start, size = big[2], big[4]
    cuts = []
    for k in range(1, pieces):
        cut = start + size * k // pieces
        while any(cut - d in words for d in (1, 2, 3)):
            cut += 1
        cuts.append(cut)
    bounds = [start] + cuts + [start + size]
    new = []
    for ph in phs:
        if ph is not big:
            new.append(ph)
            continue
        for lo, hi in zip(bounds, bounds[1:]):
            delta = lo - start
            last = hi == start + size
            memsz = big[5] - delta if last else hi - lo
            new.append([PT_LOAD, big[1] + delta, lo, big[3] + delta, hi - lo, memsz, big[6], big[7]])
    data += bytes(-len(data) % 4)
    struct.pack_into("<I", data, E_PHOFF, len(data))
    struct.pack_into("<H", data, E_PHNUM, len(new))
    for ph in new:
        data += PHDR.pack(*ph)
    return bytes(data)


def build_most(args):
    """The image of the test kernel in MOST_HEADERS PT_LOAD segments; also checks that the
    tool refuses one segment more."""
    args.scratch.mkdir(parents=True, exist_ok=True)
    kernel = args.kernel.read_bytes()
    for headers, name in ((MOST_HEADERS, "most"), (MOST_HEADERS + 1, "one-more")):
        (args.scratch / f"{name}.elf").write_bytes(split_kernel(kernel, headers))
    image = args.scratch / "most.img"
    made = subprocess.run([str(args.mkimage), str(args.scratch / "most.elf"), "-o", str(image)],
                          capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        raise SystemExit(f"quarn-mkimage failed on {MOST_HEADERS} segments: {made.stderr}")
    refused = subprocess.run([str(args.mkimage), str(args.scratch / "one-more.elf"), "-o",
                              str(args.scratch / "one-more.img")], capture_output=True, text=True, timeout=120)
    return image, refused


def one_more_header_copy(image, dest):
    """A copy of `image` whose payload's ELF file has one program header more. The new
    stream (the tool's own options, so it comes out almost the same) replaces the old;
    the relocation list after the ELF file is cleared, since the image halts before it
    reads it, so that the stream comes out shorter and fits in the old one's place."""
    data = bytearray(Path(image).read_bytes())
    places = qb.image_value_places(data)
    start, length = places["payload"], places["payload_length"]
    unpacked = bytearray(lzma.decompress(bytes(data[start:start + length - 4]), format=lzma.FORMAT_ALONE))
    phoff, = struct.unpack_from("<I", unpacked, E_PHOFF)
    phnum, = struct.unpack_from("<H", unpacked, E_PHNUM)
    if phnum != MOST_HEADERS or any(unpacked[phoff + 32 * phnum:phoff + 32 * (phnum + 1)]):
        raise SystemExit(f"{image}: the payload's ELF file has {phnum} headers and no zero padding after them")
    struct.pack_into("<H", unpacked, E_PHNUM, phnum + 1)
    elf_end = max(ph[1] + ph[4] for ph in (PHDR.unpack_from(unpacked, phoff + 32 * i) for i in range(phnum)))
    unpacked[elf_end:] = bytes(len(unpacked) - elf_end)
    stream = lzma.compress(bytes(unpacked), format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": 64 << 20,
         "lc": 3, "lp": 0, "pb": 2}])
    if len(stream) + 4 > length:
        raise SystemExit("the new payload does not fit in the old one's place")
    payload = stream + struct.pack("<I", len(unpacked))
    data[start:start + length] = payload + bytes(length - len(payload))
    struct.pack_into("<I", data, 0x24C, len(payload))                      # payload_length
    struct.pack_into("<I", data, places["layout"] + 16, len(payload))      # compressed_payload_length
    Path(dest).write_bytes(data)
    return dest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["phdrs-most", "phdrs-one-more"])
    parser.add_argument("--loader", required=True, type=Path)
    parser.add_argument("--kernel", required=True, type=Path)
    parser.add_argument("--mkimage", required=True, type=Path)
    parser.add_argument("--scratch", required=True, type=Path)
    args = parser.parse_args()
    check = qb.Checker(f"mkimage.{args.case}")
    image, refused = build_most(args)
    boot = ["-kernel", str(args.loader), "-initrd", str(image), "-append", f"load={LOAD:#x} -- {KERNEL_CMDLINE}"]

    if args.case == "phdrs-most":
        run = qb.boot(boot, name=args.case)
        report = check.report(run)
        qb.expect_handover(check, report, image, LOAD)
    else:
        check.expect_true(refused.returncode == 1 and f"{MOST_HEADERS + 1} PT_LOAD segments, more than the image "
                          "can take" in refused.stderr, f"the tool did not refuse one segment more: {refused.stderr!r}")
        boot[3] = str(one_more_header_copy(image, args.scratch / "one-more-header.img"))
        screen = qb.boot_to_screen(boot, until="System halted", name=args.case)
        # The loader blanks the screen and puts the cursor at the top left.
        check.expect_screen(screen, ["", "", "Failed to allocate space for phdrs", "", " -- System halted"],
                            first_row=0)
        check.expect_true(qb.parse_report(screen.serial) is None, "the kernel ran after all")
        check.serial = screen.serial
    check.done()


if __name__ == "__main__":
    main()
