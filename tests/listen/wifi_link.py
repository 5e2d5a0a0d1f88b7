#!/usr/bin/python3
"""The Wi-Fi-like link of the listen benchmarks (tests/support/lossy_link.py)
does what it says, checked with plain UDP from the phone's namespace to the
test network's 10.77.0.1, each datagram stamped with its sequence number and
the moment it was sent (CLOCK_MONOTONIC, one clock for both namespaces):

- jitter: the wire holds datagrams for a delay that varies, and never
  reorders them;
- a held stall: what is sent while the wire is stopped arrives only once it
  goes on, and nothing is lost;
- a dropped stall: what arrives meanwhile is gone, what comes before and
  after is not.

Each check has wide margins: a busy machine only delays datagrams more.

    scripts/offline-net /usr/bin/python3 tests/listen/wifi_link.py
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lossy_link import PLUGIN_ADDRESS, Phone, Stalls  # noqa: E402
from peer_support import check, require_test_network, summary  # noqa: E402

PERIOD_S = 0.005
SENDER = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n, period, address, port = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
start = time.monotonic()
for i in range(n):
    time.sleep(max(0.0, start + i * period - time.monotonic()))
    s.sendto(struct.pack("!Id", i, time.monotonic()) + b"x" * 160, (address, port))
"""


class Receiver:
    """Every datagram on a port of 10.77.0.1: (sequence, sent, arrived)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((PLUGIN_ADDRESS, 0))
        self.sock.settimeout(0.2)
        self.got = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            seq, sent = struct.unpack("!Id", data[:12])
            self.got.append((seq, sent, time.monotonic()))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def send_from_phone(phone, receiver, count):
    """Sends count datagrams from the phone, one every PERIOD_S; returns once
    they are sent (the process ends)."""
    return subprocess.Popen(phone.prefix() + [sys.executable, "-c", SENDER, str(count), str(PERIOD_S),
                                              PLUGIN_ADDRESS, str(receiver.sock.getsockname()[1])])


def settle(receiver, quiet_s=0.5, limit_s=10):
    """Waits until nothing has arrived for quiet_s."""
    end = time.monotonic() + limit_s
    seen = -1
    while time.monotonic() < end and len(receiver.got) != seen:
        seen = len(receiver.got)
        time.sleep(quiet_s)


def jitter():
    phone = Phone(delay_ms=10, jitter_ms=10)
    receiver = Receiver()
    try:
        send_from_phone(phone, receiver, 300).wait(30)
        settle(receiver)
    finally:
        receiver.close()
        phone.close()
    got = receiver.got
    delays = [1000 * (arrived - sent) for _, sent, arrived in got]
    check(len(got) >= 295, "jitter: the wire keeps the datagrams (%d of 300 arrived)" % len(got))
    seqs = [seq for seq, _, _ in got]
    check(seqs == sorted(seqs), "jitter: the wire never reorders them")
    if not delays:
        return
    mean = sum(delays) / len(delays)
    # 0-20 ms each, never before the one in front: about 10 ms or more on
    # average; a plain veth takes well under 1 ms.
    check(mean >= 5.0, "jitter: the wire holds them (%.1f ms on average, from %.1f to %.1f ms)"
          % (mean, min(delays), max(delays)))
    check(max(delays) - min(delays) >= 5.0, "jitter: for a delay that varies (%.1f ms to %.1f ms)"
          % (min(delays), max(delays)))


def held_stall():
    phone = Phone()
    receiver = Receiver()
    stalls = Stalls("hold", phone, start=False)
    try:
        sender = send_from_phone(phone, receiver, 200)
        time.sleep(0.3)
        before = time.monotonic()
        stalls.stall(300)
        after = time.monotonic()
        sender.wait(30)
        settle(receiver)
    finally:
        stalls.close()
        receiver.close()
        phone.close()
    got = receiver.got
    check(len(got) == 200, "held stall: nothing is lost (%d of 200 arrived)" % len(got))
    # Sent while the wire was surely stopped; it went on no sooner than `after`
    # less the wait's own slack.
    inside = [(seq, sent, arrived) for seq, sent, arrived in got if before + 0.02 <= sent <= before + 0.28]
    check(len(inside) >= 10, "held stall: datagrams were sent during it (%d)" % len(inside))
    early = [seq for seq, sent, arrived in inside if arrived < before + 0.29]
    check(not early, "held stall: what was sent during it came only once it ended (%.0f ms long); early: %s"
          % (1000 * (after - before), early[:5]))


def dropped_stall():
    phone = Phone()
    receiver = Receiver()
    stalls = Stalls("drop", phone, start=False)
    try:
        sender = send_from_phone(phone, receiver, 300)
        time.sleep(0.3)
        asked = time.monotonic()
        stalls.stall(500)
        surely_from = stalls.stalls[-1][0]
        sender.wait(30)
        settle(receiver)
        dropped = stalls.dropped()
    finally:
        stalls.close()
        receiver.close()
        phone.close()
    got = sorted(receiver.got)
    # It drops surely from `surely_from` until 500 ms after `asked`; sent by
    # 100 ms before that end, a datagram would arrive inside it.
    inside = [seq for seq, sent, _ in got if surely_from + 0.01 <= sent <= asked + 0.4]
    check(not inside, "dropped stall: nothing sent during it arrived (%d did, of those sent from %.0f ms to "
          "400 ms after it was asked for)" % (len(inside), 1000 * (surely_from - asked)))
    arrived = {seq for seq, _, _ in got}
    missing = [i for i in range(300) if i not in arrived]
    before = max([seq for seq, sent, _ in got if sent < asked] or [-1])
    after = min([seq for seq, sent, _ in got if sent > asked + 0.6] or [300])
    check(len(missing) >= 5, "dropped stall: datagrams were dropped (%d)" % len(missing))
    check(all(before < i < after for i in missing),
          "dropped stall: only those around it (missing %s; around it: %d to %d)" % (missing[:8], before, after))
    check(dropped >= len(missing), "dropped stall: the filter counted them (%d dropped, %d missing)"
          % (dropped, len(missing)))


def main():
    require_test_network()
    jitter()
    held_stall()
    dropped_stall()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
