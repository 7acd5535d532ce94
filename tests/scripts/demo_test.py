#!/usr/bin/env python3
"""scripts/demo says what it would do, or that it cannot, before it installs or builds
anything, and without python3, which it installs; show.py judges its filters first and
counts the paths that passed. scripts/test tells its usage in the same way, and fails
when its arguments choose no test.

    demo_test.py SOURCE_DIR SCRATCH_DIR
"""
import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

top, scratch = Path(sys.argv[1]), Path(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
scratch.mkdir(parents=True)
build = scratch / "build"  # never made: nothing may be built
demo_d = top / "scripts" / "demo.d"
failures = []


def path_names(folder):
    """{file name: NAME} of the paths in folder, NAME as Python reads it."""
    names = {}
    for path in sorted(folder.glob("path-*.py")):
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["NAME"]:
                names[path.name] = node.value.value
    return names


paths = path_names(demo_d)
assert paths and len(paths) == len(list(demo_d.glob("path-*.py"))), paths
listing = "".join(f"  {file:34} {name}\n" for file, name in paths.items())


def run(args, cwd=top, path=None, build_dir=build):
    env = dict(os.environ, QUARN_BUILD_DIR=str(build_dir))
    if path is not None:
        env["PATH"] = str(path)
    # Bounded: a run that went on to install and build would take minutes.
    try:
        return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, "timed out", e.stdout or "", e.stderr or "")


def expect(what, ok, run_):
    if not ok:
        failures.append(f"{what}\n  status {run_.returncode}\n  stdout: {run_.stdout!r}\n  stderr: {run_.stderr!r}")


# The demo where it is, and a copy of its scripts run with a PATH that has no python3 (as
# on a minimal Debian before install-deps) and an install-deps that only says it was reached.
INSTALLED = "install-deps reached"
bare = scratch / "bare"
shutil.copytree(top / "scripts", bare / "scripts", symlinks=True)
(bare / "scripts" / "install-deps").write_text(f"#!/usr/bin/env bash\necho '{INSTALLED}'\nexit 3\n")
tools = scratch / "tools"
tools.mkdir()
for tool in ("bash", "cat", "dirname"):  # what the demo and scripts/test run before install-deps
    (tools / tool).symlink_to(shutil.which(tool))
assert shutil.which("python3", path=str(tools)) is None
places = [("demo", top, None), ("demo with no python3", bare, tools)]

usage = [([flag], 0, lambda r: not r.stderr and r.stdout.startswith("usage: scripts/demo") and
          r.stdout.endswith(":\n" + listing)) for flag in ("--help", "-h")]
refused = [
    (["grub", "nosuchpath"], 2, lambda r: "'nosuchpath'" in r.stderr and "'grub'" not in r.stderr and
     r.stderr.endswith(":\n" + listing)),
    (["--no-such-option"], 2, lambda r: "--no-such-option" in r.stderr),
]
for label, folder, path in places:
    for args, status, ok in usage + refused:
        r = run([str(folder / "scripts" / "demo"), *args], cwd=folder, path=path)
        expect(f"{label} {' '.join(args)}: status {status}, before install-deps", r.returncode == status and
               ok(r) and INSTALLED not in r.stdout, r)

# scripts/test tells its own usage, not ctest's, and goes no further; any other argument
# is ctest's, after install-deps.
for label, folder, path in places:
    for flag in ("--help", "-h"):
        r = run([str(folder / "scripts" / "test"), flag], cwd=folder, path=path)
        expect(f"{label}: scripts/test {flag}: its usage, status 0, before install-deps", r.returncode == 0 and
               not r.stderr and r.stdout.startswith("usage: scripts/test [CTEST-ARGUMENT...]\n") and
               "ctest --help" in r.stdout and INSTALLED not in r.stdout, r)
