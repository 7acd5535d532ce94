#!/usr/bin/env python3
"""Boot tests of the example kernel (examples/kernel), built as a user builds it: a copy of
its folder and its own Makefile.

    example_boot.py build --cc CC --linker LINKER --example DIR --mkimage PROGRAM --loader ELF --scratch DIR
    example_boot.py installed --example DIR --loader ELF --cmake PROGRAM --build-dir DIR --parts DIR --scratch DIR

`build`: the copy lies in SCRATCH/tree/examples/kernel beside a SCRATCH/tree/build/tools/quarn-mkimage
that links to the built tool, so that the Makefile's default MKIMAGE is what makes the image,
and the tool finds its parts through that link. The image is booted on each way of BOOTS, on
memory filled with a non-zero byte (the entry must clear .bss itself); the kernel must print
the command line it was given, the address the image placed it at, and that its .bss was zero.

`installed`: installs the build into a prefix, moves the installed tree elsewhere, builds the
example there with the Makefile's own compiler and linker and boots it as above; a copy without
one part fails naming that part where the tool lies (it looks beside itself, not in the build
tree), and --parts still overrides: an empty folder fails naming its first part, and the
build's parts make that copy work.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot" / "lib"))
import quarnboot as qb  # noqa: E402

MIB = 1 << 20
BEGIN = "example kernel: begin"
SOURCES = ("Makefile", "entry.S", "kernel.c", "kernel.ld")
PARTS = ("protected_mode.o", "protected_mode.ld", "setup.elf")
MEMORY = "32M"
# Each way in: its name, the QEMU arguments for an image and a command line, and where
# the kernel lies then (the SeaBIOS path places it at 16 MiB; the test loader's load= moves
# the image, and so the kernel, to 20 MiB).
BOOTS = (
    ("seabios", lambda loader, image, cmdline: ["-kernel", str(image), "-append", cmdline], 16 * MIB),
    ("loader-20m", lambda loader, image, cmdline:
        ["-kernel", str(loader), "-initrd", str(image), "-append", f"load={20 * MIB:#x} -- {cmdline}"], 20 * MIB),
)


def run(check, what, command, **kw):
    """Runs a command; a failure is told to check with what it printed. Returns the result,
    or None when it failed."""
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=120, **kw)
    print(f"$ {' '.join(str(c) for c in command)}\n{result.stdout}{result.stderr}", end="")
    if result.returncode != 0:
        check.fail(f"{what}: exit code {result.returncode}:\n{result.stdout}{result.stderr}")
        return None
    return result


def copy_example(source, folder):
    """The example's sources alone, whatever a build in the source tree left beside them."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name in SOURCES:
        shutil.copy2(source / name, folder / name)


def make_environment():
    """Without CC or LINKER from the caller, which would override the Makefile's defaults."""
    env = dict(os.environ)
    for name in ("CC", "LINKER", "MKIMAGE", "CFLAGS", "LDFLAGS", "MAKEFLAGS", "MFLAGS"):
        env.pop(name, None)
    return env


def make(check, folder, cc, linker, *variables):
    """`make clean` and then `make` in the folder, as a user runs it from elsewhere, which
    must compile with `cc` and link with ld.`linker`; the commands make ran, or None."""
    if run(check, "make clean", ["make", "-C", folder, "clean"], env=make_environment()) is None:
        return None
    made = run(check, "make", ["make", "-C", folder, *variables], env=make_environment())
    if made is None:
        return None
    for name in ("kernel.elf", "kernel.img"):
        check.expect_true((folder / name).is_file(), f"make wrote no {name} into {folder}")
    commands = made.stdout.splitlines()
    for program, what in ((cc, "compiler"), (f"ld.{linker}", "linker")):
        check.expect_true(any(line.split()[:1] == [program] for line in commands),
                          f"make ran no {program}, the {what} it should use:\n" + "\n".join(commands))
    return commands


def stale_fill(scratch):
    """QEMU arguments that fill the kernel's memory at each place of BOOTS with a non-zero
    byte before the firmware runs, as RAM a machine used before holds it."""
    fill = scratch / "stale.bin"
    fill.write_bytes(bytes([qb.STALE_BYTE]) * 0x10000)
    return [arg for _, _, output in BOOTS
            for arg in ("-device", f"loader,file={fill},addr={output:#x},force-raw=on")]


def boot_and_check(check, scratch, loader, image, label, serial_log):
    """Boots the image on each way of BOOTS and checks what the kernel printed."""
    for way, arguments, output in BOOTS:
        where = f"{label}, {way}"
        cmdline = f"console=ttyS0 example={label} way={way}"
        result = qb.boot([*arguments(loader, image, cmdline), *stale_fill(scratch)], timeout=30,
                         memory=MEMORY, name="example")
        print(f"{where}: {shlex.join(map(str, result.command))}")
        serial_log.append(f"---- {where} ----\n{result.serial}")
        if result.exit_code != qb.EXIT_PASS or result.timed_out:
            check.fail(f"{where}: {result.describe()}, expected exit code {qb.EXIT_PASS}")
        values = qb.small_kernel_values(result.serial, BEGIN)
        if values is None:
            check.fail(f"{where}: the kernel printed nothing")
            continue
        print(f"{where}: " + ", ".join(f"{key} {values.get(key)}" for key in ("start", "boot_params", "cmdline",
                                                                                "bss_nonzero")))
        lines = qb.clean_lines(result.serial)
        begin = max(i for i, line in enumerate(lines) if line.endswith(BEGIN))
        check.expect_true("end" in lines[begin:], f"{where}: the report has no end line (cut short?)")
        expected = {"start": f"{output:#010x}", "cmdline": cmdline, "bss_nonzero": "0x00000000"}
        if way != "seabios":
            # The record the test loader filled, which it names.
            record = qb.parse_key_values(lines[:begin]).get("loader.zero_page")
            expected["boot_params"] = f"{int(record, 0):#010x}" if record else "(the loader named none)"
        for key, want in expected.items():
            if values.get(key) != want:
                check.fail(f"{where}: {key}: expected {want!r}, got {values.get(key)!r}")


