# GRUB for BIOS, `linux` command: the image's 32-bit entry, entered by a real loader.
import tempfile
from pathlib import Path

import grub_boot
import quarnboot as qb

NAME = "GRUB linux (BIOS, 32-bit entry)"


def boot(ctx):
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        iso = grub_boot.make_iso(Path(tmp), ctx.image, "console=ttyS0 demo=grub-linux",
                                 ctx.top / "tests" / "boot" / "ramdisk.txt")
        return qb.boot(["-cdrom", str(iso)], timeout=60, name="demo-grub")
