"""The listen page in real browsers (bench/listen_bench.py, which makes a
namespace of its own: Firefox needs a default route there, as a phone has):
Chromium and Firefox ESR over WebRTC, WebKitGTK on the MP3 stream."""

import json
import os
import subprocess
import sys

from .common import ROOT, tail, yes

SCRIPT = os.path.join(ROOT, "bench", "listen_bench.py")


def listen_bench(run, options, timeout):
    """listen_bench.py's JSON, or (None, the end of its error output)."""
    proc = subprocess.run([sys.executable, SCRIPT, "--build", run.args.build] + options,
                          capture_output=True, text=True, timeout=timeout)
    try:
        return json.loads(proc.stdout), None
    except ValueError:
        return None, tail(proc.stderr)


def measure(run, results):
    runs = "1" if run.quick else str(run.args.rounds)
    seconds = 10 if run.quick else 20
    got, error = listen_bench(run, ["--runs", runs, "--seconds", str(seconds)], 1800)
    if got is not None:
        results["listen"] = got
        results["listen"]["seconds"] = seconds
    else:
        results["listen_error"] = error
    got, error = listen_bench(run, ["--webkit", "--runs", runs], 600)
    if got is not None:
        results["listen_webkit"] = got
    else:
        results["listen_webkit_error"] = error


def ms(v):
    return "–" if v is None else f"{v:.0f} ms"


def render(results, table):
    li = results.get("listen")
    if li:
        for browser in ("chromium", "firefox"):
            r = li.get(browser)
            if not r or not r.get("runs"):
                continue
            n = len(r["runs"])
            name = "Chromium" if browser == "chromium" else "Firefox ESR"
            table.row("listen page", f"{name}: tap to first sound, median of {n}", ms(r["tap_to_sound_ms"]),
                      f"tap to ON AIR {ms(r['tap_to_on_air_ms'])}", "–", "–", "–")
            settled = ms(r["tap_to_settled_ms"]) + (f" ({r['unsettled_runs']} of {n} runs never settled)"
                                                    if r["unsettled_runs"] else "")
            table.row("listen page", f"{name}: tap until the jitter buffer stays < 80 ms", settled, "–", "–", "–", "–")
            estimate = r["page_estimate_ms"]
            table.row("listen page", f"{name}: the page's own estimate after {li.get('seconds', 20):.0f} s",
                      ms(estimate),
                      f"jitterBufferDelay / jitterBufferEmittedCount: {ms(r['jb_last5s_ms'])} over the last 5 s, "
                      f"{ms(r['jb_overall_ms'])} since its connection started", "–", "< 60 ms to the ear",
                      "–" if estimate is None else yes(estimate < 60))
    elif "listen_error" in results:
        table.missing("listen page", "Chromium and Firefox", results["listen_error"], "< 60 ms")

    wk = results.get("listen_webkit")
    if wk and wk.get("runs"):
        n = len(wk["runs"])
        table.row("listen page", f"WebKitGTK (no WebRTC, so the MP3 stream): tap to first sound, median of {n}",
                  ms(wk["tap_to_sound_ms"]), "tap to MP3 FALLBACK " + ms(wk["tap_to_mp3_ms"]),
                  "–", "≤ 2000 ms", "–" if wk["tap_to_sound_ms"] is None else yes(wk["tap_to_sound_ms"] <= 2000))
    elif "listen_webkit_error" in results:
        table.missing("listen page", "WebKitGTK", results["listen_webkit_error"], "≤ 2000 ms")