def build_case(args):
    check = qb.Checker(f"example.{args.cc}-{args.linker}")
    tree = args.scratch / "tree"
    folder = tree / "examples" / "kernel"
    copy_example(args.example, folder)
    # The Makefile's default tool: ../../build/tools/quarn-mkimage from its folder.
    tool = tree / "build" / "tools" / "quarn-mkimage"
    tool.parent.mkdir(parents=True, exist_ok=True)
    tool.unlink(missing_ok=True)
    tool.symlink_to(args.mkimage.resolve())
    commands = make(check, folder, args.cc, args.linker, f"CC={args.cc}", f"LINKER={args.linker}")
    serial = []
    if commands is not None:
        check.expect_true(any(line.split()[:1] == [str(tool)] for line in commands),
                          f"make did not make the image with its default tool {tool}:\n" + "\n".join(commands))
        if not check.failures:
            boot_and_check(check, args.scratch, args.loader, folder / "kernel.img", f"{args.cc}-{args.linker}",
                           serial)
    check.serial = "\n".join(serial)
    check.done()


def installed_case(args):
    check = qb.Checker("example.installed")
    shutil.rmtree(args.scratch, ignore_errors=True)
    args.scratch.mkdir(parents=True)
    prefix, moved = args.scratch / "prefix", args.scratch / "moved"
    serial = []
    if run(check, "cmake --install", [args.cmake, "--install", args.build_dir, "--prefix", prefix]) is None:
        check.done()
    # Moved: nothing of the place it was installed at is left.
    shutil.move(prefix, moved)
    tool = moved / "bin" / "quarn-mkimage"
    for path in [tool, *(moved / "lib" / "quarn-mkimage" / part for part in PARTS)]:
        check.expect_true(path.is_file(), f"the install wrote no {path.relative_to(moved)}")
    folder = args.scratch / "example"
    copy_example(args.example, folder)
    # The Makefile's own compiler and linker.
    if make(check, folder, "gcc", "bfd", f"MKIMAGE={tool}") is not None and not check.failures:
        boot_and_check(check, args.scratch, args.loader, folder / "kernel.img", "installed", serial)

    if check.failures:
        check.serial = "\n".join(serial)
        check.done()

    # The parts it uses are the ones beside it: a copy of the tree without one fails, naming
    # that part there, though the build tree still has it.
    lacking = args.scratch / "lacking"
    shutil.copytree(moved, lacking, symlinks=True)
    (lacking / "lib" / "quarn-mkimage" / "setup.elf").unlink()
    kernel, out = folder / "kernel.elf", args.scratch / "out.img"
    empty = args.scratch / "empty"
    empty.mkdir()
    for what, options, named in (
            ("the tool of a tree without setup.elf", [], lacking / "lib" / "quarn-mkimage" / "setup.elf"),
            ("--parts of an empty folder", ["--parts", empty], empty / "protected_mode.o")):
        result = subprocess.run([str(lacking / "bin" / "quarn-mkimage"), str(kernel), "-o", str(out),
                                 *map(str, options)], capture_output=True, text=True, timeout=120)
        print(f"{what}: exit code {result.returncode}: {result.stderr}", end="")
        want = f"quarn-mkimage: {named}: image part missing (see --parts)\n"
        check.expect_true(result.returncode == 1 and result.stderr == want,
                          f"{what}: expected exit code 1 and {want!r}, got {result.returncode} and {result.stderr!r}")
    out.unlink(missing_ok=True)
    if run(check, "--parts of the build's parts", [lacking / "bin" / "quarn-mkimage", kernel, "-o", out,
                                                  "--parts", args.parts]) is not None:
        check.expect_true(out.is_file() and out.read_bytes() == (folder / "kernel.img").read_bytes(),
                          "--parts of the build's parts made another image than the installed tool")
    check.serial = "\n".join(serial)
    check.done()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    build = sub.add_parser("build")
    build.add_argument("--cc", required=True)
    build.add_argument("--linker", required=True)
    build.add_argument("--mkimage", required=True, type=Path)
    installed = sub.add_parser("installed")
    installed.add_argument("--cmake", required=True, type=Path)
    installed.add_argument("--build-dir", required=True, type=Path)
    installed.add_argument("--parts", required=True, type=Path)
    for p in (build, installed):
        p.add_argument("--example", required=True, type=Path)
        p.add_argument("--loader", required=True, type=Path)
        p.add_argument("--scratch", required=True, type=Path)
    args = parser.parse_args()
    args.scratch = args.scratch.resolve()
    if args.mode == "build":
        build_case(args)
    else:
        installed_case(args)


if __name__ == "__main__":
    main()
