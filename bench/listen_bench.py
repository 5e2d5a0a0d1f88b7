#!/usr/bin/python3
"""How fast the /listen page plays, and how close to live, in real browsers.

Each run starts the headless host with the built bundle, opens the page in a
fresh headless Chromium or Firefox ESR (through the tests' harness, which taps
the button and watches the page), and follows it for --seconds after the tap:

- tap-to-sound: from the tap to the first non-silent sample of the stream the
  page's <audio> element plays (read by an analyser on that stream);
- tap-to-settled: from the tap until the jitter-buffer delay, taken over each
  second, stays below 80 ms for the rest of the run;
- the page's own estimate ("N MS BEHIND") at the end;
- jitterBufferDelay / jitterBufferEmittedCount, over the last 5 s and since the
  connection in use started.

With --webkit, instead: the page in WebKitGTK under Xvfb (tests/listen/
webkit_listen.py's window, tapped with a real click), which has no WebRTC and
so plays the MP3 stream: tap to the first non-silent sample the element
plays, read by an analyser on it.

With --lossy, instead: listening over lossy Wi-Fi. UDP packets are dropped in
both directions by nftables (tests/support/lossy_net.py) for --seconds once the
player is on air, at 0 %, 3 % at random, 3 % in bursts of 2-3 and 8 % at
random, for the page as shipped, the page without its request for NACK, and a
WHEP player that sends Chromium's own offer (tests/support/whep_player.html),
all in Chromium; and the page in Firefox ESR at 0 % and 3 %. Per run: samples
concealed per million, the jitter-buffer delay per sample over the window, and
packets lost for good.

Run by scripts/bench (`--only listen`, `--only lossy`), or alone as root (it
makes a network namespace of its own), e.g. for an experiment on the page:

    bench/listen_bench.py --build build --browser chromium --runs 3 [--variant NAME]
    bench/listen_bench.py --build build --lossy [--seconds 25]
    bench/listen_bench.py --build build --webkit --runs 3
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "listen"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from listen_support import Browser, Host, Proxy, Snapshots, in_private_network, wait_for_port  # noqa: E402
from lossy_listen import measure_case, stripped  # noqa: E402

SETTLED_MS = 80.0

# Other ways the page could start its playback, for comparing against the
# page as shipped ("shipped"). Each rewrites the page's script as served.
ATTACH_ON_TRACK = ('pc.ontrack = e => { if (!s.stream.getTracks().includes(e.track)) s.stream.addTrack(e.track); };',
                   'pc.ontrack = e => { if (!s.stream.getTracks().includes(e.track)) s.stream.addTrack(e.track);'
                   ' audio.srcObject = s.stream; play(); };')
VARIANTS = {
    "shipped": [],
    # The element gets the stream as soon as the track exists, before media flows.
    "attach-on-track": [ATTACH_ON_TRACK, ("audio.srcObject = s.stream;\n    play();\n    show(\"ON AIR\"",
                                          "if (audio.srcObject !== s.stream) audio.srcObject = s.stream;\n    play();\n    show(\"ON AIR\"")],
    # As above, then the stream attached afresh a second after the connection is up.
    "reattach-after-1s": [ATTACH_ON_TRACK, ("audio.srcObject = s.stream;\n    play();\n    show(\"ON AIR\"",
                                            "setTimeout(() => { if (session === s) { audio.srcObject = null; audio.srcObject = s.stream; play(); } }, 1000);\n"
                                            "    play();\n    show(\"ON AIR\"")],
    # The element plays the session's (still empty) stream from the start of
    # the attempt; the track joins that stream when it arrives.
    "attach-at-connect": [("      session = s;\n", "      session = s;\n      audio.srcObject = s.stream; play();\n"),
                          ("audio.srcObject = s.stream;\n    play();\n    show(\"ON AIR\"",
                           "if (audio.srcObject !== s.stream) audio.srcObject = s.stream;\n    play();\n    show(\"ON AIR\"")],
    # The page as shipped without its handover to a second connection.
    "no-handover": [("const HANDOVER_ABOVE_MS = 120;", "const HANDOVER_ABOVE_MS = 0;")],
    # The page as it was: the browser asked to hold 70 ms, room for a resend.
    "hint-70": [('pc.addTransceiver("audio", { direction: "recvonly" });',
                 'const receiver = pc.addTransceiver("audio", { direction: "recvonly" }).receiver;'
                 ' if ("jitterBufferTarget" in receiver) receiver.jitterBufferTarget = 70;'
                 ' else if ("playoutDelayHint" in receiver) receiver.playoutDelayHint = 0.07;')],
    # The page as shipped, but its offer leaves NACK out, as browsers do by themselves.
    "no-nack": [('if (!lines.includes("a=rtcp-fb:" + pt + " nack")) out.push("a=rtcp-fb:" + pt + " nack");', "")],
}

LOSSY_CASES = ("none", "random", "bursts", "eight")
LOSSY_PLAYERS = {"page": ("harness.html", "shipped"), "page-no-nack": ("harness.html", "no-nack"),
                 "whep": ("whep_player.html", "shipped"), "page-no-red": ("harness.html", "shipped")}
# What the test's proxy takes out of a player's offer on its way to the plug-in.
OFFER_FILTERS = {"page-no-red": lambda sdp: stripped(sdp, nack=False)}


def page_filter(variant):
    edits = VARIANTS[variant]
    if not edits:
        return None

    def apply(text):
        for old, new in edits:
            if old not in text:
                raise RuntimeError("variant %s no longer matches the page" % variant)
            text = text.replace(old, new)
        return text
    return apply


def per_second(snaps):
    """(seconds since tap, jitter-buffer delay per emitted sample in ms) over
    successive windows of about a second."""
    points = [s for s in snaps if s.get("sinceTap") is not None and s["jitterBufferEmittedCount"] > 0]
    out, last = [], None
    for s in points:
        # A new connection (the page's handover, a reconnect) starts its counters afresh.
        if last is None or s["peers"] != last["peers"]:
            last = s
            continue
        if s["sinceTap"] - last["sinceTap"] >= 950:
            d = s["jitterBufferEmittedCount"] - last["jitterBufferEmittedCount"]
            if d > 0:
                out.append((s["sinceTap"] / 1000.0,
                            1000.0 * (s["jitterBufferDelay"] - last["jitterBufferDelay"]) / d))
            last = s
    return out


def one_run(build, browser, variant, seconds, log):
    host_path = os.path.join(build, "tools", "vorna-host")
    bundle = os.path.join(build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3")
    host = Host(host_path, bundle, 440, 1000)
    proxy = Proxy(page_filter(variant))
    snaps = Snapshots(proxy)
    b = None
    try:
        if not wait_for_port():
            raise RuntimeError("the plug-in did not open port 3000")
        b = Browser(browser, proxy.url())
        end = time.monotonic() + 60
        while time.monotonic() < end:
            s = snaps.latest()
            if s and s.get("sinceTap") is not None and s["sinceTap"] >= seconds * 1000:
                break
            time.sleep(0.2)
    finally:
        if b:
            b.close()
        host.stop()
        proxy.close()

    all_snaps = snaps.all
    if not all_snaps or all_snaps[-1].get("sinceTap") is None:
        raise RuntimeError("no report from the page")
    last = all_snaps[-1]
    series = per_second(all_snaps)
    settled = None
    for i, (t, _) in enumerate(series):
        if all(v < SETTLED_MS for _, v in series[i:]):
            settled = series[i - 1][0] * 1000 if i > 0 else t * 1000
            break
    # The last 5 s as one window, and the whole run.
    tail = [s for s in all_snaps if s.get("sinceTap") is not None and s["sinceTap"] >= last["sinceTap"] - 5000
            and s["peers"] == last["peers"]]
    d = last["jitterBufferEmittedCount"] - tail[0]["jitterBufferEmittedCount"]
    jb_tail = 1000.0 * (last["jitterBufferDelay"] - tail[0]["jitterBufferDelay"]) / d if d > 0 else None
    jb_all = (1000.0 * last["jitterBufferDelay"] / last["jitterBufferEmittedCount"]
              if last["jitterBufferEmittedCount"] else None)
    m = re.search(r"(\d+) MS BEHIND", last.get("detail", ""))
    on_air = next((e["at"] for e in (last.get("events") or {}).get("states", []) if e["state"] == "ON AIR"), None)
    result = {
        "browser": browser, "variant": variant,
        "tap_to_on_air_ms": on_air,
        "tap_to_sound_ms": (last.get("events") or {}).get("firstSound"),
        "tap_to_settled_ms": settled,
        "page_estimate_ms": int(m.group(1)) if m else None,
        "jb_last5s_ms": jb_tail, "jb_overall_ms": jb_all, "connections": last["peers"],
        "per_second_ms": [round(v, 1) for _, v in series],
        "lost": last.get("packetsLost"),
    }
    log(json.dumps(result))
    return result


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def measure(build, browsers=("chromium", "firefox"), runs=3, variant="shipped", seconds=20, log=print):
    """Medians over the runs, per browser, and every run's figures."""
    out = {}
    for browser in browsers:
        done = []
        for _ in range(runs):
            try:
                done.append(one_run(build, browser, variant, seconds, log))
            except Exception as e:  # a run that fails is reported, not hidden
                log("%s run failed: %s" % (browser, e))
        keys = ("tap_to_on_air_ms", "tap_to_sound_ms", "tap_to_settled_ms", "page_estimate_ms", "jb_last5s_ms",
                "jb_overall_ms")
        out[browser] = {k: median([r[k] for r in done]) for k in keys}
        out[browser]["runs"] = done
        out[browser]["unsettled_runs"] = sum(1 for r in done if r["tap_to_settled_ms"] is None)
    return out


