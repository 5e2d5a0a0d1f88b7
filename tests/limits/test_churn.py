#!/usr/bin/env python3
"""Churn: for 10 s, four addresses (10.77.0.30-33) each run four loops of WHEP
create-and-hang-up (POST an offer, DELETE the session). The host's threads stay
bounded throughout and return to their baseline after, and a phone at a fifth
address (10.77.0.34) is answered during the churn and plays. The host's CPU use
during the churn is printed as a figure, never asserted.

    tests/limits/test_churn.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import (Host, check, require_test_network, summary, wait_for,  # noqa: E402
                          wait_for_port)
from phone import DEAD_OFFER, Phone, connect_from  # noqa: E402

# On loopback of the test network: the plug-in sees remote addresses, and
# neither its ICE candidates nor its listen screen list them, so tests running
# beside this one are not disturbed.
CHURNERS = ["10.77.0.30", "10.77.0.31", "10.77.0.32", "10.77.0.33"]
PHONE = "10.77.0.34"
LOOPS_PER_ADDRESS = 4
SECONDS = 10.0

# The bound on the host's threads above its baseline: the engine's 32 peers
# (pipelines awaiting teardown count among them), each allowed its budget of 16
# threads. Without a bound a churn grew the host past 1,400 threads.
PEER_CAP, PEER_THREADS = 32, 16
THREAD_BOUND = PEER_CAP * PEER_THREADS

# Ticks of the host's own CPU time per second.
TICKS = os.sysconf("SC_CLK_TCK")


def whep(source, method, path, body=b""):
    """One WHEP request from source; (status, Location or None)."""
    head = "%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n" % (method, path, len(body))
    if body:
        head += "Content-Type: application/sdp\r\n"
    try:
        with connect_from(source, timeout=10.0) as s:
            s.sendall(head.encode() + b"\r\n" + body)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return 0, None
    lines = reply.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    fields = lines[0].split()
    status = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0
    location = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("location:")), None)
    return status, location


class Churn:
    def __init__(self):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.answered = 0
        self.refused = 0
        self.threads = [threading.Thread(target=self._loop, args=(a,), daemon=True)
                        for a in CHURNERS for _ in range(LOOPS_PER_ADDRESS)]
        for t in self.threads:
            t.start()

    def _loop(self, source):
        while not self.stop.is_set():
            status, location = whep(source, "POST", "/whep", DEAD_OFFER)
            with self.lock:
                if status == 201:
                    self.answered += 1
                else:
                    self.refused += 1
            if status == 201 and location:
                whep(source, "DELETE", location)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(15)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    host_binary, plugin = sys.argv[1], sys.argv[2]
    require_test_network()
    for a in CHURNERS + [PHONE]:
        if not check(subprocess.run(["ip", "addr", "replace", a + "/32", "dev", "lo"]).returncode == 0,
                     "address %s on the test network" % a):
            return summary()
    host = Host(host_binary, plugin, [])
    churn = None
    try:
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()
        # The engine warms up on its first use; a phone that has come and gone
        # leaves the baseline the churn must return to.
        warm = Phone(PHONE)
        warm.signal()
        warm.close()
        time.sleep(3.0)
        baseline = host.snapshot()["threads"]
        idle_start, idle_t0 = cpu_ticks(host.proc.pid), time.monotonic()
        time.sleep(2.0)
        idle = (cpu_ticks(host.proc.pid) - idle_start) / TICKS / (time.monotonic() - idle_t0)

        peak = baseline
        busy_start, busy_t0 = cpu_ticks(host.proc.pid), time.monotonic()
        churn = Churn()
        phone, phone_status, phone_took = None, None, None
        while time.monotonic() - busy_t0 < SECONDS:
            peak = max(peak, host.snapshot()["threads"])
            if phone is None and time.monotonic() - busy_t0 > 3.0:
                phone = Phone(PHONE)
                phone_status, phone_took = phone.signal()
                peak = max(peak, host.snapshot()["threads"])
            time.sleep(0.05)
        busy = (cpu_ticks(host.proc.pid) - busy_start) / TICKS / (time.monotonic() - busy_t0)
        churn.end()
        print("churn: %d sessions answered and hung up, %d refused, in %.0f s" % (churn.answered, churn.refused, SECONDS))
        print("host CPU: %.1f %% of a core idle, %.1f %% during the churn (%+.1f %%)"
              % (idle * 100, busy * 100, (busy - idle) * 100))
        print("host threads: %d at baseline, %d at the peak" % (baseline, peak), flush=True)

        check(peak - baseline <= THREAD_BOUND, "the host's thread peak stays within %d of its baseline (%+d)"
              % (THREAD_BOUND, peak - baseline))
        # Generous: the phone's offer waits its turn behind the churners'.
        check(phone_status == 200 and phone_took < 5.0,
              "a phone at a fifth address is answered during the churn (%s in %.2f s)" % (phone_status, phone_took or -1))
        check(phone.connected(), "the phone connects")
        time.sleep(1.0)
        report = phone.report()
        check(report is not None and report["frames"] > 0 and report["rms"] > 0.01,
              "the phone plays (%s frames)" % (report or {}).get("frames"))
        phone.close()
        # Hung-up pipelines are stopped and the phone's goes too; a few
        # threads of GStreamer's pools may linger for a while.
        check(wait_for(lambda: host.snapshot()["threads"] <= baseline + 8, 30.0, 0.5),
              "the host's threads return to their baseline (%d, was %d)" % (host.snapshot()["threads"], baseline))
        check(host.proc.poll() is None, "the host lives")
    finally:
        if churn is not None:
            churn.end()
        host.stop()
        for a in CHURNERS + [PHONE]:
            subprocess.run(["ip", "addr", "del", a + "/32", "dev", "lo"])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
