#!/usr/bin/python3
"""A real browser opens the plug-in's /listen page and listens.

The built bundle runs in the headless host with a different tone on each
channel. Headless Chromium or Firefox ESR loads the page (through a proxy that
gives the test's harness the page's origin), presses its button and plays.

    browser_listen.py --host build/tools/vorna-host --plugin <VORNA.vst3> \\
                      --browser chromium|firefox --scenario play|fallback|timeout

play:     ON AIR in green; packets rising; sound; each channel's own tone at
          least 20 dB above the other's; the host muted; the page's own
          estimate shown; then the host re-prepares at 44100 Hz and the page
          comes back ON AIR by itself, and again after the network went
          away for a few seconds; leaving the page unmutes the host.
fallback: GStreamer without its WebRTC elements, so offers get 503: the page
          plays /stream in its <audio> element, says MP3 FALLBACK and keeps
          trying WebRTC; when the plug-in then goes away, RECONNECTING...
timeout:  offers are answered but UDP is dropped (nftables), so no connection
          ever comes up: the page falls back to /stream once its wait runs
          out; when UDP flows again it comes back ON AIR by itself and closes
          its /stream connection.
private, private_fallback, private_no_key: private mode (a vorna.conf of
          the test's own); the page opened from the code's URL plays over
          WebRTC, or over /stream?key= where GStreamer has no WebRTC elements,
          a new key unmutes the host within 1 s and the page asks for the
          code; opened without the key, it asks for the code and never mutes.
private_off: private mode, the page opened from the code's URL plays
          /stream?key=; private mode turned off and every lane closed, the
          page plays /stream and its LOSSLESS lane without the key, no reload.

It runs in a network namespace of its own (so as root), with the address and
default route a phone's Wi-Fi would give.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, separation, wait_for_port  # noqa: E402
from peer_support import status_page_listeners  # noqa: E402

from peer_support import check, now_ms, summary  # noqa: E402  (listen_support puts tests/ on the path)

LEFT_HZ, RIGHT_HZ = 440, 1000


def sounding(s):
    lv = s.get("levels") or {}
    return bool(lv) and lv["left"]["rms"] > 0.01 and lv["right"]["rms"] > 0.01


def stereo(s):
    l, r = separation(s)
    return l is not None and l >= 20 and r >= 20


def playing_webrtc(s):
    return (s["state"] == "ON AIR" and s["media"] == "webrtc" and s["connection"] == "connected"
            and s["packetsReceived"] > 100 and sounding(s))


def check_playing(snaps, host, browser, what):
    s = snaps.wait(playing_webrtc, 40)
    if not check(s is not None, "%s: ON AIR with packets and sound %s" % (browser, what)):
        last = snaps.latest()
        print("        last snapshot:", last)
        return None
    print("        on air %.1f s after the tap, %d packets" % (s["sinceTap"] / 1000, s["packetsReceived"]))
    check(s["colour"] == "green", "%s: ON AIR is green" % browser)

    # On one connection: the page may hand over to a second one meanwhile.
    base = {"peers": s["peers"], "packets": s["packetsReceived"]}

    def rising(x):
        if x["peers"] != base["peers"]:
            base.update(peers=x["peers"], packets=x["packetsReceived"])
        return x["packetsReceived"] >= base["packets"] + 50

    later = snaps.wait(rising, 8)
    check(later is not None, "%s: packetsReceived keeps rising %s" % (browser, what))

    best = snaps.wait(lambda x: playing_webrtc(x) and stereo(x), 15)
    l, r = separation(best or snaps.latest())
    print("        left channel: own tone %s dB above the right's; right channel: %s dB above the left's"
          % (None if l is None else round(l, 1), None if r is None else round(r, 1)))
    check(best is not None, "%s: each channel carries its own tone >= 20 dB above the other %s" % (browser, what))
    if s.get("audioLevel") is not None:
        check(any((x.get("audioLevel") or 0) > 0 for x in snaps.all[-20:]), "%s: inbound audioLevel above 0" % browser)

    check(host.wait_level(lambda level: level < -90, 5), "%s: the host's output is muted %s" % (browser, what))
    return s


def check_sender_reports(snaps, browser):
    """What the browser makes of the plug-in's sender reports: between two of
    them the packet count moves on with the reports' own time (100 packets a
    second), the last count stands between what had arrived when it came and
    what has arrived now, and its bytes per packet are the payload's."""
    def reported(x):
        r = x.get("senderReport")
        return r is not None and r["packetsSent"] > 0 and r["remoteTimestamp"] > 0 and x["packetsReceived"] > 0

    first = snaps.wait(reported, 30)
    second = first and snaps.wait(lambda x: reported(x) and x["senderReport"]["remoteTimestamp"]
                                  > first["senderReport"]["remoteTimestamp"] + 1000, 30)
    if not check(second is not None, "%s: two sender reports a second or more apart" % browser):
        print("        last snapshot's report:", (snaps.latest() or {}).get("senderReport"))
        return
    a, b = first["senderReport"], second["senderReport"]
    span_ms = b["remoteTimestamp"] - a["remoteTimestamp"]
    counted = b["packetsSent"] - a["packetsSent"]
    print("        sender reports %.0f ms apart: %d packets, %d bytes in the last; %d packets, %d bytes arrived by then"
          % (span_ms, counted, b["bytesSent"], second["packetsReceived"], second["bytesReceived"]))
    check(abs(counted - span_ms / 10.0) <= 20,
          "%s: the reports count 100 packets a second of their own time (%d in %.0f ms)" % (browser, counted, span_ms))
    # Each snapshot's report arrived before it was taken, and after the last
    # snapshot that did not have it yet: at most a report interval earlier.
    check(second["packetsReceived"] - 1000 <= b["packetsSent"] <= second["packetsReceived"] + 5,
          "%s: the last report's count stands among what arrived (%d of %d)"
          % (browser, b["packetsSent"], second["packetsReceived"]))
    if second["bytesReceived"] > 0 and b["bytesSent"] > 0:
        ratio = (b["bytesSent"] / b["packetsSent"]) / (second["bytesReceived"] / second["packetsReceived"])
        check(0.8 < ratio < 1.25, "%s: the report's bytes per packet match what arrived (%.2f)" % (browser, ratio))


