"""The lossless lane: the streaming thread's CPU with a lossless listener and
without, its bit rate on the music, and tap-to-first-sound from the page's
LOSSLESS switch in Chromium and Firefox ESR."""

import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

from .common import PLUGIN_PORT, ROOT, bundle_path, fmt, host_path, start_host, thread_window

STREAMING_THREAD = "VelmarStreamer"


class StreamReader:
    """One HTTP listener of the plug-in that reads and drops everything."""

    def __init__(self, path):
        self.sock = socket.create_connection(("127.0.0.1", PLUGIN_PORT), timeout=10)
        self.sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n\r\n")
        self.bytes = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.bytes += len(chunk)
        except OSError:
            return

    def close(self):
        self.sock.close()
        self.thread.join(5)


def measure(run, results):
    lane_cpu(run, results)
    browsers(run, results)


def lane_cpu(run, results):
    """The streaming thread's CPU with an MP3 listener alone and with a
    lossless one beside it, alternating, in the same host; and the lossless
    lane's bit rate on the music."""
    args = run.args
    host = start_host(args, run.wav)
    if host is None:
        results["lossless_error"] = f"the host did not serve port {PLUGIN_PORT}"
        return
    try:
        mp3 = StreamReader("/stream")
        time.sleep(args.warmup)
        alone, with_flac, rates = [], [], []
        for r in range(args.rounds):
            for flac_on in ((False, True) if r % 2 == 0 else (True, False)):
                flac = StreamReader("/stream.flac") if flac_on else None
                time.sleep(1.0)
                before = flac.bytes if flac else 0
                _, per = thread_window(host.proc.pid, args.window)
                share = per.get(STREAMING_THREAD, (0.0, 0.0))[0]
                if flac:
                    rates.append((flac.bytes - before) * 8 / args.window / 1000)
                    flac.close()
                    with_flac.append(share)
                else:
                    alone.append(share)
                time.sleep(1.0)
        mp3.close()
        results["lossless_thread"] = {"alone": statistics.median(alone), "with_flac": statistics.median(with_flac),
                                      "kbps": statistics.median(rates), "rounds": args.rounds}
    finally:
        host.stop()


def browsers(run, results):
    """Tap-to-first-sound on the lossless lane, from the page's switch."""
    args = run.args
    out = {}
    for browser in ("chromium", "firefox"):
        runs = []
        for _ in range(1 if run.quick else args.rounds):
            proc = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "listen", "browser_lossless.py"),
                                   "--host", host_path(args), "--plugin", bundle_path(args), "--browser", browser],
                                  capture_output=True, text=True, timeout=300)
            first = re.search(r"tap to first sound: (\d+) ms", proc.stdout)
            behind = re.search(r"\u2248 (\d+\.\d) S BEHIND; buffered (-?[\d.]+) s", proc.stdout)
            if first:
                runs.append({"first_sound_ms": int(first.group(1)),
                             "page_behind_s": float(behind.group(1)) if behind else None,
                             "buffered_s": float(behind.group(2)) if behind else None})
        out[browser] = runs
    results["lossless_browsers"] = out


def browser_name(browser):
    return "Chromium" if browser == "chromium" else "Firefox ESR"


def render(results, table):
    lt = results.get("lossless_thread")
    if lt:
        table.row("lossless lane CPU", "streaming thread, music file, one MP3 listener (% of a core)",
                  f"{lt['with_flac']:.2f} % with a lossless listener too", f"{lt['alone']:.2f} % without (no FLAC work)",
                  fmt(lt["with_flac"] / lt["alone"]) if lt["alone"] else "–", "none", "–")
        table.row("flac bit rate", "streamed to a lossless listener, music file", f"{lt['kbps']:.0f} kbit/s",
                  "–", "–", "–", "–")
    elif "lossless_error" in results:
        table.missing("lossless lane CPU", "streaming thread", results["lossless_error"])

    for browser, runs in (results.get("lossless_browsers") or {}).items():
        name = browser_name(browser)
        if not runs:
            table.row("lossless tap-to-first-sound", name, "not measured", "no run finished", "–", "–", "–")
            continue
        first = statistics.median(r["first_sound_ms"] for r in runs)
        behind = [r["page_behind_s"] for r in runs if r["page_behind_s"] is not None]
        buffered = [r["buffered_s"] for r in runs if r["buffered_s"] is not None]
        table.row("lossless tap-to-first-sound", f"{name}, the page's LOSSLESS switch, median of {len(runs)}",
                  f"{first:.0f} ms", (f"page says ≈ {statistics.median(behind):.1f} s behind "
                                      f"(element buffer {statistics.median(buffered):.2f} s)") if behind else "–",
                  "–", "–", "–")
