"""Shared runner for boot tests under qemu-system-i386.

Boots a machine with a time bound, captures COM1, parses the test kernel's report
(tests/kernel/REPORT.md lists its keys) and compares fields, and reads the VGA text screen
through QMP for failure-screen tests. Every run gets its own temporary directory and a
UNIX socket (no TCP port), so tests can run in parallel.

Typical use:

    import quarnboot as qb
    run = qb.boot(["-kernel", loader, "-initrd", image, "-append", "load=0x1400000 --"])
    check = qb.Checker("loader at 20 MiB")
    report = check.report(run)                 # fails the check if there is no report
    check.expect(report, {"result": "pass", "load_address": 0x1400000})
    check.done()                               # prints the failures, exits 1 if any

    screen = qb.boot_to_screen([...], until=" -- System halted")
    check.expect_screen(screen, ["", "", "LZMA data is corrupt", "", " -- System halted"])

Shared checks: expect_handover (the state the 32-bit entry leaves for the kernel, on the
BIOS and 32-bit paths), expect_header_copy (the record's header copy against the image
file), with image_header and image_layout reading the image file; summary() gives the
short text scripts/demo prints. boot(cpu=NX_CPU) runs a processor with no-execute, on
which the firmware may run with paging on; expect_paging_off checks the kernel's
hand-over there. An unkind machine: stale_memory (QEMU arguments that
fill RAM before the firmware runs) with expect_stale; trace_args logs QEMU trace events. QUARN_QEMU and QUARN_BOOT_TMP override the QEMU binary
and the place of the temporary directories. A runner that drives QEMU itself while it
runs (keys through QMP, COM1 watched) does so inside `with Qemu(...)`.

The boot tests' small kernels (tests/boot/*_kernel.c): boot_small_kernel enters an image
through the multiboot test loader and returns what the kernel printed, which
expect_small_values compares; small_kernel_test parses their drivers' common options;
mkimage runs the builder; read_elf gives what readelf says
of a kernel (sections, segments, symbols, relocations, its file bytes at an address) and
writes the prepared relocation list of --relocs from it.
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

QEMU = os.environ.get("QUARN_QEMU", "qemu-system-i386")
EXIT_PASS = 33          # isa-debug-exit value 0x10
EXIT_FAIL = 35          # value 0x11
EXIT_LOADER_ERROR = 65  # the test loader gave up (value 0x20)
BEGIN = "quarn-test-kernel: begin"
LOADER_BEGIN = "quarn-test-loader: begin"
VGA_TEXT = 0xB8000
VGA_COLUMNS, VGA_ROWS = 80, 25
MIB = 1 << 20
# A processor with no-execute and PAE, as the 32-bit UEFI machines people own have:
# 32-bit OVMF then runs with PAE paging on.
NX_CPU = "max"

BASE_ARGS = ["-display", "none", "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]")


class Run:
    """One finished QEMU run."""

    def __init__(self, exit_code, serial, timed_out, seconds, command):
        self.exit_code = exit_code
        self.serial = serial
        self.timed_out = timed_out
        self.seconds = seconds
        self.command = command

    def describe(self):
        how = "timed out" if self.timed_out else f"exit code {self.exit_code}"
        return f"QEMU {how} after {self.seconds:.1f} s"


class Report(dict):
    """The kernel's key=value lines (later lines win), plus the loader's lines."""

    def __init__(self, values, loader, lines):
        super().__init__(values)
        self.loader = loader
        self.lines = lines

    def int(self, key):
        return int(self[key], 0)

    def records(self, prefix):
        """[{field: value}] for keys prefix.N.field, in index order (e820, setup_data, efi.config)."""
        found = {}
        pattern = re.compile(re.escape(prefix) + r"\.(\d+)\.(\w+)$")
        for key, value in self.items():
            m = pattern.match(key)
            if m:
                found.setdefault(int(m.group(1)), {})[m.group(2)] = value
        return [found[i] for i in sorted(found)]


def clean_lines(text):
    return [_ANSI.sub("", line).rstrip("\r") for line in text.replace("\r\n", "\n").split("\n")]


def parse_key_values(lines):
    values = {}
    for line in lines:
        key, sep, value = line.partition("=")
        if sep and key and " " not in key:
            values[key] = value
    return values


def small_kernel_values(serial, begin):
    """The key=value lines that one of the boot tests' small kernels printed after its
    `begin` line, up to its "end" line, or None without a begin line."""
    lines = clean_lines(serial)
    starts = [i for i, line in enumerate(lines) if line.endswith(begin)]
    if not starts:
        return None
    body = lines[starts[-1] + 1:]
    return parse_key_values(body[:body.index("end") + 1] if "end" in body else body)


def small_kernel_test(name, kernel_list=None):
    """(the options, a Checker of `name`) of the driver of one of the boot tests' small
    kernels, its scratch folder made: --loader, --kernel, --mkimage, --readelf and
    --scratch. --kernel is one ELF, or, when kernel_list names its form (such as
    "LINKER=ELF"), given once for each kernel as a list of NAME=ELF."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True, type=Path)
    if kernel_list:
        parser.add_argument("--kernel", required=True, action="append", metavar=kernel_list)
    else:
        parser.add_argument("--kernel", required=True, type=Path)
    parser.add_argument("--mkimage", required=True, type=Path)
    parser.add_argument("--readelf", required=True, type=Path)
    parser.add_argument("--scratch", required=True, type=Path)
    args = parser.parse_args()
    args.scratch.mkdir(parents=True, exist_ok=True)
    return args, Checker(name)


