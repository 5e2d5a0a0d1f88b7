"""Steadiness under load: MP3 latency and RTP pacing with one aiortc peer
(`steady`), and Chromium's jitter buffer listening over WebRTC (`chromium`),
each on a quiet machine and beside two busy loops, alternating."""

import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading

from .common import (PLUGIN_PORT, PLUGIN_URL, ROOT, Peers, busy_loops, fmt, json_lines, log, quiet_and_load,
                     start_host, tool, yes)

LOAD = 2  # busy loops beside the host, one per core of the project's machines


def measure(run, results):
    """vorna-bench-latency --jitter with one aiortc peer, quiet and under load."""
    args = run.args
    seconds = "8" if run.quick else "20"
    runs = {"quiet": [], "load": []}
    for label in quiet_and_load(max(1, args.rounds - 1)):
        with busy_loops(LOAD if label == "load" else 0):
            peer = Peers(1)
            try:
                proc = subprocess.run([tool(args, "vorna-bench-latency"), "--jitter", "--seconds", seconds],
                                      capture_output=True, text=True, timeout=300)
                got = {f["figure"]: f for f in json_lines(proc.stdout)}
                if "mp3 latency" in got and "rtp jitter" in got:
                    runs[label].append(got)
                    log(f"steady {label}: mp3 {got['mp3 latency']['median_ms']:.2f} / "
                        f"{got['mp3 latency']['p99_ms']:.2f} ms, rtp gap-10ms p99 {got['rtp jitter']['p99_ms']:.2f} ms")
                else:
                    log(f"steady {label}: no result: {proc.stderr.strip()[-200:]}")
            finally:
                peer.close()
    if not runs["quiet"] or not runs["load"]:
        results["steady_error"] = "the latency tool gave no result (see the log)"
        return

    def worst(label, figure, key):
        return max(g[figure][key] for g in runs[label])

    results["steady"] = {label: {"mp3_median": worst(label, "mp3 latency", "median_ms"),
                                 "mp3_p99": worst(label, "mp3 latency", "p99_ms"),
                                 "rtp_median": worst(label, "rtp jitter", "median_ms"),
                                 "rtp_p99": worst(label, "rtp jitter", "p99_ms"),
                                 "rtp_max": worst(label, "rtp jitter", "max_ms"),
                                 "runs": len(runs[label])}
                         for label in runs}
    log("steady under load", results["steady"])


def chromium_window(seconds):
    """One headless Chromium listener (bench/chromium_jitter.html) on the
    plug-in: its jitter buffer's average delay over a window."""
    import http.server
    reports = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if not self.path.startswith("/page.html"):
                self.send_error(404)
                return
            with open(os.path.join(ROOT, "bench", "chromium_jitter.html"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            reports.put(json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0)))))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="vorna-chromium-")
    url = f"http://127.0.0.1:{server.server_address[1]}/page.html?server={PLUGIN_URL}&seconds={seconds}"
    # The browser stands for a phone, which the host machine's load does not
    # reach: at a high nice level the busy loops take nothing from it, and what
    # its jitter buffer shows is what the plug-in sent.
    browser = subprocess.Popen(
        ["nice", "-n", "-15", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--disable-features=WebRtcHideLocalIpsWithMdns",
         "--autoplay-policy=no-user-gesture-required", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return reports.get(timeout=seconds + 60)
    except queue.Empty:
        return {"error": "no report from Chromium"}
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


def measure_chromium(run, results):
    """Chromium's jitter buffer delay for the plug-in's stream, quiet and beside
    two busy loops, alternating."""
    args = run.args
    if shutil.which("chromium") is None:
        results["chromium_error"] = "chromium is not installed"
        return
    host = start_host(args, run.wav)
    if host is None:
        results["chromium_error"] = f"VORNA did not open port {PLUGIN_PORT}"
        return
    delays = {"quiet": [], "load": []}
    try:
        for label in quiet_and_load(max(1, args.rounds - 1)):
            with busy_loops(LOAD if label == "load" else 0):
                got = chromium_window(5 if run.quick else 15)
            log(f"chromium {label}: {got}")
            if "error" in got or got.get("delayMs", -1) <= 0:
                results["chromium_error"] = got.get("error", "Chromium received nothing")
                return
            delays[label].append(got["delayMs"])
    finally:
        host.stop()
    results["chromium"] = {k: statistics.median(v) for k, v in delays.items()}
    results["chromium"]["runs"] = len(delays["load"])


def render(results, table):
    st = results.get("steady")
    if st:
        q, lo = st["quiet"], st["load"]
        table.row("steady under load", f"two busy loops beside the host on its {os.cpu_count()} cores, one aiortc "
                  f"peer: RTP gap less 10 ms, median / p99 (worst of {lo['runs']} runs)",
                  f"{fmt(lo['rtp_median'])} / {fmt(lo['rtp_p99'])} ms (max {fmt(lo['rtp_max'], 1)})",
                  f"quiet {fmt(q['rtp_median'])} / {fmt(q['rtp_p99'])} ms (max {fmt(q['rtp_max'], 1)})",
                  fmt(lo["rtp_p99"] / q["rtp_p99"]) if q["rtp_p99"] > 0 else "–", "p99 ≤ 5 ms",
                  yes(lo["rtp_p99"] <= 5.0))
        table.row("steady under load", "the same runs: mp3 latency, median / p99",
                  f"{fmt(lo['mp3_median'])} / {fmt(lo['mp3_p99'])} ms",
                  f"quiet {fmt(q['mp3_median'])} / {fmt(q['mp3_p99'])} ms",
                  fmt(lo["mp3_p99"] / q["mp3_p99"]) if q["mp3_p99"] > 0 else "–", "p99 ≤ 50 ms",
                  yes(lo["mp3_p99"] <= 50.0))
    elif "steady_error" in results:
        table.missing("steady under load", "RTP pacing and mp3 latency", results["steady_error"])

    ch = results.get("chromium")
    if ch:
        table.row("steady under load", "Chromium listening over WebRTC: jitterBufferDelay / "
                  f"jitterBufferEmittedCount, median of {ch['runs']} runs",
                  f"beside two busy loops {ch['load']:.0f} ms", f"quiet {ch['quiet']:.0f} ms",
                  fmt(ch["load"] / ch["quiet"]) if ch["quiet"] > 0 else "–", "≤ 1.5× quiet",
                  yes(ch["quiet"] > 0 and ch["load"] / ch["quiet"] <= 1.5))
    elif "chromium_error" in results:
        table.missing("steady under load", "Chromium's jitter buffer delay", results["chromium_error"],
                      "≤ 1.5× quiet")
