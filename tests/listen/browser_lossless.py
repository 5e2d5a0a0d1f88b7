#!/usr/bin/python3
"""A real browser plays the lossless lane from the /listen page's switch.

The built bundle runs in the headless host with a different tone on each
channel. Headless Chromium or Firefox ESR loads the page (through the listen
tests' proxy, which gives the harness the page's origin) and turns LOSSLESS on:

- the same <audio> element plays /stream.flac, and its currentTime advances;
- each channel's own tone stands at least 40 dB above the other's;
- the host is muted while it plays;
- the page shows LOSSLESS · 16-BIT · 48 KHZ · ≈ N S BEHIND;
- switched off, the page goes back to WebRTC and the plug-in counts no
  lossless listener any more.

- the first sound comes within 1 s of the switch, and no gap follows it in
  the first 3 s (the lane starts the player full);

It prints the tap-to-first-sound time, the gaps after it and what the page
estimates it is behind.

    browser_lossless.py --host build/tools/vorna-host --plugin <VORNA.vst3> --browser chromium|firefox
"""

import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, separation, wait_for_port  # noqa: E402

from peer_support import check, summary  # noqa: E402
from peer_support import status_page_listeners  # noqa: E402

LEFT_HZ, RIGHT_HZ = 440, 1000
GAP_WATCH_S = 3  # as the harness's GAP_WATCH_MS
FIRST_SOUND_MS = 1000
GAP_FAIL_MS = 120  # a player that starts empty stops for 200 ms and more
LINE = re.compile(r"LOSSLESS \u00b7 16-BIT \u00b7 48 KHZ \u00b7 \u2248 (\d+\.\d) S BEHIND")


def playing_flac(s):
    lv = s["levels"]
    return (s["state"] == "LOSSLESS" and s["media"] == "/stream.flac" and not s["paused"] and s["currentTime"] > 0.5
            and lv["left"]["rms"] > 0.01 and lv["right"]["rms"] > 0.01)


def run(args, host, proxy, snaps):
    check(host.wait_level(lambda level: level > -20, 10), "the host plays unmuted before anyone listens")
    browser = Browser(args.browser, proxy.url("?left=%d&right=%d" % (LEFT_HZ, RIGHT_HZ), page="lossless_harness.html"))
    try:
        s = snaps.wait(playing_flac, 40)
        if not check(s is not None, "%s: LOSSLESS on: the element plays /stream.flac with sound" % args.browser):
            print("        last snapshot:", json.dumps(snaps.latest()))
            return
        check(s["colour"] == "green", "%s: LOSSLESS is green" % args.browser)
        if s["firstSound"] is not None:
            print("        tap to first sound: %.0f ms" % s["firstSound"])
        # The lane starts a player full: the first sound soon after the switch,
        # and no gap after it while the player's buffer would otherwise be
        # building up. Wide margins: on a busy machine a late timer lengthens
        # what the page measures.
        check(s["firstSound"] is not None and s["firstSound"] <= FIRST_SOUND_MS,
              "%s: the first sound within %d ms of the switch" % (args.browser, FIRST_SOUND_MS))
        watched = snaps.wait(lambda x: x["gapWatchDone"], 10)
        if watched is not None:
            print("        gaps in the first %d s after it (start, length in ms): %s" % (GAP_WATCH_S, watched["gaps"]))
        long_gaps = [g for g in (watched or {}).get("gaps", []) if g[1] >= GAP_FAIL_MS]
        check(watched is not None and not long_gaps,
              "%s: no gap of %d ms or more in the first %d s after the first sound (%s)"
              % (args.browser, GAP_FAIL_MS, GAP_WATCH_S, long_gaps))

        later = snaps.wait(lambda x: x["media"] == "/stream.flac" and x["currentTime"] >= s["currentTime"] + 2.0, 8)
        check(later is not None, "%s: currentTime advances (%.2f s, then 2 s more)" % (args.browser, s["currentTime"]))

        best = snaps.wait(lambda x: playing_flac(x) and min(separation(x)) >= 40, 10)
        l, r = separation(best or snaps.latest())
        print("        left channel: own tone %.1f dB above the right's; right channel: %.1f dB above the left's" % (l, r))
        check(best is not None, "%s: each channel carries its own tone >= 40 dB above the other" % args.browser)

        check(host.wait_level(lambda level: level < -90, 5), "%s: the host's output is muted" % args.browser)

        line = snaps.wait(lambda x: LINE.fullmatch(x["detail"]) is not None, 5)
        if check(line is not None, "%s: the page shows 'LOSSLESS \u00b7 16-BIT \u00b7 48 KHZ \u00b7 \u2248 N S BEHIND' (%r)"
                 % (args.browser, snaps.latest()["detail"])):
            print("        page says: %s; buffered %.2f s ahead of currentTime"
                  % (line["detail"], line["bufferedEnd"] - line["currentTime"]))

        check(status_page_listeners() == 1, "the plug-in counts the page's lossless connection")

        # Off again: back to WebRTC in the same element.
        proxy.commands.put("switch")
        back = snaps.wait(lambda x: not x["switchOn"] and x["state"] == "ON AIR" and x["media"] == "webrtc", 40)
        check(back is not None, "%s: switched off, the page goes back to WebRTC (%s, %s)"
              % (args.browser, snaps.latest()["state"], snaps.latest()["media"]))
        end = time.monotonic() + 5
        while status_page_listeners() != 0 and time.monotonic() < end:
            time.sleep(0.1)
        check(status_page_listeners() == 0, "%s: and closes its /stream.flac connection" % args.browser)
        check(host.wait_level(lambda level: level < -90, 5), "%s: the host stays muted on WebRTC" % args.browser)
    finally:
        browser.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host = Host(args.host, args.plugin, LEFT_HZ, RIGHT_HZ)
    proxy = Proxy(pages={"/lossless_harness.html": os.path.join(HERE, "lossless_harness.html")})
    snaps = Snapshots(proxy)
    try:
        if check(wait_for_port(), "the plug-in serves port 3000"):
            run(args, host, proxy, snaps)
        snaps.drain()
        check(not snaps.errors, "no script error on the page: %s" % snaps.errors[:3])
    finally:
        host.stop()
        proxy.close()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
