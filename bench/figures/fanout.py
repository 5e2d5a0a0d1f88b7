"""The MP3 fan-out against Icecast: CPU per audio second with N listeners on
each server, in alternating windows, and the peak memory of both."""

import json
import statistics
import subprocess
import time

from .common import (ICECAST_PASSWORD, ICECAST_PORT, MP3_BYTES_PER_SECOND, PLUGIN_PORT, PLUGIN_URL, Host,
                     Icecast, bundle_path, fmt, host_path, http_ok, log, measure_window, reset_peak_rss,
                     status_kb, status_page_listeners, stop_all, tool, wait_for, wait_for_port, yes)

# The plug-in admits this many HTTP listeners at once (Admission::maxListeners)
# and refuses the rest, so a row beyond it would compare a server that feeds
# everyone with one that feeds the first 200: the largest N is the cap.
LISTENER_CAP = 200
LISTENERS = [10, 100, LISTENER_CAP]

# The peak memory is taken at this many listeners (and at none).
RSS_AT = 100


class Swarm:
    """N MP3 listeners in one helper process (bench/ListenerSwarm.cpp)."""

    def __init__(self, swarm_tool, port, count, path):
        self.proc = subprocess.Popen([swarm_tool, "--port", str(port), "--count", str(count), "--path", path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.connected = int(line[1]) if len(line) == 2 and line[0] == "connected" else 0

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Servers:
    """VORNA in the headless host and Icecast with an ffmpeg source client, both
    playing the same music file for the whole session."""

    def __init__(self, run):
        self.vorna = None
        self.icecast = None
        self.source = None
        self.errors = []

        self.vorna = Host(host_path(run.args), bundle_path(run.args), ["--file", run.wav])
        if not wait_for_port(PLUGIN_PORT):
            self.errors.append(f"VORNA did not open port {PLUGIN_PORT}")
        elif not http_ok(PLUGIN_URL + "/stream"):
            self.errors.append("VORNA does not serve /stream yet")

        self.icecast = Icecast(run.tmp, ICECAST_PORT)
        if self.icecast.error:
            self.errors.append(self.icecast.error)
            return

        self.source = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", run.wav,
             "-c:a", "libmp3lame", "-b:a", "320k", "-content_type", "audio/mpeg", "-f", "mp3",
             f"icecast://source:{ICECAST_PASSWORD}@127.0.0.1:{ICECAST_PORT}/stream"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: http_ok(self.icecast.url("/stream")), 10.0, 0.2):
            self.errors.append("Icecast has no /stream mount (ffmpeg source failed)")

    def close(self):
        stop_all([self.source])
        if self.icecast is not None:
            self.icecast.close()
        if self.vorna is not None:
            self.vorna.stop()


def measure(run, results):
    servers = Servers(run)
    try:
        if servers.errors:
            results["fanout_error"] = "; ".join(servers.errors)
            log("fan-out skipped:", results["fanout_error"])
        else:
            windows(run, servers, results)
    finally:
        servers.close()


def let_go(timeout=30.0):
    """Waits until the plug-in counts none of the last swarm's listeners. A
    listener's place is given back once the plug-in has seen its connection
    close (within half a second of the swarm's end, as measured), so a swarm of
    the cap's size that connects right after another finds most places still
    taken: 35 of 200 were served in the run that showed it."""
    def count():
        try:
            return status_page_listeners()
        except OSError:
            return None

    started = time.monotonic()
    if not wait_for(lambda: count() == 0, timeout, 0.1):
        log(f"fan-out: the plug-in still counts {count()} listeners after {timeout:.0f} s")
    elif time.monotonic() - started > 1.0:
        log(f"fan-out: the plug-in let go of the last listeners after {time.monotonic() - started:.1f} s")


def windows(run, servers, results):
    """For N = 0 (what each process costs with nobody listening) and each N of
    --listeners, a window of each server per round, the order alternating."""
    args = run.args
    swarm_tool = tool(args, "vorna-listeners")
    pids = {"vorna": servers.vorna.proc.pid, "icecast": servers.icecast.proc.pid}
    src = servers.source.pid
    expected = MP3_BYTES_PER_SECOND * args.window
    rows, rss = [], {}

    for n in [0] + args.listeners:
        per = {"vorna": [], "icecast": [], "source": [], "vorna_fed": [], "icecast_fed": []}
        served = {"vorna": n, "icecast": n}
        for r in range(args.rounds):
            order = [("vorna", PLUGIN_PORT), ("icecast", ICECAST_PORT)]
            if r % 2:
                order.reverse()
            for name, port in order:
                pid = pids[name]
                if name == "vorna":
                    let_go()
                if n == RSS_AT:
                    reset_peak_rss(pid)
                swarm = Swarm(swarm_tool, port, n, "/stream")
                time.sleep(args.warmup)
                swarm.report()
                cpu = measure_window([pid, src], args.window)
                stats = swarm.report()
                swarm.close()
                per[name].append(cpu[0])
                if name == "icecast":
                    per["source"].append(cpu[1])
                fed = stats["min_bytes"] / expected if n else 1.0
                per[name + "_fed"].append(fed)
                served[name] = min(served[name], stats.get("status_ok", n))
                if n in (0, RSS_AT):
                    rss.setdefault((name, n), []).append(status_kb(pid, "VmHWM"))
                log(f"fan-out N={n} {name}: {cpu[0]:.4f} cpu-s/s, connected {swarm.connected}, "
                    f"{stats.get('status_ok', 0)} served, min fed {fed if n else 0:.2f}")
        row = {"n": n, "windows": per, "vorna_served": served["vorna"], "icecast_served": served["icecast"]}
        for k, vals in per.items():
            row[k] = (min(vals) if k.endswith("_fed") else statistics.median(vals)) if vals else 0.0
        rows.append(row)

    results["fanout"] = rows
    results["rss_mp3"] = {f"{name}@{n}": max(vals) for (name, n), vals in rss.items()}


def fed(r, name):
    """The least-fed listener's share, and how many of the N had their 200 when
    the server refused some (the least fed is then one refused: 0)."""
    text = f"fed ≥ {r[name + '_fed']:.2f}"
    served = r.get(name + "_served", r["n"])
    return text + (f", {served} of {r['n']} served" if served < r["n"] else "")


def render(results, table):
    fo = results.get("fanout")
    if fo:
        for r in fo:
            ratio = r["vorna"] / r["icecast"] if r["icecast"] > 0 else float("inf")
            both = r["icecast"] + r["source"]
            table.row("fan-out ratio", f"N = {r['n']} MP3 listeners, CPU s per audio s",
                      f"{r['vorna']:.4f} ({fed(r, 'vorna')})",
                      f"Icecast {r['icecast']:.4f} ({fed(r, 'icecast')}); with its ffmpeg source {both:.4f}",
                      f"{fmt(ratio)} ({fmt(r['vorna'] / both) if both else '–'} vs both)",
                      "≤ Icecast" if r["n"] else "–", yes(ratio <= 1) if r["n"] else "–")
    elif "fanout_error" in results:
        table.missing("fan-out ratio", "N = " + ", ".join(map(str, LISTENERS)), results["fanout_error"],
                      "≤ Icecast")

    rss = results.get("rss_mp3", {})
    for n in (0, RSS_AT):
        if f"vorna@{n}" in rss:
            v = rss[f"vorna@{n}"] / 1024
            i = rss.get(f"icecast@{n}", 0) / 1024
            table.row("peak RSS", f"{n} MP3 listeners", f"{v:.1f} MiB (headless host + plug-in)",
                      f"Icecast {i:.1f} MiB", fmt(v / i) if i else "–", "none", "–")
