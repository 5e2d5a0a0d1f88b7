#!/usr/bin/python3
"""Runs every benchmark of VORNA beside its reference and writes docs/benchmarks.md:
the page's prose is docs/benchmarks.template.md, and this fills in the figures.

Run through scripts/bench, which builds everything and starts this in the
private network of scripts/offline-net (the plug-in opens port 3000, Icecast
port 8000, and WebRTC peers use 10.77.0.1).
The machine may be shared and noisy, so subject and reference always run in the
same session, alternating, and the ratio is what to compare across machines.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from peer_support import Host, wait_for, wait_for_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
MP3_BYTES_PER_SECOND = 320000 // 8


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """CPU time of a whole process in nanosecond resolution: the run time of its
    live threads plus what its ended threads left in the (tick-granular) totals."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / TICK
    live_ticks, live_ns = 0.0, 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                live_ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                t = f.read().rsplit(")", 1)[1].split()
                live_ticks += (int(t[11]) + int(t[12])) / TICK
        except (FileNotFoundError, ProcessLookupError):
            pass
    return live_ns * 1e-9 + max(0.0, ticks - live_ticks)


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def run_json(cmd, timeout=900):
    log("running", " ".join(cmd))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=timeout).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def http_ok(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            r.read(1)
            return r.status == 200
    except Exception:
        return False


class Swarm:
    """N MP3 listeners in one helper process (bench/ListenerSwarm.cpp)."""

    def __init__(self, tool, port, count, path):
        self.proc = subprocess.Popen([tool, "--port", str(port), "--count", str(count), "--path", path],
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


def measure_window(pids, seconds):
    """CPU seconds per wall (= audio) second of each pid over one window."""
    c0 = [cpu_seconds(p) for p in pids]
    t0 = time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    c1 = [cpu_seconds(p) for p in pids]
    return [(b - a) / (t1 - t0) for a, b in zip(c0, c1)]


class Servers:
    """VORNA in the headless host and Icecast with an ffmpeg source client, both
    playing the same music file for the whole session."""

    def __init__(self, args, tmp, wav):
        self.vorna = None
        self.icecast = None
        self.source = None
        self.tmp = tmp
        self.errors = []

        self.vorna = Host(host_path(args), bundle_path(args), ["--file", wav])
        if not wait_for_port(3000):
            self.errors.append("VORNA did not open port 3000")
        elif not http_ok("http://127.0.0.1:3000/stream"):
            self.errors.append("VORNA does not serve /stream yet")

        icecast = shutil.which("icecast2")
        if icecast is None:
            self.errors.append("icecast2 is not installed (scripts/setup-bench)")
            return

        logdir = os.path.join(tmp, "icecast-log")
        os.makedirs(logdir, exist_ok=True)
        shutil.chown(logdir, "icecast2", "icecast")
        conf = os.path.join(tmp, "icecast.xml")
        with open(conf, "w") as f:
            f.write(ICECAST_CONF.format(logdir=logdir))
        os.chmod(tmp, 0o755)
        self.icecast = subprocess.Popen([icecast, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(8000):
            self.errors.append("Icecast did not open port 8000")
            return

        self.source = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", wav,
             "-c:a", "libmp3lame", "-b:a", "320k", "-content_type", "audio/mpeg", "-f", "mp3",
             "icecast://source:vorna-bench@127.0.0.1:8000/stream"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: http_ok("http://127.0.0.1:8000/stream"), 10.0, 0.2):
            self.errors.append("Icecast has no /stream mount (ffmpeg source failed)")

    def close(self):
        for p in (self.source, self.icecast):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
        if self.vorna is not None:
            self.vorna.stop()
        for p in (self.source, self.icecast):
            if p is None:
                continue
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


ICECAST_CONF = """<icecast>
  <location>bench</location><admin>bench@localhost</admin>
  <limits>
    <clients>1000</clients><sources>2</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>vorna-bench</source-password><relay-password>vorna-bench</relay-password>
    <admin-user>admin</admin-user><admin-password>vorna-bench</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>8000</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir><logdir>{logdir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
"""


def fanout(args, servers, swarm_tool, results):
    """CPU per audio second with N listeners on each server, in alternating windows."""
    rows = []
    v, ice, src = servers.vorna.proc.pid, servers.icecast.pid, servers.source.pid
    rss = {}

    for n in [0] + args.listeners:
        per = {"vorna": [], "icecast": [], "source": [], "vorna_fed": [], "icecast_fed": []}
        for r in range(args.rounds):
            order = [("vorna", 3000), ("icecast", 8000)]
            if r % 2:
                order.reverse()
            for name, port in order:
                pid = v if name == "vorna" else ice
                if n == 100:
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
                expected = MP3_BYTES_PER_SECOND * args.window
                fed = stats["min_bytes"] / expected if n else 1.0
                per[name + "_fed"].append(fed)
                if n in (0, 100):
                    rss.setdefault((name, n), []).append(status_kb(pid, "VmHWM"))
                log(f"fan-out N={n} {name}: {cpu[0]:.4f} cpu-s/s, connected {swarm.connected}, "
                    f"min fed {stats['min_bytes'] / expected if n else 0:.2f}")
        row = {"n": n, "windows": per}
        for k, vals in per.items():
            row[k] = (min(vals) if k.endswith("_fed") else statistics.median(vals)) if vals else 0.0
        rows.append(row)

    results["fanout"] = rows
    results["rss_mp3"] = {f"{name}@{n}": max(vals) for (name, n), vals in rss.items()}


class Peers:
    """N aiortc receivers in one helper process (bench/webrtc_peers.py), of the
    plug-in or, with janus, of the Janus streaming plug-in's mountpoint 1."""

    def __init__(self, count, timeout=90, janus=None):
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "bench", "webrtc_peers.py"),
               "--count", str(count), "--timeout", str(timeout)]
        if janus:
            cmd += ["--janus", janus, "--mountpoint", "1"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)

    def wait_connected(self):
        line = self.proc.stdout.readline().split()
        return int(line[1]) if len(line) == 2 and line[0] == "connected" else 0

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=15)
        except Exception:
            self.proc.kill()
            self.proc.wait()


JANUS_HTTP_PORT = 8088
JANUS_RTP_PORT = 5002
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"

# Janus with nothing but what the comparison needs: the plain HTTP transport
# on loopback and the streaming plug-in with one RTP mountpoint of Opus under
# 111, ICE on the test network's address only.
JANUS_CONF = """general: {{
  configs_folder = "{conf}"
  plugins_folder = "{lib}/plugins"
  transports_folder = "{lib}/transports"
  events_folder = "{lib}/events"
  loggers_folder = "{lib}/loggers"
  debug_level = 2
}}
media: {{
}}
nat: {{
  nice_debug = false
  ice_enforce_list = "10.77.0.1"
}}
plugins: {{
  disable = "{plugins}"
}}
transports: {{
  disable = "{transports}"
}}
loggers: {{
  disable = "libjanus_jsonlog.so"
}}
events: {{
  broadcast = false
}}
"""

JANUS_HTTP_CONF = """general: {{
  json = "plain"
  base_path = "/janus"
  http = true
  port = {port}
  ip = "127.0.0.1"
  https = false
}}
admin: {{
  admin_http = false
  admin_https = false
}}
"""

