# ISOLINUX from an ISO made with xorriso: the setup program entered by another BIOS loader.
import sys
import tempfile
from pathlib import Path

import quarnboot as qb

NAME = "ISOLINUX (BIOS, 16-bit setup program, with initrd)"


def boot(ctx):
    sys.path.insert(0, str(ctx.top / "tests" / "boot-bios"))
    import bios_boot
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        ramdisk = Path(tmp) / "initrd.img"
        ramdisk.write_bytes(bytes(range(256)) * 64)
        iso = bios_boot.isolinux_iso(Path(tmp), ctx.image, "earlyprintk=ttyS0,115200 demo=isolinux", ramdisk)
        return qb.boot(["-cdrom", str(iso)], memory="96M", timeout=60, name="demo-isolinux")
