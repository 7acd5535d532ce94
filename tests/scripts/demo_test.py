#!/usr/bin/env python3
"""scripts/demo says what it would do, or that it cannot, before it installs or builds
anything, and never says that all paths passed when one did not run.

    demo_test.py SOURCE_DIR SCRATCH_DIR
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

top, scratch = Path(sys.argv[1]), Path(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
scratch.mkdir(parents=True)
build = scratch / "build"  # never made: nothing may be built
paths = sorted(p.name for p in (top / "scripts" / "demo.d").glob("path-*.py"))
failures = []


def run(args):
    env = dict(os.environ, QUARN_BUILD_DIR=str(build))
    # Bounded: a run that went on to install and build would take minutes.
    try:
        return subprocess.run(args, cwd=top, env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, "timed out", e.stdout or "", e.stderr or "")


def expect(what, ok, run_):
    if not ok:
        failures.append(f"{what}\n  status {run_.returncode}\n  stdout: {run_.stdout!r}\n  stderr: {run_.stderr!r}")


demo = str(top / "scripts" / "demo")
for flag in ("--help", "-h"):
    r = run([demo, flag])
    expect(f"demo {flag}: usage on standard output, status 0", r.returncode == 0 and not r.stderr and
           r.stdout.startswith("usage: scripts/demo") and all(p in r.stdout for p in paths), r)

r = run([demo, "grub", "nosuchpath"])
expect("demo with a filter that matches no path: status 2, the filter and every path named",
       r.returncode == 2 and "'nosuchpath'" in r.stderr and "'grub'" not in r.stderr and
       all(p in r.stderr for p in paths), r)

r = run([demo, "--no-such-option"])
expect("demo with an unknown option: status 2", r.returncode == 2 and "--no-such-option" in r.stderr, r)

if build.exists():
    failures.append(f"{build} was made: the demo went on to build")

# A path whose parts are not built is skipped, and a skipped path is not a pass.
fake = scratch / "fake-build"
fake.mkdir()
(fake / "quarn.img").write_bytes(b"")
r = run([sys.executable, str(top / "scripts" / "demo.d" / "show.py"), str(fake), "test loader"])
expect("show.py with the only path chosen skipped: status 1, and said so",
       r.returncode == 1 and r.stdout.rstrip().endswith("\nnot all paths passed: 0 passed, 0 failed, 1 skipped"), r)

for f in failures:
    print("FAIL:", f)
print(f"{'FAILED' if failures else 'passed'}")
sys.exit(1 if failures else 0)