def scenario_play(args, host, proxy, snaps):
    check(host.wait_level(lambda level: level > -20, 10), "the host plays unmuted before anyone listens")
    browser = Browser(args.browser, proxy.url("?left=%d&right=%d" % (LEFT_HZ, RIGHT_HZ)))
    try:
        first = snaps.wait(lambda s: True, 60)
        if not check(first is not None, "%s: the harness loaded /listen" % args.browser):
            return
        check(first["font"] is True or snaps.wait(lambda s: s["font"] is True, 10) is not None,
              "%s: the page is drawn in VT323 from /vt323.ttf" % args.browser)
        check(first["whep"] == first["origin"] + "/whep",
              "%s: the page gives WHEP players its address: %r" % (args.browser, first["whep"]))

        s = check_playing(snaps, host, args.browser, "")
        if s is None:
            return
        check_sender_reports(snaps, args.browser)
        fmtp = [l for l in s["offerFmtp"] if "stereo=1" in l and "sprop-stereo=1" in l]
        check(len(fmtp) >= 1, "%s: the page's own offer asks for stereo Opus: %s" % (args.browser, s["offerFmtp"]))

        estimate = snaps.wait(lambda x: re.fullmatch(r"\u2248 \d+ MS BEHIND \u00b7 \d+ LOST", x["detail"]) is not None, 5)
        if check(estimate is not None, "%s: the page shows its estimate, '\u2248 N MS BEHIND \u00b7 N LOST'" % args.browser):
            print("        page says:", estimate["detail"])

        # The DAW changes the session's rate: the plug-in restarts its stream and
        # drops every peer. The page must find its way back without a tap.
        peers_before = s["peers"]
        # The page's own record of every state it showed, not the snapshots: a
        # snapshot waits for the browser's statistics, which a busy Firefox may
        # hold back for longer than the page stays RECONNECTING...
        def reconnects(x):
            return sum(1 for e in x["events"]["states"] if e["state"] == "RECONNECTING...")
        # A Chromium page that started far behind may be handing over to a
        # second connection just then, one it made before the restart; when
        # that one reaches the restarted plug-in, the page moves onto it
        # without ever leaving ON AIR.
        latest = snaps.latest()
        before, playing_at_restart = reconnects(latest), latest["playing"]
        host.send("prepare 44100")
        away = snaps.wait(lambda x: reconnects(x) > before or x["playing"] not in (-1, playing_at_restart), 20)
        check(away is not None,
              "%s: the page leaves the connection the plug-in dropped (now %s)"
              % (args.browser, snaps.latest()["state"] if snaps.latest() else None))
        if away is None:
            print("        states the page showed:", [e["state"] for e in (snaps.latest() or {"events": {"states": []}})["events"]["states"]])
        else:
            print("        the page %s" % ("said RECONNECTING..." if reconnects(away) > before
                                          else "moved onto a new connection while ON AIR"))
        back = check_playing(snaps, host, args.browser, "after the host re-prepared at 44100 Hz")
        if back is not None:
            check(back["peers"] > peers_before, "%s: it came back on a new connection, without a tap" % args.browser)
            print("        back on air %.1f s after the re-prepare" % ((back["wall"] - away["wall"]) if away else -1))

        # The phone's Wi-Fi goes away for a few seconds and comes back: the
        # page finds its way back by itself again.
        peers_before = snaps.latest()["peers"]
        subprocess.run(["ip", "link", "set", "vorna0", "down"], check=True)
        lost = snaps.wait(lambda x: x["state"] != "ON AIR", 12)
        time.sleep(max(0.0, 6.0 - (time.monotonic() - (lost["wall"] if lost else time.monotonic()))))
        subprocess.run(["ip", "link", "set", "vorna0", "up"], check=True)
        subprocess.run(["ip", "route", "replace", "default", "dev", "vorna0"], check=True)
        check(lost is not None, "%s: with the Wi-Fi gone the page leaves ON AIR (%s)"
              % (args.browser, lost and lost["state"]))
        again = check_playing(snaps, host, args.browser, "after the Wi-Fi came back")
        if again is not None:
            check(again["peers"] > peers_before, "%s: on a new connection, without a tap" % args.browser)

        # Leaving the page hangs up at once; the host's speakers come back.
        proxy.commands.put("leave")
        t0 = time.monotonic()
        check(host.wait_level(lambda level: level > -20, 5), "%s: leaving the page unmutes the host within 5 s"
              % args.browser)
        print("        unmuted %.1f s after leaving" % (time.monotonic() - t0))
    finally:
        browser.close()


