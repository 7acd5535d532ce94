# The project's multiboot test loader, which enters the 32-bit entry at an address of its
# choosing: here 18 MiB + 208 KiB, so the kernel lands at 20 MiB and is relocated.
import quarnboot as qb

NAME = "test loader at 18 MiB + 208 KiB (32-bit entry, relocated)"
NEEDS = ["tests/loader/quarn_test_loader"]


def boot(ctx):
    loader = ctx.build / "tests" / "loader" / "quarn_test_loader"
    return qb.boot(["-kernel", str(loader), "-initrd", str(ctx.image),
                    "-append", "load=0x1234000 -- console=ttyS0 demo=test-loader"], name="demo-loader")
