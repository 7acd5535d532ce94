#!/usr/bin/env python3
"""Boot test of a section that no segment loads: ld.bfd keeps `.s_x : AT(...) { *(.s_x) }
:NONE` allocated, at an address inside the data segment's zero-initialised range, with
its bytes in the file but in no PT_LOAD's file bytes. A reference to it reaches nothing
the kernel has: quarn-mkimage refuses the kernel, naming the section. Forced through
with --relocs (the list of the kernel's R_386_32 words), the kernel
(none_segment_kernel.c), entered at 20 MiB through the multiboot test loader, reads 0
before paging where the section's word holds 0x12345678: what the refusal spares.

    none_segment_boot.py --loader ELF --kernel ELF --mkimage PROGRAM --readelf PROGRAM --scratch DIR
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
BEGIN = "quarn-none-segment-kernel: begin"
OUTPUT = 20 * MIB
SECTION = ".s_x"
WORD = 0x12345678  # s_x_word, the section's word (none_segment_kernel.c)


def check_fixture(check, readelf, kernel):
    """The kernel's ElfListing (None when readelf fails), after checking that it is what
    the test is about: .s_x allocated, its word in the file, at an address past the file
    bytes of the data segment and inside its memory, and read by the kernel."""
    elf = qb.read_elf(check, readelf, kernel)
    if elf is None:
        return None
    section = elf.sections.get(SECTION)
    if section is None or "A" not in section["flags"] or section["type"] != "PROGBITS":
        check.fail(f"{SECTION} is not an allocated section with file bytes: {section}")
        return elf
    address = section["address"]
    word = elf.file_bytes(address, 4)
    check.expect_true(word == WORD.to_bytes(4, "little"),
                      f"{SECTION}'s first word in the file is {word.hex() if word else None}, not {WORD:#x}")
    loaded = [s for s in elf.segments if s["virtual"] <= address < s["virtual"] + s["file_size"]]
    zeroed = [s for s in elf.segments
              if s["virtual"] + s["file_size"] <= address < s["virtual"] + s["memory_size"]]
    print(f"{SECTION} at {address:#x}; PT_LOAD segments (virtual, file size, memory size): " +
          ", ".join(f"({s['virtual']:#x}, {s['file_size']:#x}, {s['memory_size']:#x})" for s in elf.segments))
    check.expect_true(not loaded and zeroed, f"{SECTION} at {address:#x} is not in the zero-initialised range of a "
                                             f"segment alone: ld.bfd placed it otherwise")
    symbol = elf.symbols.get("s_x_word")
    check.expect_true(symbol and symbol["section"] == SECTION, f"s_x_word is not a symbol of {SECTION}: {symbol}")
    check.expect_true(elf.relocations_of("s_x_word"), "the kernel has no relocation of s_x_word: it does not read it")
    return elf


def main():
    args, check = qb.small_kernel_test("mkimage.none-segment")
    elf = check_fixture(check, args.readelf, args.kernel)

    refused = qb.mkimage(args.mkimage, args.kernel, args.scratch / "none-segment.img")
    print(f"quarn-mkimage: exit code {refused.returncode}, standard error:" +
          (f"\n{refused.stderr.rstrip()}" if refused.stderr else " (empty)"))
    check.expect_true(refused.returncode == 1 and SECTION in refused.stderr,
                      f"quarn-mkimage took the kernel or refused it without naming {SECTION} "
                      f"(exit code {refused.returncode})")

    if elf is None:
        check.done()
    relocs = args.scratch / "relocs.bin"
    words = elf.relocation_list(relocs)
    image = args.scratch / "none-segment-forced.img"
    forced = qb.mkimage(args.mkimage, args.kernel, image, relocs)
    print(f"forced through with --relocs ({words} R_386_32 words): exit code {forced.returncode}")
    if forced.returncode != 0:
        check.fail(f"quarn-mkimage --relocs failed (exit code {forced.returncode}):\n{forced.stderr}")
        check.done()
    serial = []
    where = f"forced, at {OUTPUT:#x}"
    values = qb.boot_small_kernel(check, args.loader, image, OUTPUT, BEGIN, where, "none-segment-20m", serial)
    if values is not None:
        print(f"{where}: start {values.get('start')}, s_x_word {values.get('s_x_word')} (its bytes hold {WORD:#x})")
        qb.expect_small_values(check, where, values, {"start": OUTPUT, "s_x_word": 0})
    check.serial = "\n".join(serial)
    check.done()


if __name__ == "__main__":
    main()
