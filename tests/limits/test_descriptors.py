#!/usr/bin/env python3
"""The headless host with its descriptor limit lowered to 256 while it runs (as
prlimit does to a DAW): a flood of /stream connections, then offers. The host
lives, the service never takes the descriptors the DAW needs, the refused
requests get 503, /discover still answers, and once the flood is gone a phone
connects and plays.

    tests/limits/test_descriptors.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import re
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import (Host, check, request, require_test_network, status_page_listeners, summary,  # noqa: E402
                          wait_for, wait_for_port)
from phone import DEAD_OFFER, Phone  # noqa: E402

LIMIT = 256
RESERVE = 64  # never taken by the service
FLOOD = 400


def listener_count():
    status, _, body, _ = request("/", timeout=5)
    m = re.search(rb"Listeners: <strong>(\d+)</strong>", body)
    return int(m.group(1)) if status == 200 and m else -1


def flood(count):
    """count /stream requests at once; the sockets and the status each got
    (0: nothing within the wait)."""
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", 3000), timeout=10)
        s.sendall(b"GET /stream HTTP/1.1\r\n\r\n")
        s.setblocking(False)
        sockets.append(s)
    statuses = {s: 0 for s in sockets}
    heads = {s: b"" for s in sockets}
    end = time.monotonic() + 15
    while time.monotonic() < end and any(v == 0 for v in statuses.values()):
        waiting = [s for s in sockets if statuses[s] == 0]
        ready, _, _ = select.select(waiting[:500], [], [], 0.2)
        for s in ready:
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            heads[s] += chunk
            if b"\r\n" in heads[s] or not chunk:
                fields = heads[s].split(b"\r\n")[0].split()
                statuses[s] = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else -1
    return sockets, statuses, heads


def main():
    host_binary, plugin = sys.argv[1], sys.argv[2]
    require_test_network()
    host = Host(host_binary, plugin, [])
    try:
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()
        check(any(line.startswith("Limits: 200 /stream listeners, 32 WebRTC peers")
                  for line in host.lines), "the host says its limits as it starts")

        # The cost of one phone, for the figures (and the budget's constants).
        before = host.snapshot()
        phone = Phone("10.77.0.1")
        status, took = phone.signal()
        check(status == 200 and phone.connected(), "a phone connects before the limit is lowered")
        during = host.snapshot()
        phone.close()
        print("one WebRTC peer: %+d descriptors, %+d threads" % (during["fds"] - before["fds"],
                                                                  during["threads"] - before["threads"]), flush=True)

        # prlimit sets the limit of a running process from outside.
        check(subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--nofile=%d:%d" % (LIMIT, LIMIT)]).returncode == 0,
              "the host's descriptor limit lowered to %d while it runs" % LIMIT)

        # The phone's peer counts against the budget until the engine has let
        # it go and torn its pipeline down, which takes its own time: the
        # flood comes once the lowered budget has room for a few listeners
        # (probed, then let go: the lanes count nobody before the flood).
        def room(count=8):
            probe, probe_statuses, _ = flood(count)
            for s in probe:
                s.close()
            wait_for(lambda: status_page_listeners() == 0, 5.0, 0.05)
            return all(v == 200 for v in probe_statuses.values())
        check(wait_for(room, 30.0, 0.5), "the budget has room for listeners once the phone is gone")

        sockets, statuses, heads = flood(FLOOD)
        played = sum(1 for v in statuses.values() if v == 200)
        refused = [s for s in sockets if statuses[s] == 503]
        print("flood of %d: %d playing, %d refused, %d other" % (FLOOD, played, len(refused),
                                                                 FLOOD - played - len(refused)), flush=True)
        # How many of a flood that arrives all at once play depends on how many
        # the server has accepted (each a descriptor) before it reads the
        # first requests: anywhere from none to the share. That every one is
        # answered, and that the share then fills, is what the budget promises.
        print("of the flood, %d played at once" % played, flush=True)
        check(played + len(refused) == FLOOD, "every other connection of the flood got 503 (%d)" % len(refused))
        check(all(b"Retry-After: " in heads[s] for s in refused), "each 503 says when to try again")
        # Refused connections are closed at once or after their reply's
        # linger; what stays (listeners, the engine) leaves the reserve free.
        for s in refused:
            s.close()
        check(wait_for(lambda: host.fds() <= LIMIT - RESERVE, 3.0, 0.1),
              "the host holds %d descriptors, leaving the last %d free" % (host.fds(), RESERVE))

        # The share's room changes as the engine lets its last peer go; topped
        # up to the brim, no peer fits in it.
        for _ in range(100):
            more, more_statuses, _ = flood(1)
            sockets += more
            if more_statuses[more[0]] != 200:
                break
        check(more_statuses[more[0]] == 503, "the listeners fill the service's share (%d playing)"
              % (played + len(sockets) - FLOOD - 1))

        for path, content_type in [("/webrtc/offer", None), ("/whep", "application/sdp")] * 2:
            head = "POST %s HTTP/1.1\r\nContent-Length: %d\r\n" % (path, len(DEAD_OFFER))
            if content_type:
                head += "Content-Type: %s\r\n" % content_type
            with socket.create_connection(("127.0.0.1", 3000), timeout=15) as s:
                s.sendall(head.encode() + b"\r\n" + DEAD_OFFER)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            check(reply.startswith(b"HTTP/1.1 503 "), "an offer to %s during the flood gets 503" % path)

        check(host.proc.poll() is None, "the host lives")
        status, _, body, _ = request("/discover", timeout=5)
        check(status == 200 and b'"service":"ovm-sparrow"' in body, "/discover answers during the flood")

        for s in sockets:
            s.close()
        check(wait_for(lambda: listener_count() == 0, 10.0, 0.2), "the flood's listeners are gone once it closes")

        phone = Phone("10.77.0.1")
        status, took = phone.signal()
        check(status == 200, "after the flood a phone's offer is answered (%s)" % status)
        check(phone.connected(), "the phone connects")
        time.sleep(1.0)
        report = phone.report()
        check(report is not None and report["frames"] > 0 and report["rms"] > 0.01,
              "the phone plays (%s frames)" % (report or {}).get("frames"))
        phone.close()
        check(host.proc.poll() is None, "the host still lives")
    finally:
        host.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