def scenario_fallback(args, host, proxy, snaps):
    browser = Browser(args.browser, proxy.url())
    try:
        s = snaps.wait(lambda x: x["state"] == "MP3 FALLBACK", 30)
        if not check(s is not None, "%s: the page says MP3 FALLBACK when offers get 503" % args.browser):
            print("        last snapshot:", snaps.latest())
            return
        print("        MP3 FALLBACK %.1f s after the tap" % (s["sinceTap"] / 1000))
        check(s["colour"] == "red", "%s: MP3 FALLBACK is red" % args.browser)
        check(s["media"] == "/stream", "%s: the same <audio> element plays /stream (%s)" % (args.browser, s["media"]))

        progressing = snaps.wait(lambda x: x["media"] == "/stream" and not x["paused"] and x["currentTime"] > 1.0, 20)
        check(progressing is not None, "%s: the MP3 stream plays (currentTime passes 1 s)" % args.browser)
        if progressing is not None:
            later = snaps.wait(lambda x: x["currentTime"] >= progressing["currentTime"] + 2.0, 6)
            check(later is not None, "%s: and keeps playing" % args.browser)
        check(host.wait_level(lambda level: level < -90, 5), "%s: the host is muted while the MP3 plays" % args.browser)

        retries = snaps.wait(lambda x: x["peers"] >= s["peers"] + 2, 20)
        check(retries is not None, "%s: WebRTC is tried again in the background" % args.browser)
        check(snaps.latest()["state"] == "MP3 FALLBACK", "%s: and the page stays on the MP3 meanwhile" % args.browser)

        # The plug-in goes away altogether (removed from the track, the DAW quit).
        host.stop()
        gone = snaps.wait(lambda x: x["state"] == "RECONNECTING...", 15)
        check(gone is not None and gone["colour"] == "yellow",
              "%s: with the plug-in gone the page says RECONNECTING..." % args.browser)
        still = snaps.wait(lambda x: x["state"] != "RECONNECTING...", 6)
        check(still is None or still["state"] in ("MP3 FALLBACK", "RECONNECTING..."),
              "%s: and keeps trying (%s)" % (args.browser, still and still["state"]))
    finally:
        browser.close()


