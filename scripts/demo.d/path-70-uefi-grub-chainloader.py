# 32-bit UEFI (OVMF) with GRUB from a FAT system partition: `chainloader` starts the image
# file's PE entry point with the rest of its line as load options.
import sys
import tempfile
from pathlib import Path


NAME = "GRUB chainloader (32-bit UEFI, image on the system partition)"


def boot(ctx):
    sys.path.insert(0, str(ctx.top / "tests" / "boot-uefi"))
    import uefi_boot
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        work = Path(tmp)
        esp = uefi_boot.make_grub_esp(ctx.image, work, "console=ttyS0 demo=uefi-grub")
        return uefi_boot.boot_ovmf(work, ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"],
                                   "demo-uefi-grub")
