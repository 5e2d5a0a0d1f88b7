"""What every family of figures shares: the ports, the built tools, the
headless host, the Icecast launcher, the aiortc receivers, the /proc readers
that turn a process into CPU seconds per audio second, and the table's row
formatting."""

import contextlib
import datetime
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from peer_support import PLUGIN_PORT, Host, status_page_listeners, wait_for, wait_for_port  # noqa: E402,F401

# The plug-in's own port is the tests' constant; the references' ports are
# the bench's, all inside the private network of scripts/offline-net.
PLUGIN_URL = f"http://127.0.0.1:{PLUGIN_PORT}"
ICECAST_PORT = 8000       # the fan-out's reference server
RELAY_ICECAST_PORT = 8100  # the relay's destination

TICK = os.sysconf("SC_CLK_TCK")
MP3_BYTES_PER_SECOND = 320000 // 8


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


# --- the built tree ---------------------------------------------------------

def bundle_path(args):
    return os.path.join(args.build, "plugin", "VORNA_artefacts", args.config, "VST3", "VORNA.vst3")


def host_path(args):
    return os.path.join(args.build, "tools", "vorna-host")


def tool(args, name):
    """One of the bench's own executables (bench/CMakeLists.txt)."""
    return os.path.join(args.build, "bench", name)


def start_host(args, wav, options=(), env=None):
    """The headless host playing wav through the bundle, once the plug-in's
    port answers; else None."""
    host = Host(host_path(args), bundle_path(args), ["--file", wav] + list(options), env=env)
    if not wait_for_port(PLUGIN_PORT):
        host.stop()
        return None
    return host


# --- child processes ----------------------------------------------------------

def run_json(cmd, timeout=900):
    """Runs a tool and returns the JSON objects it prints, one a line."""
    log("running", " ".join(cmd))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=timeout).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def tail(text, fallback="no result"):
    """The end of a tool's error output, on one line, for the table."""
    return (text or "").strip().replace("\n", "; ")[-200:] or fallback


def http_ok(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            r.read(1)
            return r.status == 200
    except Exception:
        return False


def stop_all(procs, timeout=10):
    """SIGTERM to each process still running, then a wait for each (a kill
    after timeout)."""
    procs = [p for p in procs if p is not None]
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@contextlib.contextmanager
def busy_loops(count):
    """count processes that do nothing but spin, for the figures under load."""
    hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for h in hogs:
            h.kill()
            h.wait()


def quiet_and_load(rounds):
    """("quiet", "load") labels for each round, the order alternating."""
    for r in range(rounds):
        yield from (("quiet", "load") if r % 2 == 0 else ("load", "quiet"))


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


# --- what a process costs, from /proc ---------------------------------------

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


def measure_window(pids, seconds):
    """CPU seconds per wall (= audio) second of each pid over one window."""
    c0 = [cpu_seconds(p) for p in pids]
    t0 = time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    c1 = [cpu_seconds(p) for p in pids]
    return [(b - a) / (t1 - t0) for a, b in zip(c0, c1)]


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


# --- the reference servers and receivers ------------------------------------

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
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir><logdir>{logdir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
"""

ICECAST_PASSWORD = "vorna-bench"


class Icecast:
    """Icecast 2 (the Debian package, never the system service) on a loopback
    port with a config and a log folder of its own in tmp; error says why it
    is not serving."""

    def __init__(self, tmp, port, name="icecast"):
        self.proc = None
        self.port = port
        self.error = None
        icecast = shutil.which("icecast2")
        if icecast is None:
            self.error = "icecast2 is not installed (scripts/setup-bench)"
            return
        # It drops to its own user, which must be able to write its log.
        logdir = os.path.join(tmp, name + "-log")
        os.makedirs(logdir, exist_ok=True)
        shutil.chown(logdir, "icecast2", "icecast")
        os.chmod(tmp, 0o755)
        conf = os.path.join(tmp, name + ".xml")
        with open(conf, "w") as f:
            f.write(ICECAST_CONF.format(port=port, logdir=logdir))
        self.proc = subprocess.Popen([icecast, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(port):
            self.error = f"Icecast did not open port {port}"

    def url(self, mount):
        return f"http://127.0.0.1:{self.port}{mount}"

    def close(self):
        stop_all([self.proc])


class Peers:
    """N aiortc receivers in one helper process (bench/webrtc_peers.py), of the
    plug-in or, with janus, of the Janus streaming plug-in's mountpoint 1."""

    def __init__(self, count, timeout=90, janus=None):
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "bench", "webrtc_peers.py"),
               "--count", str(count), "--timeout", str(timeout)]
        if janus:
            cmd += ["--janus", janus, "--mountpoint", "1"]
        else:
            cmd += ["--url", PLUGIN_URL + "/webrtc/offer"]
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


# --- the table ----------------------------------------------------------------

def fmt(x, digits=2):
    return f"{x:.{digits}f}"


def yes(ok):
    return "yes" if ok else "**no**"


def ratio_of(a, b):
    """a / b for the Ratio column; a dash where b is nothing."""
    return fmt(a / b) if b and b > 0 else "–"


class Table:
    """The table of figures; each family's renderer adds its rows."""

    HEADER = ["| Figure | Case | VORNA | Reference | Ratio | Goal | Met |",
              "|---|---|---|---|---|---|---|"]

    def __init__(self):
        self.lines = list(self.HEADER)

    def row(self, figure, case, subject, reference, ratio, goal, met):
        self.lines.append(f"| `{figure}` | {case} | {subject} | {reference} | {ratio} | {goal} | {met} |")

    def missing(self, figure, case, error, goal="–"):
        """The row of a figure that could not be measured, and why."""
        self.row(figure, case, "not measured", error, "–", goal, "–")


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


class Run:
    """One run of the bench: its options, a scratch folder, and the music
    file every family that plays music shares (60 s at 48 kHz, written by
    vorna-bench-codec the first time a family asks for it)."""

    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self._wav = None

    @property
    def quick(self):
        return self.args.quick

    @property
    def wav(self):
        if self._wav is None:
            wav = os.path.join(self.tmp, "music.wav")
            subprocess.run([tool(self.args, "vorna-bench-codec"), "--write-wav", wav, "48000", "60"], check=True)
            self._wav = wav
        return self._wav
