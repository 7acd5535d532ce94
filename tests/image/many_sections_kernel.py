#!/usr/bin/env python3
"""Writes a kernel ELF file of many sections, for timing quarn-mkimage by hand:

    many_sections_kernel.py PAIRS MODE OUT.elf
    time build/tools/quarn-mkimage OUT.elf -o OUT.img

The kernel has PAIRS loaded 4-byte sections, each holding one absolute address, and one
relocation section for each, 2 x PAIRS + 6 sections in all (extended numbering from
0xff00 on). MODE "xindex": every relocation names a section symbol of its own word's
section, and the relocation sections come first, so that most of those symbols carry
SHN_XINDEX and their index in .symtab_shndx. MODE "few": every relocation names the one
symbol of .text.
"""
import struct
import sys

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_REL, SHT_SYMTAB_SHNDX = 1, 2, 3, 9, 18
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
SHN_LORESERVE, SHN_XINDEX = 0xFF00, 0xFFFF
STT_SECTION = 3
R_386_32 = 1
PHYS, VIRT = 0x1000000, 0xC1000000
CODE_AT = 0x1000
WORDS_AT = 0x10  # from the kernel's start: after hlt; jmp


def build(pairs, mode):
    rel_first = mode == "xindex"
    # Section indexes: 0 null, 1 .text, then the relocation and word sections.
    words = [2 + pairs + i if rel_first else 2 + i for i in range(pairs)]
    rels = [2 + i if rel_first else 2 + pairs + i for i in range(pairs)]
    symtab, strtab, shstrtab, shndx = 2 + 2 * pairs, 3 + 2 * pairs, 4 + 2 * pairs, 5 + 2 * pairs
    count = 6 + 2 * pairs

    names = b"\0.text\0.data.w\0.rel.data.w\0.symtab\0.strtab\0.shstrtab\0.symtab_shndx\0"
    name = {n: names.index(n.encode() + b"\0") for n in
            (".text", ".data.w", ".rel.data.w", ".symtab", ".strtab", ".shstrtab", ".symtab_shndx")}

    # Symbols: the null one, .text's section symbol, and one per word section in xindex mode.
    symbols = [(0, 0, 0, 0), (0, VIRT, STT_SECTION, 1)]
    if mode == "xindex":
        symbols += [(0, VIRT + WORDS_AT + 4 * i, STT_SECTION, words[i]) for i in range(pairs)]
    sym_bytes = bytearray()
    shndx_bytes = bytearray()
    for st_name, value, info, index in symbols:
        short = index if index < SHN_LORESERVE else SHN_XINDEX
        sym_bytes += struct.pack("<IIIBBH", st_name, value, 0, info, 0, short)
        shndx_bytes += struct.pack("<I", index if short == SHN_XINDEX else 0)

    code = bytearray(b"\xf4\xeb\xfd" + b"\0" * (WORDS_AT - 3))
    for i in range(pairs):
        code += struct.pack("<I", VIRT)
    rel_bytes = bytearray()
    for i in range(pairs):
        sym = 2 + i if mode == "xindex" else 1
        rel_bytes += struct.pack("<II", VIRT + WORDS_AT + 4 * i, sym << 8 | R_386_32)

    out = bytearray(CODE_AT)
    out += code

    def place(data, align=4):
        nonlocal out
        out += b"\0" * (-len(out) % align)
        at = len(out)
        out += data
        return at

    rel_at = place(rel_bytes)
    sym_at = place(sym_bytes)
    str_at = place(b"\0")
    names_at = place(names, 1)
    shndx_at = place(shndx_bytes)

    sections = [None] * count
    sections[0] = (0, 0, 0, 0, 0, count if count >= SHN_LORESERVE else 0,
                   shstrtab if shstrtab >= SHN_LORESERVE else 0, 0, 0, 0)
    sections[1] = (name[".text"], SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, VIRT, CODE_AT, WORDS_AT, 0, 0, 16, 0)
    for i in range(pairs):
        sections[words[i]] = (name[".data.w"], SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, VIRT + WORDS_AT + 4 * i,
                              CODE_AT + WORDS_AT + 4 * i, 4, 0, 0, 4, 0)
        sections[rels[i]] = (name[".rel.data.w"], SHT_REL, 0x40, 0, rel_at + 8 * i, 8, symtab, words[i], 4, 8)
    sections[symtab] = (name[".symtab"], SHT_SYMTAB, 0, 0, sym_at, len(sym_bytes), strtab, len(symbols), 4, 16)
    sections[strtab] = (name[".strtab"], SHT_STRTAB, 0, 0, str_at, 1, 0, 0, 1, 0)
    sections[shstrtab] = (name[".shstrtab"], SHT_STRTAB, 0, 0, names_at, len(names), 0, 0, 1, 0)
    sections[shndx] = (name[".symtab_shndx"], SHT_SYMTAB_SHNDX, 0, 0, shndx_at, len(shndx_bytes), symtab, 0, 4, 4)
    shoff = place(b"".join(struct.pack("<10I", *s) for s in sections))

    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 3, 1, PHYS, 52, shoff, 0,
                         52, 32, 1, 40, count if count < SHN_LORESERVE else 0,
                         shstrtab if shstrtab < SHN_LORESERVE else SHN_XINDEX)
    size = len(code)
    program = struct.pack("<8I", 1, CODE_AT, VIRT, PHYS, size, size, 7, 0x1000)
    out[0:len(header)] = header
    out[52:52 + len(program)] = program
    return bytes(out)


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("xindex", "few"):
        sys.exit(__doc__)
    with open(sys.argv[3], "wb") as f:
        f.write(build(int(sys.argv[1]), sys.argv[2]))


if __name__ == "__main__":
    main()
