#!/usr/bin/env python3
"""Each remote address holds at most its share: 50 of the 200 listeners (both
lanes together) and 8 of the 32 WebRTC peers. One address (10.77.0.40) asks for
more on /stream, /stream.flac and over WebRTC and gets its share and 503 for
the rest; a second address (10.77.0.41) then still listens on both lanes and
over WebRTC.

    tests/limits/test_shares.py build/tools/vorna-host <VORNA.vst3>
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import Host, check, require_test_network, summary, wait_for_port  # noqa: E402
from phone import Phone, connect_from  # noqa: E402

# On loopback of the test network: the plug-in sees remote addresses, and
# neither its ICE candidates nor its listen screen list them.
HOG = "10.77.0.40"
OTHER = "10.77.0.41"
LISTENER_SHARE = 50
PEER_SHARE = 8
ASKED = 100  # per lane: 200 in all, the whole cap


def listen(source, path):
    """A listener from source; (socket, status)."""
    s = connect_from(source)
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    fields = head.split(b"\r\n")[0].split()
    return s, (int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0)


def main():
    host_binary, plugin = sys.argv[1], sys.argv[2]
    require_test_network()
    for a in (HOG, OTHER):
        if not check(subprocess.run(["ip", "addr", "replace", a + "/32", "dev", "lo"]).returncode == 0,
                     "address %s on the test network" % a):
            return summary()
    host = Host(host_binary, plugin, [])
    held, phones = [], []
    try:
        if not check(wait_for_port(), "the host serves port 3000"):
            return summary()

        statuses = []
        for path in ["/stream", "/stream.flac"] * ASKED:
            s, status = listen(HOG, path)
            statuses.append(status)
            if status == 200:
                held.append(s)
            else:
                s.close()
        print("one address asked for %d listeners: %d playing, %d refused"
              % (len(statuses), statuses.count(200), statuses.count(503)), flush=True)
        check(statuses.count(200) == LISTENER_SHARE, "one address holds its share of listeners (%d of %d)"
              % (statuses.count(200), LISTENER_SHARE))
        check(statuses.count(503) == len(statuses) - LISTENER_SHARE, "the rest get 503")

        for path in ("/stream", "/stream.flac"):
            s, status = listen(OTHER, path)
            check(status == 200, "a second address still listens on %s (%s)" % (path, status))
            held.append(s)

        for i in range(PEER_SHARE):
            phone = Phone(HOG)
            phones.append(phone)
            status, _ = phone.signal()
            check(status == 200 and phone.connected(), "phone %d at the first address connects (%s)" % (i + 1, status))
        # The address's offer rate has its tokens back: only the share refuses.
        time.sleep(2.0)
        extra = Phone(HOG)
        phones.append(extra)
        status, _ = extra.signal()
        check(status == 503, "one more phone at the first address gets 503 (%s)" % status)

        phone = Phone(OTHER)
        phones.append(phone)
        status, _ = phone.signal()
        check(status == 200 and phone.connected(), "a phone at the second address connects (%s)" % status)
        time.sleep(1.0)
        report = phone.report()
        check(report is not None and report["frames"] > 0 and report["rms"] > 0.01,
              "it plays (%s frames)" % (report or {}).get("frames"))
        check(host.proc.poll() is None, "the host lives")
    finally:
        for p in phones:
            p.close()
        for s in held:
            s.close()
        host.stop()
        for a in (HOG, OTHER):
            subprocess.run(["ip", "addr", "del", a + "/32", "dev", "lo"])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
