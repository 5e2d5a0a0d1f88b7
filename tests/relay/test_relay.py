#!/usr/bin/python3
"""The Icecast relay, end to end: the built plug-in in the headless host relays
to a real Icecast (Debian icecast2) that this test starts on a free loopback
port with a configuration of its own; ffmpeg and plain sockets listen.

Usage: test_relay.py HOST BUNDLE CASE
  on_air         ffmpeg decodes the host's tone from the mount: MPEG-1 Layer III,
                 320 kbit/s, the host's rate; a relay.conf readable by others warns
  restart        Icecast killed for 5 s and started again: the relay comes back by
                 itself while the streaming thread keeps pace with the host's
                 blocks and a LAN listener gets every frame
  login_refused  a wrong password: LOGIN REFUSED, attempts backed off, the
                 password in no output
  stall          Icecast stopped (SIGSTOP): the streaming thread and the LAN keep
                 pace with the host's blocks, the relay queue's drops are counted
  bad_config     a table of broken relay.conf files: each named, no relay, LAN runs
  rate_change    the host prepares at 44100 Hz: the relay logs in again and
                 Icecast serves the new rate
  tls            icecast+tls:// to Icecast's TLS port: on air with a trusted
                 certificate for the name, refused with an untrusted one or one
                 for another name (needs a mount namespace: /etc/hosts)
  slow_uplink    Icecast behind a link slower than the stream (nftables): UPLINK
                 TOO SLOW, and few attempts

Run it in a network namespace of its own (tests/relay.cmake does): the stall
case shrinks the namespace's TCP buffers.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import functools
import tempfile
import time
import math
import struct
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_support  # noqa: E402
from peer_support import check, status_fields, wait_for, wait_for_port  # noqa: E402
from icecast import Icecast  # noqa: E402

# ffprobe and the status lines are asked a few times a second, no more.
wait_until = functools.partial(wait_for, step=0.1)

PASSWORD = "s3cret-Pa55word-for-the-relay"
MP3_BYTES_PER_SECOND = 40000
MP3_FRAME_SAMPLES = 1152


def write_config(tmp, text, mode=0o600):
    """A relay.conf under an XDG_CONFIG_HOME of its own; returns that directory."""
    home = tempfile.mkdtemp(dir=tmp)
    os.makedirs(os.path.join(home, "vorna"))
    path = os.path.join(home, "vorna", "relay.conf")
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    os.chmod(path, mode)
    return home


class Host(peer_support.Host):
    """vorna-host playing a 440 Hz tone with relay.conf under config_home; its
    status lines read as dicts."""

    def __init__(self, host, bundle, config_home, *args, env=None):
        super().__init__(host, bundle, ["--tone", "440", *args],
                         env=dict(os.environ, XDG_CONFIG_HOME=config_home, **(env or {})))

    def status_dicts(self):
        with self.lock:
            return [status_fields(line) for line in self.lines if line.startswith("status")]

    def last(self):
        statuses = self.status_dicts()
        return statuses[-1] if statuses else {}

    def wait_state(self, state, timeout):
        return wait_until(lambda: self.last().get("relay_state") == state, timeout)

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def quit(self):
        self.stop()
        check(self.proc.returncode == 0, f"the host exits with 0 (got {self.proc.returncode})")
        print(self.output(), flush=True)
        check(PASSWORD not in self.output(), "the password is in none of the host's output")


# Four status lines a second: the host's counters, read from the latest line,
# are then at most a quarter of a second old when set against the stream.
FINE_STATUS = ("--status-ms", "250")


def audio_behind(statuses):
    """How many seconds of audio the streaming thread's hand-over to the relay
    (relay_in, in MP3 frames) fell behind the audio the host processed (blocks),
    at the worst status line, from the first of them on; both counted by the
    host, so however late this script reads them."""
    if len(statuses) < 2:
        return None
    first = statuses[0]
    rate, block = int(first["rate"]), int(first.get("block", 512))
    worst = 0.0
    for s in statuses[1:]:
        processed = (int(s["blocks"]) - int(first["blocks"])) * block / rate
        handed = (int(s["relay_in"]) - int(first["relay_in"])) * MP3_FRAME_SAMPLES / rate
        worst = max(worst, abs(processed - handed))
    return worst


class Reader:
    """An HTTP GET of an endless stream, every arrival timestamped."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(f"GET {path} HTTP/1.0\r\nHost: test\r\n\r\n".encode())
        self.header = b""
        self.body = bytearray()
        self.arrivals = []  # (monotonic time, body bytes so far)
        self.running = True
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while self.running:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            with self.lock:
                if not self.header:
                    pending += chunk
                    end = pending.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    self.header, chunk = pending[:end + 4], pending[end + 4:]
                self.body += chunk
                self.arrivals.append((now, len(self.body)))

    def snapshot(self):
        with self.lock:
            return bytes(self.body), list(self.arrivals)

    def close(self):
        self.running = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=2)


BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
RATES = [44100, 48000, 32000, 0]


def frames(data):
    """Walks MPEG-1 Layer III frames from the first sync: (headers, bytes left
    over at the end, offset of the first frame, offset where the chain broke or None)."""
    start = 0
    while start + 4 <= len(data) and not (data[start] == 0xFF and (data[start + 1] & 0xFE) == 0xFA):
        start += 1
    pos, headers = start, []
    while pos + 4 <= len(data):
        h = data[pos:pos + 4]
        if h[0] != 0xFF or (h[1] & 0xFE) != 0xFA:
            return headers, len(data) - pos, start, pos
        kbps, rate = BITRATES[h[2] >> 4], RATES[(h[2] >> 2) & 3]
        if not kbps or not rate:
            return headers, len(data) - pos, start, pos
        size = 144 * kbps * 1000 // rate + ((h[2] >> 1) & 1)
        if pos + size > len(data):
            break
        headers.append((kbps, rate))
        pos += size
    return headers, len(data) - pos, start, None


def decode(url, seconds, rate):
    """ffmpeg reads the URL and decodes seconds of it to mono 16-bit samples."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-t", str(seconds), "-i", url,
                          "-ac", "1", "-f", "s16le", "-ar", str(rate), "-"],
                         capture_output=True, timeout=seconds + 20)
    samples = struct.unpack(f"<{len(out.stdout) // 2}h", out.stdout[:len(out.stdout) // 2 * 2])
    return samples, out.stderr.decode(errors="replace")


def tone_power(samples, rate, freq):
    """Goertzel: the power of one frequency, relative to the signal's power."""
    n = len(samples)
    if n == 0:
        return 0.0
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    total = sum(x * x for x in samples) or 1
    return power / (total * n / 2)


def probe(url):
    out = subprocess.run(["ffprobe", "-hide_banner", "-v", "error", "-show_entries",
                          "stream=codec_name,sample_rate,bit_rate,channels", "-of", "default=nw=1", url],
                         capture_output=True, text=True, timeout=30)
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


# ---------------------------------------------------------------------------

def case_on_air(host_path, bundle, tmp):
    ice = Icecast(tmp, PASSWORD)
    mount = "/vorna.mp3"
    # Readable by others on purpose: the relay runs and the screen warns.
    home = write_config(tmp, f"# the test's relay\nurl = {ice.url(mount)}\n"
                             f"user = source\npassword = {PASSWORD}\n", mode=0o644)
    host = Host(host_path, bundle, home, "--rate", "44100")
    try:
        if not check(host.wait_state("on_air", 15), f"the relay goes on air: {host.last()}"):
            return
        status = host.last()
        check(status.get("relay") == f"RELAY ON AIR 127.0.0.1{mount}", f"the screen line says so: {status.get('relay')}")
        check("readable by others" in status.get("relay_warning", ""),
              f"a relay.conf readable by others warns: {status}")

        raw = Reader(ice.port, mount)
        time.sleep(3)
        data, _ = raw.snapshot()
        raw.close()
        check(b"200 OK" in raw.header.split(b"\r\n")[0], f"Icecast serves the mount: {raw.header!r}")
        check(b"audio/mpeg" in raw.header, f"the mount is audio/mpeg: {raw.header!r}")
        headers, _, _, broken = frames(data)
        check(len(headers) > 50 and broken is None,
              f"the mount's bytes are an unbroken MPEG-1 Layer III chain ({len(headers)} frames, broken at {broken})")
        check(set(headers) == {(320, 44100)}, f"every frame is 320 kbit/s at 44100 Hz: {set(headers)}")

        info = probe(f"http://127.0.0.1:{ice.port}{mount}")
        check(info.get("codec_name") == "mp3" and info.get("sample_rate") == "44100"
              and info.get("bit_rate") == "320000", f"ffprobe sees MP3, 44100 Hz, 320 kbit/s: {info}")

        samples, errors = decode(f"http://127.0.0.1:{ice.port}{mount}", 3, 44100)
        check(len(samples) > 44100 * 2, f"ffmpeg decodes 2 s and more ({len(samples)} samples) {errors}")
        body = samples[4410:]
        at440 = tone_power(body, 44100, 440)
        check(at440 > 0.8, f"the decoded mount is the 440 Hz tone (share {at440:.3f})")
        check(tone_power(body, 44100, 1000) < 0.01, "the decoded mount has no energy at 1000 Hz")

        check("Source logging in at mountpoint \"/vorna.mp3\"" in ice.error_log(),
              "Icecast logs the source on the mount")
        check(int(host.last().get("relay_attempts", 0)) == 1, f"one attempt: {host.last()}")
    finally:
        host.quit()
        ice.close()