# Every UDP datagram in the test's namespace is dropped: ICE's checks and the
# media with them, while the offers and /stream go over TCP as before.
BLOCK_UDP = """table inet vorna_block_udp {
    chain input { type filter hook input priority 0; policy accept; meta l4proto udp drop; }
}
"""


def nft(*args, stdin=None):
    subprocess.run(["nft"] + list(args), input=stdin, text=True, check=True)


def scenario_timeout(args, host, proxy, snaps):
    check(status_page_listeners() == 0, "no /stream listener before the page")
    nft("-f", "-", stdin=BLOCK_UDP)
    browser = Browser(args.browser, proxy.url())
    try:
        s = snaps.wait(lambda x: x["state"] == "MP3 FALLBACK", 40)
        if not check(s is not None, "%s: the page says MP3 FALLBACK when no connection comes up" % args.browser):
            print("        last snapshot:", snaps.latest())
            return
        print("        MP3 FALLBACK %.1f s after the tap, the connection %s" % (s["sinceTap"] / 1000, s["connection"]))
        # Only an answered offer gives ICE a far end to check ("connecting");
        # an offer refused or never answered leaves its connection "new".
        before = [x["connection"] for x in snaps.all if x["t"] <= s["t"]]
        check("connecting" in before and "connected" not in before,
              "%s: its offer was answered and the connection never came up: %s"
              % (args.browser, sorted(set(before))))
        check(s["sinceTap"] >= 7000, "%s: it fell back when its wait ran out, not at once (%.1f s)"
              % (args.browser, s["sinceTap"] / 1000))
        progressing = snaps.wait(lambda x: x["media"] == "/stream" and not x["paused"] and x["currentTime"] > 1.0, 20)
        check(progressing is not None, "%s: the MP3 stream plays (currentTime passes 1 s)" % args.browser)
        check(status_page_listeners() == 1, "the plug-in counts the page's /stream connection")
        check(snaps.latest()["state"] == "MP3 FALLBACK", "%s: still on the MP3 while UDP is dropped" % args.browser)

        nft("delete", "table", "inet", "vorna_block_udp")
        back = snaps.wait(playing_webrtc, 60)
        if not check(back is not None, "%s: ON AIR by itself once UDP flows again" % args.browser):
            print("        last snapshot:", snaps.latest())
            return
        check(back["colour"] == "green", "%s: ON AIR is green" % args.browser)
        end = time.monotonic() + 5
        while status_page_listeners() != 0 and time.monotonic() < end:
            time.sleep(0.1)
        check(status_page_listeners() == 0, "%s: the page closed its /stream connection once ON AIR" % args.browser)
        check(host.wait_level(lambda level: level < -90, 5), "%s: the host stays muted on WebRTC" % args.browser)
    finally:
        browser.close()
        subprocess.run(["nft", "delete", "table", "inet", "vorna_block_udp"], stderr=subprocess.DEVNULL)


