#!/usr/bin/env python3
"""The budget's check and its count as one step: the headless host with its
descriptor limit lowered to 160 (a quarter of it, 40, is the service's share;
a WebRTC peer is budgeted 24, so exactly one fits beside the offers' own
connections), and 16 offers released at the same moment. Exactly one is
answered; every other gets 503.

    tests/limits/test_reservation.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import Host, check, exchange, request, require_test_network, summary, wait_for, wait_for_port  # noqa: E402
from phone import DEAD_OFFER  # noqa: E402

LIMIT = 160
SHARE = LIMIT // 4
PEER_DESCRIPTORS = 24
OFFERS = 16


def main():
    host_binary, plugin = sys.argv[1], sys.argv[2]
    require_test_network()
    host = Host(host_binary, plugin, [])
    try:
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()
        rest = host.snapshot()["threads"]
        # The engine's first peer loads GStreamer's plug-ins; after it the
        # process holds what it will hold at rest. Hung up at once, it leaves
        # no peer behind.
        head = "POST /whep HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(DEAD_OFFER)
        reply = exchange(head.encode() + DEAD_OFFER)
        lines = reply.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        location = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("location:")), None)
        check(lines[0].startswith("HTTP/1.1 201 ") and location, "a first offer is answered (%s)" % lines[0])
        request(location or "/whep/none", "DELETE")
        check(wait_for(lambda: host.snapshot()["threads"] <= rest + 8, 10.0, 0.2), "its pipeline is stopped")
        check(subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--nofile=%d:%d" % (LIMIT, LIMIT)]).returncode == 0,
              "the host's descriptor limit lowered to %d" % LIMIT)
        # Beside the 16 offers' connections (16 of the share), one peer's 24 fit
        # in 40 and two do not.
        fit = (SHARE - OFFERS) // PEER_DESCRIPTORS
        print("host at rest: %d descriptors; %d peer(s) fit" % (host.fds(), fit), flush=True)

        # Every offer's request is sent but its last byte, then all last bytes
        # at once.
        head = "POST /whep HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(DEAD_OFFER)
        whole = head.encode() + DEAD_OFFER
        sockets = [socket.create_connection(("127.0.0.1", 3000), timeout=20) for _ in range(OFFERS)]
        for s in sockets:
            s.sendall(whole[:-1])
        statuses = [0] * OFFERS
        go = threading.Barrier(OFFERS)

        def offer(i):
            go.wait()
            sockets[i].sendall(whole[-1:])
            reply = b""
            try:
                while b"\r\n" not in reply:
                    chunk = sockets[i].recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            except OSError:
                pass
            fields = reply.split(b"\r\n")[0].split()
            statuses[i] = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else -1

        threads = [threading.Thread(target=offer, args=(i,)) for i in range(OFFERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for s in sockets:
            s.close()
        answered = statuses.count(201)
        print("statuses: %s" % sorted(statuses), flush=True)
        check(answered == fit, "%d simultaneous offers: exactly %d answered (%d)" % (OFFERS, fit, answered))
        check(statuses.count(503) == OFFERS - answered, "every other offer gets 503")
        check(host.proc.poll() is None, "the host lives")
    finally:
        host.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