def case_restart(host_path, bundle, tmp):
    ice = Icecast(tmp, PASSWORD)
    mount = "/live.mp3"
    home = write_config(tmp, f"url = {ice.url(mount)}\npassword = {PASSWORD}\n")
    host = Host(host_path, bundle, home, *FINE_STATUS)
    lan = None
    try:
        if not check(host.wait_state("on_air", 15), f"the relay goes on air: {host.last()}"):
            return
        check(wait_for_port(3000, 10), "port 3000 is open")
        lan_blocks = int(host.last()["blocks"])
        lan = Reader(3000, "/stream")
        time.sleep(2)

        killed = time.monotonic()
        mark = len(host.status_dicts())
        ice.kill()
        check(wait_until(lambda: host.last().get("relay_state") == "retrying", 5),
              f"the relay notices that Icecast went: {host.last()}")
        time.sleep(max(0.0, 5 - (time.monotonic() - killed)))
        ice.start()
        restarted = time.monotonic()

        back = wait_until(lambda: host.last().get("relay_state") == "on_air"
                          and int(host.last().get("relay_attempts", 0)) > 1, 40)
        check(back, f"the relay comes back by itself: {host.last()}")
        if back:
            print(f"relay back on air {time.monotonic() - restarted:.1f} s after Icecast restarted", flush=True)
            # Icecast may take a moment after the source's login to serve the
            # mount to listeners (a listener then gets 404), so a listener that
            # came too early tries again.
            for attempt in range(5):
                raw = Reader(ice.port, mount)
                time.sleep(2)
                data, _ = raw.snapshot()
                status = raw.header.split(b"\r\n", 1)[0].decode(errors="replace")
                raw.close()
                headers, _, _, broken = frames(data)
                if len(headers) > 30:
                    break
                print(f"listener {attempt + 1} on the mount got {status!r} and {len(headers)} frames", flush=True)
            check(len(headers) > 30 and broken is None,
                  f"the mount carries the stream after the restart: {len(headers)} frames ({status!r})")

        data, _ = lan.snapshot()
        headers, _, first, broken = frames(data)
        check(first == 0 and broken is None, f"the LAN stream's frame chain is unbroken (first {first}, broken at {broken})")

        # Every status line from before the kill to now: had the streaming
        # thread waited for the relay, its hand-over would lag the audio.
        during = host.status_dicts()[mark - 1:]
        behind = audio_behind(during)
        print(f"over {len(during)} status lines the streaming thread was at most {behind:.3f} s of audio "
              "away from the host's blocks", flush=True)
        check(behind is not None and behind < 0.75,
              f"the streaming thread keeps within 0.75 s of the host's audio while the relay reconnects ({behind})")
        lan_seconds = len(headers) * MP3_FRAME_SAMPLES / 48000
        host_seconds = (int(host.last()["blocks"]) - lan_blocks) * 512 / 48000
        check(lan_seconds >= host_seconds - 1.5,
              f"the LAN listener gets all the audio: {lan_seconds:.1f} s while the host played {host_seconds:.1f} s")
    finally:
        if lan:
            lan.close()
        host.quit()
        ice.close()


