#!/usr/bin/env python3
"""Boot test of the image under enforced Secure Boot on 32-bit OVMF.

    secure_boot.py CASE IMAGE ENROLLER

A key and a self-signed certificate are made in the test's own temporary folder
(openssl). ENROLLER, our small EFI program, runs once in setup mode on a copy of the
empty variable store and enrolls the certificate as PK, KEK and db from signed updates
(sbsiglist, sbvarsign). With that store, the image signed with the key (sbsign) boots
from a FAT system partition as EFI/BOOT/BOOTIA32.EFI and the test kernel reads the
Secure Boot state as enabled; the unsigned image is refused by the firmware. The system
partition is used because QEMU's -kernel writes into the image's setup header, which
breaks the signature.
"""
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot-uefi"))
import uefi_boot as ub  # noqa: E402
qb = ub.qb

SECURE_BOOT_ENABLED = 3
ENROLL_BEGIN = "quarn-enroll-keys: begin"
ENROLL_EXIT_OK = 33                      # isa-debug-exit value 0x10
ENROLLED_VARIABLES = ("PK", "KEK", "db")
# Owner of the signature list entries: any GUID will do; this one is the test's own.
SIGNATURE_OWNER = "5a8c0b3e-7d14-4f29-b6e1-93c2d4a7f058"
# Attributes of the three variables; sbvarsign adds time-based authenticated writes.
VARIABLE_ATTRIBUTES = "NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS"
REFUSED = "Access Denied"
FIRMWARE_STARTED = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4} "[^"]*") from (\S+)')


