#!/usr/bin/env python3
"""Boots the built image through each chosen path in this folder and prints a summary of
each report.

A path is a file path-NN-name.py here (NN orders them) that defines
    NAME = "what a person reads"
    def boot(ctx): ...  -> a quarnboot.Run (quarnboot.boot() returns one)
and may define NEEDS = ["relative/path/in/build", ...] to be skipped while those are
missing. ctx has .top (source tree), .build (build tree), .image (build/quarn.img), and
.boot_lib (tests/boot/lib, already on sys.path as quarnboot). Which paths the filters
choose, and the usage, are the choose script's (beside this file).

    show.py [BUILD_DIR [FILTER...]]   BUILD_DIR defaults to build/; FILTERs as choose takes them
    show.py --help

Status 0 when every chosen path booted and passed, 1 when one failed, could not boot or
was skipped (or the image was not built), and choose's own status when it refuses the
filters or the paths' folder (2 for a filter that matches no path).
"""
import importlib.util
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
sys.path.insert(0, str(TOP / "tests" / "boot" / "lib"))
sys.path.insert(0, str(TOP / "tests" / "boot"))
import quarnboot as qb  # noqa: E402


class Context:
    def __init__(self, build):
        self.top = TOP
        self.build = Path(build).resolve()
        self.image = self.build / "quarn.img"
        self.boot_lib = TOP / "tests" / "boot" / "lib"


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem.replace("-", "_"), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def chosen(filters):
    """The files of the paths the filters choose, in order; exits with choose's status (it
    says why) when choose refuses, as for a filter that matches no path (2)."""
    found = subprocess.run([str(HERE / "choose"), "--", *filters], stdout=subprocess.PIPE, text=True)
    if found.returncode != 0:
        sys.exit(found.returncode)
    return [Path(line) for line in found.stdout.splitlines()]


def main():
    args = sys.argv[1:]
    if args and args[0] in ("-h", "--help"):
        sys.exit(subprocess.run([str(HERE / "choose"), "--help"]).returncode)
    ctx = Context(args[0] if args else TOP / "build")
    files = chosen(args[1:])
    if not ctx.image.exists():
        sys.exit(f"demo: {ctx.image} was not built")
    print(f"Booting {ctx.image} ({ctx.image.stat().st_size} bytes) under QEMU:\n")
    failures = 0
    passed = 0
    skipped = 0
    for path in files:
        module = load(path)
        missing = [n for n in getattr(module, "NEEDS", []) if not (ctx.build / n).exists()]
        if missing:
            print(f"{module.NAME}: skipped, not built ({', '.join(missing)})\n")
            skipped += 1
            continue
        try:
            run = module.boot(ctx)
        except Exception as error:  # a path that cannot even start is one failed path
            print(f"{module.NAME}: could not boot: {error}\n")
            failures += 1
            continue
        report = qb.parse_report(run.serial)
        print(qb.summary(module.NAME, run, report))
        print()
        if report is None or report.get("result") != "pass" or run.exit_code != qb.EXIT_PASS:
            failures += 1
        else:
            passed += 1
    # A path that did not run did not pass: only a run of every path chosen says so.
    if failures == 0 and not skipped:
        print(f"all {passed} paths passed" if passed != 1 else "1 path passed")
        sys.exit(0)
    parts = [f"{passed} passed", f"{failures} failed"] + ([f"{skipped} skipped"] if skipped else [])
    print(f"not all paths passed: {', '.join(parts)}")
    sys.exit(1)


if __name__ == "__main__":
    main()