def case_login_refused(host_path, bundle, tmp):
    ice = Icecast(tmp, PASSWORD)
    wrong = "not-" + PASSWORD[::-1]
    home = write_config(tmp, f"url = {ice.url('/vorna.mp3')}\npassword = {wrong}\n")
    host = Host(host_path, bundle, home)
    try:
        check(host.wait_state("login_refused", 10), f"a wrong password gives LOGIN REFUSED: {host.last()}")
        started = time.monotonic()
        time.sleep(13)
        status = host.last()
        check(status.get("relay") == "RELAY LOGIN REFUSED", f"the screen line says so: {status.get('relay')}")
        attempts = int(status.get("relay_attempts", 0))
        refused = ice.error_log().count("attempted to login with invalid or missing password")
        # Back-off 1, 2, 4, 8 s: four attempts in the first 15 s, not one a second.
        check(2 <= attempts <= 5, f"2 to 5 attempts in about 15 s: {attempts}")
        # libshout sends its request a second time when the first is refused.
        check(attempts <= refused <= 2 * attempts + 2,
              f"Icecast's refused logins match the attempts: {refused} refused, {attempts} attempts")
        check(int(status.get("relay_sent", 1)) == 0, "no frame counts as sent without a login")

        check(wait_for_port(3000, 5), "port 3000 is open")
        lan = Reader(3000, "/stream")
        time.sleep(1.5)
        data, _ = lan.snapshot()
        lan.close()
        check(len(data) > 30000, f"the LAN listener gets over 30000 bytes in 1.5 s: {len(data)}")

        out = host.output()
        check(wrong not in out, "the wrong password is in none of the host's output")
        print(f"{attempts} attempts, {refused} refused by Icecast, in {time.monotonic() - started + 1:.0f} s", flush=True)
    finally:
        host.quit()
        check(wrong not in host.output(), "the wrong password is in none of the host's output")
        ice.close()


def case_stall(host_path, bundle, tmp):
    # On loopback the kernel would buffer megabytes for a stopped server (minutes
    # of audio); a real path's buffers are nearer these.
    for name, value in (("tcp_wmem", "4096 16384 65536"), ("tcp_rmem", "4096 32768 65536")):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as f:
            f.write(value)
    ice = Icecast(tmp, PASSWORD)
    home = write_config(tmp, f"url = {ice.url('/vorna.mp3')}\npassword = {PASSWORD}\n")
    host = Host(host_path, bundle, home, *FINE_STATUS)
    lan = None
    try:
        if not check(host.wait_state("on_air", 15), f"the relay goes on air: {host.last()}"):
            return
        check(wait_for_port(3000, 10), "port 3000 is open")
        lan = Reader(3000, "/stream")
        time.sleep(2)

        dropped_before = int(host.last()["relay_dropped"])
        blocks_before, lan_before = int(host.last()["blocks"]), len(lan.snapshot()[0])
        mark = len(host.status_dicts())
        ice.signal(signal.SIGSTOP)
        time.sleep(12.5)

        # Judged by the host's own counters, read from the same status line,
        # so that how late this script's threads run does not count.
        during = host.status_dicts()[mark - 1:]
        behind = audio_behind(during)
        played = (int(host.last()["blocks"]) - blocks_before) * 512 / 48000
        lan_seconds = (len(lan.snapshot()[0]) - lan_before) / MP3_BYTES_PER_SECOND
        print(f"stalled Icecast: streaming thread at most {behind:.3f} s of audio off the host's blocks, "
              f"LAN {lan_seconds:.1f} s of audio while the host played {played:.1f} s", flush=True)
        check(behind is not None and behind < 0.75,
              f"the streaming thread keeps within 0.75 s of the host's audio with Icecast stalled ({behind})")
        check(abs(lan_seconds - played) < 1.0,
              f"the LAN listener gets the host's audio: {lan_seconds:.1f} s while the host played {played:.1f} s")
        check(not any("UPLINK TOO SLOW" in s.get("relay", "") for s in host.status_dicts()),
              "a server that stopped reading is not taken for a slow uplink")

        status = host.last()
        dropped = int(status["relay_dropped"]) - dropped_before
        check(dropped > 0, f"frames are counted as dropped while Icecast is stalled: {status}")
        sent_and_dropped = int(status["relay_sent"]) + int(status["relay_dropped"])
        check(sent_and_dropped <= int(status["relay_in"]),
              f"no more frames sent and dropped than handed over: {status}")
        print(f"dropped {dropped} frames on the relay queue during the stall", flush=True)

        ice.signal(signal.SIGCONT)
        check(host.wait_state("on_air", 40), f"the relay is on air again after Icecast resumed: {host.last()}")
    finally:
        if lan:
            lan.close()
        host.quit()
        ice.close()


