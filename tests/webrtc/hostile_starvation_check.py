#!/usr/bin/python3
"""A UDP flood at a connected phone's port, against the host's own threads.

The headless host runs the built plug-in with real-time scheduling allowed
(RLIMIT_RTTIME unlimited, so the plug-in's sending threads do run real-time)
and with one ordinary thread that only counts, standing in for a DAW's GUI
thread. An aiortc phone connects and plays; then junk datagrams pour into the
plug-in's ICE port as fast as this machine makes them. Were the thread that
takes them in (nicesrc) real-time, it would run ahead of every ordinary thread
on its core for as long as datagrams wait, and the counting thread would lose
all of that time; ordinary, it takes its turn.

The host is held to one core and the phone and the flood to the others, so
that the flood's own work never takes the counting thread's time and the
plug-in's threads and the counting thread have one core to share, as they do
on a DAW's busy machine. The counting thread's CPU time per second of wall
time (from /proc/PID/task/TID/schedstat) in the flood is compared with the same
just before it.

    scripts/offline-net tests/webrtc/hostile_starvation_check.py build/tools/vorna-host <VORNA.vst3>
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from peer_support import check, require_test_network, summary, wait_for_port  # noqa: E402
from hostile_host_check import Host, connect_phone, wait_until  # noqa: E402

# A thread that is starved gets next to nothing (a few per cent: what the
# kernel's throttling leaves to ordinary threads); one that shares the core
# with the flooded threads gets a fair part of it. This bound lies between.
KEPT_SHARE = 0.5
WINDOW = 4.0
FLOOD_SECONDS = 7.0
SENDERS = 2

FLOODER = r"""
# Junk datagrams, 64 to a system call (sendmmsg): a Python loop of sendto
# makes too few to keep the receiving thread busy.
import ctypes, os, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
class msghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(iovec)),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int)]
class mmsghdr(ctypes.Structure):
    _fields_ = [("hdr", msghdr), ("len", ctypes.c_uint)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("10.77.0.1", port))
junk = ctypes.create_string_buffer(bytes([0x80, 0x60]) + os.urandom(198))
io = iovec(ctypes.cast(junk, ctypes.c_void_p), 200)
batch = (mmsghdr * 64)()
for m in batch:
    m.hdr.iov = ctypes.pointer(io)
    m.hdr.iovlen = 1
end = time.monotonic() + seconds
sent = 0
while time.monotonic() < end:
    n = libc.sendmmsg(s.fileno(), batch, 64, 0)
    if n > 0:
        sent += n
    else:
        time.sleep(0.0005)
print(sent)
"""


def thread_named(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == name:
                    return int(tid)
        except OSError:
            continue
    return None


def cpu_ns(pid, tid):
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        return int(f.read().split()[0])


def cpu_ns_of_prefix(pid, prefix):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if not f.read().startswith(prefix):
                    continue
            total += cpu_ns(pid, int(tid))
        except OSError:
            continue
    return total


def share(pid, tid, seconds, also=None):
    """The thread's CPU time per second over the next seconds, and the same for
    the threads whose names start with also."""
    t0, c0 = time.monotonic(), cpu_ns(pid, tid)
    o0 = cpu_ns_of_prefix(pid, also) if also else 0
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_ns(pid, tid)
    o1 = cpu_ns_of_prefix(pid, also) if also else 0
    wall = (t1 - t0) * 1e9
    return (c1 - c0) / wall, (o1 - o0) / wall


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    require_test_network()

    cpus = sorted(os.sched_getaffinity(0))
    if not check(len(cpus) >= 2, "two cores to run on: %s" % cpus):
        return summary()
    host_cpu, others = cpus[0], set(cpus[1:])
    os.sched_setaffinity(0, others)  # the phone and the flood inherit it

    host = Host(sys.argv[1], sys.argv[2], "unlimited",
                prefix=["taskset", "-c", str(host_cpu)], extra=["--busy-thread"])
    phone = None
    try:
        check(wait_for_port(seconds=20), "the host serves port 3000")
        phone, answer = connect_phone()
        check(answer is not None, "the phone is answered")
        if answer is None:
            return summary()
        check(wait_until(lambda: (phone.command({"cmd": "report"}, "frames") or {}).get("frames", 0) > 50, 20),
              "the phone hears the stream")
        busy = thread_named(host.proc.pid, "busy")
        if not check(busy is not None, "the host's counting thread is there"):
            return summary()
        check(bool(host.realtime_threads()), "the plug-in's sending threads run real-time: %s"
              % host.realtime_threads())

        port = int(re.search(r"a=candidate:\S+ 1 UDP \d+ 10\.77\.0\.1 (\d+) typ host", answer).group(1))
        loops_before = int(host.last_status().get("busy_loops", "0"))
        before, nice_before = share(host.proc.pid, busy, WINDOW, "nicesrc")

        flooders = [subprocess.Popen(["/usr/bin/python3", "-c", FLOODER, str(port), str(FLOOD_SECONDS)],
                                     stdout=subprocess.PIPE, text=True) for _ in range(SENDERS)]
        time.sleep(1.5)  # the socket's buffer fills, the receiving thread is flat out
        during, nice_during = share(host.proc.pid, busy, WINDOW, "nicesrc")
        realtime_during = host.realtime_threads()
        sent = sum(int(f.communicate(timeout=FLOOD_SECONDS + 30)[0] or 0) for f in flooders)
        loops_after = int(host.last_status().get("busy_loops", "0"))

        print("junk datagrams sent: %d" % sent, flush=True)
        print("counting thread's CPU per second: %.2f before the flood, %.2f in it (%.0f %%)"
              % (before, during, 100.0 * during / max(before, 1e-9)), flush=True)
        print("nicesrc threads' CPU per second: %.2f before the flood, %.2f in it"
              % (nice_before, nice_during), flush=True)
        print("real-time threads in the flood: %s" % realtime_during, flush=True)
        print("busy_loops: %d before, %d after" % (loops_before, loops_after), flush=True)

        check(sent > 100000, "the flood was sent")
        check(nice_during > 0.03, "the flood reached the receiving thread (%.2f of a core)" % nice_during)
        check(before > 0.3, "before the flood, the counting thread gets its core")
        check(during >= KEPT_SHARE * before,
              "in the flood, the counting thread keeps at least %d %% of its CPU" % (100 * KEPT_SHARE))
        check(loops_after > loops_before, "the host's status line counts the thread's loops")
        check(host.alive(), "the host lives through the flood")
    finally:
        if phone is not None:
            phone.close()
        host.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
