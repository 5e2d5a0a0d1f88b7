#!/usr/bin/env python3
"""The NOTES screen in a real X window: the headless host opens the editor,
a note is posted, two real clicks (xdotool) turn the window past the listen
screen to NOTES, and xwd grabs it: the note's position glows green and its
sender yellow on the first row, and there is no QR code. A second note posted
while the screen is up takes the first row, newest first; how long it took to
show is printed (the goal is within a second; a benchmark, not a bound).

Run it under an X server: xvfb-run -a -s "-screen 0 640x480x24" notes_window_check.py ...
With --png it writes the NOTES screen as a PNG.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_check import GREEN, YELLOW, grab, read_ppm, wait_for  # noqa: E402

import re  # noqa: E402

# The body's first note row at 380x220, below the prompt and above the status
# screen's status row (whose WAITING FOR PHONE is yellow too).
FIRST_ROW = (60, 74)


def post_note(position, name, text):
    body = json.dumps({"position": position, "playing": True, "name": name, "text": text}).encode()
    with socket.create_connection(("127.0.0.1", 3000), timeout=5) as s:
        s.sendall(b"POST /notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body)
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.split(b"\r\n", 1)[0]


def count(picture, colour, y0, y1):
    return sum(1 for y in range(y0, y1) for x in range(380) if picture[y][x] == colour)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--png", help="also write the NOTES screen as a PNG here")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="vorna-notes-window-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    log = tempfile.NamedTemporaryFile(mode="w+", suffix=".log", delete=False)
    host = subprocess.Popen([args.host, "--plugin", args.plugin, "--editor", "--seconds", "30"],
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True, env=env)
    failures = []

    try:
        def window_id():
            log.seek(0)
            m = re.search(r"editor window (0x[0-9a-f]+) (\d+)x(\d+)", log.read())
            if host.poll() is not None:
                log.seek(0)
                sys.exit("notes_window_check: the host ended early:\n" + log.read())
            return m

        window = wait_for(window_id, 15, "the editor window").group(1)
        wait_for(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", window], capture_output=True,
                                                        text=True).stdout, 10, "the window to be mapped")
        wait_for(lambda: post_note(83.46, "Ann", "the bass booms in the kitchen at the second chorus")
                 == b"HTTP/1.1 200 OK", 10, "the first note to be taken")

        def click():
            subprocess.run(["xdotool", "mousemove", "--window", window, "190", "150", "click", "1"], check=True)

        def has_code():
            png = subprocess.run(["pnmtopng"], input=grab(window), check=True, capture_output=True).stdout
            with tempfile.NamedTemporaryFile(suffix=".png") as f:
                f.write(png)
                f.flush()
                return subprocess.run(["zbarimg", "--quiet", "--raw", f.name], capture_output=True).returncode == 0

        # The window takes clicks once its first ticks have drawn it.
        time.sleep(1.5)
        click()
        wait_for(has_code, 5, "the listen screen after a click")
        click()

        def notes_shown():
            frame = grab(window)
            _, _, picture = read_ppm(frame)
            return (frame, picture) if count(picture, GREEN, *FIRST_ROW) > 15 and count(picture, YELLOW, *FIRST_ROW) > 10 else None

        frame, picture = wait_for(notes_shown, 5, "the NOTES screen after two clicks")
        print("NOTES screen: %d green and %d yellow pixels on the first row"
              % (count(picture, GREEN, *FIRST_ROW), count(picture, YELLOW, *FIRST_ROW)))
        if has_code():
            failures.append("a QR code on the NOTES screen")

        before = [row[:] for row in picture[FIRST_ROW[0]:FIRST_ROW[1]]]
        posted = time.monotonic()
        status = post_note(200.0, "Bo", "hats too harsh")
        if status != b"HTTP/1.1 200 OK":
            failures.append("the second note got %r" % status)

        def changed():
            frame = grab(window)
            _, _, now = read_ppm(frame)
            return frame if now[FIRST_ROW[0]:FIRST_ROW[1]] != before else None

        frame = wait_for(changed, 5, "the second note on the first row")
        print("the second note showed %.0f ms after its POST" % ((time.monotonic() - posted) * 1000))
        if args.png:
            png = subprocess.run(["pnmtopng"], input=frame, check=True, capture_output=True).stdout
            with open(args.png, "wb") as f:
                f.write(png)
            print("wrote", args.png)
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
        shutil.rmtree(home, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