def run_tool(*command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed:\n{result.stdout}{result.stderr}")


def make_key(work):
    """A throw-away RSA key with a self-signed certificate (PEM), used for every role:
    platform key, key exchange key, the database entry and the image signature."""
    key, cert = work / "test-key.pem", work / "test-cert.pem"
    run_tool("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-days", "7", "-subj", "/CN=Quarn Secure Boot test key/", "-keyout", key, "-out", cert)
    return key, cert


def make_enroll_esp(work, enroller, key, cert):
    """The enroller as the removable-media loader, with the signed updates beside it
    (attributes first, as the enroller reads them)."""
    esp = work / "enroll-esp"
    (esp / "EFI" / "BOOT").mkdir(parents=True)
    shutil.copyfile(enroller, esp / "EFI" / "BOOT" / "BOOTIA32.EFI")
    der, siglist = work / "test-cert.der", work / "test-cert.esl"
    run_tool("openssl", "x509", "-in", cert, "-outform", "DER", "-out", der)
    run_tool("sbsiglist", "--owner", SIGNATURE_OWNER, "--type", "x509", "--output", siglist, der)
    for name in ENROLLED_VARIABLES:
        run_tool("sbvarsign", "--key", key, "--cert", cert, "--include-attrs", "--attr", VARIABLE_ATTRIBUTES,
                 "--output", esp / f"{name}.auth", name, siglist)
    return esp


def make_boot_esp(work, name, efi_file):
    esp = work / name
    (esp / "EFI" / "BOOT").mkdir(parents=True)
    shutil.copyfile(efi_file, esp / "EFI" / "BOOT" / "BOOTIA32.EFI")
    return esp


def disk(esp):
    return ["-drive", f"file=fat:{esp},format=raw,if=virtio,readonly=on"]


def enroll(check, work, enroller, key, cert):
    """Runs the enroller in setup mode; returns the variable store with the test key as
    PK, KEK and db, from which Secure Boot is enforced."""
    enroll_run = work / "enroll"
    enroll_run.mkdir()
    run = ub.boot_ovmf(enroll_run, disk(make_enroll_esp(work, enroller, key, cert)), "secure-enroll")
    console = "\n".join(qb.clean_lines(run.serial))
    expected = [f"enroll {name}: status 0x00000000" for name in ENROLLED_VARIABLES] + ["SetupMode=0"]
    missing = [line for line in [ENROLL_BEGIN, *expected] if line not in console]
    if run.exit_code != ENROLL_EXIT_OK or run.timed_out or missing:
        check.fail(f"enrolling the test key: {run.describe()}, missing {missing}")
        check.serial = run.serial
        check.done()
    return enroll_run / "VARS.fd"


def case_enforced(image, work, enroller):
    """Enroll a test key, then boot the signed and the unsigned image with it enforced."""
    check = qb.Checker("UEFI Secure Boot enforced: signed image boots, unsigned image refused")
    key, cert = make_key(work)
    store = enroll(check, work, enroller, key, cert)

    signed = work / "signed.efi"
    run_tool("sbsign", "--key", key, "--cert", cert, "--output", signed, image)
    esps = {"signed": make_boot_esp(work, "signed-esp", signed),
            "unsigned": make_boot_esp(work, "unsigned-esp", image)}
    for name in esps:
        (work / name).mkdir()

    def one(index, name):
        if name == "signed":
            return ub.boot_ovmf(work / name, disk(esps[name]), "secure-signed", variables=store)
        # The firmware refuses the image and goes on to its next boot option.
        return ub.boot_ovmf_until(work / name, disk(esps[name]), [REFUSED], variables=store)

    signed_run, (refused_text, refused_seen) = ub.in_parallel(one, [("signed",), ("unsigned",)])

    report = check.report(signed_run)
    ub.expect_uefi_handover(check, report, "")
    check.expect(report, {"secure_boot": SECURE_BOOT_ENABLED})

    check.expect_true(refused_seen, f"the unsigned image was not refused; console:\n{refused_text[-3000:]}")
    check.expect_true(qb.BEGIN not in refused_text, "the unsigned image ran the kernel")
    # The refusal names the boot option and device that the signed image started from.
    started = FIRMWARE_STARTED.search("\n".join(qb.clean_lines(signed_run.serial)))
    check.expect_true(started is not None, "the firmware's line for starting the signed image is missing")
    if started and refused_seen:
        line = f"BdsDxe: failed to load {started.group(1)} from {started.group(2)}: {REFUSED}"
        check.expect_true(line in refused_text, f"no line {line!r} for the unsigned image")
    check.done()


FALLBACK_LOADER = 0xb0  # the firmware's own loader for the boot protocol header


def case_kernel_fallback_nx(image, work, enroller):
    """Under enforced Secure Boot the firmware refuses an image given by -kernel (QEMU
    writes into its header, so no signature could hold) and starts it through its own
    loader for the boot protocol header instead, at the 32-bit entry with its page tables
    still live on a processor with no-execute. The kernel must start with paging and PAE
    off all the same."""
    check = qb.Checker("UEFI Secure Boot enforced: -kernel through the firmware's fallback loader, NX processor")
    key, cert = make_key(work)
    store = enroll(check, work, enroller, key, cert)
    options = "console=ttyS0 quarn.test=fallback"
    (work / "fallback").mkdir()
    run = ub.boot_ovmf(work / "fallback", ["-kernel", str(image), "-append", options], "secure-fallback",
                       variables=store, cpu=qb.NX_CPU)
    report = check.report(run)
    check.expect(report, {"hdr.type_of_loader": FALLBACK_LOADER, "cmdline": options})
    qb.expect_paging_off(check, report)
    # The output follows from where the firmware's loader put the image; a report that
    # lacks any of these keys fails.
    check.expect(report, {"hdr.code32_start": lambda v: True, "hdr.kernel_alignment": lambda v: True})
    if "hdr.code32_start" in report and "hdr.kernel_alignment" in report:
        output = qb.output_address(report.int("hdr.code32_start"), report.int("hdr.kernel_alignment"))
        qb.expect_handover(check, report, image, output)
    check.done()


CASES = {
    "enforced": case_enforced,
    "kernel-fallback-nx": case_kernel_fallback_nx,
}


def main():
    with ub.case_from_argv(CASES, "quarn-secure", extra=("ENROLLER",)) as (case, image, work, enroller):
        case(image, work, enroller)


if __name__ == "__main__":
    main()