def boot_small_kernel(check, loader, image, output, begin, where, name, serial_log):
    """Enters `image` at `output` through the multiboot test loader, adds its serial log to
    `serial_log`, and returns what the small kernel reported (see small_kernel_values), or
    None, with the failure told to `check`, when it ended wrongly or printed nothing."""
    run = boot(["-kernel", str(loader), "-initrd", str(image), "-append", f"load={output:#x} --"],
               timeout=30, name=name)
    serial_log.append(f"---- {where} ----\n{run.serial}")
    if run.exit_code != EXIT_PASS or run.timed_out:
        check.fail(f"{where}: {run.describe()}, expected exit code {EXIT_PASS}")
    values = small_kernel_values(run.serial, begin)
    if values is None:
        check.fail(f"{where}: the kernel printed nothing")
    return values


# Where the small kernels are linked and where they map themselves once paging is on
# (weak_address_kernel.ld, weak_address_entry.S).
KERNEL_LINK_ADDRESS = 0xC1000000
KERNEL_VIRTUAL_OFFSET = 0xC0000000
# (prefix of a paging kernel's keys, where it runs then less where it lies): the reads of
# weak_address_entry.S's report_tests(0), at the physical addresses, and report_tests(1).
PAGING_PHASES = (("physical", 0), ("virtual", KERNEL_VIRTUAL_OFFSET))


def expect_small_values(check, where, values, expected):
    """Each key of `expected` was printed by the small kernel (as 0x%08x) with its value."""
    for key, want in expected.items():
        got = values.get(key)
        if not re.fullmatch(r"0x[0-9a-f]{8}", got or "") or int(got, 16) != want:
            check.fail(f"{where}: {key}: expected {want:#x}, got {got}")


def mkimage(program, kernel, image, relocs=None):
    """quarn-mkimage's run on `kernel` (with a prepared relocation list when relocs is given)."""
    command = [str(program), str(kernel), "-o", str(image), *(["--relocs", str(relocs)] if relocs else [])]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def mkimage_taken(check, program, kernel, image, what):
    """quarn-mkimage's run on `kernel`, which must take it with nothing on standard error;
    False, the failure told to `check` as `what`'s, when it does not."""
    made = mkimage(program, kernel, image)
    if made.returncode != 0 or made.stderr:
        check.fail(f"{what}: quarn-mkimage exit code {made.returncode}, standard error:\n{made.stderr}")
        return False
    return True


