#!/usr/bin/python3
"""The built plug-in in the headless host publishing by WHIP to a real Janus
(tests/support/janus_rig.py): a tone on the left, another on the right, and
relay.conf's whip_url, whip_token and whip_ca naming the rig's HTTPS front.

Usage: whip_e2e.py HOST BUNDLE CASE
  on_air     on air; an aiortc subscriber on Janus hears each tone in its own
             channel; the host's quit ends the session (DELETE) and Janus
             drops the publisher
  restart    Janus killed for 5 s and started again: the host notices by
             itself (an SFU that goes tells its publisher nothing), comes
             back on air, a new subscriber hears it, and a LAN listener on
             /stream gets all of the audio meanwhile, a WebRTC phone on the
             LAN every packet
  ice_block  every UDP packet to and from Janus dropped (nftables): the
             status line says ICE failed; after the rule goes, back on air
In every case the token appears in none of the host's output.

Run it in the test network of scripts/offline-net (tests/whip.cmake does)."""

import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
import janus_rig  # noqa: E402
import peer_support  # noqa: E402
from listen_support import Host as ToneHost  # noqa: E402
from peer_support import check, require_test_network, status_fields, wait_for, wait_for_port  # noqa: E402
from test_relay import MP3_FRAME_SAMPLES, Reader, frames  # noqa: E402

wait_until = functools.partial(wait_for, step=0.1)

TOKEN = "whip-Bearer-7c1e5a9d3f0b42e8-token"
LEFT, RIGHT = 440, 1000
# Wide bounds: Janus, the host and aiortc share two busy cores here. The
# figures themselves (start to on air, back on air after Janus returns) are
# the bench's (scripts/bench whip).
ON_AIR_BOUND = 20
BACK_BOUND = 40


def write_config(tmp, front, ca):
    home = tempfile.mkdtemp(dir=tmp)
    os.makedirs(os.path.join(home, "vorna"))
    path = os.path.join(home, "vorna", "relay.conf")
    with open(path, "w") as f:
        f.write(f"whip_url = {front.url}\nwhip_token = {TOKEN}\nwhip_ca = {ca.ca_cert}\n")
    os.chmod(path, 0o600)
    return home


class Host(ToneHost):
    """The headless host with the two tones and four status lines a second."""

    def __init__(self, host, bundle, home):
        super().__init__(host, bundle, LEFT, RIGHT, env=dict(os.environ, XDG_CONFIG_HOME=home),
                         extra=("--status-ms", "250"))
        self.started = time.monotonic()

    def last(self):
        with self.lock:
            for line in reversed(self.lines):
                if line.startswith("status"):
                    return status_fields(line)
        return {}

    def whip_lines(self):
        with self.lock:
            return [status_fields(l).get("whip", "") for l in self.lines if l.startswith("status")]

    def wait_whip(self, state, timeout, where=lambda s: True):
        return wait_until(lambda: self.last().get("whip_state") == state and where(self.last()), timeout)

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def stuck(self):
        """Whether the host's blocks stood still over its last 3 s of status lines."""
        with self.lock:
            recent = [int(f["blocks"]) for (t, f) in self.statuses if t > time.monotonic() - 3]
        return len(recent) > 4 and min(recent) == max(recent)

    def quit(self):
        if self.proc.poll() is None and self.stuck() and shutil.which("gdb"):
            # Its audio stopped: where each thread waits is what to fix.
            check(False, "the host's blocks stand still")
            stacks = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=120).stdout
            print(stacks, flush=True)
        self.stop()
        check(self.proc.returncode == 0, f"the host exits with 0 (got {self.proc.returncode})")
        out = self.output()
        print("\n".join(l for l in out.splitlines() if not l.startswith("status"))[-3000:], flush=True)
        statuses = [l for l in out.splitlines() if l.startswith("status")]
        if statuses:
            print("last status:", statuses[-1], flush=True)
        check(TOKEN not in out, "the token is in none of the host's output")


def separated(report):
    return janus_rig.tones_apart(report, janus_rig.AIORTC_FLOOR)


def hears_both(janus, what, timeout=20):
    """A new subscriber on Janus hears each tone in its own channel."""
    sub = janus_rig.Subscriber(janus, left=LEFT, right=RIGHT)
    try:
        report = sub.wait(separated, timeout)
        print(f"{what}: subscriber {report}", flush=True)
        return check(separated(report), f"{what}: a subscriber on Janus hears {LEFT} Hz on the left, {RIGHT} Hz on the right")
    finally:
        sub.close()


