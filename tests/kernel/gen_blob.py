#!/usr/bin/env python3
"""Writes the test kernel's bulk data: blob_text.bin, blob_rodata.bin, blob_data.bin.

    gen_blob.py DIR [--dense | --from FILE]

Deterministic. The pieces compress very differently (code-like instruction runs, text,
incompressible noise, zeros), so the decoder's write position races its read position
unevenly while it unpacks in place.

--dense writes a small bulk that is mostly noise, for a kernel whose payload hardly
compresses: its init_size is then set by decoding in place rather than by the kernel's
own size, and the image's move to the top of that region overlaps where it was loaded.

--from FILE takes the bulk from FILE instead, in order (the data and read-only blobs get
its last 128 KiB and the 256 KiB before them, the text blob the rest): a kernel that
carries real content, for measuring the decoder on it.
"""
import random
import sys
from pathlib import Path

MIB = 1 << 20


def code_like(rng, size):
    # Instruction-shaped bytes: prologues, moves with small displacements, calls with
    # varying targets, immediates. Compresses moderately, like real code.
    out = bytearray()
    while len(out) < size:
        pick = rng.randrange(10)
        if pick == 0:
            out += b"\x55\x89\xe5\x83\xec" + bytes([rng.randrange(4, 64, 4)])
        elif pick == 1:
            out += b"\x8b\x45" + bytes([rng.randrange(8, 40, 4)])
        elif pick == 2:
            out += b"\xe8" + rng.randrange(1 << 20).to_bytes(4, "little")
        elif pick == 3:
            out += b"\x81\xc3" + rng.randrange(1 << 32).to_bytes(4, "little")
        elif pick == 4:
            out += b"\xc9\xc3"
        elif pick == 5:
            out += b"\x89" + bytes([0xc0 | rng.randrange(64)])
        elif pick == 6:
            out += b"\x74" + bytes([rng.randrange(256)])
        elif pick == 7:
            out += b"\x8d\x74\x26\x00"
        else:
            out += bytes([0x50 + rng.randrange(8)])
    return bytes(out[:size])


WORDS = (b"boot record relocation segment kernel image entry payload decoder window "
         b"literal match distance header loader memory table console").split()


def text_like(rng, size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS) + (b"\n" if rng.randrange(12) == 0 else b" ")
    return bytes(out[:size])


def noise(rng, size):
    return rng.randbytes(size)


def blob(seed, plan):
    rng = random.Random(seed)
    out = bytearray()
    for kind, size in plan:
        if kind == "code":
            out += code_like(rng, size)
        elif kind == "text":
            out += text_like(rng, size)
        elif kind == "noise":
            out += noise(rng, size)
        elif kind == "zero":
            out += bytes(size)
        elif kind == "repeat":
            # The same 4 KiB block again and again: long matches at short distance.
            block = code_like(rng, 4096)
            out += (block * (size // 4096 + 1))[:size]
    return bytes(out)


PLANS = {
    "default": ([("code", 768 * 1024), ("noise", 256 * 1024), ("repeat", 512 * 1024), ("code", 512 * 1024),
                 ("zero", 128 * 1024), ("noise", 384 * 1024), ("code", 256 * 1024)],
                [("text", 256 * 1024), ("noise", 64 * 1024), ("zero", 32 * 1024), ("text", 96 * 1024)],
                [("noise", 32 * 1024), ("code", 64 * 1024), ("zero", 16 * 1024), ("noise", 16 * 1024)]),
    "dense": ([("code", 32 * 1024), ("noise", 448 * 1024)],
              [("text", 16 * 1024), ("noise", 16 * 1024)],
              [("noise", 16 * 1024), ("code", 16 * 1024)]),
}


FROM_RODATA = 256 * 1024
FROM_DATA = 128 * 1024


def from_file(path):
    content = Path(path).read_bytes()
    text_end = len(content) - FROM_RODATA - FROM_DATA
    if text_end <= 0:
        sys.exit(f"gen_blob.py: {path} holds less than {FROM_RODATA + FROM_DATA} bytes")
    return content[:text_end], content[text_end:-FROM_DATA], content[-FROM_DATA:]


def main():
    dest = Path(sys.argv[1])
    if sys.argv[2:3] == ["--from"] and len(sys.argv) == 4:
        text, rodata, data = from_file(sys.argv[3])
    else:
        plan = PLANS["dense" if sys.argv[2:] == ["--dense"] else "default"]
        text, rodata, data = (blob(seed, part) for seed, part in zip((1, 2, 3), plan))
    dest.mkdir(parents=True, exist_ok=True)
    for name, content in (("blob_text.bin", text), ("blob_rodata.bin", rodata),
                          ("blob_data.bin", data)):
        path = dest / name
        if not path.exists() or path.read_bytes() != content:
            path.write_bytes(content)


if __name__ == "__main__":
    main()
