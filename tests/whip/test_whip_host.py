#!/usr/bin/python3
"""The built plug-in in the headless host publishing by WHIP to
support/whip_stub.py (HTTPS with its own authority, an aiortc peer answering).

Usage: test_whip_host.py HOST BUNDLE CASE
  on_air   refused (401), busy (503, Retry-After 1), a 201 without Location:
           each a status line (whip_state=retrying, whip="WHIP RETRY IN ...")
           and a retry, then on air ("WHIP ON AIR 127.0.0.1:PORT") with the
           stub's peer decoding audio; the host's quit DELETEs the session;
           the token is in none of the host's output nor the stub's log
  dropped  on air, then the SFU's peer goes: the plug-in notices by itself
           (whip_state=retrying), DELETEs that session and is back on air
           with a new one
  idle     no whip_url: whip_state=off, no WHIP thread in the host
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_support  # noqa: E402
from peer_support import check, status_fields, wait_for  # noqa: E402

TOKEN = "whip-host-tok-51c0e9a2"
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "whip_stub.py")


class Stub:
    def __init__(self, tmp):
        self.proc = subprocess.Popen(["/usr/bin/python3", STUB, "--dir", tmp, "--token", TOKEN, "--aiortc"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.ca = self.proc.stdout.readline().split()[1]
        self.port = int(self.proc.stdout.readline().split()[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def log(self):
        with self.lock:
            return list(self.lines)

    def frames(self):
        self.send("report")
        wait_for(lambda: any(l.startswith("frames") for l in self.log()), 5)
        with self.lock:
            reports = [l for l in self.lines if l.startswith("frames")]
            self.lines = [l for l in self.lines if not l.startswith("frames")]
        return int(reports[-1].split()[1]) if reports else 0

    def close(self):
        self.proc.kill()
        self.proc.wait()


def config_home(tmp, text):
    home = tempfile.mkdtemp(dir=tmp)
    os.makedirs(os.path.join(home, "vorna"))
    path = os.path.join(home, "vorna", "relay.conf")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return home


class Host(peer_support.Host):
    def __init__(self, host, bundle, home):
        super().__init__(host, bundle, ["--tone", "440", "--right-tone", "660"],
                         env=dict(os.environ, XDG_CONFIG_HOME=home))

    def whip_lines(self):
        """Each WHIP line shown, in order, once per change."""
        seen = []
        with self.lock:
            for line in self.lines:
                if line.startswith("status"):
                    fields = status_fields(line)
                    shown = (fields.get("whip_state"), fields.get("whip"))
                    if not seen or seen[-1] != shown:
                        seen.append(shown)
        return seen

    def last(self):
        with self.lock:
            statuses = [l for l in self.lines if l.startswith("status")]
        return status_fields(statuses[-1]) if statuses else {}

    def threads(self):
        names = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names

    def output(self):
        with self.lock:
            return "\n".join(self.lines)


def case_on_air(host_path, bundle, tmp):
    stub = Stub(tmp)
    stub.send("script 401 503:1 nolocation 201")
    home = config_home(tmp, f"whip_url = https://127.0.0.1:{stub.port}/whip\nwhip_token = {TOKEN}\nwhip_ca = {stub.ca}\n")
    host = Host(host_path, bundle, home)
    target = f"WHIP ON AIR 127.0.0.1:{stub.port}"
    try:
        on_air = wait_for(lambda: host.last().get("whip") == target, 40, step=0.1)
        check(on_air, f"on air after the failures: {host.last()}")
        shown = host.whip_lines()
        print("\n".join(f"{state} {line}" for state, line in shown), flush=True)
        expected = [("retrying", "WHIP RETRY IN 1 S: TOKEN REFUSED (401)"),
                    ("retrying", "WHIP RETRY IN 2 S: BUSY (503)"),
                    ("retrying", "WHIP RETRY IN 4 S: 201 WITHOUT LOCATION: PROTOCOL ERROR"),
                    ("on_air", target)]
        at = [shown.index(e) if e in shown else -1 for e in expected]
        check(all(i >= 0 for i in at) and at == sorted(at), f"each failure's line, then on air, in order: {shown}")
        check("VORNA whip" in host.threads(), f"the WHIP thread runs: {host.threads()}")
        if on_air:
            first = stub.frames()
            time.sleep(2.0)
            frames = stub.frames() - first
            check(frames > 60, f"the SFU's peer gets the host's packets (100 a second): {frames} in 2 s")
    finally:
        host.stop()
        time.sleep(0.5)
        log = stub.log()
        stub.close()
    print("\n".join(log), flush=True)
    deletes = [l for l in log if l.startswith("request DELETE /whip/session/") and "auth=ok" in l]
    check(len(deletes) == 1, f"the host's quit DELETEs the one session: {deletes}")
    check(host.proc.returncode == 0, f"the host exits with 0 (got {host.proc.returncode})")
    for name, text in (("the host's output", host.output()), ("the stub's log", "\n".join(log))):
        check(TOKEN not in text and TOKEN.upper() not in text, f"the token is in none of {name}")


def case_dropped(host_path, bundle, tmp):
    stub = Stub(tmp)
    home = config_home(tmp, f"whip_url = https://127.0.0.1:{stub.port}/whip\nwhip_token = {TOKEN}\nwhip_ca = {stub.ca}\n")
    host = Host(host_path, bundle, home)
    target = f"WHIP ON AIR 127.0.0.1:{stub.port}"
    try:
        check(wait_for(lambda: host.last().get("whip") == target, 20, step=0.1), f"on air: {host.last()}")
        stub.send("drop")
        dropped = time.monotonic()
        noticed = wait_for(lambda: host.last().get("whip_state") == "retrying", 20, step=0.1)
        check(noticed, f"the dropped session is noticed: {host.last()}")
        print(f"noticed {time.monotonic() - dropped:.1f} s after the drop: {host.last().get('whip')}", flush=True)
        check(wait_for(lambda: any(l.startswith("request DELETE /whip/session/1 ") for l in stub.log()), 5, step=0.1),
              "the dropped session is DELETEd")
        check(wait_for(lambda: host.last().get("whip") == target, 20, step=0.1), f"back on air: {host.last()}")
        check(any("reply=201" in l for l in stub.log()[1:]) and
              sum("reply=201" in l for l in stub.log()) == 2, f"a second session: {stub.log()}")
    finally:
        host.stop()
        stub.close()
    check(TOKEN not in host.output(), "the token is in none of the host's output")


def case_idle(host_path, bundle, tmp):
    home = config_home(tmp, "url = icecast://127.0.0.1:9/a.mp3\npassword = x\n")
    host = Host(host_path, bundle, home)
    try:
        check(wait_for(lambda: host.last().get("relay_state") == "retrying", 20, step=0.1), f"the relay runs: {host.last()}")
        status = host.last()
        check(status.get("whip_state") == "off" and status.get("whip") == "WHIP OFF", f"WHIP is off: {status}")
        with host.lock:
            line = [l for l in host.lines if l.startswith("status")][-1]
        check(line.endswith('whip_state=off whip="WHIP OFF"'), f"the WHIP fields end the status line: {line}")
        check("VORNA whip" not in host.threads(), f"no WHIP thread: {host.threads()}")
    finally:
        host.stop()


CASES = {"on_air": case_on_air, "dropped": case_dropped, "idle": case_idle}


def main():
    host_path, bundle, case = sys.argv[1], sys.argv[2], sys.argv[3]
    peer_support.require_test_network()
    tmp = tempfile.mkdtemp(prefix="vorna-whip-")
    try:
        CASES[case](host_path, bundle, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(peer_support.summary())


if __name__ == "__main__":
    main()
