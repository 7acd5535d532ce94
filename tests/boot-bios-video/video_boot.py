#!/usr/bin/env python3
"""Boot tests of the setup program's video step: vid_mode values given through QEMU's own
loader ("vga=" on its command line) with the standard VGA adapter and its VBE BIOS, and
the mode menu answered with keys through QMP once its prompt shows on COM1. The test
kernel reports the display_info record it received.

    video_boot.py CASE --image IMG
"""
import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot" / "lib"))
import quarnboot as qb  # noqa: E402

PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ENTER = "Enter a video mode or \"scan\" to scan for additional modes: "
SERIAL = "earlyprintk=serial,ttyS0,115200"  # the menu shows on COM1 too
TIMEOUT = 60

TEXT_80x25 = {"display.video_type": 1, "display.text_columns": 80, "display.text_rows": 25,
              "display.font_height": 16, "display.video_mode": 3, "display.fb_width": 0}


def boot(image, append, steps=(), timeout=TIMEOUT):
    """Boots with -vga std; each step waits for a text on COM1 (after the previous step's
    text) and then sends its keys. Ends when QEMU does, or at the timeout."""
    deadline = time.monotonic() + timeout
    with qb.Qemu(["-vga", "std", "-kernel", str(image), "-append", append], name="video", qmp=True) as machine:
        try:
            qmp = qb._Qmp(machine.qmp_path, deadline, machine.proc) if steps else None
            seen = 0
            for text, keys in steps:
                while time.monotonic() < deadline and machine.proc.poll() is None:
                    found = machine.serial_text().find(text, seen)
                    if found >= 0:
                        seen = found + len(text)
                        break
                    time.sleep(0.05)
                time.sleep(0.2)  # past the keyboard flush that follows the prompt
                for key in keys:
                    qmp.call("send-key", keys=[{"type": "qcode", "data": key}])
                    time.sleep(0.05)
            code, timed_out = machine.stop(max(deadline - time.monotonic(), 1))
        except (ConnectionError, OSError, RuntimeError):
            code, _ = machine.stop(0)
            timed_out = True
    return qb.Run(code, machine.output(), timed_out, machine.seconds(), machine.command)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--image", required=True, type=Path)
    args = parser.parse_args()
    check = qb.Checker(f"bios-video.{args.case}")
    case = args.case
    steps = ()
    printed = []  # lines the setup program must have shown on COM1

    if case == "normal":
        append, expected = "vga=normal", dict(TEXT_80x25, **{"hdr.vid_mode": 0xffff})
    elif case == "extended":
        append = "vga=ext"
        expected = dict(TEXT_80x25, **{"display.text_rows": 50, "display.font_height": 8, "hdr.vid_mode": 0xfffe})
    elif case == "vga-80x60":
        append = "vga=0x0f07"
        expected = dict(TEXT_80x25, **{"display.text_rows": 60, "display.font_height": 8, "hdr.vid_mode": 0x0f07})
    elif case == "vesa-640x480x16":
        append = "vga=0x311"
        expected = {"display.video_type": 0x23, "display.fb_width": 640, "display.fb_height": 480,
                    "display.fb_bits_per_pixel": 16, "display.fb_line_bytes": 1280,
                    "display.fb_base": lambda v: int(v, 0) >= 0x100000 and int(v, 0) % 4096 == 0,
                    "display.fb_size": lambda v: int(v, 0) > 0,
                    "display.red_size": 5, "display.red_position": 11, "display.green_size": 6,
                    "display.green_position": 5, "display.blue_size": 5, "display.blue_position": 0,
                    "display.vbe_mode_attributes": lambda v: int(v, 0) & 0x99 == 0x99,
                    "hdr.vid_mode": 0x311}
    elif case == "vesa-palette":
        append = "vga=0x301"  # 640x480, 8 bits per pixel
        expected = {"display.video_type": 0x23, "display.fb_bits_per_pixel": 8, "display.fb_width": 640,
                    "display.red_size": lambda v: int(v, 0) in (6, 8), "display.red_position": 0,
                    "display.green_position": 0, "display.blue_position": 0, "display.reserved_position": 0}
    elif case == "undefined-then-menu":
        # No driver takes 0x480: the prompt follows; Enter, then the first entry by its letter.
        append = f"vga=0x480 {SERIAL}"
        steps = ((PROMPT, ["ret"]), (ENTER, ["0", "ret"]))
        printed = ["Undefined video mode number: 480", PROMPT]
        expected = dict(TEXT_80x25, **{"hdr.vid_mode": 0})
    elif case == "menu-choice":
        # Enter at the prompt, then the second entry of the list (80x50) by its letter.
        append = f"vga=ask {SERIAL}"
        steps = ((PROMPT, ["ret"]), (ENTER, ["1", "ret"]))
        printed = [PROMPT, "Mode: Resolution:  Type: ", "0 F00   80x25      VGA", "1 F01   80x50      VGA"]
        expected = dict(TEXT_80x25, **{"display.text_rows": 50, "display.font_height": 8, "hdr.vid_mode": 1})
    else:
        raise SystemExit(f"unknown case {case}")

    run = boot(args.image, append, steps)
    report = check.report(run)
    check.expect(report, dict({"result": "pass"}, **expected))
    lines = qb.clean_lines(run.serial)
    for want in printed:
        check.expect_true(any(want in line for line in lines),
                          f"COM1 never showed {want!r}")
    return check.done()


if __name__ == "__main__":
    sys.exit(main())
