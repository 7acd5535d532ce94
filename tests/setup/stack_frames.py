#!/usr/bin/env python3
"""The setup program may run on a stack of only 1 KiB (a loader that does not share its
stack and gives no heap), with the zero-initialised data right below it. Every function
of the program must keep its frame to a small share of that, and none may size its frame
at run time.

    stack_frames.py OBJECT_DIR LIMIT
"""
import sys
from pathlib import Path


def main():
    root, limit = Path(sys.argv[1]), int(sys.argv[2])
    files = sorted(root.rglob("*.su"))
    if not files:
        sys.exit(f"no stack-usage files under {root}: was the setup program built?")
    bad = []
    for f in files:
        for line in f.read_text().splitlines():
            where, size, kind = line.rsplit("\t", 2)
            if int(size) > limit or kind == "dynamic":
                bad.append(f"{where}: {size} bytes ({kind})")
    if bad:
        print(f"frames over {limit} bytes or unbounded:\n  " + "\n  ".join(bad))
        sys.exit(1)
    print(f"{len(files)} objects, every frame within {limit} bytes")


if __name__ == "__main__":
    main()
