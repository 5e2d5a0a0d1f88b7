"""A link closer to a phone's Wi-Fi, between the browser and the plug-in, for
the listen tests and benchmarks. What each part really does:

- loss: lossy_net.Loss, nftables on every UDP packet as it arrives at its
  receiving socket, both ways: "random" (each packet on its own, N per mille,
  `numgen random`) or "bursts" (a packet picked at random opens a 25 ms
  window on its destination port in which every further packet is dropped:
  2 or 3 of the plug-in's 10 ms packets). With a Phone, the same rules are
  installed in both namespaces, so each direction is judged where it lands.
- jitter (Phone only): every frame on the wire, both ways, is held by a VDE
  wire filter for a delay drawn uniformly from DELAY-JITTER to DELAY+JITTER
  ms, but never let out before the frame in front of it (the filter keeps
  the order): so a late frame holds back those behind it and they then come
  bunched, as frames do after a Wi-Fi retry or aggregation. Wi-Fi does not
  reorder a station's frames either.
- stalls: every few seconds (uniformly EVERY_MIN..EVERY_MAX s) for 50-150 ms
  (uniformly), as a phone's radio dozes in power save.
    "hold" (Phone only): the wire filter is stopped (SIGSTOP), so frames
    queue in the VDE sockets both ways and all come at once when it goes on
    (SIGCONT): the access point buffers a dozing station's frames and the
    station sends its own when it wakes. Nothing is lost unless a queue
    fills (the sockets hold far more than 150 ms of audio).
    "drop": every UDP packet that arrives meanwhile is dropped (an nftables
    set whose one element times out when the stall ends): a doze the
    access point does not buffer for.

The Phone is a network namespace of its own for the browser: 10.77.0.2 on a
tap device there (its default route), joined to the test network's
10.77.0.1 (vorna0; its veth peer vorna1 is bridged to a second tap) through
a VDE hub and the wire filter between them:

  plug-in 10.77.0.1 vorna0 = vorna1 -[wbr0]- wtapb ~ wirefilter ~ vde_switch - wtapa 10.77.0.2 browser

Run inside the test network (scripts/offline-net, or listen_support's
in_private_network), as root. Everything made here ends with close()."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lossy_net import Loss  # noqa: E402  (one tool: the loss kinds come from there)

PLUGIN_ADDRESS = "10.77.0.1"
PHONE_ADDRESS = "10.77.0.2"
STALL_TABLE = "vorna_stall"


def _run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Phone:
    """The browser's own namespace behind a VDE wire with delay and jitter
    (both ways, in ms; 0 and 0 for a plain wire)."""

    def __init__(self, delay_ms=0, jitter_ms=0):
        self.dir = tempfile.mkdtemp(prefix="vorna-wire-")
        self.procs, self.logs = [], []
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"], stdin=subprocess.DEVNULL)
        self.procs.append(self.holder)
        try:
            self._build(delay_ms, jitter_ms)
        except Exception:
            self.close()
            raise

    def prefix(self):
        """What runs a command in the phone's namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n"]

    def _namespace_ready(self):
        mine = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            try:
                if os.readlink("/proc/%d/ns/net" % self.holder.pid) != mine:
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError("the phone's namespace did not appear")

    def _build(self, delay_ms, jitter_ms):
        self._namespace_ready()
        ns = self.prefix()
        # A held wire queues frames in the VDE datagram sockets, ten by
        # default: room for a stall's worth of packets, in both namespaces.
        for where in ([], ns):
            _run(where + ["sysctl", "-q", "-w", "net.unix.max_dgram_qlen=512"])
        _run(ns + ["sh", "-c", "ip link set lo up && ip tuntap add dev wtapa mode tap && "
                               "ip addr add %s/24 dev wtapa && ip link set wtapa up && "
                               "ip route add default dev wtapa" % PHONE_ADDRESS])
        _run(["sh", "-c", "ip tuntap add dev wtapb mode tap && ip link add wbr0 type bridge && "
                          "ip link set wbr0 type bridge forward_delay 0 && "
                          "ip link set vorna1 master wbr0 && ip link set wtapb master wbr0 && "
                          "ip link set wtapb up && ip link set wbr0 up && ip link set vorna1 up"])
        sock = os.path.join(self.dir, "hub")
        log = open(os.path.join(self.dir, "switch.log"), "w")
        self.logs.append(log)
        self.procs.append(subprocess.Popen(ns + ["vde_switch", "--hub", "--tap", "wtapa", "--sock", sock],
                                           stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                                           start_new_session=True))
        for _ in range(200):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.01)
        options = []
        if delay_ms or jitter_ms:
            options = ["-d", "%g+%gU" % (delay_ms, jitter_ms) if jitter_ms else "%g" % delay_ms]
        # Its console reads stdin: a pipe kept open (never dpipe, which damages frames).
        log = open(os.path.join(self.dir, "wire.log"), "w")
        self.logs.append(log)
        self.wire = subprocess.Popen(["wirefilter", "-v", "%s:tap://wtapb" % sock] + options,
                                     stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.procs.append(self.wire)

    def hold(self):
        os.kill(self.wire.pid, signal.SIGSTOP)

    def release(self):
        os.kill(self.wire.pid, signal.SIGCONT)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                except OSError:
                    pass
                p.kill()
            p.wait()
        self.procs = []
        for log in self.logs:
            log.close()
        subprocess.run(["sh", "-c", "ip link set vorna1 nomaster; ip link del wbr0; ip link del wtapb"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


class Stalls:
    """Stalls on the link from now until close(): kind "hold" (a Phone's
    wire stopped) or "drop" (UDP dropped; in the phone's namespace too if a
    Phone is given). stalls lists (time.monotonic() at its start, ms); a
    dropping stall's start is when it surely began, its end no earlier than
    ms after the moment it was asked for."""

    def __init__(self, kind, phone=None, every_s=(2.0, 4.0), length_ms=(50, 150), seed=None, start=True):
        if kind not in ("hold", "drop"):
            raise ValueError(kind)
        if kind == "hold" and phone is None:
            raise ValueError("a held wire needs a Phone")
        self.kind, self.phone, self.every_s, self.length_ms = kind, phone, every_s, length_ms
        self.random = random.Random(seed)
        self.stalls = []
        self.stop = threading.Event()
        self.places = [[]] + ([phone.prefix()] if phone is not None else [])
        if kind == "drop":
            for where in self.places:
                subprocess.run(where + ["nft", "delete", "table", "inet", STALL_TABLE], stderr=subprocess.DEVNULL)
                _run(where + ["nft", "-f", "-"], text=True, input=(
                    "table inet %s {\n  counter dropped {}\n"
                    "  set asleep { type inet_proto; flags timeout; }\n"
                    "  chain in {\n    type filter hook input priority -1; policy accept;\n"
                    "    meta l4proto @asleep counter name dropped drop\n  }\n}\n" % STALL_TABLE))
        self.thread = None
        if start:
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()

    def stall(self, ms):
        """One stall of ms, now; returns when it is over."""
        self.stalls.append((time.monotonic(), ms))
        if self.kind == "hold":
            self.phone.hold()
            try:
                time.sleep(ms / 1000.0)
            finally:
                self.phone.release()
            return
        # The kernel ends the stall itself: the element times out. It surely
        # drops from the moment the last nft returns; so that moment is kept.
        asked = time.monotonic()
        for where in self.places:
            _run(where + ["nft", "add", "element", "inet", STALL_TABLE, "asleep", "{ udp timeout %dms }" % ms])
        self.stalls[-1] = (time.monotonic(), ms)
        time.sleep(max(0.0, asked + ms / 1000.0 - time.monotonic()))

    def _run(self):
        while not self.stop.wait(self.random.uniform(*self.every_s)):
            self.stall(self.random.uniform(*self.length_ms))

    def dropped(self):
        """UDP packets the stalls dropped so far (kind "drop")."""
        total = 0
        for where in self.places if self.kind == "drop" else []:
            out = subprocess.run(where + ["nft", "list", "counter", "inet", STALL_TABLE, "dropped"],
                                 capture_output=True, text=True).stdout
            total += int(out.split("packets", 1)[1].split()[0]) if "packets" in out else 0
        return total

    def close(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
        if self.kind == "hold":
            self.phone.release()
        for where in self.places if self.kind == "drop" else []:
            subprocess.run(where + ["nft", "delete", "table", "inet", STALL_TABLE], stderr=subprocess.DEVNULL)


class PhoneLoss:
    """lossy_net.Loss in the plug-in's namespace and the phone's both, so each
    direction is dropped where it arrives; counts() adds them up."""

    def __init__(self, kind, per_mille, phone):
        self.parts = [Loss(kind, per_mille), Loss(kind, per_mille, phone.prefix())]

    def counts(self):
        out = {"seen": 0, "dropped": 0, "bursts": 0}
        for p in self.parts:
            for k, v in p.counts().items():
                out[k] += v
        return out

    def clear(self):
        for p in self.parts:
            p.clear()