PRIVATE_URL = re.compile(r"^Listen on your phone: (http://[0-9.]+:3000/listen)#key=([0-9a-f]{32})$")


def printed_keys(host, seconds=10.0):
    """The keys in the phone's URLs the host printed. It prints them once it
    sees the service served, which may come a moment after the port answers."""
    def keys():
        with host.lock:
            return [m.group(2) for m in (PRIVATE_URL.match(l) for l in host.lines) if m]
    deadline = time.monotonic() + seconds
    while not keys() and time.monotonic() < deadline:
        time.sleep(0.05)
    return keys()


def ask_for_code(x):
    return x["state"] == "ASK FOR THE CODE"


def check_never_muted(host, since_ms, what):
    levels = [level for (_, level) in host.levels_after(since_ms)]
    check(bool(levels) and min(levels) > -20, "%s: the host was never muted (lowest %s dBFS)"
          % (what, min(levels) if levels else None))


def scenario_private_no_key(args, host, proxy, snaps):
    """Private mode: the page opened without the code's fragment."""
    check(host.wait_level(lambda level: level > -20, 10), "the host plays unmuted before anyone listens")
    start = now_ms()
    browser = Browser(args.browser, proxy.url())
    try:
        s = snaps.wait(ask_for_code, 30)
        if not check(s is not None, "%s: without the key the page says ASK FOR THE CODE" % args.browser):
            print("        last snapshot:", snaps.latest())
            return
        time.sleep(3)  # the harness has tapped the button meanwhile
        check(ask_for_code(snaps.latest()) and snaps.latest()["peers"] == 0 and snaps.latest()["media"] == "none",
              "%s: and it stays so after a tap, with no connection made" % args.browser)
        check_never_muted(host, start, args.browser)
    finally:
        browser.close()


def scenario_private(args, host, proxy, snaps):
    """Private mode, the page opened from the code's URL: it plays over WebRTC
    (or, with --scenario private_fallback, over the MP3 stream); a new key
    drops it within 1 s and unmutes the host, and it asks for the code."""
    keys = printed_keys(host)
    if not check(len(keys) == 1, "the host prints the code's URL with the key: %r" % keys):
        return
    key = keys[0]
    browser = Browser(args.browser, proxy.url("?left=%d&right=%d&fragment=key=%s" % (LEFT_HZ, RIGHT_HZ, key)))
    try:
        first = snaps.wait(lambda s: True, 60)
        if not check(first is not None, "%s: the harness loaded /listen#key=..." % args.browser):
            return
        if args.scenario == "private":
            s = check_playing(snaps, host, args.browser, "with the key")
            if s is None:
                return
        else:
            s = snaps.wait(lambda x: x["state"] == "MP3 FALLBACK" and x["media"].startswith("/stream?key=")
                           and not x["paused"] and x["currentTime"] > 1.0, 40)
            if not check(s is not None, "%s: the MP3 fallback plays /stream with the key" % args.browser):
                print("        last snapshot:", snaps.latest())
                return
            check(host.wait_level(lambda level: level < -90, 5), "%s: the host is muted" % args.browser)

        t0 = now_ms()
        host.send("newkey")
        back = host.first_level_after(t0, lambda level: level > -20, 5)
        check(back is not None and back < 1000, "%s: a new key unmutes the host within 1 s (%s ms)" % (args.browser, back))
        asked = snaps.wait(ask_for_code, 30)
        check(asked is not None, "%s: the page, on the old key, then says ASK FOR THE CODE" % args.browser)
        time.sleep(2)
        check_never_muted(host, now_ms() - 1500, args.browser + " after asking")
    finally:
        browser.close()


def advancing(path):
    """A predicate that holds once the element has played path for 1 s on end."""
    since = {}

    def playing(x):
        if x["media"] != path or x["paused"]:
            since.clear()
            return False
        since.setdefault("t", x["currentTime"])
        return x["currentTime"] >= since["t"] + 1.0
    return playing