def case_rate_change(host_path, bundle, tmp):
    ice = Icecast(tmp, PASSWORD)
    mount = "/rate.mp3"
    home = write_config(tmp, f"url = {ice.url(mount)}\npassword = {PASSWORD}\n")
    host = Host(host_path, bundle, home, "--rate", "48000")
    url = f"http://127.0.0.1:{ice.port}{mount}"
    try:
        if not check(host.wait_state("on_air", 15), f"the relay goes on air: {host.last()}"):
            return
        info = wait_until(lambda: probe(url).get("sample_rate") and probe(url), 10) or {}
        check(info.get("sample_rate") == "48000", f"before the change ffprobe sees 48000 Hz: {info}")

        # As a DAW does at a new sample rate: the engine restarts, and with it
        # the relay, which must log in again with the new rate's stream.
        host.send("prepare 44100")
        check(wait_until(lambda: host.last().get("rate") == "44100" and host.last().get("relay_state") == "on_air"
                         and ice.error_log().count("Source logging in") >= 2, 20),
              f"the relay is on air again at 44100 Hz: {host.last()}")

        info = wait_until(lambda: probe(url).get("sample_rate") == "44100" and probe(url), 10) or {}
        check(info.get("codec_name") == "mp3" and info.get("sample_rate") == "44100"
              and info.get("bit_rate") == "320000", f"after the change ffprobe sees MP3, 44100 Hz, 320 kbit/s: {info}")

        raw = Reader(ice.port, mount)
        time.sleep(2)
        data, _ = raw.snapshot()
        raw.close()
        # Icecast queues what it reads from its source socket in blocks that
        # need not end on a frame, and a new listener's burst starts at such a
        # block: the chain is read from the first sync that three frames follow.
        headers, broken = [], None
        for start in (i for i in range(min(len(data) - 1, 8192)) if data[i] == 0xFF and (data[i + 1] & 0xFE) == 0xFA):
            headers, _, _, broken = frames(data[start:])
            if len(headers) >= 3:
                break
        check(len(headers) > 30 and broken is None and set(headers) == {(320, 44100)},
              f"the mount after the change is an unbroken chain at 44100 Hz: {len(headers)} frames of {set(headers)}, broken at {broken}")

        samples, errors = decode(url, 2, 44100)
        at440 = tone_power(samples[4410:], 44100, 440)
        check(at440 > 0.8, f"the mount at the new rate is the 440 Hz tone (share {at440:.3f}) {errors}")
    finally:
        host.quit()
        ice.close()


TLS_NAME = "relay.vorna.test"


