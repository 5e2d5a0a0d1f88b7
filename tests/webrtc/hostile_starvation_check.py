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
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from peer_support import check, require_test_network, summary, wait_for_port  # noqa: E402
from hostile_host_check import Host, connect_phone, wait_until  # noqa: E402
from proc_threads import cpu_of_threads, thread_named  # noqa: E402

# A starved thread gets next to nothing (a few per cent: what the kernel's
# throttling leaves to ordinary threads) beside the real-time one; one that
# shares the core gets as much as the busiest, give or take the moments the
# scheduler grants in turn. This bound lies between.
KEPT_SHARE = 0.5
WINDOW = 4.0
FLOOD_SECONDS = 7.0
SENDERS = 6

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


def shares(pid, seconds):
    """{tid: (name, CPU time per second of wall time)} over the next seconds."""
    t0, c0 = time.monotonic(), cpu_of_threads(pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_of_threads(pid)
    wall = (t1 - t0) * 1e9
    return {tid: (name, (ns - c0[tid][1]) / wall) for (tid, (name, ns)) in c1.items() if tid in c0}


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
        before = shares(host.proc.pid, WINDOW)

        flooders = [subprocess.Popen(["/usr/bin/python3", "-c", FLOODER, str(port), str(FLOOD_SECONDS)],
                                     stdout=subprocess.PIPE, text=True) for _ in range(SENDERS)]
        time.sleep(1.5)  # the socket's buffer fills
        during = shares(host.proc.pid, WINDOW)
        realtime_during = host.realtime_threads()
        sent = sum(int(f.communicate(timeout=FLOOD_SECONDS + 30)[0] or 0) for f in flooders)
        loops_after = int(host.last_status().get("busy_loops", "0"))

        busy_before, busy_during = before[busy][1], during[busy][1]
        others = sorted(((cpu, name) for (tid, (name, cpu)) in during.items() if tid != busy), reverse=True)
        nice_during = sum(cpu for (cpu, name) in others if name.startswith("nicesrc"))
        print("junk datagrams sent: %d" % sent, flush=True)
        print("counting thread's CPU per second: %.2f before the flood, %.2f in it (%.0f %%)"
              % (busy_before, busy_during, 100.0 * busy_during / max(busy_before, 1e-9)), flush=True)
        print("the busiest other threads in the flood: %s"
              % ", ".join("%s %.2f" % (name, cpu) for (cpu, name) in others[:4]), flush=True)
        print("real-time threads in the flood: %s" % realtime_during, flush=True)
        print("busy_loops: %d before, %d after" % (loops_before, loops_after), flush=True)

        check(sent > 100000, "the flood was sent")
        check(nice_during > 0.03, "the flood reached the receiving thread (%.2f of a core)" % nice_during)
        check(busy_before > 0.1, "before the flood, the counting thread runs")
        # Ordinary threads on one core share it evenly: the counting thread gets
        # at least what any thread of the plug-in gets, whatever else the
        # machine runs. A real-time thread takes what it wants first, and one
        # that the flood keeps busy leaves the counting thread next to nothing.
        check(busy_during >= KEPT_SHARE * others[0][0],
              "in the flood, the counting thread keeps its share: %.2f beside %s's %.2f"
              % (busy_during, others[0][1], others[0][0]))
        check(loops_after > loops_before, "the host's status line counts the thread's loops")
        check(host.alive(), "the host lives through the flood")
    finally:
        if phone is not None:
            phone.close()
        host.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
