#!/usr/bin/env python3
"""Seals the linked test kernel: writes the CRC-32 of its four checked ranges and the
number of its absolute relocations into the `kernel_seal` record, in place.

It also refuses a link that the kernel could not check or survive: an absolute
relocation outside the pointer tables (the kernel would dereference a link address with
paging off), a GOT entry (it would hold an unrelocated address), or a relocation type
the image does not handle.
"""
import struct
import sys
import zlib

SHT_SYMTAB, SHT_REL, SHT_NOBITS = 2, 9, 8
SHF_ALLOC = 2
R_386_32 = 1
# PC-relative, PLT and GOT-relative types resolve at link time and move with the code.
POSITION_INDEPENDENT = {2, 4, 9, 10}
SEAL_MAGIC = 0x4C414553


def fail(message):
    sys.exit(f"seal.py: {message}")


def main():
    path = sys.argv[1]
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 1:
        fail("not an ELF32 file")
    e_shoff, = struct.unpack_from("<I", data, 0x20)
    e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHH", data, 0x2e)
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize))
    shstr = sections[e_shstrndx]

    def name_at(table, offset):
        start = table[4] + offset
        return data[start:data.index(0, start)].decode()

    names = [name_at(shstr, s[0]) for s in sections]
    symbols = {}
    for s in sections:
        if s[1] != SHT_SYMTAB:
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, off)
            if st_name:
                symbols[name_at(strtab, st_name)] = st_value

    def file_offset(vaddr, size):
        for s in sections:
            if s[2] & SHF_ALLOC and s[1] != SHT_NOBITS and s[3] <= vaddr and vaddr + size <= s[3] + s[5]:
                return s[4] + vaddr - s[3]
        fail(f"address {vaddr:#x} is not in the file")

    def checked(prefix):
        start, end = symbols[f"__{prefix}_checked_start"], symbols[f"__{prefix}_checked_end"]
        return start, end

    for i, s in enumerate(sections):
        if names[i] in (".got", ".got.plt") and s[5] > (12 if names[i] == ".got.plt" else 0):
            fail(f"{names[i]} has entries; every symbol must be hidden")

    allowed = [(symbols[f"table_{p}"], symbols[f"table_{p}"] + 4 * 2048) for p in ("text", "rodata", "data")]
    allowed.append((symbols["odd_pointers"], symbols["decoys"]))
    absolute = 0
    for i, s in enumerate(sections):
        if s[1] != SHT_REL or not (sections[s[7]][2] & SHF_ALLOC):
            continue
        for off in range(s[4], s[4] + s[5], 8):
            r_offset, r_info = struct.unpack_from("<II", data, off)
            kind = r_info & 0xff
            if kind == R_386_32:
                if not any(lo <= r_offset < hi for lo, hi in allowed):
                    fail(f"absolute relocation at {r_offset:#x} ({names[i]}) outside the pointer tables")
                absolute += 1
            elif kind not in POSITION_INDEPENDENT:
                fail(f"relocation type {kind} at {r_offset:#x} ({names[i]})")

    crcs = []
    for prefix in ("text", "rodata", "data", "init_text"):
        start, end = checked(prefix)
        off = file_offset(start, end - start)
        crcs.append(zlib.crc32(bytes(data[off:off + end - start])))
    seal = symbols["kernel_seal"]
    struct.pack_into("<IIIIII", data, file_offset(seal, 24), SEAL_MAGIC, *crcs[:3], absolute, crcs[3])
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
