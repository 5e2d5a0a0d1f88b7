#!/usr/bin/python3
"""Real-time priority inside the host, against a phone that floods.

Runs the built plug-in in the headless host twice, with an aiortc phone on
/webrtc/offer asking for every kept packet 50 times a second while junk
datagrams pour into the plug-in's ICE port:

- under an RLIMIT_RTTIME such as rtkit sets for a DAW it grants real-time
  scheduling to: no thread of the plug-in runs real-time, so none can earn the
  host a SIGXCPU, and the host lives through the flood;
- with RLIMIT_RTTIME unlimited: only the threads that send the phone's packets
  run real-time, never those that take in what the phone sends, nor
  GStreamer's clock, and once the phone hangs up no thread stays real-time.

    scripts/offline-net tests/webrtc/hostile_host_check.py build/tools/vorna-host <VORNA.vst3>
"""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import check, require_test_network, summary, wait_for_port  # noqa: E402
import proc_threads  # noqa: E402

SCHED_OTHER, SCHED_FIFO, SCHED_RR = 0, 1, 2
# The threads that carry packets out, named element:pad by GStreamer: our
# source, and the DTLS encoder of webrtcbin's transport send bin. The queue
# there is the receive bin's, behind nicesrc.
SEND_PATH = re.compile(r"^(appsrc|dtlsenc)\d*:src$")


class Host:
    def __init__(self, host, plugin, rttime, prefix=(), extra=()):
        prefix = list(prefix) + ["prlimit", "--rttime=%s" % rttime]
        self.proc = subprocess.Popen(prefix + [host, "--plugin", plugin, "--status-every", "--tone", "440"] + list(extra),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def last_status(self):
        with self.lock:
            for line in reversed(self.lines):
                if line.startswith("status"):
                    return dict(re.findall(r"(\w+)=(\S+)", line))
        return {}

    def threads(self):
        """(name, policy) of every thread of the host; none once it has gone."""
        return proc_threads.threads(self.proc.pid)

    def realtime_threads(self):
        return sorted(n for (n, p) in self.threads() if p in (SCHED_FIFO, SCHED_RR))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(15)
            except Exception:
                self.proc.kill()
                self.proc.wait()


class Phone:
    """tests/support/aiortc_peer.py, spoken to line by line."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "support", "aiortc_peer.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def wait_for(self, key, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                return None
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if key in message:
                return message
        return None

    def command(self, cmd, key, timeout=30):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.wait_for(key, timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def post_offer(sdp):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=20)
    body = sdp.encode()
    s.sendall(b"POST /webrtc/offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), rest.decode()


def connect_phone():
    phone = Phone()
    offer = phone.wait_for("offer", 30)
    if offer is None:
        return phone, None
    status, answer = post_offer(offer["offer"])
    if " 200 " not in status + " ":
        print("offer refused: " + status, flush=True)
        return phone, None
    phone.command({"answer": answer}, "event")
    return phone, answer


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return False


def udp_flood(port, seconds):
    """Junk datagrams at the plug-in's ICE port, as fast as they go."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk = bytes([0x80, 0x60]) + os.urandom(1000)
    end = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < end:
        try:
            s.sendto(junk, ("10.77.0.1", port))
            sent += 1
        except OSError:
            time.sleep(0.001)
    s.close()
    return sent


def flood(host, phone, answer, seconds):
    """NACKs for every kept packet 50 times a second and a UDP flood, at once;
    returns the real-time threads seen meanwhile."""
    port = int(re.search(r"a=candidate:\S+ 1 UDP \d+ 10\.77\.0\.1 (\d+) typ host", answer).group(1))
    seen = set()
    flooders = [threading.Thread(target=lambda: phone.command({"cmd": "nackflood", "seconds": seconds, "rate": 50},
                                                              "flooded", seconds + 30)),
                threading.Thread(target=lambda: print("%d junk datagrams" % udp_flood(port, seconds), flush=True))]
    for t in flooders:
        t.start()
    while any(t.is_alive() for t in flooders):
        if host.alive():
            seen.update(host.realtime_threads())
        time.sleep(0.1)
    for t in flooders:
        t.join()
    return seen


def run(host_path, plugin, rttime, limited):
    host = Host(host_path, plugin, rttime)
    phone = None
    try:
        check(wait_for_port(seconds=20), "the host serves port 3000 (RLIMIT_RTTIME %s)" % rttime)
        phone, answer = connect_phone()
        check(answer is not None, "the phone is answered")
        if answer is None:
            return
        check(wait_until(lambda: (phone.command({"cmd": "report"}, "frames") or {}).get("frames", 0) > 100, 20),
              "the phone hears the stream")
        seen = flood(host, phone, answer, 5)
        time.sleep(1.0)
        seen.update(host.realtime_threads())
        names = sorted(n for (n, _) in host.threads())
        print("threads: %s" % names, flush=True)
        print("real-time threads seen: %s" % sorted(seen), flush=True)
        status = host.last_status()
        print("status after the flood: webrtc_resent=%s webrtc_refused=%s"
              % (status.get("webrtc_resent"), status.get("webrtc_refused")), flush=True)

        if not check(host.alive(), "the host lives through the flood"):
            # How it ended (a negative code is the signal) and what it said last.
            print("        the host ended with %s; its last lines:" % host.proc.returncode, flush=True)
            with host.lock:
                for line in host.lines[-20:]:
                    print("        | " + line, flush=True)
        check(int(status.get("webrtc_refused", "0")) > 10000, "the NACK flood reached the plug-in and was refused")
        check(any(n.startswith("nicesrc") for n in names), "the receiving thread is there to be looked at")
        # Packets as they arrive: the Python decoder behind them lags on a busy machine.
        time.sleep(1.0)
        arrivals = phone.command({"cmd": "arrivals", "seconds": 2}, "maxgapms") or {}
        print("the phone's last 2 s: %s" % arrivals, flush=True)
        check(arrivals.get("window", 0) > 100 and arrivals.get("missing", 1) == 0,
              "the phone still gets every packet of the stream")

        if limited:
            check(not seen, "no thread runs real-time where RLIMIT_RTTIME is set: %s" % sorted(seen))
        else:
            check(bool(seen), "the sending threads run real-time where RLIMIT_RTTIME is unlimited")
            check(all(SEND_PATH.match(n) for n in seen), "only sending threads run real-time: %s" % sorted(seen))
            check(any(n.startswith("dtlsenc") for n in seen), "the DTLS encoder's sending thread runs real-time")
            check(not any(n.startswith(("nicesrc", "queue", "GstSystemClock", "rtpsession")) for n in seen),
                  "the receiving threads and the clock stay ordinary")
            phone.command({"cmd": "close"}, "event")
            check(wait_until(lambda: not host.realtime_threads(), 10),
                  "once the phone hangs up no thread stays real-time: %s" % host.realtime_threads())
    finally:
        if phone is not None:
            phone.close()
        host.stop()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    require_test_network()
    # rtkit's own figure: 200 ms soft, then the kill at the hard limit.
    run(sys.argv[1], sys.argv[2], "200000:400000", limited=True)
    run(sys.argv[1], sys.argv[2], "unlimited", limited=False)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
