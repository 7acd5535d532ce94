# QEMU's own loader under SeaBIOS: the image's 16-bit setup program, which fills the
# record from the BIOS and switches to protected mode itself.
import tempfile
from pathlib import Path

import quarnboot as qb

NAME = "QEMU -kernel (BIOS, 16-bit setup program, with initrd)"


def boot(ctx):
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        ramdisk = Path(tmp) / "initrd.img"
        ramdisk.write_bytes(bytes(range(256)) * 64)
        return qb.boot(["-kernel", str(ctx.image), "-initrd", str(ramdisk),
                        "-append", "earlyprintk=serial,ttyS0,115200 debug demo=bios-qemu"],
                       memory="256M", name="demo-bios-qemu")
