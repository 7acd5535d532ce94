# GRUB for 32-bit UEFI, `linux` command: the image's 32-bit entry, entered on UEFI firmware
# with a record that describes it (the RSDP comes from the UEFI configuration table).
import grub_boot

NAME = "GRUB linux on 32-bit UEFI (32-bit entry, firmware tables)"


def boot(ctx):
    return grub_boot.boot_grub_efi_linux(ctx.image, ctx.top / "tests" / "boot" / "ramdisk.txt",
                                         "console=ttyS0 demo=uefi-grub-linux", name="demo-grub-efi")
