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
    show.py --check [NAME-SUBSTRING...]   (the filters only: each must match a path)
    show.py --help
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


USAGE = """usage: scripts/demo [FILTER...]

Installs what is missing (as root), builds everything in build/ (QUARN_BUILD_DIR) and
boots build/quarn.img under QEMU through every boot path, or through those whose name or
file name contains one of the FILTERs (any case), printing what the test kernel reported
on each. It fails when a path fails or cannot be booted. The paths:
"""


def paths():
    """(file, module) of every path, in order."""
    return [(path, load(path)) for path in sorted(HERE.glob("path-*.py"))]


def matches(filter_, path, module):
    return filter_.lower() in (module.NAME + " " + path.name).lower()


def listing(all_paths):
    return "".join(f"  {path.name:34} {module.NAME}\n" for path, module in all_paths)


def check_filters(wanted, all_paths):
    """Exits with status 2 when a filter matches no path: nothing would be shown for it."""
    unmatched = [w for w in wanted if not any(matches(w, p, m) for p, m in all_paths)]
    if unmatched:
        sys.stderr.write(f"demo: no boot path matches {', '.join(repr(w) for w in unmatched)}; "
                         f"the paths are:\n{listing(all_paths)}")
        sys.exit(2)


def main():
    args = sys.argv[1:]
    all_paths = paths()
    if args and args[0] in ("-h", "--help"):
        sys.stdout.write(USAGE + listing(all_paths))
        return
    if args and args[0] == "--check":
        check_filters(args[1:], all_paths)
        return
    ctx = Context(args[0] if args else TOP / "build")
    wanted = args[1:]
    check_filters(wanted, all_paths)
    if not ctx.image.exists():
        sys.exit(f"demo: {ctx.image} was not built")
    print(f"Booting {ctx.image} ({ctx.image.stat().st_size} bytes) under QEMU:\n")
    failures = 0
    passed = 0
    skipped = 0
    for path, module in all_paths:
        if wanted and not any(matches(w, path, module) for w in wanted):
            continue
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
