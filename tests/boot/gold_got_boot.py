#!/usr/bin/env python3
"""Boot test of ld.gold's rewrite of a GOT load: from -fpie code, `movl sym@GOT(%reg), %r`
of a defined symbol becomes `leal sym@GOTOFF(%reg), %r` (opcode 0x8d) while the relocation
stays R_386_GOT32X, so the instruction reaches the symbol relative to the GOT base and
moves with the kernel, as an R_386_GOTOFF does; quarn-mkimage takes it. The kernel
(gold_got_kernel.c), built by gcc and clang at -O0 and -O2 and linked by ld.gold, reads
the addresses of kvar and of wsym (a defined weak symbol) and the words there, before
paging at its physical addresses and again with paging on at its virtual ones. Each
image is entered at 16 and at 20 MiB through the multiboot test loader.

    gold_got_boot.py --loader ELF --kernel NAME=ELF... --mkimage PROGRAM --readelf PROGRAM --scratch DIR
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
BEGIN = "quarn-gold-got-kernel: begin"
OUTPUTS = (16 * MIB, 20 * MIB)
# The variables, their binding and the word each holds (gold_got_kernel.c).
VARIABLES = {"kvar": ("GLOBAL", 0x6b766172), "wsym": ("WEAK", 0x7773796d)}
LEA = 0x8d


def check_rewrites(check, readelf, name, kernel):
    """The kernel's symbols (None when readelf fails), once checked: each variable is
    defined in a loaded section with its binding, and every R_386_GOT32X of it lies in an
    instruction that ld.gold made a lea (its opcode two bytes before the relocated
    displacement, the ModRM byte between); at least one of each, or the kernel tests no
    rewrite."""
    elf = qb.read_elf(check, readelf, kernel, name)
    if elf is None:
        return None
    for variable, (bind, _) in VARIABLES.items():
        symbol = elf.symbols.get(variable)
        section = elf.sections.get(symbol["section"]) if symbol else None
        if section is None or "A" not in section["flags"] or symbol["bind"] != bind:
            check.fail(f"{name}: {variable} is not a {bind} symbol of a loaded section: {symbol}")
        loads = elf.relocations_of(variable, ("R_386_GOT32X",))
        check.expect_true(loads, f"{name}: no R_386_GOT32X of {variable}: the code does not read it through the "
                                 f"GOT (declared hidden?); its relocations: {elf.relocations_of(variable)}")
        opcodes = [elf.file_bytes(r["offset"] - 2, 1) for r in loads]
        print(f"{name}: {len(loads)} R_386_GOT32X of {variable}, opcodes "
              f"{', '.join(o.hex() if o else 'unreadable' for o in opcodes)}")
        for load, opcode in zip(loads, opcodes):
            check.expect_true(opcode == bytes([LEA]), f"{name}: the R_386_GOT32X of {variable} at "
                              f"{load['offset']:#x} is in an instruction of opcode {opcode.hex() if opcode else None}"
                              f", not a lea (0x8d): ld.gold kept the GOT load")
    return elf.symbols


def main():
    args, check = qb.small_kernel_test("mkimage.gold-got-rewrite", kernel_list="NAME=ELF")

    serial = []
    for name, kernel in (spec.split("=", 1) for spec in args.kernel):
        symbols = check_rewrites(check, args.readelf, name, kernel)
        image = args.scratch / f"gold-got-{name}.img"
        if not qb.mkimage_taken(check, args.mkimage, kernel, image, name):
            continue
        if not symbols or not all(n in symbols for n in ("_start", *VARIABLES)):
            continue
        for output in OUTPUTS:
            where = f"{name} at {output:#x}"
            values = qb.boot_small_kernel(check, args.loader, image, output, BEGIN, where,
                                          f"gold-got-{name}-{output >> 20}m", serial)
            if values is None:
                continue
            for phase, offset in qb.PAGING_PHASES:
                # A symbol's place: where the kernel runs, plus the symbol's distance from the link address.
                moved = output + offset - qb.KERNEL_LINK_ADDRESS
                expected = {f"{phase}.start": moved + symbols["_start"]["value"]}
                for variable, (_, word) in VARIABLES.items():
                    expected.update({f"{phase}.{variable}": moved + symbols[variable]["value"],
                                     f"{phase}.{variable}_word": word})
                print(f"{where}, {phase}: " + ", ".join(f"{key.split('.', 1)[1]} {values.get(key)}"
                                                       for key in expected))
                qb.expect_small_values(check, where, values, expected)
    check.serial = "\n".join(serial)
    check.done()


if __name__ == "__main__":
    main()
