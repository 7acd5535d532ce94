#!/usr/bin/env python3
"""Boot tests of the stub's graphics set-up under 32-bit OVMF.

    uefi_graphics_boot.py CASE IMAGE

Each case boots fresh machines (their own variable store copies, no disks but the
firmware's -kernel, no NIC) with a time bound and checks the display_info that the test
kernel reports, and the stub's mode list on the firmware console (mirrored to COM1).
"""
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "boot" / "lib"))
sys.path.insert(0, str(HERE.parent / "boot-uefi"))
import quarnboot as qb  # noqa: E402
import uefi_boot as ub  # noqa: E402

VIDEO_TYPE_EFI = 0x70
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
KEY_ERROR = "ERROR: Unable to read key"
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-([a-z]*)(\d*)$")
# The frame buffer's fields: all zero without a Graphics Output instance.
FB_FIELDS = ["video_type", "fb_width", "fb_height", "fb_bits_per_pixel", "fb_base", "fb_size",
             "fb_line_bytes", "red_size", "red_position", "green_size", "green_position",
             "blue_size", "blue_position", "reserved_size", "reserved_position", "fb_pages",
             "fb_capabilities", "fb_base_high"]
# QEMU's display adapters give 32-bit blue-green-red pixels.
BGR_LAYOUT = {"display.fb_bits_per_pixel": 32, "display.red_size": 8, "display.red_position": 16,
              "display.green_size": 8, "display.green_position": 8, "display.blue_size": 8,
              "display.blue_position": 0, "display.reserved_size": 8, "display.reserved_position": 24}


# The standard VGA adapter asked for a resolution other than its default (1280x800):
# the firmware starts it in the one it prefers, so the kernel must be told that one.
ASKED_MODE = (1024, 768)
ASKED_VGA = ("-vga", "none", "-device", f"VGA,xres={ASKED_MODE[0]},yres={ASKED_MODE[1]}")


def boot_kernel(work, options, extra=(), name="uefi-gfx"):
    return ub.boot_ovmf(work, [*extra, "-kernel", str(IMAGE), "-append", options], name)


def boot_answering_key(work, options, timeout=ub.BOOT_TIMEOUT):
    """Boots with a QMP socket; when the mode list's prompt shows on COM1, presses Enter
    through QMP. Returns the finished run."""
    serial = work / "com1.txt"
    qmp_path = work / "qmp.sock"
    command = [qb.QEMU, "-m", ub.MEMORY, *qb.BASE_ARGS, "-monitor", "none", "-serial", f"file:{serial}",
               "-qmp", f"unix:{qmp_path},server=on,wait=off",
               *ub.firmware_args(work, ["-kernel", str(IMAGE), "-append", options])]
    started = time.monotonic()
    deadline = started + timeout
    timed_out = False
    with open(work / "qemu.log", "w") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            qmp = qb._Qmp(qmp_path, deadline, proc)
            while proc.poll() is None and time.monotonic() < deadline:
                if serial.exists() and LIST_PROMPT in serial.read_text(errors="replace"):
                    qmp.call("send-key", keys=[{"type": "qcode", "data": "ret"}])
                    break
                time.sleep(0.1)
            code = proc.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.kill()
            code = proc.wait()
        except ConnectionError:
            code = proc.wait()
    text = serial.read_text(errors="replace") if serial.exists() else ""
    return qb.Run(code, text, timed_out, time.monotonic() - started, command)


def expect_frame_buffer(check, report, width, height):
    """A frame buffer of width x height in 32-bit blue-green-red pixels, below 4 GiB."""
    line = report.get("display.fb_line_bytes")
    check.expect(report, {"display.video_type": VIDEO_TYPE_EFI, "display.fb_width": width,
                          "display.fb_height": height, "display.fb_pages": 1,
                          "display.fb_capabilities": 1, "display.fb_base_high": 0, **BGR_LAYOUT,
                          "display.fb_line_bytes": lambda v: int(v, 0) >= 4 * width and int(v, 0) % 4 == 0,
                          "display.fb_size": lambda v: line is not None and int(v, 0) == int(line, 0) * height,
                          "display.fb_base": lambda v: int(v, 0) != 0 and int(v, 0) % 4096 == 0})


def parse_mode_list(serial):
    """[(mode, current, usable, width, height, format)] from the stub's list on COM1."""
    modes = []
    for line in qb.clean_lines(serial):
        m = MODE_LINE.match(line.strip())
        if m:
            modes.append((int(m[1]), m[2] == "*", m[3] == " ", int(m[4]), int(m[5]), m[6]))
    return modes


