#!/usr/bin/env python3
"""Times quarn-mkimage on synthetic kernels of two sizes, N and 2N, for the costs that could
grow faster than the kernel, and prints the times and their ratio: about 2 where the cost
is linear in the kernel's size, about 4 where it is quadratic.

    bench/mkimage-growth.py [--tool build/tools/quarn-mkimage] [--case NAME ...]
                            [--got-loads 32000] [--tables 16000] [--repeat 3] [--timeout 600]

The cases (each kernel is one the tool takes):
  got-missing   N GOT loads (R_386_GOT32X) of missing weak symbols (undefined, value 0),
                each with an entry of its own that holds 0, and N small code sections
                before the GOT's section (N + 7 sections): each load's entry is read
                from the file bytes of the section that holds it.
  got-no-symbol the same loads of no symbol (symbol 0), the entries' place being the GOT's
                address plus the offset each field holds.
  tables        N relocation sections, each of one word of a section of its own and each
                linking a symbol table of its own (3N + 4 sections): each table's extended
                index table (SHT_SYMTAB_SHNDX), of which there is none, is looked for.
The time is the tool's CPU time (user and system, its children included), the best of
--repeat runs, less the same on the case's kernel of size 1 (the image's fixed cost,
printed): that is what grows with N.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_REL = 1, 2, 3, 9
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_INFO_LINK = 1, 2, 4, 0x40
SHN_UNDEF, SHN_LORESERVE, SHN_XINDEX = 0, 0xFF00, 0xFFFF
STB_LOCAL, STB_WEAK = 0, 2
STT_NOTYPE, STT_OBJECT, STT_SECTION = 0, 1, 3
STV_HIDDEN = 2
R_386_32, R_386_GOT32X = 1, 43
PHYS, VIRT = 0x1000000, 0xC1000000
CODE_AT = 0x1000  # the loaded bytes' file offset
START = b"\xf4\xeb\xfd" + b"\0" * 13  # hlt; jmp .-1, padded to 16 bytes


class Kernel:
    """An ELF32 kernel: one PT_LOAD of the allocated sections, in the order added, from
    VIRT (physical PHYS); the other sections after them; extended section numbering when
    there are SHN_LORESERVE sections or more."""

    def __init__(self):
        self.sections = [None]  # [name, type, flags, data, link, info, align, entsize, address]
        self.names = bytearray(b"\0")
        self.name_at = {}
        self.next_address = VIRT

    def name(self, text):
        if text not in self.name_at:
            self.name_at[text] = len(self.names)
            self.names += text.encode() + b"\0"
        return self.name_at[text]

    def add(self, name, type_, flags, data=b"", link=0, info=0, align=4, entsize=0):
        address = 0
        if flags & SHF_ALLOC:
            address = self.next_address + (-self.next_address % align)
            self.next_address = address + len(data)
        self.sections.append([self.name(name), type_, flags, bytes(data), link, info, align, entsize, address])
        return len(self.sections) - 1

    def address_of(self, index):
        return self.sections[index][8]

    def bytes(self):
        shstrtab = self.add(".shstrtab", SHT_STRTAB, 0, self.names, align=1)
        self.sections[shstrtab][3] = bytes(self.names)
        count = len(self.sections)
        # The loaded bytes first, at their addresses' offsets, then the other sections.
        out = bytearray(CODE_AT)
        offsets = {}
        for i, (name, type_, flags, data, link, info, align, entsize, address) in enumerate(self.sections[1:], 1):
            if flags & SHF_ALLOC:
                offsets[i] = CODE_AT + address - VIRT
                out += b"\0" * (offsets[i] - len(out))
                out += data
        loaded_end = len(out)
        headers = [(0, 0, 0, 0, 0, count if count >= SHN_LORESERVE else 0,
                    shstrtab if shstrtab >= SHN_LORESERVE else 0, 0, 0, 0)]
        for i, (name, type_, flags, data, link, info, align, entsize, address) in enumerate(self.sections[1:], 1):
            if not flags & SHF_ALLOC:
                out += b"\0" * (-len(out) % align)
                offsets[i] = len(out)
                out += data
            headers.append((name, type_, flags, address, offsets[i], len(data), link, info, align, entsize))
        out += b"\0" * (-len(out) % 4)
        shoff = len(out)
        out += b"".join(struct.pack("<10I", *h) for h in headers)
        header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 3, 1, PHYS, 52, shoff, 0,
                             52, 32, 1, 40, count if count < SHN_LORESERVE else 0,
                             shstrtab if shstrtab < SHN_LORESERVE else SHN_XINDEX)
        size = loaded_end - CODE_AT
        program = struct.pack("<8I", 1, CODE_AT, VIRT, PHYS, size, size, 7, 0x1000)
        out[0:len(header)] = header
        out[52:52 + len(program)] = program
        return bytes(out)


def symbol(name, value, bind, type_, shndx, other=0):
    return struct.pack("<IIIBBH", name, value, 0, bind << 4 | type_, other, shndx)


def got_kernel(loads, missing):
    """`loads` GOT loads, `movl entry@GOT(%ebx), %eax` each, of their own entry that holds
    0; of a missing weak symbol each, or of no symbol."""
    k = Kernel()
    code = bytearray(START)
    fields = []
    for i in range(loads):
        fields.append(len(code) + 2)
        code += b"\x8b\x83" + struct.pack("<I", 4 * i)  # the entry's offset from the GOT
    text = k.add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, code, align=16)
    # The GOT's section after all the others that are loaded: a look-up that walks the
    # sections in order reads them all for each entry.
    for i in range(loads):
        k.add(".text.f", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, b"\xc3\x90\x90\x90")
    got = k.add(".got", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, b"\0" * (4 * loads))
    # _GLOBAL_OFFSET_TABLE_ names the GOT's section by its index in st_shndx, which holds
    # no more than SHN_LORESERVE (beyond it a symbol needs an extended index table).
    if got >= SHN_LORESERVE:
        sys.exit(f"mkimage-growth.py: {loads} GOT loads need more sections than this kernel numbers")
    strtab = bytearray(b"\0_GLOBAL_OFFSET_TABLE_\0")
    symbols = bytearray(symbol(0, 0, 0, 0, 0))
    symbols += symbol(1, k.address_of(got), STB_LOCAL, STT_OBJECT, got, STV_HIDDEN)
    if missing:
        for i in range(loads):
            name = len(strtab)
            strtab += f"weak{i}\0".encode()
            symbols += symbol(name, 0, STB_WEAK, STT_NOTYPE, SHN_UNDEF)
    base = k.address_of(text)
    rel = b"".join(struct.pack("<II", base + f, ((2 + i) if missing else 0) << 8 | R_386_GOT32X)
                   for i, f in enumerate(fields))
    symtab_index = len(k.sections) + 1  # after .rel.text
    k.add(".rel.text", SHT_REL, SHF_INFO_LINK, rel, link=symtab_index, info=text, entsize=8)
    k.add(".symtab", SHT_SYMTAB, 0, symbols, link=symtab_index + 1, info=2, entsize=16)
    k.add(".strtab", SHT_STRTAB, 0, strtab, align=1)
    return k.bytes()


def tables_kernel(count):
    """`count` words, each in a section of its own with a relocation section of its own
    (R_386_32 of .text's section symbol), each linking a symbol table of its own."""
    k = Kernel()
    text = k.add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, START, align=16)
    strtab = 1 + 1 + 3 * count  # after .text and the count triples
    for i in range(count):
        word = k.add(".data.w", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, struct.pack("<I", VIRT))
        table = word + 2
        k.add(".rel.data.w", SHT_REL, SHF_INFO_LINK, struct.pack("<II", k.address_of(word), 1 << 8 | R_386_32),
              link=table, info=word, entsize=8)
        k.add(".symtab", SHT_SYMTAB, 0, symbol(0, 0, 0, 0, 0) + symbol(0, VIRT, STB_LOCAL, STT_SECTION, text),
              link=strtab, info=2, entsize=16)
    if k.add(".strtab", SHT_STRTAB, 0, b"\0", align=1) != strtab:
        raise AssertionError("the string table is not where the symbol tables say")
    return k.bytes()


