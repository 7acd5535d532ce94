#!/usr/bin/env python3
"""Times quarn-mkimage --inspect and --extract-payload on images whose certificate table
holds N certificates of 8 bytes each (a header and nothing else, the smallest a table can
hold), read from a file and from a pipe. The cost per certificate should not grow with N.

    bench/certificate-table.py [--tool build/tools/quarn-mkimage] [--image build/quarn.img]
                               [--counts 1000,16000,131072] [--timeout 120]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

PE_OFFSET_FIELD = 0x3C


def signed_with(image: bytes, count: int) -> bytes:
    pe = struct.unpack_from("<I", image, PE_OFFSET_FIELD)[0]
    directory = pe + 4 + 20 + 96 + 4 * 8  # signature, COFF header, standard fields, 4 directories
    out = bytearray(image)
    struct.pack_into("<II", out, directory, len(image), 8 * count)
    # Length 8, revision 0x200, type 2 (PKCS#7), no bytes of its own.
    out += struct.pack("<IHH", 8, 0x200, 2) * count
    return bytes(out)


def run(cmd, piped_file, timeout):
    # A pipe, not the file itself, behind /dev/stdin.
    feeder = subprocess.Popen(["cat", piped_file], stdout=subprocess.PIPE) if piped_file else None
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f">{timeout} s"
    finally:
        if feeder:
            feeder.stdout.close()
            feeder.kill()
            feeder.wait()
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        return "failed: " + p.stderr.decode(errors="replace").strip()[:200]
    return f"{elapsed:.2f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default="build/tools/quarn-mkimage")
    ap.add_argument("--image", default="build/quarn.img")
    ap.add_argument("--counts", default="1000,16000,131072")
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()
    image = open(a.image, "rb").read()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "payload.lzma")
        print(f"{'certificates':>12}  {'inspect file':>14}  {'inspect pipe':>14}  "
              f"{'extract file':>14}  {'extract pipe':>14}")
        for n in (int(c) for c in a.counts.split(",")):
            img = os.path.join(tmp, f"signed-{n}.img")
            with open(img, "wb") as f:
                f.write(signed_with(image, n))
            cells = [
                run([a.tool, "--inspect", img], None, a.timeout),
                run([a.tool, "--inspect", "/dev/stdin"], img, a.timeout),
                run([a.tool, "--extract-payload", img, out], None, a.timeout),
                run([a.tool, "--extract-payload", "/dev/stdin", out], img, a.timeout),
            ]
            print(f"{n:>12}  " + "  ".join(f"{c:>14}" for c in cells))
            sys.stdout.flush()
            os.remove(img)


if __name__ == "__main__":
    main()
