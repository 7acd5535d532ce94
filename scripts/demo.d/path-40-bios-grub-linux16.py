# GRUB for BIOS, `linux16` and `initrd16`: the setup program entered at segment 0x9000.
import sys
import tempfile
from pathlib import Path

import quarnboot as qb

NAME = "GRUB linux16 (BIOS, 16-bit setup program, with initrd16)"


def boot(ctx):
    sys.path.insert(0, str(ctx.top / "tests" / "boot-bios"))
    import bios_boot
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        ramdisk = Path(tmp) / "initrd.img"
        ramdisk.write_bytes(bytes(range(256)) * 64)
        iso = bios_boot.grub_iso(Path(tmp), ctx.image, "earlyprintk=ttyS0,115200 demo=grub-linux16", ramdisk)
        return qb.boot(["-cdrom", str(iso)], memory="192M", timeout=60, name="demo-grub16")
