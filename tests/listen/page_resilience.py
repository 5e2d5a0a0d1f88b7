#!/usr/bin/python3
"""What a phone does to a playing /listen page, done to it in Chromium.

The built bundle runs in the headless host; headless Chromium, driven over
its DevTools protocol, opens the page through the tests' harness and taps.

    page_resilience.py --host build/tools/vorna-host --plugin <VORNA.vst3> \\
                       --scenario freeze|pause|outage|hangup

freeze: every script of the page stops for 5 s (the debugger holds them, as
        a locked phone or an app switch does) while the network goes on
        delivering: the page keeps its connection, ON AIR, and never says
        RECONNECTING...
pause:  the element is paused from outside the page (a phone call, another
        app): the page does not go on saying ON AIR in silence. It says
        PAUSED: TAP TO RESUME and gives the computer its speakers back, or
        plays on; a tap brings it back ON AIR.
outage: UDP is dropped (nftables) for 45 s while ON AIR: the page retries,
        and at no time holds more than two connections that are not closed;
        it comes back ON AIR by itself once UDP flows again.
hangup: UDP is dropped first, then the page is left: its DELETE reaches the
        session's address at /whep, and the computer's speakers come back.

It runs in a network namespace of its own (so as root), as browser_listen.py.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from devtools import DevToolsChromium  # noqa: E402

from peer_support import check, summary  # noqa: E402

LEFT_HZ, RIGHT_HZ = 440, 1000
PAUSED = "PAUSED: TAP TO RESUME"

BLOCK_UDP = """table inet vorna_block_udp {
    chain input { type filter hook input priority 0; policy accept; meta l4proto udp drop; }
}
"""


def block_udp():
    subprocess.run(["nft", "-f", "-"], input=BLOCK_UDP, text=True, check=True)


def unblock_udp():
    subprocess.run(["nft", "delete", "table", "inet", "vorna_block_udp"], stderr=subprocess.DEVNULL)


def on_air(s):
    return (s["state"] == "ON AIR" and s["media"] == "webrtc" and s["connection"] == "connected"
            and s["packetsReceived"] > 50 and not s["paused"])


def states(s):
    return [e["state"] for e in s["events"]["states"]]


def settle_on_air(snaps, host):
    """ON AIR, the host muted, and past the start-up handover."""
    s = snaps.wait(on_air, 40)
    if not check(s is not None, "the page is ON AIR after the tap"):
        print("        last snapshot:", snaps.latest())
        return None
    check(host.wait_level(lambda level: level < -90, 5), "the host is muted while the page plays")
    # A handover to a second connection, if the page makes one, is over by then.
    time.sleep(6)
    return snaps.wait(on_air, 5)


def scenario_freeze(browser, host, proxy, snaps):
    s = settle_on_air(snaps, host)
    if s is None:
        return
    before = len(states(s))
    t = time.monotonic()
    browser.call("Debugger.enable", page=True)
    browser.call("Debugger.pause", page=True)
    paused = browser.wait_event("Debugger.paused", t, 5)
    if not check(paused is not None, "the page's scripts are held by the debugger"):
        return
    frozen_at = time.monotonic()
    time.sleep(5)
    browser.call("Debugger.resume", page=True)
    print("        scripts held for %.1f s" % (time.monotonic() - frozen_at))

    # Its first ticks after the pause, and a few more.
    time.sleep(6)
    after = snaps.latest()
    shown = states(after)[before:]
    check(shown == [], "the page showed nothing new after the pause: %s" % shown)
    check(after["peers"] == s["peers"] and after["playing"] == s["playing"],
          "it kept the same connection (connections made %d before, %d after)" % (s["peers"], after["peers"]))
    later = snaps.wait(lambda x: on_air(x) and x["packetsReceived"] >= after["packetsReceived"] + 50, 5)
    check(later is not None, "it is ON AIR with packets rising")
    check(host.wait_level(lambda level: level < -90, 3), "the host stays muted")


def scenario_pause(browser, host, proxy, snaps):
    s = settle_on_air(snaps, host)
    if s is None:
        return
    proxy.commands.put("pause")
    t = time.monotonic()
    # Either the page says so, or it plays on: never ON AIR with a paused element.
    end = time.monotonic() + 4
    silent_on_air = 0
    outcome = None
    while time.monotonic() < end:
        x = snaps.wait(lambda x: True, 2)
        if x is None:
            continue
        if x["state"] == "ON AIR" and x["paused"] and x["sinceTap"] is not None:
            silent_on_air = max(silent_on_air, x["wall"] - t)
        if x["state"] == PAUSED or (x["state"] == "ON AIR" and not x["paused"] and x["wall"] - t > 1):
            outcome = x
    last = snaps.latest()
    print("        after the pause: %s, element %s" % (last["state"], "paused" if last["paused"] else "playing"))
    check(outcome is not None and (last["state"] == PAUSED or (last["state"] == "ON AIR" and not last["paused"])),
          "a pause from outside shows %s or plays on (%s)" % (PAUSED, last["state"]))
    check(silent_on_air < 1.0, "ON AIR with the element paused for %.1f s at most" % silent_on_air)
    if last["state"] == PAUSED:
        check(last["colour"] == "yellow", "%s is yellow" % PAUSED)
        check(host.wait_level(lambda level: level > -20, 5), "the computer's speakers come back while paused")
        proxy.commands.put("tap")
        back = snaps.wait(on_air, 30)
        check(back is not None, "a tap brings the page back ON AIR")
        check(host.wait_level(lambda level: level < -90, 5), "and the host is muted again")


def scenario_outage(browser, host, proxy, snaps):
    s = settle_on_air(snaps, host)
    if s is None:
        return
    block_udp()
    try:
        gone = snaps.wait(lambda x: x["state"] != "ON AIR", 15)
        check(gone is not None, "with UDP dropped the page leaves ON AIR (%s)" % (gone and gone["state"]))
        end = time.monotonic() + 45
        while time.monotonic() < end:
            time.sleep(1)
        during = snaps.latest()
        print("        connections made during the outage: %d; most live at once: %d; live now: %d"
              % (during["peers"] - s["peers"], during["mostLive"], during["live"]))
        check(during["peers"] - s["peers"] >= 3, "the page kept retrying (%d new connections)"
              % (during["peers"] - s["peers"]))
        check(during["mostLive"] <= 2, "never more than two live connections at once (%d)" % during["mostLive"])
        check(max(x["live"] for x in snaps.all) <= 2, "no snapshot saw more than two live")
    finally:
        unblock_udp()
    back = snaps.wait(on_air, 60)
    check(back is not None, "ON AIR by itself once UDP flows again")
    if back is not None:
        check(back["mostLive"] <= 2 and back["live"] <= 2, "still at most two live connections (%d now)" % back["live"])


def scenario_hangup(browser, host, proxy, snaps):
    s = settle_on_air(snaps, host)
    if s is None:
        return
    block_udp()
    try:
        time.sleep(1)
        check(host.wait_level(lambda level: level < -90, 2), "the host is still muted with the media path gone")
        t = time.monotonic()
        proxy.commands.put("leave")
        deleted = None
        end = time.monotonic() + 5
        while deleted is None and time.monotonic() < end:
            deleted = next((r for r in list(proxy.requests) if r[0] >= t and r[1] == "DELETE"), None)
            time.sleep(0.05)
        check(deleted is not None and deleted[2].startswith("/whep/"),
              "leaving the page sends DELETE to its session at /whep: %s" % (deleted,))
        left = time.monotonic()
        unmuted = host.wait_level(lambda level: level > -20, 5)
        check(unmuted, "the computer's speakers come back within 5 s of leaving")
        if unmuted:
            print("        unmuted %.2f s after leaving" % (time.monotonic() - left))
    finally:
        unblock_udp()


SCENARIOS = {"freeze": scenario_freeze, "pause": scenario_pause, "outage": scenario_outage,
             "hangup": scenario_hangup}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    host = Host(args.host, args.plugin, LEFT_HZ, RIGHT_HZ)
    proxy = Proxy()
    snaps = Snapshots(proxy)
    browser = None
    try:
        if check(wait_for_port(), "the plug-in serves port 3000"):
            check(host.wait_level(lambda level: level > -20, 10), "the host plays unmuted before anyone listens")
            browser = DevToolsChromium(proxy.url("?left=%d&right=%d" % (LEFT_HZ, RIGHT_HZ)))
            SCENARIOS[args.scenario](browser, host, proxy, snaps)
        snaps.drain()
        check(not snaps.errors, "no script error on the page: %s" % snaps.errors[:3])
    finally:
        if browser is not None:
            browser.close()
        host.stop()
        proxy.close()
        unblock_udp()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
