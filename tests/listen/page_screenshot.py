#!/usr/bin/python3
"""Takes the README's picture of the player page: the built bundle in the
headless host, Chromium showing http://10.77.0.1:3000/listen in a phone-sized
window on an Xvfb display, a real click on TAP TO LISTEN, and a grab of the
window once it says ON AIR (in a network namespace of its own, as root).

    xvfb-run -a -s "-screen 0 480x900x24" tests/listen/page_screenshot.py \\
        --host build/tools/vorna-host --plugin <VORNA.vst3> --png docs/listen-page.png
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402

WIDTH, HEIGHT = 390, 720


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--png", required=True)
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])

    host = Host(args.host, args.plugin)
    profile = tempfile.mkdtemp(prefix="vorna-shot-")
    browser = None
    try:
        if not wait_for_port():
            sys.exit("the plug-in did not open port 3000")
        browser = subprocess.Popen(
            ["chromium", "--no-sandbox", "--test-type", "--disable-gpu", "--no-first-run", "--disable-sync",
             "--disable-background-networking", "--disable-component-update", "--force-device-scale-factor=1",
             "--disable-features=WebRtcHideLocalIpsWithMdns,Translate", "--user-data-dir=" + profile,
             "--window-position=0,0", "--window-size=%d,%d" % (WIDTH, HEIGHT),
             "--app=http://10.77.0.1:3000/listen"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        window = None
        end = time.monotonic() + 30
        while window is None and time.monotonic() < end:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "VORNA"],
                                   capture_output=True, text=True).stdout.split()
            window = found[-1] if found else None
            time.sleep(0.5)
        if window is None:
            sys.exit("no browser window")

        time.sleep(3)  # the font and the first paint
        subprocess.run(["xdotool", "mousemove", "--window", window, str(WIDTH // 2), str(HEIGHT // 2),
                        "click", "1"], check=True)
        time.sleep(8)  # ON AIR, and a few of the page's once-a-second estimates

        xwd = subprocess.run(["xwd", "-silent", "-id", window], check=True, capture_output=True).stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, check=True, capture_output=True).stdout
        png = subprocess.run(["pnmtopng"], input=ppm, check=True, capture_output=True).stdout
        with open(args.png, "wb") as f:
            f.write(png)
        print("wrote", args.png)
    finally:
        if browser is not None:
            browser.kill()
            browser.wait()
        host.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
