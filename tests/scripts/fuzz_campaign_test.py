#!/usr/bin/env python3
"""scripts/fuzz-campaign --report prints the table of a campaign's logs, and refuses to
report on a folder where no campaign of the chosen targets left one.

    fuzz_campaign_test.py SOURCE_DIR SCRATCH_DIR
"""
import shutil
import subprocess
import sys
from pathlib import Path

top, scratch = Path(sys.argv[1]), Path(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
scratch.mkdir(parents=True)
failures = []

# A build tree that ctest knows two fuzz targets of, as quarn_fuzzer registers them; no
# target is run by --report.
build = scratch / "build"
build.mkdir()
entries = []
for name in ("fake_a", "fake_b"):
    entries.append(f'add_test([=[fuzz.{name}]=] "{top}/scripts/run-fuzzer" "{scratch}/{name}" "1" '
                   f'"{scratch}/seeds/{name}" "{scratch}/corpus/{name}")\n'
                   f'set_tests_properties([=[fuzz.{name}]=] PROPERTIES LABELS "fuzz")\n')
(build / "CTestTestfile.cmake").write_text("".join(entries))

# Campaign folders: none, an empty one, one with a log of fake_a only.
missing = scratch / "never-made"
empty = scratch / "empty"
(empty / "logs").mkdir(parents=True)
ran = scratch / "ran"
(ran / "logs").mkdir(parents=True)
(ran / "logs" / "fake_a.log").write_text(
    "#1234\tDONE   cov: 10 ft: 20 corp: 3/30b lim: 4 exec/s: 100 rss: 30Mb\n"
    "stat::number_of_executed_units: 1234\nstat::average_exec_per_sec: 100\n")
ROW = "| fake_a | 1234 | 100 | 10 | 20 | 3 | ? | none |\n"


def nothing(out):
    return (1, lambda r: not r.stdout and "nothing to report" in r.stderr and str(out) in r.stderr)


for out, targets, (status, ok) in [
    (missing, [], nothing(missing)),
    (empty, [], nothing(empty)),
    (ran, ["fake_b"], nothing(ran)),  # a log of another target is not fake_b's
    (ran, [], (0, lambda r: r.stdout.endswith(ROW) and "fake_b" not in r.stdout)),
    (ran, ["fake_a"], (0, lambda r: r.stdout.endswith(ROW))),
]:
    r = subprocess.run([sys.executable, str(top / "scripts" / "fuzz-campaign"), "--build", str(build),
                        "--out", str(out), "--report", *targets], capture_output=True, text=True, timeout=60)
    if r.returncode != status or not ok(r):
        failures.append(f"--report --out {out.name} {' '.join(targets)}: status {status} expected\n"
                        f"  status {r.returncode}\n  stdout: {r.stdout!r}\n  stderr: {r.stderr!r}")
if missing.exists():
    failures.append(f"{missing} was made by --report")

for f in failures:
    print("FAIL:", f)
print(f"{'FAILED' if failures else 'passed'}")
sys.exit(1 if failures else 0)