def scenario_private_off(args, host, proxy, snaps):
    """Private mode, the page opened from the code's URL plays /stream?key=
    (GStreamer has no WebRTC elements); then private mode is turned off and
    the host re-prepares, which closes every lane: the page, never reloaded,
    plays /stream again without the key, and its LOSSLESS switch plays
    /stream.flac (an open service routes a stream's path with a key nowhere)."""
    keys = printed_keys(host)
    if not check(len(keys) == 1, "the host prints the code's URL with the key: %r" % keys):
        return
    key = keys[0]
    browser = Browser(args.browser, proxy.url("?left=%d&right=%d&fragment=key=%s" % (LEFT_HZ, RIGHT_HZ, key)))
    try:
        with_key = advancing("/stream?key=" + key)
        s = snaps.wait(lambda x: with_key(x) and x["state"] == "MP3 FALLBACK", 40)
        if not check(s is not None, "%s: the MP3 fallback plays /stream with the key" % args.browser):
            print("        last snapshot:", snaps.latest())
            return

        host.send("private off")
        time.sleep(0.5)
        host.send("prepare 44100")
        s = snaps.wait(advancing("/stream"), 40)
        if not check(s is not None, "%s: private off, the page plays /stream again without the key, no reload"
                     % args.browser):
            print("        last snapshot:", {k: snaps.latest()[k] for k in ("state", "media", "paused", "currentTime")})
            return
        check(host.wait_level(lambda level: level < -90, 5), "%s: and the host is muted" % args.browser)

        proxy.commands.put("lossless")
        flac = advancing("/stream.flac")
        s = snaps.wait(lambda x: flac(x) and x["state"] == "LOSSLESS", 40)
        if not check(s is not None, "%s: its LOSSLESS switch plays /stream.flac without the key" % args.browser):
            print("        last snapshot:", {k: snaps.latest()[k] for k in ("state", "media", "paused", "currentTime")})
            return
        check(host.wait_level(lambda level: level < -90, 5), "%s: and the host is muted" % args.browser)
    finally:
        browser.close()


SCENARIOS = {"play": scenario_play, "fallback": scenario_fallback, "timeout": scenario_timeout,
             "private": scenario_private, "private_fallback": scenario_private, "private_no_key": scenario_private_no_key,
             "private_off": scenario_private_off}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    args = ap.parse_args()

    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    env = dict(os.environ)
    empty = None
    home = None
    if args.scenario.startswith("private"):
        # Private mode from a settings file of the test's own.
        home = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(home.name, "vorna"), mode=0o700)
        with open(os.path.join(home.name, "vorna", "vorna.conf"), "w") as f:
            f.write("private = on\n")
        env["XDG_CONFIG_HOME"] = home.name
    if args.scenario in ("fallback", "private_fallback", "private_off"):
        # A GStreamer that finds no plug-in at all, so webrtcbin cannot be made.
        empty = tempfile.TemporaryDirectory()
        env.update(GST_PLUGIN_SYSTEM_PATH_1_0=empty.name, GST_PLUGIN_PATH_1_0=empty.name,
                   GST_REGISTRY_1_0=os.path.join(empty.name, "registry.bin"))

    # The private scenarios time the unmute: a status line every 50 ms.
    host = Host(args.host, args.plugin, LEFT_HZ, RIGHT_HZ, env=env,
                extra=["--status-ms", "50"] if args.scenario.startswith("private") else [])
    proxy = Proxy()
    snaps = Snapshots(proxy)
    try:
        if check(wait_for_port(), "the plug-in serves port 3000"):
            SCENARIOS[args.scenario](args, host, proxy, snaps)
        snaps.drain()
        check(not snaps.errors, "no script error on the page: %s" % snaps.errors[:3])
    finally:
        host.stop()
        proxy.close()
        if empty is not None:
            empty.cleanup()
        if home is not None:
            home.cleanup()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