CASES = {
    "got-missing": ("GOT loads of missing symbols", "--got-loads", lambda n: got_kernel(n, True)),
    "got-no-symbol": ("GOT loads of no symbol", "--got-loads", lambda n: got_kernel(n, False)),
    "tables": ("relocation sections, a table each", "--tables", tables_kernel),
}


def cpu_time(cmd, timeout):
    """The command's user and system CPU time, its children included; it must succeed and
    say nothing."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Read stderr while it runs (a pipe that fills up would stop it), then reap it with wait4.
    err = bytearray()
    os.set_blocking(p.stderr.fileno(), False)
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        chunk = p.stderr.read()
        if chunk:
            err += chunk
        if pid:
            break
        if time.monotonic() - start > timeout:
            p.kill()
            p.wait()
            sys.exit(f"mkimage-growth.py: {' '.join(cmd)} ran for more than {timeout} s")
        time.sleep(0.01)
    p.returncode = os.waitstatus_to_exitcode(status)
    # A warning too: the kernel is to be taken as it is, its time the tool's and not its messages'.
    if p.returncode != 0 or err:
        sys.exit(f"mkimage-growth.py: {' '.join(cmd)} exited {p.returncode}, the kernel not taken silently:\n"
                 + err.decode(errors="replace")[:2000])
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default="build/tools/quarn-mkimage")
    ap.add_argument("--case", action="append", choices=list(CASES), help="the cases to run (default: all)")
    ap.add_argument("--got-loads", type=int, default=32000, help="N for the GOT cases")
    ap.add_argument("--tables", type=int, default=16000, help="N for the tables case")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each kernel, the best one counted")
    ap.add_argument("--timeout", type=float, default=600, help="seconds a run may take")
    a = ap.parse_args()
    sizes = {"--got-loads": a.got_loads, "--tables": a.tables}
    with tempfile.TemporaryDirectory() as tmp:
        def best(case, n):
            kernel = os.path.join(tmp, f"{case}-{n}.elf")
            with open(kernel, "wb") as f:
                f.write(CASES[case][2](n))
            image = os.path.join(tmp, f"{case}-{n}.img")
            t = min(cpu_time([a.tool, kernel, "-o", image], a.timeout) for _ in range(a.repeat))
            os.remove(kernel)
            os.remove(image)
            return t

        print(f"{'case':44} {'N':>6} {'fixed':>8} {'time(N)':>9} {'time(2N)':>9} {'ratio':>6}")
        for case in a.case or CASES:
            title, option, _ = CASES[case]
            n = sizes[option]
            fixed = best(case, 1)
            small, large = best(case, n) - fixed, best(case, 2 * n) - fixed
            ratio = f"{large / small:6.2f}" if small > 0 else "     -"
            print(f"{title + ' (' + case + ')':44} {n:>6} {fixed:7.2f}s {small:8.2f}s {large:8.2f}s {ratio}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
