# 32-bit UEFI (OVMF), the firmware's own loader: -kernel/-append start the image as a UEFI
# application with the arguments as its load options.
import sys
import tempfile
from pathlib import Path


NAME = "OVMF -kernel (32-bit UEFI, PE entry point, load options)"


def boot(ctx):
    sys.path.insert(0, str(ctx.top / "tests" / "boot-uefi"))
    import uefi_boot
    with tempfile.TemporaryDirectory(prefix="quarn-demo-") as tmp:
        return uefi_boot.boot_ovmf(Path(tmp), ["-kernel", str(ctx.image), "-append",
                                               "console=ttyS0 mem_encrypt=on demo=uefi-kernel"],
                                   "demo-uefi")