class ElfListing:
    """What readelf says of a kernel (`readelf -SlrsW`), parsed once for every boot test:
    sections {name: {type, address, offset, size, flags}}, segments (PT_LOAD only:
    [{offset, virtual, physical, file_size, memory_size}]), symbols {name: {value, size,
    type, bind, visibility, section}} (the first of each name; section is the section's
    name, or UND, ABS or COM) and relocations [{section, offset, type, symbol}] (the
    relocation section's name; symbol None for an entry that names none)."""

    def __init__(self, path, text):
        self.path = Path(path)
        self.sections, self.segments, self.symbols, self.relocations = {}, [], {}, []
        by_index = {}
        for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)\s+(\S+)\s+([0-9a-f]{8}) ([0-9a-f]{6,}) ([0-9a-f]{6,}) "
                             r"[0-9a-f]{2}\s+([A-Za-z]*)\s+\d+\s+\d+\s+\d+$", text, re.M):
            self.sections[m.group(2)] = {"type": m.group(3), "address": int(m.group(4), 16),
                                         "offset": int(m.group(5), 16), "size": int(m.group(6), 16),
                                         "flags": m.group(7)}
            by_index[m.group(1)] = m.group(2)
        for m in re.finditer(r"^\s*LOAD\s+(0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) ",
                             text, re.M):
            self.segments.append(dict(zip(("offset", "virtual", "physical", "file_size", "memory_size"),
                                          (int(g, 16) for g in m.groups()))))
        for m in re.finditer(r"^\s*\d+: ([0-9a-f]{8})\s+(\S+) (\w+)\s+(\w+)\s+(\w+)\s+(\S+) (\S+)$", text, re.M):
            self.symbols.setdefault(m.group(7), {
                "value": int(m.group(1), 16), "size": int(m.group(2), 0), "type": m.group(3), "bind": m.group(4),
                "visibility": m.group(5), "section": by_index.get(m.group(6), m.group(6))})
        relocation_section = None
        for line in text.splitlines():
            m = re.match(r"Relocation section '([^']+)'", line)
            if m:
                relocation_section = m.group(1)
                continue
            m = re.match(r"([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_386_\w+)(?:\s+[0-9a-f]{8}\s+(\S+))?\s*$", line)
            if m and relocation_section:
                self.relocations.append({"section": relocation_section, "offset": int(m.group(1), 16),
                                         "type": m.group(2), "symbol": m.group(3)})

    def relocations_of(self, symbol, types=None):
        return [r for r in self.relocations if r["symbol"] == symbol and (types is None or r["type"] in types)]

    def file_bytes(self, address, count):
        """The `count` bytes at `address` as the file holds them, from the section with file
        bytes there; None when no such section holds them all."""
        for section in self.sections.values():
            start = section["address"]
            if section["type"] != "NOBITS" and "A" in section["flags"] and \
                    start <= address and address + count <= start + section["size"]:
                with open(self.path, "rb") as kernel:
                    kernel.seek(section["offset"] + address - start)
                    return kernel.read(count)
        return None

    def relocation_list(self, path, types=("R_386_32",)):
        """Writes the prepared relocation list of quarn-mkimage's --relocs (u32 little-endian
        words: 0, then the address of each word to adjust) naming every relocation of
        `types`, and returns the number of words it names."""
        words = sorted({r["offset"] for r in self.relocations if r["type"] in types})
        Path(path).write_bytes(struct.pack(f"<{len(words) + 1}I", 0, *words))
        return len(words)


def read_elf(check, readelf, kernel, where=""):
    """The ElfListing of `kernel`, or None, with the failure told to `check`, when readelf fails."""
    listing = subprocess.run([str(readelf), "-SlrsW", str(kernel)], capture_output=True, text=True, timeout=60)
    if listing.returncode != 0:
        check.fail(f"{where + ': ' if where else ''}readelf failed: {listing.stderr}")
        return None
    return ElfListing(kernel, listing.stdout)


def parse_report(serial):
    """The last report in a serial log, or None when the kernel never began one."""
    lines = clean_lines(serial)
    starts = [i for i, line in enumerate(lines) if line.endswith(BEGIN)]
    if not starts:
        return None
    body = lines[starts[-1] + 1:]
    for i, line in enumerate(body):
        if line.startswith("result="):
            body = body[:i + 1]
            break
    loader_lines = []
    loader_starts = [i for i, line in enumerate(lines[:starts[-1]]) if line.endswith(LOADER_BEGIN)]
    if loader_starts:
        loader_lines = lines[loader_starts[-1] + 1:starts[-1]]
    loader = {k: v for k, v in parse_key_values(loader_lines).items() if k.startswith("loader.")}
    return Report(parse_key_values(body), loader, body)