def case_default_vga(work):
    """QEMU's standard display adapter gives a GOP; without a video option its current
    mode, the one the adapter was asked for, is described. Without a display adapter there
    is none and display_info stays clear."""
    check = qb.Checker("UEFI graphics: standard adapter and none")
    cases = [("console=ttyS0", ASKED_VGA), ("console=ttyS0", ("-vga", "none"))]

    def one(index, options, extra):
        sub = work / f"run{index}"
        sub.mkdir()
        return boot_kernel(sub, options, extra)

    with_vga, without = ub.in_parallel(one, cases)
    report = check.report(with_vga)
    ub.expect_uefi_handover(check, report, "console=ttyS0")
    expect_frame_buffer(check, report, *ASKED_MODE)
    report = check.report(without)
    check.expect(report, {"result": "pass", **{f"display.{name}": 0 for name in FB_FIELDS}})
    check.done()


def case_requests(work):
    """"video=efifb:list" prints every mode and waits for a key (pressed here); the modes it
    shows then drive a mode-number request, a resolution request and "auto"."""
    check = qb.Checker("UEFI graphics: list, mode number, resolution, auto")
    first = work / "list"
    first.mkdir()
    options = "video=efifb:list"
    run = boot_answering_key(first, options)
    report = check.report(run)
    ub.expect_uefi_handover(check, report, options)
    text = "\n".join(qb.clean_lines(run.serial))
    modes = parse_mode_list(run.serial)
    check.expect_true(KEY_ERROR not in text, "the key could not be read")
    heading = re.search(r"Available graphics modes are 0-(\d+)", text)
    check.expect_true(heading is not None, "no list heading")
    current = [m for m in modes if m[1]]
    check.expect_true(len(modes) >= 2 and len(current) == 1, f"mode list: {modes}")
    if heading:
        check.expect_true(len(modes) == int(heading[1]) + 1, f"{len(modes)} mode lines for 0-{heading[1]}")
    check.expect_true(all(m[0] == i for i, m in enumerate(modes)), "mode lines out of order")
    check.expect_true(all(m[5] == "bgr" and m[2] for m in modes), "a mode that is not 32-bit bgr")
    if not current or len(modes) < 2:
        check.done()
        return
    # The list keeps the mode, and the kernel is told the current one.
    _, _, _, width, height, _ = current[0]
    expect_frame_buffer(check, report, width, height)

    # The requests, against modes other than the current one.
    others = [m for m in modes if not m[1]]
    by_number = others[-1]
    by_resolution = next((m for m in others if (m[3], m[4]) != (by_number[3], by_number[4])), others[0])
    # The lowest-numbered mode of the largest area (all are 32 bits).
    largest = max(modes, key=lambda m: (m[3] * m[4], -m[0]))
    requests = [(f"video=efifb:mode={by_number[0]}", by_number),
                (f"video=efifb:{by_resolution[3]}x{by_resolution[4]}-bgr", by_resolution),
                ("video=efifb:auto", largest)]

    def one(index, options, mode):
        sub = work / f"run{index}"
        sub.mkdir()
        return boot_kernel(sub, options)

    for (options, mode), run in zip(requests, ub.in_parallel(one, requests)):
        report = check.report(run)
        check.expect(report, {"result": "pass", "cmdline": options})
        expect_frame_buffer(check, report, mode[3], mode[4])
        check.expect_true("ERROR" not in "\n".join(qb.clean_lines(run.serial)), f"{options}: an error was printed")
    check.done()


def case_bad_mode(work):
    """A mode number beyond the list is refused with a message; the current mode, the one
    the adapter was asked for, stays."""
    check = qb.Checker("UEFI graphics: invalid mode number")
    options = "video=efifb:mode=0x7fff"
    refused = boot_kernel(work, options, ASKED_VGA)
    report = check.report(refused)
    check.expect(report, {"result": "pass", "cmdline": options})
    check.expect_true("EFI stub: ERROR: Requested mode is invalid" in "\n".join(qb.clean_lines(refused.serial)),
                      "no invalid-mode message")
    expect_frame_buffer(check, report, *ASKED_MODE)
    check.done()


CASES = {
    "default-vga": case_default_vga,
    "requests": case_requests,
    "bad-mode": case_bad_mode,
}
IMAGE = None


def main():
    global IMAGE
    with ub.case_from_argv(CASES, "quarn-uefi-gfx") as (case, IMAGE, work):
        case(work)


if __name__ == "__main__":
    main()