r = run([str(bare / "scripts" / "test"), "-R", "help"], cwd=bare, path=tools)
expect("scripts/test -R help: install-deps reached", r.returncode == 3 and r.stdout.strip() == INSTALLED, r)

# Arguments that choose no test fail, naming them, as a demo filter that matches no path
# does: ctest alone passes having run nothing. Here install-deps and cmake do nothing and
# the real ctest runs the tests of a build folder written by hand.
chosen = scratch / "chosen"
shutil.copytree(top / "scripts", chosen / "scripts", symlinks=True)
(chosen / "scripts" / "install-deps").write_text("#!/usr/bin/env bash\nexit 0\n")
chosen_tools = scratch / "chosen-tools"
chosen_tools.mkdir()
for tool in ("bash", "cat", "dirname", "nproc", "ctest"):
    (chosen_tools / tool).symlink_to(shutil.which(tool))
(chosen_tools / "cmake").write_text("#!/usr/bin/env bash\nexit 0\n")
(chosen_tools / "cmake").chmod(0o755)
chosen_build = scratch / "chosen-build"
chosen_build.mkdir()
(chosen_build / "CTestTestfile.cmake").write_text(
    f'add_test(passes "{shutil.which("true")}")\nset_tests_properties(passes PROPERTIES LABELS quick)\n'
    f'add_test(fails "{shutil.which("false")}")\n')
NO_TEST = "scripts/test: no test matches the arguments"
for args, status, ok in [
    (["-R", "no_such_test"], 2, lambda r: f"{NO_TEST} (-R no_such_test)" in r.stderr),
    (["-L", "no_such_label"], 2, lambda r: f"{NO_TEST} (-L no_such_label)" in r.stderr),
    (["-R", "passes"], 0, lambda r: "1/1 Test #1: passes" in r.stdout and NO_TEST not in r.stderr),
    (["-L", "quick"], 0, lambda r: "1/1 Test #1: passes" in r.stdout and NO_TEST not in r.stderr),
    (["-R", "fails"], 8, lambda r: "1/1 Test #2: fails" in r.stdout and NO_TEST not in r.stderr),
]:
    r = run([str(chosen / "scripts" / "test"), *args], cwd=chosen, path=chosen_tools, build_dir=chosen_build)
    expect(f"scripts/test {' '.join(args)}: status {status}", r.returncode == status and ok(r), r)

# A filter that matches, in any case, lets the demo go on to install what is missing.
for filter_ in ("grub", "Test LOADER", "OVMF"):
    r = run([str(bare / "scripts" / "demo"), filter_], cwd=bare, path=tools)
    expect(f"demo with no python3, filter {filter_!r}: install-deps reached",
           r.returncode == 3 and r.stdout.strip() == INSTALLED, r)

if build.exists():
    failures.append(f"{build} was made: the demo went on to build")

r = run([sys.executable, str(demo_d / "show.py"), "--help"])
expect("show.py --help: the demo's usage", r.returncode == 0 and
       r.stdout == run([str(top / "scripts" / "demo"), "--help"]).stdout and r.stdout.endswith(listing), r)

# show.py judges its filters before it looks at the build folder, and skips a path whose
# parts are not built; a skipped path is not a pass.
fake = scratch / "fake-build"
fake.mkdir()
(fake / "quarn.img").write_bytes(b"")
unbuilt = scratch / "unbuilt"
skipped_loader = (1, lambda r: r.stdout.rstrip().endswith("\nnot all paths passed: 0 passed, 0 failed, 1 skipped"))
nothing_matched = (2, lambda r: "'nosuchpath'" in r.stderr and not r.stdout)
for build_dir, filters, (status, ok) in [
    (fake, ["test loader"], skipped_loader),
    (fake, ["TEST Loader"], skipped_loader),
    (fake, ["nosuchpath"], nothing_matched),
    (fake, ["test loader", "nosuchpath"], nothing_matched),
    (unbuilt, ["nosuchpath"], nothing_matched),
    (unbuilt, ["test loader"], (1, lambda r: "quarn.img was not built" in r.stderr)),
]:
    r = run([sys.executable, str(demo_d / "show.py"), str(build_dir), *filters])
    expect(f"show.py {build_dir.name} {' '.join(filters)}: status {status}", r.returncode == status and ok(r), r)

