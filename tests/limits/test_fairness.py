#!/usr/bin/env python3
"""One address floods the headless host with offers that never connect and
with idle connections, while a phone at another address of the same network
signals, connects and plays. The phone's answer comes within 2 s, and the
flood is refused with 503 beyond its own share.

Runs as root inside the test network's namespace, where it adds the second
address (10.77.0.2) and removes it afterwards.

    tests/limits/test_fairness.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import Host, check, require_test_network, summary, wait_for, wait_for_port  # noqa: E402
from phone import DEAD_OFFER, Phone, connect_from, request_from  # noqa: E402

FLOODER = "10.77.0.2"
PHONE = "10.77.0.1"


class Flood:
    """Offer posters and idle connections from FLOODER, until stopped."""

    def __init__(self, posters=8, idle=40):
        self.stopping = threading.Event()
        self.statuses = {}
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._post, args=(i,), daemon=True) for i in range(posters)]
        self.threads.append(threading.Thread(target=self._hold_idle, args=(idle,), daemon=True))
        for t in self.threads:
            t.start()

    def _count(self, status):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def _post(self, i):
        path, kind = ("/whep", "application/sdp") if i % 2 else ("/webrtc/offer", None)
        while not self.stopping.is_set():
            try:
                status, _, _ = request_from(FLOODER, path, "POST", DEAD_OFFER, kind, timeout=15)
            except OSError:
                status = 0
            self._count(status)

    def _hold_idle(self, count):
        held = []
        while not self.stopping.is_set():
            # Workers give silent peers up at their deadline; the flood opens
            # new ones as fast as they go.
            held = [s for s in held if s.fileno() >= 0]
            while len(held) < count:
                try:
                    held.append(connect_from(FLOODER, timeout=5))
                except OSError:
                    break
            time.sleep(0.05)
            for s in list(held):
                try:
                    s.setblocking(False)
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        s.close()
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
        for s in held:
            s.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(20)


def main():
    host_binary, plugin = sys.argv[1], sys.argv[2]
    require_test_network()
    added = subprocess.run(["ip", "addr", "add", FLOODER + "/24", "dev", "vorna0"]).returncode == 0
    if not check(added, "a second address %s on the test network" % FLOODER):
        return summary()
    host = None
    flood = None
    try:
        host = Host(host_binary, plugin, [])
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()

        flood = Flood()
        # The flood has filled its address's slots once the plug-in refuses it.
        def refused():
            with flood.lock:
                return flood.statuses.get(503, 0) >= 20
        check(wait_for(refused, 30, 0.05), "the flood fills its address's share and is refused")

        phone = Phone(PHONE)
        status, took = phone.signal()
        check(status == 200 and took is not None and took < 2.0,
              "the phone's offer is answered during the flood (%s in %s s, < 2 s)"
              % (status, None if took is None else round(took, 2)))
        check(phone.connected(), "the phone connects")
        time.sleep(1.0)
        report = phone.report()
        check(report is not None and report["frames"] > 0 and report["rms"] > 0.01,
              "the phone plays (%s frames)" % (report or {}).get("frames"))

        status, _, took = request_from(PHONE, "/discover", timeout=5)
        check(status == 200 and took < 2.0, "/discover answers the phone's address in %.2f s" % took)
        phone.close()

        flood.stop()
        print("flood's replies by status:", dict(sorted(flood.statuses.items())), flush=True)
        check(flood.statuses.get(503, 0) > 0, "the flood's address is refused with 503 beyond its share")
        check(host.proc.poll() is None, "the host lives")
    finally:
        if flood is not None:
            flood.stop()
        if host is not None:
            host.stop()
        subprocess.run(["ip", "addr", "del", FLOODER + "/24", "dev", "vorna0"])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