JANUS_STREAMING_CONF = """general: {{
}}
vorna-bench: {{
  type = "rtp"
  id = 1
  description = "the bench's music, Opus in 10 ms packets"
  media = (
    {{
      type = "audio"
      mid = "a"
      port = {port}
      pt = 111
      codec = "opus"
    }}
  )
}}
"""


class JanusServer:
    """Janus (the Debian package, never the system service) with a config folder
    of its own in tmp, and wav played in a loop as Opus RTP (10 ms packets, the
    plug-in's bit rate, paced by a clock) to its mountpoint on loopback, for the
    whole session."""

    def __init__(self, tmp, wav):
        self.proc = None
        self.decode = None
        self.feed = None
        self.error = None
        janus = shutil.which("janus")
        if janus is None:
            self.error = "janus is not installed (scripts/setup)"
            return

        conf = os.path.join(tmp, "janus")
        os.makedirs(conf, exist_ok=True)
        names = lambda kind, keep: ",".join(sorted(n for n in os.listdir(os.path.join(JANUS_LIB, kind))
                                                   if n.endswith(".so") and n != keep))
        with open(os.path.join(conf, "janus.jcfg"), "w") as f:
            f.write(JANUS_CONF.format(conf=conf, lib=JANUS_LIB, plugins=names("plugins", "libjanus_streaming.so"),
                                      transports=names("transports", "libjanus_http.so")))
        with open(os.path.join(conf, "janus.transport.http.jcfg"), "w") as f:
            f.write(JANUS_HTTP_CONF.format(port=JANUS_HTTP_PORT))
        with open(os.path.join(conf, "janus.plugin.streaming.jcfg"), "w") as f:
            f.write(JANUS_STREAMING_CONF.format(port=JANUS_RTP_PORT))

        self.log = open(os.path.join(tmp, "janus.log"), "w")
        self.proc = subprocess.Popen([janus, "--configs-folder", conf, "--config", os.path.join(conf, "janus.jcfg"),
                                      "--disable-colors"], stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(JANUS_HTTP_PORT, 20):
            self.error = "Janus did not open its HTTP port"
            return

        # ffmpeg decodes the music in a loop; the feeder's clock sets the pace.
        self.decode = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "-1", "-i", wav,
             "-f", "s16le", "-ar", "48000", "-ac", "2", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.feed = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench", "opus_rtp_feed.py"),
                                      str(JANUS_RTP_PORT)], stdin=self.decode.stdout,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.decode.stdout.close()

    @property
    def url(self):
        return f"http://127.0.0.1:{JANUS_HTTP_PORT}/janus"

    def close(self):
        for p in (self.feed, self.decode, self.proc):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in (self.feed, self.decode, self.proc):
            if p is None:
                continue
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def departure_gaps(seconds, exclude_port):
    """Per flow of RTP leaving a socket on this machine (SRTP to a viewer, seen
    on loopback, where the kernel timestamps it as it is sent: loopback shows
    each packet once): the gaps between
    its packets over one window, in ms. RTCP, STUN and DTLS are left out by
    their first bytes, and so is the feed into Janus (exclude_port)."""
    import socket as so
    import struct
    ETH_P_IP = 0x0800
    SO_TIMESTAMPNS = getattr(so, "SO_TIMESTAMPNS", 35)  # Linux's number; Python names it only lately
    s = so.socket(so.AF_PACKET, so.SOCK_DGRAM, so.htons(ETH_P_IP))
    s.setsockopt(so.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(so.SOL_SOCKET, so.SO_RCVBUF, 8 << 20)
    s.bind(("lo", ETH_P_IP))
    s.settimeout(0.2)
    flows = {}
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            try:
                data, anc, _, addr = s.recvmsg(2048, 64)
            except so.timeout:
                continue
            if len(data) < 30 or data[9] != 17:
                continue
            ihl = (data[0] & 15) * 4
            sport, dport = struct.unpack_from("!HH", data, ihl)
            rtp = data[ihl + 8:]
            if dport == exclude_port or len(rtp) < 12 or rtp[0] >> 6 != 2 or 72 <= (rtp[1] & 0x7F) <= 76:
                continue
            stamp = next((struct.unpack("qq", d[:16]) for lvl, kind, d in anc
                          if lvl == so.SOL_SOCKET and kind == SO_TIMESTAMPNS), None)
            t = stamp[0] + stamp[1] * 1e-9 if stamp else time.time()
            flows.setdefault((sport, dport), []).append(t)
    finally:
        s.close()
    gaps = {}
    for key, times in flows.items():
        if len(times) >= seconds * 50:  # a media flow, not a handful of strays
            d = sorted((b - a) * 1000.0 for a, b in zip(times, times[1:]))
            gaps[key] = {"packets": len(times), "p50": d[len(d) // 2], "p99": d[int(len(d) * 0.99)], "max": d[-1]}
    return gaps


def gap_summary(gaps):
    if not gaps:
        return None
    p99 = sorted(g["p99"] for g in gaps.values())
    return {"flows": len(gaps), "p99_median": p99[len(p99) // 2], "p99_worst": p99[-1],
            "max_worst": max(g["max"] for g in gaps.values()),
            "p50_median": sorted(g["p50"] for g in gaps.values())[len(gaps) // 2]}


def bundle_path(args):
    return os.path.join(args.build, "plugin", "VORNA_artefacts", args.config, "VST3", "VORNA.vst3")


def host_path(args):
    return os.path.join(args.build, "tools", "vorna-host")


def start_host(args, wav, options=()):
    """The headless host playing wav through the bundle, once port 3000 answers; else None."""
    host = Host(host_path(args), bundle_path(args), ["--file", wav] + list(options))
    if not wait_for_port(3000):
        host.stop()
        return None
    return host


def webrtc(args, wav, tmp, results):
    """CPU of the plug-in's process with N aiortc peers, less the same process
    with none, beside Janus's process with N aiortc viewers of its streaming
    mountpoint, less Janus with none; alternating in each round. At the most
    peers, the RTP departure gaps of every peer of each, and of the one peer.

    The host plays blocks of 480 frames, one Opus packet's worth at 48 kHz, so
    that the plug-in is handed a packet every 10 ms as Janus is by its feed: in
    blocks of 512 its packets follow the blocks (10.67 ms apart, and two
    together every fifteenth block), whatever the number of peers."""
    host = start_host(args, wav, ["--block", "480"])
    if host is None:
        results["webrtc_error"] = "VORNA did not open port 3000"
        return
    janus = JanusServer(tmp, wav)
    try:
        if janus.error:
            results["janus_error"] = janus.error
        subjects = [("vorna", host.proc.pid, None)]
        if not janus.error:
            subjects.append(("janus", janus.proc.pid, janus.url))
        time.sleep(args.warmup)
        baseline = {name: measure_window([pid], args.window)[0] for name, pid, _ in subjects}
        rows = {name: [] for name, _, _ in subjects}
        for n in args.peers:
            per_round = {name: [] for name, _, _ in subjects}
            for r in range(args.rounds):
                order = subjects if r % 2 == 0 else list(reversed(subjects))
                for name, pid, url in order:
                    peers = Peers(n, janus=url)
                    connected = peers.wait_connected()
                    if connected < n:
                        peers.close()
                        results[f"{name}_peers_error" if name == "janus" else "webrtc_error"] = \
                            f"only {connected} of {n} aiortc peers connected"
                        if name == "vorna":
                            return
                        subjects = [s for s in subjects if s[0] != "janus"]
                        continue
                    time.sleep(args.warmup)
                    last = name == "vorna" and n == max(args.peers) and r == args.rounds - 1
                    if last:
                        reset_peak_rss(pid)
                    cpu = measure_window([pid], args.window)[0]
                    if last:
                        results["rss_peers"] = status_kb(pid, "VmHWM")
                        results["rss_peers_count"] = n
                    if n in (1, max(args.peers)) and r == 0:
                        key = f"{name}_gaps" if n == max(args.peers) else f"{name}_gaps_one"
                        try:
                            results[key] = gap_summary(departure_gaps(args.window, JANUS_RTP_PORT))
                        except OSError as e:
                            results["gaps_error"] = f"no packet capture: {e}"
                    peers.close()
                    time.sleep(args.warmup)
                    after = measure_window([pid], args.window)[0]
                    base = (baseline[name] + after) / 2
                    baseline[name] = after
                    per_round[name].append((100.0 * (cpu - base) / n, cpu, base))
                    log(f"webrtc {name} {n} peers: {cpu:.4f} cpu-s/s, baseline {base:.4f}")
            for name, vals in per_round.items():
                if vals:
                    pct, cpu, base = sorted(vals)[len(vals) // 2]
                    rows[name].append({"peers": n, "receiver": "aiortc", "cpu": cpu, "baseline": base,
                                       "per_peer_pct": pct, "rounds": vals})
        results["webrtc"] = rows["vorna"]
        if rows.get("janus"):
            results["janus"] = rows["janus"]
    finally:
        janus.close()
        host.stop()


def fmt(x, digits=2):
    return f"{x:.{digits}f}"


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    return (f"Machine: {platform.node()}, {model}, {os.cpu_count()} logical CPUs, Linux {platform.release()}; "
            f"load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
            f"commit {commit}; run {datetime.datetime.utcnow().strftime('%Y-%m-%d %H:%M UTC')}.")


TEMPLATE = os.path.join(ROOT, "docs", "benchmarks.template.md")


def render(results, machine, machine_end):
    """The page: docs/benchmarks.template.md, its {{...}} places filled with the
    machine lines and the table of figures."""
    with open(TEMPLATE, encoding="utf-8") as f:
        template = re.sub(r"\A<!--.*?-->\n", "", f.read(), flags=re.S)
    fills = {"machine": machine, "machine_end": machine_end, "table": "\n".join(table(results))}
    return re.sub(r"\{\{(\w+)\}\}", lambda m: fills[m.group(1)], template)


def table(results):
    """The rows of the table of figures, its header first."""
    lines = ["| Figure | Case | VORNA | Reference | Ratio | Goal | Met |",
             "|---|---|---|---|---|---|---|"]

    def row(figure, case, subject, reference, ratio, goal, met):
        lines.append(f"| `{figure}` | {case} | {subject} | {reference} | {ratio} | {goal} | {met} |")

    def yes(ok):
        return "yes" if ok else "**no**"

    for key in ("process", "process_normal"):
        pb = results.get(key)
        if not pb:
            continue
        prio = "real-time" if pb.get("realtime") else "normal"
        row("processBlock ratio", f"512 frames stereo 48 kHz, audio thread at {prio} priority: median",
            f"{pb['subject_median_ns']:.0f} ns", f"{pb['reference_median_ns']:.0f} ns (bare float-to-int16 loop)",
            fmt(pb["ratio_median"]), "≤ 3", yes(pb["ratio_median"] <= 3))
        row("processBlock ratio", f"{prio} priority: p99.9",
            f"{pb['subject_p999_ns']:.0f} ns", f"{pb['reference_p999_ns']:.0f} ns",
            fmt(pb["ratio_p999"]), "≤ 3", yes(pb["ratio_p999"] <= 3))
        if "convert_median_ns" in pb:
            rest = pb["subject_median_ns"] - pb["convert_median_ns"] - pb["push_median_ns"]
            row("processBlock ratio", f"{prio} priority: where the median goes",
                f"conversion {pb['convert_median_ns']:.0f} ns, ring push {pb['push_median_ns']:.0f} ns, "
                f"waking the streaming thread and the rest {rest:.0f} ns",
                f"{pb['reference_median_ns']:.0f} ns", fmt(rest / pb["subject_median_ns"]) + " of it waking",
                "–", "–")

    mp3 = results.get("mp3")
    if mp3:
        row("mp3 encode ratio", f"{mp3['audio_seconds']:.0f} s music, CBR 320, 48 kHz stereo",
            f"shine {fmt(mp3['shine_xrt'], 1)}× real time",
            f"LAME {fmt(mp3['lame_xrt'], 1)}× real time (-q {mp3['lame_quality']})",
            fmt(mp3["ratio"]), "shine ≥ 2× LAME", yes(mp3["ratio"] >= 2))

    op = results.get("opus")
    if op:
        row("opus encode", "256 kbit/s, 48000 Hz input",
            f"{fmt(op['wrapper48k_xrt'], 1)}× real time", f"bare libopus {fmt(op['bare48k_xrt'], 1)}× real time",
            fmt(op["ratio48k"]), "none (ratio = CPU time / bare)", "–")
        row("opus encode", "256 kbit/s, 44100 Hz input (resampled)",
            f"{fmt(op['wrapper44k_xrt'], 1)}× real time", f"bare libopus {fmt(op['bare48k_xrt'], 1)}× real time",
            fmt(op["ratio44k"]), "none (ratio = CPU time / bare)", "–")

    fo = results.get("fanout")
    if fo:
        for r in fo:
            ratio = r["vorna"] / r["icecast"] if r["icecast"] > 0 else float("inf")
            both = r["icecast"] + r["source"]
            row("fan-out ratio", f"N = {r['n']} MP3 listeners, CPU s per audio s",
                f"{r['vorna']:.4f} (fed ≥ {r['vorna_fed']:.2f})",
                f"Icecast {r['icecast']:.4f} (fed ≥ {r['icecast_fed']:.2f}); with its ffmpeg source {both:.4f}",
                f"{fmt(ratio)} ({fmt(r['vorna'] / both) if both else '–'} vs both)",
                "≤ Icecast" if r["n"] else "–", yes(ratio <= 1) if r["n"] else "–")
    elif "fanout_error" in results:
        row("fan-out ratio", "N = 1, 10, 100, 500", "not measured", results["fanout_error"], "–", "≤ Icecast", "–")

    key_check = results.get("key")
    if key_check:
        spread = lambda what: (max(key_check[f"{what}_wrong_ns"], key_check[f"{what}_prefix_ns"])
                               / max(1e-9, min(key_check[f"{what}_wrong_ns"], key_check[f"{what}_prefix_ns"])))
        row("key check", f"401 to /position over loopback, {key_check['requests']} requests each, interleaved: "
            "median, wrong key vs all but its last digit right",
            f"{key_check['request_wrong_ns'] / 1000:.1f} µs vs {key_check['request_prefix_ns'] / 1000:.1f} µs",
            f"{key_check['request_right_ns'] / 1000:.1f} µs (the right key, 200 with a body)",
            fmt(spread("request")), "same within noise", "–")
        row("key check", "the comparison alone, in process: median",
            f"{key_check['compare_wrong_ns']:.2f} ns vs {key_check['compare_prefix_ns']:.2f} ns",
            f"{key_check['compare_right_ns']:.2f} ns (the right key)",
            fmt(spread("compare")), "same within noise", "–")

    for key, label in (("mp3_latency", "mp3 latency"), ("rtp_latency", "rtp latency")):
        lat = results.get(key)
        goal = "30 ms median" if key == "mp3_latency" else "12 ms median"
        limit = 30.0 if key == "mp3_latency" else 12.0
        if lat:
            floor = "framing floor" if key == "mp3_latency" else "bare libopus encode + loopback send"
            what = "blocks" if key == "mp3_latency" else "probe blocks"
            row(label, f"{lat['samples']} {what}, median / p99",
                f"{fmt(lat['median_ms'])} / {fmt(lat['p99_ms'])} ms",
                f"{floor} {fmt(lat['floor_median_ms'])} / {fmt(lat['floor_p99_ms'])} ms",
                fmt(lat["median_ms"] / lat["floor_median_ms"]) if lat["floor_median_ms"] > 0 else "–",
                goal, yes(lat["median_ms"] <= limit))
        elif key + "_error" in results:
            row(label, "median / p99", "not measured", results[key + "_error"], "–", goal, "–")

    rc = results.get("relay_cpu")
    if rc:
        row("relay CPU", f"headless host playing music, relaying to a local Icecast, {rc['rounds']} rounds",
            f"{rc['added_pct']:.2f} % of a core added ({rc['relay']:.4f} CPU s/s in all)",
            f"no relay.conf {rc['none']:.4f} CPU s/s",
            fmt(rc["relay"] / rc["none"]) if rc["none"] > 0 else "–", "none", "–")
    elif "relay_error" in results:
        row("relay CPU", "with and without relay.conf", "not measured", results["relay_error"], "–", "none", "–")
    rl = results.get("relay_latency")
    if rl:
        row("relay latency", f"{rl['samples']} blocks, processBlock to bytes leaving for Icecast, median / p99",
            f"{fmt(rl['median_ms'])} / {fmt(rl['p99_ms'])} ms",
            f"framing floor {fmt(rl['floor_median_ms'])} / {fmt(rl['floor_p99_ms'])} ms",
            fmt(rl["median_ms"] / rl["floor_median_ms"]) if rl["floor_median_ms"] > 0 else "–", "none", "–")
    elif "relay_latency_error" in results:
        row("relay latency", "median / p99", "not measured", results["relay_latency_error"], "–", "none", "–")

    dw = results.get("daw")
    if dw:
        row("daw idle cost", f"headless Ardour 7 rolling a stereo track (Dummy backend, 48 kHz, 512 frames), "
            f"nobody listening, {dw['rounds']} rounds",
            f"{dw['added_pct']:.2f} % of a core added ({dw['vorna']:.4f} CPU s/s in all; rounds "
            + ", ".join(f"{x:.2f}" for x in dw["rounds_pct"]) + ")",
            f"the same session without VORNA {dw['none']:.4f} CPU s/s",
            fmt(dw["vorna"] / dw["none"]) if dw["none"] > 0 else "–", "≤ 1.0 % (the encoder alone 0.75 to 1 %)",
            yes(dw["added_pct"] <= 1.0))
        for label, v in dw["split"].items():
            if abs(v["added_pct"]) < 0.005 and abs(v["wakes_per_s"]) < 0.5:
                continue
            row("daw idle cost", f"where it goes: {label}",
                f"{v['added_pct']:+.2f} % of a core, {v['wakes_per_s']:+.0f} wake-ups/s", "–", "–", "–", "–")
    elif "daw_error" in results:
        row("daw idle cost", "Ardour with and without VORNA", "not measured", results["daw_error"], "–",
            "≤ 1.0 %", "–")

    st = results.get("steady")
    if st:
        q, l = st["quiet"], st["load"]
        row("steady under load", f"two busy loops beside the host on its {os.cpu_count()} cores, one aiortc peer: "
            f"RTP gap less 10 ms, median / p99 (worst of {l['runs']} runs)",
            f"{fmt(l['rtp_median'])} / {fmt(l['rtp_p99'])} ms (max {fmt(l['rtp_max'], 1)})",
            f"quiet {fmt(q['rtp_median'])} / {fmt(q['rtp_p99'])} ms (max {fmt(q['rtp_max'], 1)})",
            fmt(l["rtp_p99"] / q["rtp_p99"]) if q["rtp_p99"] > 0 else "–", "p99 ≤ 5 ms", yes(l["rtp_p99"] <= 5.0))
        row("steady under load", "the same runs: mp3 latency, median / p99",
            f"{fmt(l['mp3_median'])} / {fmt(l['mp3_p99'])} ms", f"quiet {fmt(q['mp3_median'])} / {fmt(q['mp3_p99'])} ms",
            fmt(l["mp3_p99"] / q["mp3_p99"]) if q["mp3_p99"] > 0 else "–", "p99 ≤ 50 ms", yes(l["mp3_p99"] <= 50.0))
    elif "steady_error" in results:
        row("steady under load", "RTP pacing and mp3 latency", "not measured", results["steady_error"], "–", "–", "–")

    ch = results.get("chromium")
    if ch:
        row("steady under load", f"Chromium listening over WebRTC: jitterBufferDelay / jitterBufferEmittedCount, "
            f"median of {ch['runs']} runs",
            f"beside two busy loops {ch['load']:.0f} ms", f"quiet {ch['quiet']:.0f} ms",
            fmt(ch["load"] / ch["quiet"]) if ch["quiet"] > 0 else "–", "≤ 1.5× quiet",
            yes(ch["quiet"] > 0 and ch["load"] / ch["quiet"] <= 1.5))
    elif "chromium_error" in results:
        row("steady under load", "Chromium's jitter buffer delay", "not measured", results["chromium_error"], "–",
            "≤ 1.5× quiet", "–")

    wr = results.get("webrtc")
    janus = {r["peers"]: r for r in results.get("janus", [])}

    def further(rows, r):
        """What each peer beyond the first added: the first one alone pays for
        the encoder and the engine's start."""
        first = next((x for x in rows if x["peers"] == 1), None)
        if first is None or r["peers"] <= 1:
            return None
        return (r["per_peer_pct"] * r["peers"] - first["per_peer_pct"]) / (r["peers"] - 1)

    if wr:
        jrows = list(janus.values())
        for r in wr:
            j = janus.get(r["peers"])
            f, jf = further(wr, r), (further(jrows, j) if j else None)
            subject = (f"{r['per_peer_pct']:.2f} % of a core per peer" +
                       (f", {f:.2f} % per further peer" if f is not None else "") +
                       f" ({r['cpu']:.4f} CPU s/s in all, 0 peers {r['baseline']:.4f})")
            if j:
                ref = (f"Janus {j['per_peer_pct']:.2f} % per viewer" +
                       (f", {jf:.2f} % per further viewer" if jf is not None else "") +
                       f" ({j['cpu']:.4f} CPU s/s in all, 0 viewers {j['baseline']:.4f})")
            else:
                ref = results.get("janus_error") or results.get("janus_peers_error") or "Janus not measured"
            if f is None:
                goal, met = "≤ 2 % (first peer, encoder included)", yes(r["per_peer_pct"] <= 2.0)
                ratio = fmt(r["per_peer_pct"] / j["per_peer_pct"]) if j and j["per_peer_pct"] > 0 else "–"
            else:
                goal = "further peer ≤ Janus's further viewer"
                met = yes(f <= jf) if jf is not None else "–"
                ratio = fmt(f / jf) if jf is not None and jf > 0 else "–"
            row("webrtc per-peer CPU", f"{r['peers']} peers ({r['receiver']})", subject, ref, ratio, goal, met)
    elif "webrtc_error" in results:
        row("webrtc per-peer CPU", "1, 5, 20 peers", "not measured", results["webrtc_error"], "–",
            "further peer ≤ Janus's", "–")
    vg, jg = results.get("vorna_gaps"), results.get("janus_gaps")
    if vg:
        ref = (f"Janus: p99 {jg['p99_median']:.2f} ms (worst {jg['p99_worst']:.2f}), max {jg['max_worst']:.1f} ms"
               if jg else results.get("gaps_error", "Janus not measured"))
        row("webrtc departure gaps", f"{vg['flows']} peers: RTP gap as sent, p99 median of peers (worst peer), "
            "longest of any", f"p99 {vg['p99_median']:.2f} ms (worst {vg['p99_worst']:.2f}), "
            f"max {vg['max_worst']:.1f} ms", ref,
            fmt(vg["p99_worst"] / jg["p99_worst"]) if jg and jg["p99_worst"] > 0 else "–",
            "worst peer's p99 ≤ Janus's", yes(vg["p99_worst"] <= jg["p99_worst"]) if jg else "–")
    elif "gaps_error" in results:
        row("webrtc departure gaps", "20 peers", "not measured", results["gaps_error"], "–", "–", "–")
    vg1, jg1 = results.get("vorna_gaps_one"), results.get("janus_gaps_one")
    if vg1:
        ref = (f"Janus: p99 {jg1['p99_median']:.2f} ms, max {jg1['max_worst']:.1f} ms" if jg1 else "Janus not measured")
        row("webrtc departure gaps", "1 peer, as above: what more peers add is the difference",
            f"p99 {vg1['p99_median']:.2f} ms, max {vg1['max_worst']:.1f} ms", ref,
            fmt(vg1["p99_median"] / jg1["p99_median"]) if jg1 and jg1["p99_median"] > 0 else "–", "–", "–")

    cl = results.get("close")
    if cl:
        row("webrtc close", f"{cl['peers']} peers that never connected, on the host's thread: "
            f"median / worst of {cl['rounds']} rounds",
            f"{fmt(cl['median_ms'])} / {fmt(cl['max_ms'])} ms", "–", "–", "< 200 ms",
            yes(cl["max_ms"] < 200.0))
    elif "close_error" in results:
        row("webrtc close", "peers that never connected", "not measured", results["close_error"], "–", "< 200 ms", "–")

    rss = results.get("rss_mp3", {})
    for n in (0, 100):
        if f"vorna@{n}" in rss:
            v = rss[f"vorna@{n}"] / 1024
            i = rss.get(f"icecast@{n}", 0) / 1024
            row("peak RSS", f"{n} MP3 listeners", f"{v:.1f} MiB (headless host + plug-in)",
                f"Icecast {i:.1f} MiB", fmt(v / i) if i else "–", "none", "–")
    if "rss_peers" in results:
        base = rss.get("vorna@0", 0) / 1024
        peers = results["rss_peers"] / 1024
        row("peak RSS", f"{results['rss_peers_count']} WebRTC peers", f"{peers:.1f} MiB",
            f"VORNA with no listener {base:.1f} MiB" if base else "–", fmt(peers / base) if base else "–",
            "none", "–")

    fl = results.get("flac")
    if fl:
        row("flac encode", f"{fl['audio_seconds']:.0f} s music, 48 kHz stereo, level {fl['level']}",
            f"lane's encoder {fmt(fl['lane_xrt'], 0)}× real time",
            f"`flac -{fl['level']}` command {fmt(fl['command_xrt'], 0)}× real time (file in and out)",
            fmt(fl["ratio"]), "none (ratio = command CPU / lane CPU)", "–")
        row("flac bit rate", "the same music, 48 kHz stereo 16-bit",
            f"{fl['lane_kbps']:.0f} kbit/s", f"`flac -{fl['level']}`: {fl['command_bytes'] * 8 / fl['audio_seconds'] / 1000:.0f} kbit/s; "
            f"uncompressed 1536 kbit/s", fmt(fl["lane_kbps"] / 1536.0) + " of PCM", "–", "–")

    lt = results.get("lossless_thread")
    if lt:
        row("lossless lane CPU", "streaming thread, music file, one MP3 listener (% of a core)",
            f"{lt['with_flac']:.2f} % with a lossless listener too", f"{lt['alone']:.2f} % without (no FLAC work)",
            fmt(lt["with_flac"] / lt["alone"]) if lt["alone"] else "–", "none", "–")
        row("flac bit rate", "streamed to a lossless listener, music file", f"{lt['kbps']:.0f} kbit/s", "–", "–", "–", "–")
    elif "lossless_error" in results:
        row("lossless lane CPU", "streaming thread", "not measured", results["lossless_error"], "–", "–", "–")

    for browser, runs in (results.get("lossless_browsers") or {}).items():
        name = "Chromium" if browser == "chromium" else "Firefox ESR"
        if not runs:
            row("lossless tap-to-first-sound", name, "not measured", "no run finished", "–", "–", "–")
            continue
        first = statistics.median(r["first_sound_ms"] for r in runs)
        behind = [r["page_behind_s"] for r in runs if r["page_behind_s"] is not None]
        buffered = [r["buffered_s"] for r in runs if r["buffered_s"] is not None]
        row("lossless tap-to-first-sound", f"{name}, the page's LOSSLESS switch, median of {len(runs)}",
            f"{first:.0f} ms", (f"page says ≈ {statistics.median(behind):.1f} s behind "
                                f"(element buffer {statistics.median(buffered):.2f} s)") if behind else "–",
            "–", "–", "–")

    li = results.get("listen")
    if li:
        def ms(v):
            return "–" if v is None else f"{v:.0f} ms"
        for browser in ("chromium", "firefox"):
            r = li.get(browser)
            if not r or not r.get("runs"):
                continue
            n = len(r["runs"])
            name = "Chromium" if browser == "chromium" else "Firefox ESR"
            row("listen page", f"{name}: tap to first sound, median of {n}", ms(r["tap_to_sound_ms"]),
                f"tap to ON AIR {ms(r['tap_to_on_air_ms'])}", "–", "–", "–")
            settled = ms(r["tap_to_settled_ms"]) + (f" ({r['unsettled_runs']} of {n} runs never settled)"
                                                    if r["unsettled_runs"] else "")
            row("listen page", f"{name}: tap until the jitter buffer stays < 80 ms", settled, "–", "–", "–", "–")
            estimate = r["page_estimate_ms"]
            row("listen page", f"{name}: the page's own estimate after {li.get('seconds', 20):.0f} s", ms(estimate),
                f"jitterBufferDelay / jitterBufferEmittedCount: {ms(r['jb_last5s_ms'])} over the last 5 s, "
                f"{ms(r['jb_overall_ms'])} since its connection started", "–", "< 60 ms to the ear",
                "–" if estimate is None else yes(estimate < 60))
    elif "listen_error" in results:
        row("listen page", "Chromium and Firefox", "not measured", results["listen_error"], "–", "< 60 ms", "–")
    wk = results.get("listen_webkit")
    if wk and wk.get("runs"):
        n = len(wk["runs"])
        row("listen page", f"WebKitGTK (no WebRTC, so the MP3 stream): tap to first sound, median of {n}",
            "–" if wk["tap_to_sound_ms"] is None else f"{wk['tap_to_sound_ms']:.0f} ms",
            "tap to MP3 FALLBACK " + ("–" if wk["tap_to_mp3_ms"] is None else f"{wk['tap_to_mp3_ms']:.0f} ms"),
            "–", "≤ 2000 ms", "–" if wk["tap_to_sound_ms"] is None else yes(wk["tap_to_sound_ms"] <= 2000))
    elif "listen_webkit_error" in results:
        row("listen page", "WebKitGTK", "not measured", results["listen_webkit_error"], "–", "≤ 2000 ms", "–")

    for browser, by_case in (results.get("lossy") or {}).items():
        players = {"page": "the page", "page-no-nack": "the page without NACK",
                   "whep": "a WHEP player (the browser's own offer)"}
        losses = {"none": "no loss", "random": "3 % at random", "bursts": "3 % in bursts of 2–3",
                  "eight": "8 % at random"}
        base = by_case.get("none", {}).get("page", {}).get("buffer_ms")
        for case, by_player in by_case.items():
            for player, r in by_player.items():
                name = f"{'Chromium' if browser == 'chromium' else 'Firefox ESR'}, {losses[case]}: {players[player]}"
                if "error" in r:
                    row("listening over lossy Wi-Fi", name, "not measured", r["error"], "–", "–", "–")
                    continue
                goal = player == "page" and browser == "chromium" and case in ("random", "bursts")
                met = (r["concealed_ppm"] is not None and r["concealed_ppm"] < 1000 and base is not None
                       and r["buffer_ms"] is not None and r["buffer_ms"] <= base + 20)
                row("listening over lossy Wi-Fi", name,
                    f"{r['concealed_ppm']} ppm concealed, jitter buffer {r['buffer_ms']} ms",
                    f"{r['net_loss_pct']} % dropped; {r['lost']} lost for good, {r['nacks']} NACKs; "
                    f"loss-free page {base} ms", "–",
                    "< 1000 ppm, buffer ≤ loss-free + 20 ms" if goal else "–", yes(met) if goal else "–")

    return lines


def relay(args, tmp, wav, results):
    """The Icecast relay's cost: vorna-host playing the music with a relay.conf
    that sends to a local Icecast, and the same host without one, alternating;
    the difference in whole-process CPU per audio second. Then the relay's
    latency with vorna-bench-relay-latency."""
    bench = os.path.join(args.build, "bench")
    icecast = shutil.which("icecast2")
    if icecast is None:
        results["relay_error"] = "icecast2 is not installed (scripts/setup)"
        return

    port = 8100
    logdir = os.path.join(tmp, "relay-icecast-log")
    os.makedirs(logdir, exist_ok=True)
    shutil.chown(logdir, "icecast2", "icecast")
    os.chmod(tmp, 0o755)
    conf = os.path.join(tmp, "relay-icecast.xml")
    with open(conf, "w") as f:
        f.write(ICECAST_CONF.replace("<port>8000</port>", f"<port>{port}</port>").format(logdir=logdir))

    with_relay = os.path.join(tmp, "relay-home")
    without = os.path.join(tmp, "no-relay-home")
    os.makedirs(os.path.join(with_relay, "vorna"), exist_ok=True)
    os.makedirs(without, exist_ok=True)
    rc = os.path.join(with_relay, "vorna", "relay.conf")
    with open(rc, "w") as f:
        f.write(f"url = icecast://127.0.0.1:{port}/relay.mp3\npassword = vorna-bench\n")
    os.chmod(rc, 0o600)

    ice = subprocess.Popen([icecast, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu = {"relay": [], "none": []}
    try:
        if not wait_for_port(port):
            results["relay_error"] = "Icecast did not open its port"
            return
        for r in range(args.rounds):
            order = [("relay", with_relay), ("none", without)]
            if r % 2:
                order.reverse()
            for name, home in order:
                env = dict(os.environ, XDG_CONFIG_HOME=home)
                host = Host(host_path(args), bundle_path(args), ["--file", wav], env=env)
                try:
                    wait_for_port(3000)
                    time.sleep(args.warmup)
                    if name == "relay" and not http_ok(f"http://127.0.0.1:{port}/relay.mp3"):
                        results["relay_error"] = "the relay did not reach Icecast"
                        return
                    cpu[name].append(measure_window([host.proc.pid], args.window)[0])
                finally:
                    host.stop()
        diffs = [a - b for a, b in zip(cpu["relay"], cpu["none"])]
        results["relay_cpu"] = {"relay": statistics.median(cpu["relay"]), "none": statistics.median(cpu["none"]),
                                "added_pct": 100 * statistics.median(diffs), "rounds": len(diffs)}
        log("relay CPU", results["relay_cpu"])
    finally:
        ice.terminate()
        ice.wait()

    proc = subprocess.run([os.path.join(bench, "vorna-bench-relay-latency"), "--seconds", "8" if args.quick else "30"],
                          capture_output=True, text=True, timeout=300)
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            results["relay_latency"] = json.loads(line)
    if "relay_latency" not in results:
        results["relay_latency_error"] = proc.stderr.strip().replace("\n", "; ")[-200:] or "no result"


ARDOUR_LIB = "/usr/lib/ardour7"


def thread_snapshot(pid):
    """Per thread: name, CPU nanoseconds and voluntary context switches (each one
    a sleep that something had to wake)."""
    snap = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                wakes = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
            snap[tid] = (name, ns, wakes)
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            pass
    return snap


def thread_window(pid, seconds):
    """Whole-process CPU seconds per second over one window, and per thread name
    the CPU share (per cent of a core) and wake-ups per second."""
    a, c0, t0 = thread_snapshot(pid), cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    b, c1, t1 = thread_snapshot(pid), cpu_seconds(pid), time.monotonic()
    dt = t1 - t0
    per = {}
    for tid, (name, ns, wakes) in b.items():
        ns0, wakes0 = a.get(tid, (name, 0, 0))[1:]
        cpu, w = per.get(name, (0.0, 0.0))
        per[name] = (cpu + 100.0 * (ns - ns0) * 1e-9 / dt, w + (wakes - wakes0) / dt)
    return (c1 - c0) / dt, per


# The plug-in's threads by name (a name longer than 15 characters cannot be set,
# and the thread keeps its creator's). Ardour's threads are what they are in the
# session without the plug-in; what the audio engine's thread gains is processBlock
# and its wake-up of the streaming thread.
DAW_THREAD_GROUPS = [
    ("audio thread (processBlock and its wake-up)", lambda n: n == "audioengine"),
    ("streaming thread", lambda n: n == "VelmarStreamer"),
    ("HTTP thread", lambda n: n.startswith("VelmarStreamHT")),
    ("WebRTC service thread", lambda n: n == "VornaWebRtc"),
    ("GStreamer threads", lambda n: ":" in n or n.startswith(("gst", "pool", "gmain", "gdbus", "nice", "dtls"))),
    ("message thread and timers (JUCE)", lambda n: n == "luasession" or "JUCE" in n or "Timer" in n),
]


def daw_group(name):
    for label, match in DAW_THREAD_GROUPS:
        if match(name):
            return label
    return "other threads"


def daw(args, results):
    """Headless Ardour rolling a stereo track fed by the dummy backend, with VORNA
    on it and without, alternating in fresh processes; the difference in CPU."""
    lua = shutil.which("ardour7-lua")
    if lua is None:
        results["daw_error"] = "ardour7-lua is not installed (scripts/setup)"
        return
    bundle = os.path.join(args.build, "plugin", "VORNA_artefacts", args.config, "VST3", "VORNA.vst3")
    env = dict(os.environ, LD_LIBRARY_PATH=ARDOUR_LIB + ":" + os.environ.get("LD_LIBRARY_PATH", ""),
               VST3_PATH=os.path.dirname(bundle))
    subprocess.run([os.path.join(ARDOUR_LIB, "ardour-vst3-scanner"), "-q", "-f", bundle], env=env,
                   check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = os.path.join(ROOT, "tests", "daw", "ardour_session.lua")
    cpu = {"vorna": [], "none": []}
    threads = {"vorna": [], "none": []}

    for r in range(args.rounds):
        order = ["vorna", "none"] if r % 2 == 0 else ["none", "vorna"]
        for name in order:
            workdir = tempfile.mkdtemp(prefix="vorna-daw-")
            run_env = dict(env, VORNA_SESSION_DIR=os.path.join(workdir, "session"),
                           VORNA_SECONDS=str(int(args.warmup + args.window + 10)),
                           VORNA_INSERT="1" if name == "vorna" else "0")
            proc = subprocess.Popen([lua, session], env=run_env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            try:
                if not wait_for_line(proc, "VORNA rolling", 60):
                    results["daw_error"] = f"Ardour did not start rolling ({name})"
                    return
                if name == "vorna" and not wait_for_port(3000):
                    results["daw_error"] = "VORNA did not open port 3000 in Ardour"
                    return
                time.sleep(args.warmup)
                total, per = thread_window(proc.pid, args.window)
                cpu[name].append(total)
                threads[name].append(per)
                log(f"daw {name}: {total:.4f} cpu-s/s")
            finally:
                proc.kill()
                proc.wait()
                shutil.rmtree(workdir, ignore_errors=True)

    diffs = [a - b for a, b in zip(cpu["vorna"], cpu["none"])]
    split = {}
    for label in [g for g, _ in DAW_THREAD_GROUPS] + ["other threads"]:
        added, wakes = [], []
        for with_v, without in zip(threads["vorna"], threads["none"]):
            def total_of(per, what):
                return sum(v[what] for n, v in per.items() if daw_group(n) == label)
            added.append(total_of(with_v, 0) - total_of(without, 0))
            wakes.append(total_of(with_v, 1) - total_of(without, 1))
        split[label] = {"added_pct": statistics.median(added), "wakes_per_s": statistics.median(wakes)}
    results["daw"] = {"vorna": statistics.median(cpu["vorna"]), "none": statistics.median(cpu["none"]),
                      "added_pct": 100 * statistics.median(diffs), "rounds": len(diffs),
                      "rounds_pct": [100 * d for d in diffs], "split": split,
                      "load": os.getloadavg()}
    log("daw idle cost", results["daw"])


class StreamReader:
    """One HTTP listener of the plug-in that reads and drops everything."""

    def __init__(self, path):
        import socket
        import threading
        self.sock = socket.create_connection(("127.0.0.1", 3000), timeout=10)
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


def lossless_thread(args, wav, results):
    """The streaming thread's CPU with an MP3 listener alone and with a
    lossless one beside it, alternating, in the same host; and the lossless
    lane's bit rate on the music."""
    host = start_host(args, wav)
    if host is None:
        results["lossless_error"] = "the host did not serve port 3000"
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
                share = per.get("VelmarStreamer", (0.0, 0.0))[0]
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


def lossless_browsers(args, results):
    """Tap-to-first-sound on the lossless lane, from the page's switch."""
    out = {}
    for browser in ("chromium", "firefox"):
        runs = []
        for _ in range(1 if args.quick else args.rounds):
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


def wait_for_line(proc, prefix, timeout):
    """Reads the process's output until a line starts with prefix; the rest of
    its output is drained in the background so that it never blocks."""
    import threading
    found = threading.Event()

    def reader():
        for line in proc.stdout:
            if line.startswith(prefix):
                found.set()

    threading.Thread(target=reader, daemon=True).start()
    return found.wait(timeout)


def steady(args, results):
    """MP3 latency and RTP pacing with one aiortc peer connected, on a quiet
    machine and with two busy loops competing for its cores, alternating."""
    tool = os.path.join(args.build, "bench", "vorna-bench-latency")
    seconds = "8" if args.quick else "20"
    runs = {"quiet": [], "load": []}
    for r in range(max(1, args.rounds - 1)):
        for label in (("quiet", "load") if r % 2 == 0 else ("load", "quiet")):
            hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
                    for _ in range(2 if label == "load" else 0)]
            peer = Peers(1)
            try:
                proc = subprocess.run([tool, "--jitter", "--seconds", seconds], capture_output=True, text=True,
                                      timeout=300)
                got = {}
                for line in proc.stdout.splitlines():
                    if line.startswith("{"):
                        f = json.loads(line)
                        got[f["figure"]] = f
                if "mp3 latency" in got and "rtp jitter" in got:
                    runs[label].append(got)
                    log(f"steady {label}: mp3 {got['mp3 latency']['median_ms']:.2f} / "
                        f"{got['mp3 latency']['p99_ms']:.2f} ms, rtp gap-10ms p99 {got['rtp jitter']['p99_ms']:.2f} ms")
                else:
                    log(f"steady {label}: no result: {proc.stderr.strip()[-200:]}")
            finally:
                peer.close()
                for h in hogs:
                    h.kill()
                    h.wait()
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


def chromium_window(args, seconds):
    """One headless Chromium listener (bench/chromium_jitter.html) on the plug-in
    at port 3000: its jitter buffer's average delay over a window."""
    import http.server
    import queue
    import threading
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
    url = (f"http://127.0.0.1:{server.server_address[1]}/page.html"
           f"?server=http://127.0.0.1:3000&seconds={seconds}")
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


def chromium_jitter(args, wav, results):
    """Chromium's jitter buffer delay for the plug-in's stream, quiet and beside
    two busy loops, alternating."""
    if shutil.which("chromium") is None:
        results["chromium_error"] = "chromium is not installed"
        return
    host = start_host(args, wav)
    if host is None:
        results["chromium_error"] = "VORNA did not open port 3000"
        return
    delays = {"quiet": [], "load": []}
    try:
        for r in range(max(1, args.rounds - 1)):
            for label in (("quiet", "load") if r % 2 == 0 else ("load", "quiet")):
                hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
                        for _ in range(2 if label == "load" else 0)]
                try:
                    got = chromium_window(args, 5 if args.quick else 15)
                finally:
                    for h in hogs:
                        h.kill()
                        h.wait()
                log(f"chromium {label}: {got}")
                if "error" in got or got.get("delayMs", -1) <= 0:
                    results["chromium_error"] = got.get("error", "Chromium received nothing")
                    return
                delays[label].append(got["delayMs"])
    finally:
        host.stop()
    results["chromium"] = {k: statistics.median(v) for k, v in delays.items()}
    results["chromium"]["runs"] = len(delays["load"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--config", default="RelWithDebInfo")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=3.0)
    ap.add_argument("--listeners", type=int, nargs="*", default=[1, 10, 100, 500])
    ap.add_argument("--peers", type=int, nargs="*", default=[1, 5, 20])
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--quick", action="store_true", help="short runs, to try the harness")
    ap.add_argument("--keep", action="store_true",
                    help="keep the last run's figures for what this run does not measure (with --only)")
    args = ap.parse_args()

    if args.quick:
        args.rounds, args.window, args.warmup = 1, 3.0, 1.0

    bench = os.path.join(args.build, "bench")
    machine = machine_line()
    results = {}
    remeasured = ""
    last_run = os.path.join(args.build, "benchmarks.json")
    if args.keep and args.only and os.path.exists(last_run):
        with open(last_run) as f:
            last = json.load(f)
        results = last["results"]
        remeasured = f" Re-measured in a later run ({', '.join(args.only)}): {machine}"
        machine = last["machine"]
    want = lambda name: not args.only or name in args.only

    if want("process"):
        # Real-time priority as in a DAW, and normal priority, as two figures:
        # how costly waking the streaming thread is depends on both.
        blocks = "4000" if args.quick else "12000"
        tool = os.path.join(bench, "vorna-bench-process")
        results["process"] = run_json([tool, "--blocks", blocks, "--breakdown"])[0]
        results["process_normal"] = run_json([tool, "--blocks", blocks, "--breakdown", "--no-realtime"])[0]

    if want("key"):
        # Private mode's refusals: a wrong key against a nearly right one.
        results["key"] = run_json([os.path.join(bench, "vorna-bench-key"),
                                   "--requests", "500" if args.quick else "3000"])[0]

    if want("codec"):
        codec = run_json([os.path.join(bench, "vorna-bench-codec"), "--rounds", "1" if args.quick else "5",
                          "--seconds", "20" if args.quick else "60"])
        names = {"mp3 encode ratio": "mp3", "opus encode": "opus", "flac encode": "flac"}
        for r in codec:
            results[names[r["figure"]]] = r

    if want("close"):
        # How long stopping or re-preparing the plug-in holds the host's thread
        # while phones are still negotiating (bench/CloseBench.cpp).
        try:
            results["close"] = run_json([os.path.join(bench, "vorna-bench-close"), "--peers", "10",
                                         "--rounds", "3" if args.quick else "10"], timeout=600)[0]
        except (subprocess.SubprocessError, IndexError, ValueError) as e:
            results["close_error"] = (getattr(e, "stderr", None) or str(e)).strip().replace("\n", "; ")[-200:]

    with tempfile.TemporaryDirectory(prefix="vorna-bench-") as tmp:
        wav = os.path.join(tmp, "music.wav")
        subprocess.run([os.path.join(bench, "vorna-bench-codec"), "--write-wav", wav, "48000", "60"], check=True)

        if want("fanout"):
            servers = Servers(args, tmp, wav)
            try:
                if servers.errors:
                    results["fanout_error"] = "; ".join(servers.errors)
                    log("fan-out skipped:", results["fanout_error"])
                else:
                    fanout(args, servers, os.path.join(bench, "vorna-listeners"), results)
            finally:
                servers.close()

        if want("webrtc"):
            webrtc(args, wav, tmp, results)

        if want("relay"):
            relay(args, tmp, wav, results)

        if want("daw"):
            daw(args, results)

        if want("steady"):
            steady(args, results)

        if want("chromium"):
            chromium_jitter(args, wav, results)

        if want("lossless"):
            lossless_thread(args, wav, results)

        if want("latency"):
            tool = os.path.join(bench, "vorna-bench-latency")
            peer = Peers(1)  # connects as soon as the tool's plug-in answers
            try:
                proc = subprocess.run([tool, "--rtp", "--seconds", "8" if args.quick else "30"],
                                      capture_output=True, text=True, timeout=300)
                for line in proc.stdout.splitlines():
                    if line.startswith("{"):
                        r = json.loads(line)
                        results["mp3_latency" if r["figure"] == "mp3 latency" else "rtp_latency"] = r
                for key in ("mp3_latency", "rtp_latency"):
                    if key not in results:
                        results[key + "_error"] = proc.stderr.strip().replace("\n", "; ")[-200:] or "no result"
            finally:
                peer.close()

    if want("listen"):
        # Its own script, which makes a namespace of its own: Firefox needs a
        # default route there, as a phone has.
        proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "listen_bench.py"), "--build", args.build,
                               "--runs", "1" if args.quick else str(args.rounds),
                               "--seconds", "10" if args.quick else "20"],
                              capture_output=True, text=True, timeout=1800)
        try:
            results["listen"] = json.loads(proc.stdout)
            results["listen"]["seconds"] = 10 if args.quick else 20
        except ValueError:
            results["listen_error"] = proc.stderr.strip().replace("\n", "; ")[-200:] or "no result"
        proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "listen_bench.py"), "--build", args.build,
                               "--webkit", "--runs", "1" if args.quick else str(args.rounds)],
                              capture_output=True, text=True, timeout=600)
        try:
            results["listen_webkit"] = json.loads(proc.stdout)
        except ValueError:
            results["listen_webkit_error"] = proc.stderr.strip().replace("\n", "; ")[-200:] or "no result"

    if want("lossless"):
        lossless_browsers(args, results)

    if want("lossy"):
        proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "listen_bench.py"), "--build", args.build,
                               "--lossy", "--seconds", "10" if args.quick else "25"],
                              capture_output=True, text=True, timeout=1800)
        try:
            results["lossy"] = json.loads(proc.stdout)
        except ValueError:
            results["lossy"] = {"chromium": {"none": {"page": {"error": proc.stderr.strip()[-200:] or "no result"}}}}

    load = os.getloadavg()
    machine_end = f"Load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}." + remeasured
    text = render(results, machine, machine_end)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    with open(os.path.join(args.build, "benchmarks.json"), "w") as f:
        json.dump({"machine": machine, "results": results}, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()