# The pass count, on a copy of the paths' folder whose paths pass without booting.
def paths_folder(name):
    """A scratch copy of the demo's scripts, with no path in its folder yet."""
    folder = scratch / name
    (folder / "scripts" / "demo.d").mkdir(parents=True)
    for script in ("show.py", "choose"):
        shutil.copy2(demo_d / script, folder / "scripts" / "demo.d" / script)
    (folder / "tests" / "boot").mkdir(parents=True)
    (folder / "tests" / "boot" / "lib").symlink_to(top / "tests" / "boot" / "lib")
    return folder


stage = paths_folder("stage")
for n, name in enumerate(("first", "second", "third"), 1):
    (stage / "scripts" / "demo.d" / f"path-{n}0-{name}.py").write_text(f'''import quarnboot as qb

NAME = "passing path {name.upper()}"


def boot(ctx):
    return qb.Run(qb.EXIT_PASS, qb.BEGIN + "\\nresult=pass\\n", False, 0.0, [])
''')
# "Path Second" matches only the NAME's upper-case part: both sides are compared in one case.
for filters, shown, last in [(["first"], ["FIRST"], "1 path passed"),
                             (["FIRST", "path-30"], ["FIRST", "THIRD"], "all 2 paths passed"),
                             (["Path Second"], ["SECOND"], "1 path passed"),
                             ([], ["FIRST", "SECOND", "THIRD"], "all 3 paths passed")]:
    r = run([sys.executable, str(stage / "scripts" / "demo.d" / "show.py"), str(fake), *filters])
    expect(f"show.py {' '.join(filters)}, on paths that pass: {', '.join(shown)} shown, ending {last!r}",
           r.returncode == 0 and r.stdout.count(": PASS\n") == len(shown) and
           all(f"\npassing path {name}: PASS\n" in r.stdout for name in shown) and
           r.stdout.endswith(f"\n{last}\n"), r)

# A folder without paths is refused: the demo would pass having booted nothing.
empty = paths_folder("no-paths")
for label, args in [("show.py", [sys.executable, str(empty / "scripts" / "demo.d" / "show.py"), str(fake)]),
                    ("choose", [str(empty / "scripts" / "demo.d" / "choose")])]:
    r = run(args)
    expect(f"{label} on a folder without paths: status 1, naming it", r.returncode == 1 and
           f"{empty / 'scripts' / 'demo.d'} holds no boot path" in r.stderr and not r.stdout, r)

# A path file without a NAME line is refused, naming it, and nothing is booted: left out,
# it would let the demo pass without it, with no path at all when it is the only one.
nameless_body = "import quarnboot as qb\n\n\ndef boot(ctx):\n    return qb.Run(qb.EXIT_PASS, '', False, 0.0, [])\n"
alone = paths_folder("nameless-alone")
among = scratch / "nameless-among"
shutil.copytree(stage, among, symlinks=True)
for folder in (alone, among):
    (folder / "scripts" / "demo.d" / "path-25-nameless.py").write_text(nameless_body)
for folder, filters in [(alone, []), (among, []), (among, ["first"]), (among, ["nameless"])]:
    r = run([sys.executable, str(folder / "scripts" / "demo.d" / "show.py"), str(fake), *filters])
    expect(f"show.py {' '.join(filters)} on {folder.name} (a path without NAME): status 1, naming it",
           r.returncode == 1 and "path-25-nameless.py has no line NAME" in r.stderr and
           not r.stdout, r)

for f in failures:
    print("FAIL:", f)
print(f"{'FAILED' if failures else 'passed'}")
sys.exit(1 if failures else 0)