class LanPhone:
    """A WebRTC phone on the LAN (tests/support/aiortc_peer.py) on /webrtc/offer."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "support", "aiortc_peer.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        offer = self.read("offer", 30)
        body = offer["offer"].encode()
        reply = peer_support.exchange(b"POST /webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"
                                      b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(body)
                                      + body, timeout=20)
        head, _, answer = reply.partition(b"\r\n\r\n")
        self.answered = head.startswith(b"HTTP/1.1 200 ")
        if self.answered:
            self.ask({"answer": answer.decode()}, "event")

    def read(self, key, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                return None
            message = json.loads(line)
            if key in message:
                return message
        return None

    def ask(self, cmd, key, timeout=30):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.read(key, timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Rig:
    def __init__(self, tmp, ports=janus_rig.RTP_PORTS):
        self.ca = janus_rig.TestCa(tmp)
        self.janus = janus_rig.Janus(tmp, ports=ports)
        self.front = janus_rig.WhipFront(self.janus, self.ca, TOKEN)
        self.home = write_config(tmp, self.front, self.ca)

    def close(self):
        self.front.close()
        self.janus.close()


def case_on_air(host_path, bundle, tmp):
    rig = Rig(tmp)
    try:
        host = Host(host_path, bundle, rig.home)
        try:
            on_air = host.wait_whip("on_air", ON_AIR_BOUND)
            check(on_air, f"on air through Janus: {host.last()}")
            if not on_air:
                return
            print(f"on air {time.monotonic() - host.started:.2f} s after the host started", flush=True)
            check(host.last().get("whip", "").startswith("WHIP ON AIR 127.0.0.1"),
                  f"the status line names the SFU: {host.last().get('whip')}")
            check(rig.front.count("POST", 201) == 1, f"one POST, answered 201: {rig.front.requests}")
            check(all(r["token_ok"] for r in rig.front.requests), "every request carries the token")
            hears_both(rig.janus, "on air")
            browser = janus_rig.BrowserSubscriber(rig.janus, LEFT, RIGHT)
            try:
                heard = browser.wait(lambda r: janus_rig.tones_apart(r, janus_rig.CHROMIUM_FLOOR), 30)
                print("chromium:", {k: v for k, v in heard.items() if k != "answer"}, flush=True)
                check(janus_rig.tones_apart(heard, janus_rig.CHROMIUM_FLOOR) and browser.error is None,
                      f"Chromium on Janus hears {LEFT} Hz on the left, {RIGHT} Hz on the right ({browser.error})")
            finally:
                browser.close()
            # The SFU is no listener: the computer's speakers keep playing.
            level = peer_support.status_level(host.last())
            check(level is not None and level > -30, f"the host's output is not muted while on air: {level} dBFS")
        finally:
            host.quit()
        check(rig.front.count("DELETE", 200) == 1, f"the host's quit ends the session with a DELETE: {rig.front.requests}")
        check(wait_until(lambda: not janus_rig.publishers(rig.janus.api), 10), "Janus drops the publisher")
    finally:
        rig.close()


def case_restart(host_path, bundle, tmp):
    rig = Rig(tmp)
    host = Host(host_path, bundle, rig.home)
    lan = phone = None
    try:
        if not check(host.wait_whip("on_air", ON_AIR_BOUND), f"on air through Janus: {host.last()}"):
            return
        check(wait_for_port(3000, 10), "port 3000 is open")
        lan_blocks = int(host.last()["blocks"])
        lan = Reader(3000, "/stream")
        phone = LanPhone()
        check(phone.answered, "a WebRTC phone on the LAN is answered")
        check(wait_until(lambda: (phone.ask({"cmd": "report"}, "frames") or {}).get("packets", 0) > 100, 15),
              "the LAN phone gets packets")
        time.sleep(3)
        before = phone.ask({"cmd": "arrivals", "seconds": 2.5}, "window")
        print(f"LAN phone before Janus goes: {before}", flush=True)
        posts = rig.front.count("POST", 201)

        killed = time.monotonic()
        rig.janus.stop()
        rig.front.forget()
        noticed = host.wait_whip("retrying", 15)
        check(noticed, f"the host notices by itself that Janus went: {host.last()}")
        if noticed:
            print(f"noticed {time.monotonic() - killed:.1f} s after Janus went: {host.last().get('whip')}", flush=True)
        time.sleep(max(0.0, 5 - (time.monotonic() - killed)))
        rig.janus.start()
        returned = time.monotonic()
        back = host.wait_whip("on_air", BACK_BOUND, lambda s: rig.front.count("POST", 201) > posts)
        check(back, f"back on air by itself after Janus returns: {host.last()}")
        if back:
            print(f"back on air {time.monotonic() - returned:.2f} s after Janus returned", flush=True)
            hears_both(rig.janus, "after the restart")

        # The phone's packets from before Janus went to now: none missing, no
        # pause (the SFU's peer shares the phones' send on the streaming thread).
        arrivals = phone.ask({"cmd": "arrivals", "seconds": time.monotonic() - killed + 1}, "window")
        print(f"LAN phone across the restart: {arrivals}", flush=True)
        # (The phone keeps its last 5000 arrivals, 50 s.)
        expected = min(4900, 100 * (time.monotonic() - killed) * 0.9)
        check(arrivals and arrivals["missing"] == 0 and arrivals["window"] > expected,
              f"the LAN phone gets every packet while Janus is away and back: {arrivals}")
        # A pause: the streaming thread held up by the SFU's peer (a send, a
        # teardown, an attempt) would stop every phone for as long. The bound
        # is wide: two busy cores delay this aiortc phone itself by some
        # hundreds of ms.
        check(arrivals and arrivals["maxgapms"] < 3000, f"and no pause of 3 s: {arrivals}")
        data, _ = lan.snapshot()
        headers, _, first, broken = frames(data)
        check(first == 0 and broken is None, f"the LAN stream's frame chain is unbroken (first {first}, broken at {broken})")
        lan_seconds = len(headers) * MP3_FRAME_SAMPLES / 48000
        host_seconds = (int(host.last()["blocks"]) - lan_blocks) * 512 / 48000
        check(lan_seconds >= host_seconds - 1.5,
              f"the LAN listener gets all the audio: {lan_seconds:.1f} s while the host played {host_seconds:.1f} s")
    finally:
        if lan:
            lan.close()
        if phone:
            phone.close()
        host.quit()
        rig.close()


# Ports of this case's Janus alone, so that its rule drops nothing of another
# test's Janus.
ICE_BLOCK_PORTS = (22000, 22999)


def case_ice_block(host_path, bundle, tmp):
    rig = Rig(tmp, ports=ICE_BLOCK_PORTS)
    host = Host(host_path, bundle, rig.home)
    blocked = False
    try:
        if not check(host.wait_whip("on_air", ON_AIR_BOUND), f"on air through Janus: {host.last()}"):
            return
        janus_rig.nft_block_udp("vorna_whip_block", ICE_BLOCK_PORTS)
        blocked = True
        at = time.monotonic()
        seen = wait_until(lambda: host.last().get("whip_state") == "retrying" and "ICE" in host.last().get("whip", ""), 40)
        check(seen, f"the status line says ICE failed: {host.last()}")
        print(f"ICE failure on the status line {time.monotonic() - at:.1f} s after UDP was blocked: "
              f"{sorted(set(host.whip_lines()))}", flush=True)
        janus_rig.nft_unblock("vorna_whip_block")
        blocked = False
        at = time.monotonic()
        back = host.wait_whip("on_air", BACK_BOUND)
        check(back, f"back on air after the rule goes: {host.last()}")
        if back:
            print(f"back on air {time.monotonic() - at:.1f} s after UDP was let through", flush=True)
            hears_both(rig.janus, "after the block")
    finally:
        if blocked:
            janus_rig.nft_unblock("vorna_whip_block")
        host.quit()
        rig.close()


CASES = {"on_air": case_on_air, "restart": case_restart, "ice_block": case_ice_block}


def main():
    require_test_network()
    host_path, bundle, case = sys.argv[1], sys.argv[2], sys.argv[3]
    tmp = tempfile.mkdtemp(prefix="vorna-whip-")
    try:
        CASES[case](host_path, bundle, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(peer_support.summary())


if __name__ == "__main__":
    main()
