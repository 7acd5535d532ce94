#!/usr/bin/env python3
"""Boot tests of what the UEFI path adds for the kernel: the Secure Boot state, the
random seed and TPM event log configuration tables, and the PCI option ROM nodes.

    tables_boot.py CASE IMAGE

Each case boots fresh machines under 32-bit OVMF (own variable store copies, no disks,
no NIC, a time bound) and checks what the test kernel reports on COM1. The TPM case runs
its own swtpm on a socket in its own temporary folder.
"""
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot-uefi"))
import uefi_boot as ub  # noqa: E402
qb = ub.qb

SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
SECURE_BOOT_DISABLED = 2
SETUP_DATA_PCI_ROM = 3
SETUP_DATA_E820_EXTENSION = 1
PCI_ROM_NODE_EXTRA = 28      # bytes of a ROM node after the generic header, besides the ROM
OPTION_ROM_UNIT = 512
SWTPM_START_TIMEOUT = 10
OPTIONS = "console=ttyS0 quarn.tables=1"


def config_guids(report):
    return [t.get("guid") for t in report.records("efi.config")]


def rom_nodes(report):
    return [n for n in report.records("setup_data") if int(n.get("type", "0")) == SETUP_DATA_PCI_ROM]


def boot(work, extra, name):
    work.mkdir(exist_ok=True)
    return ub.boot_ovmf(work, ["-kernel", str(IMAGE), "-append", OPTIONS, *extra], name)


def case_plain_machine(image, work):
    """Empty variable store, default VGA, no RNG device, no TPM: Secure Boot disabled, no
    seed or TPM log table, and the VGA device's option ROM as a setup_data node; the same
    machine without a VGA device carries no ROM node."""
    runs = ub.in_parallel(lambda i, extra, name: boot(work / name, extra, name),
                          [([], "tables-plain"), (["-vga", "none"], "tables-novga")])

    check = qb.Checker("UEFI: Secure Boot state, tables and option ROMs on a plain machine")
    report = check.report(runs[0])
    ub.expect_uefi_handover(check, report, OPTIONS)
    check.expect(report, {"secure_boot": SECURE_BOOT_DISABLED})
    if report:
        guids = config_guids(report)
        check.expect_true(SEED_TABLE_GUID not in guids, "a seed table without an RNG or a seed variable")
        check.expect_true(TPM_LOG_TABLE_GUID not in guids, "a TPM log table without a TPM")
        nodes = report.records("setup_data")
        roms = rom_nodes(report)
        check.expect_true(len(roms) >= 1, f"no option ROM node in the setup_data chain: {nodes}")
        for n in roms:
            size = int(n.get("len", "0")) - PCI_ROM_NODE_EXTRA
            check.expect_true(size > 0 and size % OPTION_ROM_UNIT == 0,
                              f"option ROM node of {n.get('len')} bytes: not a ROM image")
        # Option ROM nodes come before the memory map extension, if there is one.
        types = [int(n.get("type", "0")) for n in nodes]
        if SETUP_DATA_E820_EXTENSION in types:
            check.expect_true(types.index(SETUP_DATA_E820_EXTENSION) == len(types) - 1,
                              f"setup_data node types {types}: the extension is not last")

    report = check.report(runs[1])
    check.expect(report, {"result": "pass", "secure_boot": SECURE_BOOT_DISABLED})
    if report:
        check.expect_true(rom_nodes(report) == [], "an option ROM node without a device that has a ROM")
    check.done()


def case_rng_seed(image, work):
    """With a virtio RNG device the firmware's RNG protocol seeds the table for the kernel."""
    run = boot(work, ["-device", "virtio-rng-pci"], "tables-rng")
    check = qb.Checker("UEFI: random seed table from the firmware's RNG")
    report = check.report(run)
    ub.expect_uefi_handover(check, report, OPTIONS)
    if report:
        tables = {t.get("guid"): int(t.get("table", "0"), 0) for t in report.records("efi.config")}
        check.expect_true(tables.get(SEED_TABLE_GUID, 0) != 0, f"no seed table among {sorted(tables)}")
        check.expect_true(TPM_LOG_TABLE_GUID not in tables, "a TPM log table without a TPM")
    check.done()


def start_swtpm(state):
    """A TPM 2.0 emulator for one machine; ends by itself when QEMU closes the socket."""
    socket = state / "sock"
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={socket}", "--terminate"],
                            stdin=subprocess.DEVNULL, stdout=open(state / "swtpm.log", "w"),
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + SWTPM_START_TIMEOUT
    while not socket.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return proc, socket


def case_tpm_log(image, work):
    """With a TPM the firmware's event log is kept for the kernel as a configuration table."""
    state = work / "tpm"
    state.mkdir(parents=True)
    proc, socket = start_swtpm(state)
    try:
        check = qb.Checker("UEFI: TPM event log table with a TPM 2.0 device")
        if not socket.exists():
            check.fail("swtpm did not start: " + (state / "swtpm.log").read_text(errors="replace"))
            check.done()
        run = boot(work / "boot", ["-chardev", f"socket,id=chrtpm,path={socket}",
                                   "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                                   "-device", "tpm-tis,tpmdev=tpm0"], "tables-tpm")
        report = check.report(run)
        ub.expect_uefi_handover(check, report, OPTIONS)
        if report:
            tables = {t.get("guid"): int(t.get("table", "0"), 0) for t in report.records("efi.config")}
            check.expect_true(tables.get(TPM_LOG_TABLE_GUID, 0) != 0, f"no TPM log table among {sorted(tables)}")
            check.expect(report, {"secure_boot": SECURE_BOOT_DISABLED})
        check.done()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


CASES = {
    "plain-machine": case_plain_machine,
    "rng-seed": case_rng_seed,
    "tpm-log": case_tpm_log,
}
IMAGE = None


def main():
    global IMAGE
    with ub.case_from_argv(CASES, "quarn-tables") as (case, IMAGE, work):
        case(IMAGE, work)


if __name__ == "__main__":
    main()