def webkit(build, runs, log=print):
    """Tap to first sound in WebKitGTK, per run and their median."""
    import webkit_listen
    xvfb, display = webkit_listen.start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ["GST_PLUGIN_FEATURE_RANK"] = "fakeaudiosink:MAX"
    done = []
    web = None
    try:
        web = webkit_listen.WebKitWindow()
        for _ in range(runs):
            host = Host(os.path.join(build, "tools", "vorna-host"),
                        os.path.join(build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"))
            try:
                if not wait_for_port():
                    raise RuntimeError("the plug-in did not open port 3000")
                web.load(webkit_listen.PAGE)
                web.js(webkit_listen.PROBE)
                web.pump(0.5)
                web.tap_button()
                s = web.until(lambda: (lambda x: x if x["firstSound"] is not None else None)(web.snapshot()), 15)
                on = next((e["at"] for e in (s or {}).get("states", []) if e["state"] == "MP3 FALLBACK"), None)
                r = {"tap_to_sound_ms": s and s["firstSound"] - s["tapAt"],
                     "tap_to_mp3_ms": on and on - s["tapAt"], "media": s and s["media"]}
                log(json.dumps(r))
                done.append(r)
                web.load("about:blank")
            finally:
                host.stop()
    finally:
        if web is not None:
            web.close()
        xvfb.terminate()
        xvfb.wait()
    return {"runs": done, "tap_to_sound_ms": median([r["tap_to_sound_ms"] for r in done]),
            "tap_to_mp3_ms": median([r["tap_to_mp3_ms"] for r in done])}


def lossy(build, seconds, log=print):
    """{case: {player: figures}} in Chromium, and the page in Firefox at 0 % and 3 %."""
    host = Host(os.path.join(build, "tools", "vorna-host"),
                os.path.join(build, "plugin", "VORNA_artefacts", "RelWithDebInfo", "VST3", "VORNA.vst3"))
    runs = [("chromium", case, player) for case in LOSSY_CASES for player in LOSSY_PLAYERS]
    runs += [("firefox", case, "page") for case in ("none", "random")]
    out = {}
    try:
        if not wait_for_port():
            raise RuntimeError("the plug-in did not open port 3000")
        for browser, case, player in runs:
            page, variant = LOSSY_PLAYERS[player]
            proxy = Proxy(page_filter(variant), offer_filter=OFFER_FILTERS.get(player))
            try:
                r = measure_case(browser, proxy.url(page=page), Snapshots(proxy), case, seconds, log)
            finally:
                proxy.close()
            out.setdefault(browser, {}).setdefault(case, {})[player] = r
    finally:
        host.stop()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--browser", nargs="*", default=["chromium", "firefox"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--variant", default="shipped", choices=sorted(VARIANTS))
    ap.add_argument("--lossy", action="store_true")
    ap.add_argument("--webkit", action="store_true")
    args = ap.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    if args.webkit:
        result = webkit(args.build, args.runs, log=lambda *a: print(*a, file=sys.stderr, flush=True))
        print(json.dumps(result, indent=1))
        return
    if args.lossy:
        result = lossy(args.build, args.seconds, log=lambda *a: print(*a, file=sys.stderr, flush=True))
        print(json.dumps(result, indent=1))
        return
    result = measure(args.build, args.browser, args.runs, args.variant, args.seconds,
                     log=lambda *a: print(*a, file=sys.stderr, flush=True))
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
