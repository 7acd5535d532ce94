#!/usr/bin/env python3
"""Boot test of the address tests of missing weak declarations in -fpie code, whose GOT
loads quarn-mkimage takes: the linker fills the entries of `missing_var` and `missing_fn`
(hidden, weak, defined nowhere) with 0 and nothing adjusts them, so the kernel must read
NULL wherever it lies. The kernel (weak_address_kernel.c), linked by each of ld.bfd,
ld.gold and ld.lld, evaluates `&missing_var ? 1 : 2` and `if (missing_fn) ...` and reads
both addresses, before paging at its physical addresses and again with paging on at its
virtual ones, and prints what it read. Each image is entered at 16 and at 20 MiB through
the multiboot test loader.

    weak_address_boot.py --loader ELF --kernel LINKER=ELF... --mkimage PROGRAM --readelf PROGRAM --scratch DIR
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
BEGIN = "quarn-weak-address-kernel: begin"
OUTPUTS = (16 * MIB, 20 * MIB)
# What each read gives for a missing symbol: NULL, and the tests' "missing" branch (2).
MISSING = {"missing_var": 0, "missing_var_test": 2, "missing_fn": 0, "missing_fn_test": 2}
GOT_LOADS = ("R_386_GOT32", "R_386_GOT32X")


def check_got_loads(check, readelf, linker, kernel):
    """Both symbols are missing (undefined, or 0 as ld.lld makes them) and missing_var's test
    reads its GOT entry: ld.bfd rewrites the relocation of a load it turns into an
    immediate, so a GOT32 or GOT32X of it left in the kernel is a load the linker kept."""
    elf = qb.read_elf(check, readelf, kernel, linker)
    if elf is None:
        return
    types = {name: [r["type"] for r in elf.relocations_of(name)] for name in ("missing_var", "missing_fn")}
    print(f"{linker}: relocations of missing_var {types['missing_var']}, of missing_fn {types['missing_fn']}")
    for name in ("missing_var", "missing_fn"):
        symbol = elf.symbols.get(name)
        check.expect_true(symbol and symbol["value"] == 0 and symbol["section"] in ("UND", "ABS"),
                          f"{linker}: {name} is not a missing symbol: " + (
                              "not in the symbol table" if symbol is None else
                              f"{symbol['value']:#x}, section {symbol['section']}"))
    check.expect_true(any(t in GOT_LOADS for t in types["missing_var"]),
                      f"{linker}: no R_386_GOT32 or R_386_GOT32X of missing_var: its test reads no GOT entry")


def main():
    args, check = qb.small_kernel_test("mkimage.weak-address-tests", kernel_list="LINKER=ELF")

    serial = []
    for linker, kernel in (spec.split("=", 1) for spec in args.kernel):
        check_got_loads(check, args.readelf, linker, kernel)
        image = args.scratch / f"weak-address-{linker}.img"
        if not qb.mkimage_taken(check, args.mkimage, kernel, image, linker):
            continue
        for output in OUTPUTS:
            where = f"{linker} at {output:#x}"
            values = qb.boot_small_kernel(check, args.loader, image, output, BEGIN, where,
                                          f"weak-address-{linker}-{output >> 20}m", serial)
            if values is None:
                continue
            for phase, offset in qb.PAGING_PHASES:
                print(f"{where}, {phase}: " + ", ".join(f"{key} {values.get(f'{phase}.{key}')}"
                                                       for key in ("start", *MISSING)))
                qb.expect_small_values(check, where, values, {f"{phase}.{key}": want for key, want in
                                                              (("start", output + offset), *MISSING.items())})
    check.serial = "\n".join(serial)
    check.done()


if __name__ == "__main__":
    main()
