"""A headless Chromium driven through its DevTools protocol over a pipe
(--remote-debugging-pipe: JSON messages ended by NUL on descriptors 3 and 4),
so the tests need no WebSocket client: it can pause every script of the page
it opened, as a phone does to a page in the background, and resume them."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from peer_support import CHROMIUM_FLAGS


class DevToolsChromium:
    """Chromium opening one URL, with a DevTools session on that page."""

    def __init__(self, url, timeout=30):
        self.profile = tempfile.mkdtemp(prefix="vorna-devtools-")
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # Out of the way of 3 and 4, which the child's ends are moved to.
        child_in = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
        os.close(to_browser_r)
        os.close(from_browser_w)

        def ends():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        self.proc = subprocess.Popen(["chromium"] + CHROMIUM_FLAGS + ["--remote-debugging-pipe",
                                                                      "--user-data-dir=" + self.profile, url],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=ends, pass_fds=(3, 4))
        os.close(child_in)
        os.close(child_out)
        self.out = os.fdopen(to_browser_w, "wb", buffering=0)
        self.inp = os.fdopen(from_browser_r, "rb", buffering=0)
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

        self.session = None
        end = time.monotonic() + timeout
        while self.session is None and time.monotonic() < end:
            pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page" and t["url"] == url]
            if pages:
                self.session = self.call("Target.attachToTarget",
                                         {"targetId": pages[0]["targetId"], "flatten": True})["sessionId"]
            else:
                time.sleep(0.2)
        if self.session is None:
            raise RuntimeError("no DevTools target for " + url)

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.inp.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.replies[None] = "closed"
                    self.cond.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                m = json.loads(message)
                with self.cond:
                    if "id" in m:
                        self.replies[m["id"]] = m
                    else:
                        self.events.append((time.monotonic(), m))
                    self.cond.notify_all()

    def call(self, method, params=None, page=False, timeout=10):
        """Sends one command (to the page's session with page=True) and
        returns its result; an error reply raises."""
        with self.cond:
            self.next_id += 1
            n = self.next_id
        message = {"id": n, "method": method, "params": params or {}}
        if page:
            message["sessionId"] = self.session
        self.out.write(json.dumps(message).encode() + b"\0")
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies or None in self.replies, timeout):
                raise RuntimeError("no reply to " + method)
            reply = self.replies.pop(n, None)
        if reply is None:
            raise RuntimeError("the browser closed its DevTools pipe")
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def wait_event(self, method, since, timeout=10):
        """The first event named method received after time.monotonic() since."""
        with self.cond:
            found = self.cond.wait_for(lambda: next((m for (t, m) in self.events if t >= since and m["method"] == method),
                                                    None), timeout)
        return found

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        for f in (self.out, self.inp):
            try:
                f.close()
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
