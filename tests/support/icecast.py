"""Debian's icecast2 on loopback with a configuration of the caller's own: the
relay's tests start one per case (bench/ can start its own the same way)."""

import os
import shutil
import signal
import socket
import subprocess

import peer_support
from peer_support import wait_for_port


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ICECAST_CONF = """<icecast>
  <location>test</location><admin>test@localhost</admin>
  <limits>
    <clients>{clients}</clients><sources>4</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>30</source-timeout><burst-on-connect>{burst}</burst-on-connect>
  </limits>
  <authentication>
    <source-password>{password}</source-password>
    <admin-user>admin</admin-user><admin-password>{password}</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>{tls_socket}
  <fileserve>1</fileserve>
  <paths>{certificate}
    <basedir>/usr/share/icecast2</basedir><logdir>{logdir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
"""


class Icecast:
    """icecast2 under tmp, its source password given; on a free port unless one
    is named; with a certificate (its PEM file: certificate and key), a TLS port
    beside the plain one. Started at once; close() stops it."""

    def __init__(self, tmp, password, certificate=None, port=None, clients=20, burst_on_connect=False):
        self.port = port or free_port()
        self.tls_port = free_port() if certificate else None
        self.logdir = os.path.join(tmp, "icecast-log")
        os.makedirs(self.logdir, exist_ok=True)
        # Icecast refuses to run as root; it switches to its own user, which
        # must be able to write the logs.
        shutil.chown(self.logdir, "icecast2", "icecast")
        os.chmod(tmp, 0o755)
        self.conf = os.path.join(tmp, "icecast.xml")
        with open(self.conf, "w") as f:
            f.write(ICECAST_CONF.format(
                password=password, port=self.port, logdir=self.logdir, clients=clients,
                burst=1 if burst_on_connect else 0,
                tls_socket=(f"\n  <listen-socket><port>{self.tls_port}</port><bind-address>127.0.0.1</bind-address>"
                            "<ssl>1</ssl></listen-socket>") if certificate else "",
                certificate=f"\n    <ssl-certificate>{certificate}</ssl-certificate>" if certificate else ""))
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([shutil.which("icecast2"), "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.port, self.tls_port):
            if port and not wait_for_port(port, 10):
                raise RuntimeError(f"icecast2 did not open its port {port}")

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        if peer_support.failures:
            print("icecast2's error log, last lines:\n" + "\n".join(self.error_log().splitlines()[-30:]), flush=True)
            print(f"icecast2 {'still runs' if self.proc and self.proc.poll() is None else 'has exited'}", flush=True)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def error_log(self):
        try:
            with open(os.path.join(self.logdir, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def url(self, mount):
        return f"icecast://127.0.0.1:{self.port}{mount}"
