#!/usr/bin/env python3
"""Opens the plug-in's editor in a real X window through the headless host and
checks what the X server shows, grabbed with xwd (the editor lives in the
plug-in's own child window, which a component snapshot of the host cannot see).

Run it under an X server, e.g.  xvfb-run -a -s "-screen 0 640x480x24" window_check.py ...
With --png it also writes the window, once a listener has made it say ON AIR,
as a PNG (the README's screenshot). A click (xdotool) then turns it to the
listen screen, whose QR code zbarimg must read as the URL the host printed,
and another click back; --listen-png writes the listen screen.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

BG = (0x1A, 0x1C, 0x1A)
TEXT = (0xB8, 0xB8, 0xB8)
DIM = (0x6A, 0x6E, 0x69)
YELLOW = (0xFF, 0xFF, 0x55)
GREEN = (0x55, 0xFF, 0x55)


def read_ppm(data):
    """Width, height and RGB rows of a binary PPM (P6, maxval 255)."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError("not an 8-bit P6 picture")
    pixels = data[pos + 1:]
    rows = [[tuple(pixels[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)] for y in range(h)]
    return w, h, rows


def grab(window):
    xwd = subprocess.run(["xwd", "-silent", "-id", window], check=True, capture_output=True).stdout
    return subprocess.run(["xwdtopnm"], input=xwd, check=True, capture_output=True).stdout


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    sys.exit("window_check: timed out waiting for " + what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--png", help="also write the window as a PNG here")
    parser.add_argument("--listen-png", help="also write the listen screen as a PNG here")
    args = parser.parse_args()

    log = tempfile.NamedTemporaryFile(mode="w+", suffix=".log", delete=False)
    host = subprocess.Popen([args.host, "--plugin", args.plugin, "--editor", "--seconds", "20"],
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True)
    failures = []

    try:
        def window_id():
            log.seek(0)
            m = re.search(r"editor window (0x[0-9a-f]+) (\d+)x(\d+)", log.read())
            if host.poll() is not None:
                log.seek(0)
                sys.exit("window_check: the host ended early:\n" + log.read())
            return m

        m = wait_for(window_id, 15, "the editor window")
        window = m.group(1)
        print("editor window", window, m.group(2) + "x" + m.group(3))

        def viewable():
            info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
            return "IsViewable" in info

        wait_for(viewable, 10, "the window to be mapped")

        # Sample the window for a little over a second: the first tick (250 ms) has
        # set the status, and the cursor blinks on and off every 500 ms.
        time.sleep(0.4)
        frames = []
        end = time.monotonic() + 1.3
        while time.monotonic() < end:
            frames.append(grab(window))
            time.sleep(0.08)

        w, h, rows = read_ppm(frames[-1])
        if (w, h) != (380, 220):
            failures.append("window is %dx%d, not 380x220" % (w, h))
        else:
            def expect(x, y, colour, what):
                if rows[y][x] != colour:
                    failures.append("%s at %d,%d is %s, not %s" % (what, x, y, rows[y][x], colour))

            expect(190, 0, TEXT, "header bar")
            expect(379, 25, TEXT, "header bar")
            expect(200, 171, BG, "background")
            expect(5, 100, BG, "background")

            def count(colour, y0, y1, picture=rows):
                return sum(1 for y in range(y0, y1) for x in range(w) if picture[y][x] == colour)

            if count(YELLOW, 74, 114) < 300:
                failures.append("no WAITING FOR PHONE in yellow on the status row")
            if count(YELLOW, 0, 60) + count(YELLOW, 130, 220) != 0:
                failures.append("yellow outside the status row")
            if count(DIM, 38, 58) < 50 or count(DIM, 122, 142) < 50 or count(DIM, 194, 220) < 15:
                failures.append("prompt, detail or footer text missing")

            # The cursor: some frames have a block of yellow more than others.
            yellow = sorted({count(YELLOW, 74, 114, read_ppm(f)[2]) for f in frames})
            print("yellow pixels on the status row per frame:", yellow)
            if len(yellow) < 2 or yellow[-1] - yellow[0] < 200:
                failures.append("the cursor did not blink across %d frames: %s" % (len(frames), yellow))

        # A phone: an MP3 listener on /stream. Within a few ticks the screen says ON AIR.
        phone = socket.create_connection(("127.0.0.1", 3000), timeout=5)
        phone.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        phone.setblocking(False)

        def on_air():
            try:
                while phone.recv(65536):
                    pass
            except BlockingIOError:
                pass
            frame = grab(window)
            _, _, picture = read_ppm(frame)
            green = sum(1 for y in range(74, 114) for x in range(380) if picture[y][x] == GREEN)
            return frame if green > 300 else None

        on_air_frame = wait_for(on_air, 5, "ON AIR after a listener connected")
        _, _, rows = read_ppm(on_air_frame)
        if any(rows[y][x] == YELLOW for y in range(220) for x in range(380)):
            failures.append("yellow left on the screen while ON AIR")
        phone.close()

        if args.png:
            png = subprocess.run(["pnmtopng"], input=on_air_frame, check=True, capture_output=True).stdout
            with open(args.png, "wb") as f:
                f.write(png)
            print("wrote", args.png)

        # A real click turns the window to the listen screen; a phone's camera
        # (here zbarimg) reads the address the host printed off its code.
        log.seek(0)
        said = re.search(r"Listen on your phone: (\S+)", log.read())
        url = said.group(1) if said else None

        def click():
            subprocess.run(["xdotool", "mousemove", "--window", window, "190", "150", "click", "1"], check=True)

        def decoded():
            frame = grab(window)
            png = subprocess.run(["pnmtopng"], input=frame, check=True, capture_output=True).stdout
            with tempfile.NamedTemporaryFile(suffix=".png") as f:
                f.write(png)
                f.flush()
                read = subprocess.run(["zbarimg", "--quiet", "--raw", f.name], capture_output=True)
            return (frame, png, read.stdout.decode().strip()) if read.returncode == 0 else None

        click()
        listen = wait_for(decoded, 5, "a QR code after a click")
        print("zbarimg reads", listen[2], "off the listen screen; the host printed", url)
        if url is None or listen[2] != url:
            failures.append("the code says %r, the host printed %r" % (listen[2], url))
        if args.listen_png:
            with open(args.listen_png, "wb") as f:
                f.write(listen[1])
            print("wrote", args.listen_png)

        click()

        def status_again():
            _, _, picture = read_ppm(grab(window))
            return sum(1 for y in range(74, 114) for x in range(380) if picture[y][x] in (GREEN, YELLOW)) > 300

        wait_for(status_again, 5, "the status screen after a second click")
        if decoded() is not None:
            failures.append("a code is still on the status screen")
    finally:
        if host.poll() is None:
            host.stdin.write("quit\n")
            host.stdin.flush()
            try:
                host.wait(10)
            except subprocess.TimeoutExpired:
                host.kill()
        log.close()
        os.unlink(log.name)

    if host.returncode not in (0, None):
        failures.append("host exited with %d" % host.returncode)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