def private_hosts(tmp, names):
    """Gives the names to 127.0.0.1 through /etc/hosts, bound over the real one
    in this process's own mount namespace only (tests/relay.cmake makes one)."""
    if os.readlink("/proc/self/ns/mnt") == os.readlink(f"/proc/{os.getppid()}/ns/mnt"):
        raise RuntimeError("not in a mount namespace of its own: the machine's /etc/hosts stays untouched")
    path = os.path.join(tmp, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost " + " ".join(names) + "\n")
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def certificate(tmp, name, label):
    """A self-signed certificate for name: (its PEM, the PEM Icecast takes:
    certificate and key)."""
    cert, key = os.path.join(tmp, label + ".crt"), os.path.join(tmp, label + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:" + name],
                   check=True, capture_output=True)
    both = os.path.join(tmp, label + ".pem")
    with open(both, "w") as f:
        f.write(open(cert).read() + open(key).read())
    for p in (cert, both):
        os.chmod(p, 0o644)
    shutil.chown(both, "icecast2", "icecast")
    return cert, both


def case_tls(host_path, bundle, tmp):
    """The relay over icecast+tls:// to Icecast's own TLS port. It checks the
    server's certificate as libshout does: a chain to a trusted authority (the
    system's, or OpenSSL's SSL_CERT_FILE) and the URL's host name in it."""
    os.chmod(tmp, 0o755)  # Icecast, under its own user, reads its certificate here
    private_hosts(tmp, [TLS_NAME])
    good_cert, good_pem = certificate(tmp, TLS_NAME, "good")
    other_cert, other_pem = certificate(tmp, "other.vorna.test", "other")

    cases = [
        # (what, Icecast's certificate, the authority the host trusts, on air?)
        ("a trusted certificate for the name", good_pem, good_cert, True),
        ("a certificate nobody vouches for", good_pem, None, False),
        ("a trusted certificate for another name", other_pem, other_cert, False),
    ]
    for what, served, trusted, works in cases:
        ice = Icecast(tempfile.mkdtemp(dir=tmp), PASSWORD, certificate=served)
        mount = "/tls.mp3"
        home = write_config(tmp, f"url = icecast+tls://{TLS_NAME}:{ice.tls_port}{mount}\npassword = {PASSWORD}\n")
        env = {"SSL_CERT_FILE": trusted} if trusted else {"SSL_CERT_FILE": os.path.join(tmp, "no-authority.pem")}
        host = Host(host_path, bundle, home, env=env)
        try:
            if works:
                if not check(host.wait_state("on_air", 20), f"{what}: the relay goes on air: {host.last()}"):
                    continue
                check(host.last().get("relay") == f"RELAY ON AIR {TLS_NAME}{mount}", f"{what}: the screen names the host: {host.last()}")
                url = f"http://127.0.0.1:{ice.port}{mount}"
                info = wait_until(lambda: probe(url).get("codec_name") and probe(url), 10) or {}
                check(info.get("codec_name") == "mp3" and info.get("bit_rate") == "320000",
                      f"{what}: the mount Icecast serves from the TLS source: {info}")
            else:
                check(wait_until(lambda: host.last().get("relay") == "RELAY RETRYING (BAD TLS CERTIFICATE)", 20),
                      f"{what}: the relay refuses the certificate: {host.last()}")
                time.sleep(2)
                check("Source logging in" not in ice.error_log(), f"{what}: no source logs in")
                check(host.last().get("relay_state") != "on_air", f"{what}: not on air")
        finally:
            host.quit()
            ice.close()


def case_slow_uplink(host_path, bundle, tmp):
    """Icecast behind a link slower than the stream (nftables drops what goes to
    its port beyond 16 kB/s): the relay says so and backs off more each time."""
    for name, value in (("tcp_wmem", "4096 16384 65536"), ("tcp_rmem", "4096 32768 65536")):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as f:
            f.write(value)
    ice = Icecast(tmp, PASSWORD)
    rules = ("table inet vorna_slow_uplink {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
             f"  tcp dport {ice.port} limit rate over 16 kbytes/second drop\n }}\n}}\n")
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
    home = write_config(tmp, f"url = {ice.url('/slow.mp3')}\npassword = {PASSWORD}\n")
    host = Host(host_path, bundle, home)
    try:
        if not check(host.wait_state("on_air", 20), f"the relay goes on air: {host.last()}"):
            return
        started = time.monotonic()
        slow = wait_until(lambda: host.last().get("relay") == "RELAY RETRYING (UPLINK TOO SLOW)", 60)
        check(slow, f"the relay says the uplink is too slow: {host.last()}")
        if not slow:
            return
        first = time.monotonic() - started
        # After the first verdict the waits are 5 s, then 10 s, each after an
        # attempt that again needs 10 s to show itself slow; a relay that took
        # its time on air for stable would be back every 11 s.
        time.sleep(40)
        attempts = int(host.last()["relay_attempts"])
        lines = [s.get("relay", "") for s in host.status_dicts()]
        print(f"first verdict {first:.0f} s after going on air; {attempts} attempts in {time.monotonic() - started:.0f} s",
              flush=True)
        check(attempts <= 3, f"at most 3 attempts within 40 s of the first verdict, the back-off growing: {attempts}")
        check(not any("SERVER STALLED" in line for line in lines), "a slow uplink is not taken for a stalled server")
        check(wait_for_port(3000, 5), "port 3000 is open")
        lan = Reader(3000, "/stream")
        time.sleep(1.5)
        data, _ = lan.snapshot()
        lan.close()
        check(len(data) > 30000, f"the LAN listener gets over 30000 bytes in 1.5 s beside the slow uplink: {len(data)}")
    finally:
        host.quit()
        ice.close()


BAD_CONFIGS = [
    # (name, contents, what the screen must name)
    ("no url", f"password = {PASSWORD}\n", "URL IS MISSING"),
    ("no password", "url = icecast://127.0.0.1:8000/vorna.mp3\n", "PASSWORD IS MISSING"),
    ("empty file", "", "URL IS MISSING"),
    ("unknown key", f"url = icecast://127.0.0.1:8000/a.mp3\npasword = {PASSWORD}\n", "UNKNOWN KEY ON LINE 2"),
    ("a password on its own line", "url = icecast://127.0.0.1:8000/a.mp3\nc2VjcmV0==\n", "UNKNOWN KEY ON LINE 2"),
    ("password without its key", f"url = icecast://127.0.0.1:8000/a.mp3\n{PASSWORD}\n", "LINE 2 IS NOT 'KEY = VALUE'"),
    ("http url", f"url = http://127.0.0.1:8000/a.mp3\npassword = {PASSWORD}\n", "MUST START WITH ICECAST://"),
    ("no mount", f"url = icecast://127.0.0.1:8000\npassword = {PASSWORD}\n", "NO MOUNT"),
    ("credentials in the url", f"url = icecast://source:{PASSWORD}@127.0.0.1:8000/a.mp3\npassword = x\n",
     "MUST NOT HOLD A USER OR PASSWORD"),
    ("port out of range", f"url = icecast://127.0.0.1:65536/a.mp3\npassword = {PASSWORD}\n", "PORT IS OUT OF RANGE"),
    ("port zero", f"url = icecast://127.0.0.1:0/a.mp3\npassword = {PASSWORD}\n", "PORT IS OUT OF RANGE"),
    ("port not a number", f"url = icecast://127.0.0.1:80a0/a.mp3\npassword = {PASSWORD}\n", "PORT IS NOT A NUMBER"),
    ("huge file", f"url = icecast://127.0.0.1:8000/a.mp3\npassword = {PASSWORD}\n" + "# padding\n" * 200000,
     "TOO LARGE"),
    ("binary garbage", bytes((i * 73 + 11) % 256 for i in range(4000)) + PASSWORD.encode(), "NOT A TEXT FILE"),
]


def case_bad_config(host_path, bundle, tmp):
    for name, contents, expected in BAD_CONFIGS:
        home = write_config(tmp, contents)
        host = Host(host_path, bundle, home)
        try:
            state = host.wait_state("config_error", 10)
            status = host.last()
            check(state, f"{name}: a config error: {status}")
            line = status.get("relay", "")
            check(line.startswith("RELAY CONFIG ERROR: ") and expected in line,
                  f"{name}: the screen names {expected!r}: {line!r}")
            check(status.get("relay_attempts") == "0", f"{name}: the relay never tries to connect: {status}")

            check(wait_for_port(3000, 5), f"{name}: port 3000 is open")
            lan = Reader(3000, "/stream")
            time.sleep(1.0)
            data, _ = lan.snapshot()
            lan.close()
            check(len(data) > 20000, f"{name}: the LAN listener gets over 20000 bytes in 1 s: {len(data)}")
        finally:
            host.quit()
            check(PASSWORD not in host.output(), f"{name}: the password is in none of the output")
            # The screen's line is in capitals: a secret must not show in any case.
            check("c2vjcmv0" not in host.output().lower(), f"{name}: the lone password line is in none of the output")

    # No file at all: no relay, as before there was one.
    home = tempfile.mkdtemp(dir=tmp)
    host = Host(host_path, bundle, home)
    try:
        check(host.wait_state("off", 10), f"without relay.conf the relay is off: {host.last()}")
        check(host.last().get("relay") == "RELAY OFF", f"the screen line says RELAY OFF: {host.last()}")
    finally:
        host.quit()


CASES = {
    "on_air": case_on_air,
    "restart": case_restart,
    "login_refused": case_login_refused,
    "stall": case_stall,
    "bad_config": case_bad_config,
    "rate_change": case_rate_change,
    "tls": case_tls,
    "slow_uplink": case_slow_uplink,
}


def main():
    host_path, bundle, case = sys.argv[1], sys.argv[2], sys.argv[3]
    tmp = tempfile.mkdtemp(prefix="vorna-relay-")
    try:
        CASES[case](host_path, bundle, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    sys.exit(peer_support.summary())


if __name__ == "__main__":
    main()
