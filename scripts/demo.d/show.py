#!/usr/bin/env python3
"""Boots the built image through each path in this folder and prints a summary of each
report.

A path is a file path-NN-name.py here (NN orders them) that defines
    NAME = "what a person reads"
    def boot(ctx): ...  -> a quarnboot.Run (quarnboot.boot() returns one)
and may define NEEDS = ["relative/path/in/build", ...] to be skipped while those are
missing. ctx has .top (source tree), .build (build tree), .image (build/quarn.img), and
.boot_lib (tests/boot/lib, already on sys.path as quarnboot).

    show.py BUILD_DIR [NAME-SUBSTRING...]
"""
import importlib.util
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


def main():
    ctx = Context(sys.argv[1] if len(sys.argv) > 1 else TOP / "build")
    wanted = sys.argv[2:]
    if not ctx.image.exists():
        sys.exit(f"demo: {ctx.image} was not built")
    print(f"Booting {ctx.image} ({ctx.image.stat().st_size} bytes) under QEMU:\n")
    failures = 0
    for path in sorted(HERE.glob("path-*.py")):
        module = load(path)
        if wanted and not any(w.lower() in (module.NAME + " " + path.name).lower() for w in wanted):
            continue
        missing = [n for n in getattr(module, "NEEDS", []) if not (ctx.build / n).exists()]
        if missing:
            print(f"{module.NAME}: skipped, not built yet ({', '.join(missing)})\n")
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
    print("all paths passed" if failures == 0 else f"{failures} path(s) failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