def unescape(text):
    """Reverses the report's \\xNN escapes."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def _workdir(name):
    root = os.environ.get("QUARN_BOOT_TMP") or None
    return Path(tempfile.mkdtemp(prefix=f"quarn-{name}-", dir=root))


class Qemu:
    """One qemu-system-i386 process, started on entering a `with` block and ended on leaving
    it: in a temporary directory of its own, COM1 captured to a file there and QEMU's own
    messages to another, with a QMP socket (qmp_path) when asked for. cpu names the
    processor model (None: QEMU's default, qemu32)."""

    def __init__(self, args, memory="128M", name="boot", cpu=None, qmp=False):
        self.work = _workdir(name)
        self.serial = self.work / "com1.txt"
        self.qmp_path = self.work / "qmp.sock" if qmp else None
        self.command = [QEMU, "-m", memory, *(["-cpu", cpu] if cpu else []), *BASE_ARGS, "-monitor", "none",
                        "-serial", f"file:{self.serial}",
                        *(["-qmp", f"unix:{self.qmp_path},server=on,wait=off"] if qmp else []), *args]

    def __enter__(self):
        self.started = time.monotonic()
        self._log = open(self.work / "qemu.log", "w")
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        return self

    def __exit__(self, *exception):
        self.stop(0)
        self._log.close()

    def stop(self, grace):
        """(exit code, whether it was killed): QEMU's end, waited for `grace` seconds, after
        which it is killed."""
        try:
            return self.proc.wait(timeout=grace), False
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(), True

    def seconds(self):
        return time.monotonic() - self.started

    def serial_text(self):
        """What COM1 has received so far."""
        return self.serial.read_text(errors="replace") if self.serial.exists() else ""

    def output(self, keep=False):
        """COM1's text, then QEMU's own messages, if any; the directory goes unless keep."""
        text = self.serial_text()
        qemu_log = (self.work / "qemu.log").read_text(errors="replace")
        if qemu_log.strip():
            text += "\n[qemu] " + qemu_log
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return text


def boot(args, timeout=60, memory="128M", name="boot", keep=False, cpu=None):
    """Runs qemu-system-i386 with args until it exits or the timeout passes; COM1 is captured.
    cpu names the processor model (None: QEMU's default, qemu32)."""
    with Qemu(args, memory, name, cpu) as machine:
        code, timed_out = machine.stop(timeout)
    return Run(code, machine.output(keep), timed_out, machine.seconds(), machine.command)


class _Qmp:
    def __init__(self, path, deadline, proc):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if proc.poll() is not None:
                    raise ConnectionError(f"QEMU ended (exit code {proc.returncode}) before QMP was up")
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(5)
        self.buffer = b""
        self._read()  # greeting
        self.call("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QMP closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply or "error" in reply:
                if "error" in reply:
                    raise RuntimeError(f"QMP {command}: {reply['error']}")
                return reply["return"]


def read_memory(qmp, work, base, size):
    """size bytes of guest memory from physical address base."""
    dump = work / f"memory-{time.monotonic_ns()}.bin"
    qmp.call("pmemsave", val=base, size=size, filename=str(dump))
    data = dump.read_bytes()
    dump.unlink()
    return data


def read_screen(qmp, work, base=VGA_TEXT, columns=VGA_COLUMNS, rows=VGA_ROWS):
    """The text screen as a list of rows (character bytes only, trailing blanks kept)."""
    data = read_memory(qmp, work, base, columns * rows * 2)
    chars = bytes(data[0::2]).decode("latin-1")
    return [chars[r * columns:(r + 1) * columns] for r in range(rows)]


def cpu_state(qmp):
    """The processor as the monitor shows it: {eip, cs_base, linear (CS base + EIP), halted}."""
    text = qmp.call("human-monitor-command", **{"command-line": "info registers"})
    eip = int(re.search(r"EIP=([0-9a-f]+)", text).group(1), 16)
    cs_base = int(re.search(r"^CS =[0-9a-f]+ ([0-9a-f]+)", text, re.M).group(1), 16)
    return {"eip": eip, "cs_base": cs_base, "linear": cs_base + eip, "halted": "HLT=1" in text}


class Screen:
    def __init__(self, rows, serial, seconds, exited, cpu=None, memory=None):
        self.rows = rows
        self.serial = serial
        self.seconds = seconds
        self.exited = exited
        self.cpu = cpu
        self.memory = memory

    def text(self):
        return "\n".join(row.rstrip() for row in self.rows).rstrip("\n")


def boot_to_screen(args, until, timeout=60, memory="128M", name="screen", settle=0.3, halted_in=None,
                   save=None):
    """Boots and polls the VGA text screen until the text `until` shows on it (or the
    timeout passes); then waits `settle` seconds, reads the screen once more and stops
    QEMU. For failures that halt the machine for good. With halted_in=(low, high) it
    also waits until the processor is halted at a linear address in [low, high) (until
    may then be None, for a silent halt). Screen.cpu is the processor's state when the
    wait ended; with save=(address, size), Screen.memory holds those bytes at the end."""
    deadline = time.monotonic() + timeout
    rows = []
    cpu = saved = None
    exited = False

    def stopped(rows, cpu):
        return (until is None or any(until in row for row in rows)) and (
            halted_in is None or (cpu["halted"] and halted_in[0] <= cpu["linear"] < halted_in[1]))

    with Qemu(args, memory, name, qmp=True) as machine:
        proc, work = machine.proc, machine.work
        try:
            qmp = _Qmp(machine.qmp_path, deadline, proc)
            while time.monotonic() < deadline:
                rows, cpu = read_screen(qmp, work), cpu_state(qmp)
                if stopped(rows, cpu):
                    time.sleep(settle)
                    rows = read_screen(qmp, work)
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
            if save and proc.poll() is None:
                saved = read_memory(qmp, work, *save)
            try:
                qmp.call("quit")
            except (ConnectionError, OSError, RuntimeError):
                pass
        except (ConnectionError, OSError):
            pass
        finally:
            exited = proc.poll() is not None
            machine.stop(5)
    text = machine.output()
    return Screen(rows, text, machine.seconds(), exited, cpu, saved)


def _show(value):
    return hex(value) if isinstance(value, int) else repr(value)


class Checker:
    """Collects mismatches so that one run reports every wrong field at once."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def fail(self, message):
        self.failures.append(message)

    def report(self, run, exit_code=EXIT_PASS):
        """The kernel's report of a run; records a failure when it is missing or the exit
        code differs."""
        if run.exit_code != exit_code or run.timed_out:
            self.fail(f"{run.describe()}, expected exit code {exit_code}")
        report = parse_report(run.serial)
        if report is None:
            self.fail("the test kernel wrote no report")
            self.serial = run.serial
            return Report({}, {}, [])
        self.serial = run.serial
        if "result" not in report:
            self.fail("the report has no result line (cut short?)")
        return report

    def expect(self, report, expected):
        """expected maps a key to an int (compared numerically), a str (exactly), a
        callable (a predicate on the text) or None (the key must be absent)."""
        for key, want in expected.items():
            got = report.get(key)
            if want is None:
                if got is not None:
                    self.fail(f"{key}: expected no such key, got {got!r}")
                continue
            if got is None:
                self.fail(f"{key}: missing, expected {_show(want) if not callable(want) else 'a value'}")
            elif callable(want):
                if not want(got):
                    self.fail(f"{key}: unexpected value {got!r}")
            elif isinstance(want, int):
                try:
                    ok = int(got, 0) == want
                except ValueError:
                    ok = False
                if not ok:
                    self.fail(f"{key}: expected {_show(want)}, got {got}")
            elif got != want:
                self.fail(f"{key}: expected {want!r}, got {got!r}")

    def number(self, report, key):
        """The value of key as a number, for checks that need it; None, and a failure,
        when the key is missing or holds no number."""
        value = report.get(key)
        try:
            return int(value, 0)
        except (TypeError, ValueError):
            self.fail(f"{key}: missing, expected a number" if value is None else f"{key}: not a number: {value!r}")
            return None

    def expect_true(self, condition, message):
        if not condition:
            self.fail(message)

    def expect_screen(self, screen, rows, first_row=None):
        """rows: the expected text of consecutive screen rows (trailing blanks ignored),
        starting at first_row, or wherever the first expected non-empty row appears."""
        got = [row.rstrip() for row in screen.rows]
        if not got:
            self.fail("no screen could be read")
            return
        if first_row is None:
            anchor = next((i for i, r in enumerate(rows) if r), None)
            starts = [i - anchor for i, row in enumerate(got) if anchor is not None and row == rows[anchor]]
            first_row = starts[-1] if starts else 0
        window = got[first_row:first_row + len(rows)] if first_row >= 0 else []
        if window != list(rows):
            self.fail("screen differs; expected rows:\n  " + "\n  ".join(repr(r) for r in rows) +
                      "\ngot screen:\n  " + "\n  ".join(repr(r) for r in got if r) )

    def done(self):
        if self.failures:
            print(f"FAIL {self.name}")
            for f in self.failures:
                print(f"  - {f}")
            serial = getattr(self, "serial", "")
            if serial:
                print("---- serial output ----")
                print(serial[-20000:])
            sys.exit(1)
        print(f"PASS {self.name}")
        sys.exit(0)


def image_header(image_path):
    """The image file's boot_header fields as {name: int}, under the report's names."""
    data = Path(image_path).read_bytes()
    fields = [("setup_sects", 0x1f1, 1), ("root_flags", 0x1f2, 2), ("syssize", 0x1f4, 4),
              ("ram_size", 0x1f8, 2), ("vid_mode", 0x1fa, 2), ("root_dev", 0x1fc, 2),
              ("boot_flag", 0x1fe, 2), ("jump", 0x200, 2), ("header", 0x202, 4),
              ("version", 0x206, 2), ("realmode_swtch", 0x208, 4), ("start_sys_seg", 0x20c, 2),
              ("kernel_version", 0x20e, 2), ("type_of_loader", 0x210, 1), ("loadflags", 0x211, 1),
              ("setup_move_size", 0x212, 2), ("code32_start", 0x214, 4), ("ramdisk_image", 0x218, 4),
              ("ramdisk_size", 0x21c, 4), ("bootsect_kludge", 0x220, 4), ("heap_end_ptr", 0x224, 2),
              ("ext_loader_ver", 0x226, 1), ("ext_loader_type", 0x227, 1), ("cmd_line_ptr", 0x228, 4),
              ("initrd_addr_max", 0x22c, 4), ("kernel_alignment", 0x230, 4),
              ("relocatable_kernel", 0x234, 1), ("min_alignment", 0x235, 1), ("xloadflags", 0x236, 2),
              ("cmdline_size", 0x238, 4), ("hardware_subarch", 0x23c, 4),
              ("hardware_subarch_data", 0x240, 8), ("payload_offset", 0x248, 4),
              ("payload_length", 0x24c, 4), ("setup_data", 0x250, 8), ("pref_address", 0x258, 8),
              ("init_size", 0x260, 4), ("handover_offset", 0x264, 4), ("kernel_info_offset", 0x268, 4)]
    return {name: int.from_bytes(data[off:off + width], "little") for name, off, width in fields}


def payload_stream(unpacked, room):
    """An LZMA-alone stream of `unpacked` with the payload's lc, lp and pb, which must fit
    in the `room` bytes of a payload's stream."""
    import lzma
    stream = lzma.compress(unpacked, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": 1 << 20, "lc": 3, "lp": 0, "pb": 2}])
    if len(stream) > room:
        raise ValueError("the new stream does not fit in the payload")
    return bytearray(stream)


def short_payload_copy(image_path, dest, size):
    """A copy whose payload decodes to only the first `size` bytes of the kernel's unpacked
    image, its header declaring that size: the stream is re-encoded from that prefix, so it
    ends on a symbol boundary. The rest of the payload area keeps its old bytes."""
    import lzma
    data = bytearray(Path(image_path).read_bytes())
    places = image_value_places(data)
    start, length = places["payload"], places["payload_length"]
    unpacked = lzma.decompress(bytes(data[start:start + length - 4]), format=lzma.FORMAT_ALONE)
    stream = payload_stream(unpacked[:size], length - 4)
    stream[5:13] = size.to_bytes(8, "little")
    data[start:start + len(stream)] = stream
    Path(dest).write_bytes(data)
    return dest


LAYOUT_INDEX_MAGIC = b"QLix"
UNPACKED_IMAGE_LENGTH_OFFSET = 20  # in the layout record of six u32 values


def short_layout_length_copy(image_path, dest, short_by):
    """A copy whose layout record says the unpacked image is `short_by` bytes shorter than
    its payload decodes to."""
    data = bytearray(Path(image_path).read_bytes())
    at = image_value_places(data)["layout"] + UNPACKED_IMAGE_LENGTH_OFFSET
    length = int.from_bytes(data[at:at + 4], "little")
    data[at:at + 4] = (length - short_by).to_bytes(4, "little")
    Path(dest).write_bytes(data)
    return dest


BOOT_STACK_SIZE = 0x1000


def image_layout(image_path):
    """Distances below the image end (the end of the moved copy) that the 32-bit entry
    leaves behind, read from the image's PE view: the GDT at the start of the initialised
    data (.data), the boot stack in the first 4 KiB of the zero-initialised area that
    follows .data's raw bytes; and the sizes of the protected-mode part that its move
    uses: the bytes it copies (code up to the end of .data's raw bytes) and its memory
    size (to the image end)."""
    data = Path(image_path).read_bytes()
    pe = int.from_bytes(data[0x3c:0x40], "little")
    sections = int.from_bytes(data[pe + 6:pe + 8], "little")
    optional = int.from_bytes(data[pe + 20:pe + 22], "little")
    size_of_image = int.from_bytes(data[pe + 24 + 56:pe + 24 + 60], "little")
    base_of_code = int.from_bytes(data[pe + 24 + 20:pe + 24 + 24], "little")
    table = pe + 24 + optional
    for i in range(sections):
        entry = data[table + 40 * i:table + 40 * (i + 1)]
        if entry[:8].rstrip(b"\0") == b".data":
            va = int.from_bytes(entry[12:16], "little")
            raw = int.from_bytes(entry[16:20], "little")
            return {"gdt_below_end": size_of_image - va,
                    "stack_top_below_end": size_of_image - va - raw - BOOT_STACK_SIZE,
                    "copy_size": va + raw - base_of_code, "memory_size": size_of_image - base_of_code}
    raise ValueError(f"{image_path}: no .data section")


def expect_header_copy(check, report, image_path, loader_fields=()):
    """Every hdr.* field equals the image file's header, except the named loader-written
    fields, and loadflags bit 1, which the image clears."""
    header = image_header(image_path)
    for name, value in header.items():
        if name in loader_fields:
            continue
        if name == "loadflags":
            value &= ~0x02
        check.expect(report, {f"hdr.{name}": value})


def output_address(start, alignment):
    """The output address the 32-bit entry picks for a protected-mode part at start:
    rounded up to alignment, and at least 16 MiB."""
    return max(16 * MIB, (start + alignment - 1) & ~(alignment - 1))


def expect_handover(check, report, image_path, output, rsdp_valid=True):
    """The hand-over of the 32-bit entry (BIOS and 32-bit paths): kernel at output, EBP the
    output address, EBX 0, interrupts off, direction flag clear, flat selectors, the moved
    copy's GDT loaded and ESP at its boot stack top; and, unless rsdp_valid is False
    (a loader supplied its own value), acpi_rsdp_addr pointing at a real RSDP."""
    init_size = image_header(image_path)["init_size"]
    layout = image_layout(image_path)
    copy_end = output + init_size
    ACCESSED = 1 << 40
    check.expect(report, {
        "result": "pass", "load_address": output, "entry.ebp": output, "entry.ebx": 0,
        "entry.if": 0, "entry.df": 0, "entry.paging": 0, "entry.cs": 0x10, "entry.ds": 0x18,
        "entry.es": 0x18, "entry.fs": 0x18, "entry.gs": 0x18, "entry.ss": 0x18,
        # the moved copy ends at output + init_size; its GDT and boot stack stay in use
        "entry.esp": copy_end - layout["stack_top_below_end"],
        "entry.gdtr_base": copy_end - layout["gdt_below_end"], "entry.gdtr_limit": 0x1f,
        # flat code and data; the processor sets a descriptor's accessed bit when it loads it
        "entry.gdt.2": lambda v: int(v, 0) & ~ACCESSED == 0x00cf9a000000ffff,
        "entry.gdt.3": lambda v: int(v, 0) & ~ACCESSED == 0x00cf92000000ffff,
        "reloc_check": "pass", "unrelocated_check": "pass", "content_check": "pass",
        "bss_check": "pass", "sentinel": 0,
    })
    if rsdp_valid:
        check.expect(report, {"acpi_rsdp_valid": 1})
    # The pseudo-descriptor for LGDT sits in the null descriptor: limit, then base.
    check.expect(report, {"entry.gdt.0": lambda v: int(v, 0) & 0xffffffffffff ==
                          ((copy_end - layout["gdt_below_end"]) << 16) | 0x1f})


def expect_paging_off(check, report):
    """The kernel started with paging and PAE off, whatever the firmware ran with."""
    check.expect(report, {"entry.paging": 0, "paging_check": "pass", "pae_check": "pass"})


STALE_BYTE = 0xA5


def stale_memory(directory, memory):
    """QEMU arguments that fill RAM with a non-zero byte before the firmware starts, as a
    machine that ran before leaves it: conventional memory from 64 KiB to below the EBDA, and
    everything from 1 MiB up to the memory size (bytes). SeaBIOS clears conventional memory
    below 0x90000 again while it starts (so the setup part that QEMU's own loader puts at
    0x10000 lands on zeros); higher memory stays as filled until a loader writes it."""
    args = []
    for start, end in ((0x10000, 0x9f000), (MIB, memory)):
        path = Path(directory) / f"stale-{start:x}-{end:x}.bin"
        if not path.exists() or path.stat().st_size != end - start:
            path.write_bytes(bytes([STALE_BYTE]) * (end - start))
        args += ["-device", f"loader,file={path},addr={start:#x},force-raw=on"]
    return args


def expect_stale(check, report):
    """The fill of stale_memory is still there right past the image's region, which no
    loader and no part of the image writes."""
    check.expect(report, {"memory.past_init_size": STALE_BYTE * 0x01010101})


def trace_args(path, events):
    """QEMU arguments that log the named trace events into path."""
    args = []
    for event in events:
        args += ["-trace", event]
    return args + ["-D", str(path)]


def summary(name, run, report):
    """A short human-readable block about one boot, for scripts/demo."""
    out = []
    if report is None or "result" not in report:
        out.append(f"{name}: NO REPORT ({run.describe()})")
        tail = [line for line in clean_lines(run.serial) if line.strip()][-5:]
        out += [f"    | {line}" for line in tail]
        return "\n".join(out)
    verdict = "PASS" if report.get("result") == "pass" and run.exit_code == EXIT_PASS else "FAIL"
    out.append(f"{name}: {verdict}")
    checks = [k for k in report if k.endswith("_check")]
    failed = [k for k in checks if report[k] != "pass"]
    out.append(f"    kernel at      {report.get('load_address', '?')} (delta {report.get('load_delta', '?')}), "
               f"entered with ESI {report.get('entry.esi', '?')}, CS {report.get('entry.cs', '?')}")
    out.append(f"    checks         {len(checks) - len(failed)}/{len(checks)} passed"
               + (f"; failed: {', '.join(failed)}" if failed else "") +
               f" ({report.get('reloc.checked', '?')} relocated pointers)")
    if report.get("cmdline.present") == "1":
        out.append(f"    command line   \"{unescape(report.get('cmdline', ''))}\"")
    else:
        out.append("    command line   (none)")
    e820 = report.records("e820")
    ram = sum(int(e["length"], 0) for e in e820 if e.get("type") == "1")
    out.append(f"    memory map     {report.get('e820_entries', '?')} entries, {ram >> 20} MiB usable RAM")
    signature = unescape(report.get("fw.loader_signature", ""))
    firmware = signature if signature in ("EL32", "EL64") else "none"
    out.append(f"    loader         type {report.get('hdr.type_of_loader', '?')}, "
               f"ACPI RSDP {report.get('acpi_rsdp_addr', '?')}, UEFI tables: {firmware}")
    if "ramdisk.crc32" in report:
        out.append(f"    ramdisk        {report.int('hdr.ramdisk_size')} bytes at {report['hdr.ramdisk_image']}, "
                   f"CRC-32 {report['ramdisk.crc32']}")
    if report.get("setup_data.count", "0") != "0":
        types = ", ".join(n.get("type", "?") for n in report.records("setup_data"))
        out.append(f"    setup_data     {report['setup_data.count']} nodes (types {types})")
    if "display.text_columns" in report:
        columns, rows = report.int("display.text_columns"), report.int("display.text_rows")
        width, height = report.int("display.fb_width"), report.int("display.fb_height")
        if columns and rows:
            screen = f"{columns}x{rows} text, mode {report['display.video_mode']}"
        elif width:
            screen = f"{width}x{height} frame buffer at {report['display.fb_base']}"
        else:
            screen = "no screen described"
        out.append(f"    display        {screen}, video type {report['display.video_type']}")
    if "efi.config_count" in report:
        out.append(f"    UEFI tables    {report['efi.config_count']} configuration tables")
    return "\n".join(out)


RELOCATION_LIMIT_INDEX_OFFSET = 8  # in the layout index, after its magic and the record's offset


def image_value_places(data):
    """File offsets of the values an image's build fixes, in the image file's bytes: the
    payload's start and length (from boot_header), and, through the index that follows
    kernel_info, the layout record of six u32 values and relocation_limit."""
    part = ((data[0x1f1] or 4) + 1) * 512
    info = part + int.from_bytes(data[0x268:0x26c], "little")
    if data[info + 16:info + 20] != LAYOUT_INDEX_MAGIC:
        raise ValueError("no layout index after kernel_info")
    index = info + 16
    limit_at = index + RELOCATION_LIMIT_INDEX_OFFSET
    return {"payload": part + int.from_bytes(data[0x248:0x24c], "little"),
            "payload_length": int.from_bytes(data[0x24c:0x250], "little"),
            "layout": part + int.from_bytes(data[index + 4:index + 8], "little"),
            "relocation_limit": part + int.from_bytes(data[limit_at:limit_at + 4], "little")}
