#!/usr/bin/env python3
"""Boot test of what quarn-mkimage takes in a kernel's physical range: a relative reference
(R_386_GOTOFF from -fpie code) of an absolute symbol whose value lies there. The kernel
(physical_range_kernel.c) reads `kernel_phys_start = _start - 0xC0000000;`, which ld.bfd
makes absolute, and the address of its own _start, before any paging, and prints both.
The read gives the symbol plus the distance between where the kernel runs and its
virtual link address, so 0xC0000000 less than the kernel's physical address; _start's
address is where the kernel lies. The image is entered at 16 and at 20 MiB through the
multiboot test loader, and what the builder's warning says the kernel reads is what it reads.

    physical_range_boot.py --loader ELF --kernel ELF --mkimage PROGRAM --readelf PROGRAM --scratch DIR
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
BEGIN = "quarn-physical-range-kernel: begin"
# (output address, what the read of kernel_phys_start gives, what &_start gives)
PLACEMENTS = [
    (16 * MIB, 0x41000000, 0x1000000),
    (20 * MIB, 0x41400000, 0x1400000),
]


def check_references(check, readelf, kernel):
    """Both reads are R_386_GOTOFF: kernel_phys_start's of an absolute symbol at the
    kernel's physical start, _start's of a symbol of a loaded section."""
    elf = qb.read_elf(check, readelf, kernel)
    if elf is None:
        return
    phys_start, start = elf.symbols.get("kernel_phys_start", {}), elf.symbols.get("_start", {})
    check.expect_true((phys_start.get("value"), phys_start.get("section")) == (0x1000000, "ABS"),
                      f"kernel_phys_start is {phys_start or None}, not absolute at 0x1000000")
    check.expect_true(start.get("section") in elf.sections, f"_start is {start or None}, not in a section")
    for name in ("kernel_phys_start", "_start"):
        check.expect_true(elf.relocations_of(name, ("R_386_GOTOFF",)),
                          f"no R_386_GOTOFF of {name} in the kernel; its R_386_GOTOFF:\n    " +
                          "\n    ".join(f"{r['offset']:#x} {r['symbol']}" for r in elf.relocations
                                       if r["type"] == "R_386_GOTOFF"))


def main():
    args, check = qb.small_kernel_test("mkimage.physical-range")
    check_references(check, args.readelf, args.kernel)

    image = args.scratch / "physical-range.img"
    made = qb.mkimage(args.mkimage, args.kernel, image)
    print("quarn-mkimage's standard error:" + (f"\n{made.stderr.rstrip()}" if made.stderr else " (empty)"))
    if made.returncode != 0:
        check.fail(f"quarn-mkimage failed (exit code {made.returncode})")
        check.done()
    # The builder takes the reference with a warning that names it and what the kernel
    # reads before paging: the values this boot measures.
    if "warning:" not in made.stderr or "to kernel_phys_start, an absolute symbol" not in made.stderr:
        check.fail("quarn-mkimage gave no warning of the reference to kernel_phys_start")
    for output, phys_start, _ in PLACEMENTS:
        if f"{phys_start:#x} at {output >> 20} MiB" not in made.stderr:
            check.fail(f"the builder's warning does not say {phys_start:#x} at {output >> 20} MiB")

    serial = []
    for output, phys_start, start in PLACEMENTS:
        values = qb.boot_small_kernel(check, args.loader, image, output, BEGIN, f"at {output:#x}",
                                      f"physical-range-{output >> 20}m", serial)
        if values is None:
            continue
        print(f"at {output:#x}: kernel_phys_start read {values.get('kernel_phys_start')}, "
              f"&_start {values.get('start')}")
        qb.expect_small_values(check, f"at {output:#x}", values, {"kernel_phys_start": phys_start, "start": start})
    check.serial = "\n".join(serial)
    check.done()


if __name__ == "__main__":
    main()
