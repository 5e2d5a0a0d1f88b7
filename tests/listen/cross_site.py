#!/usr/bin/python3
"""A page of a public web site, open in a browser on the LAN, against the
plug-in in the open mode: headless Chromium, with its own local-network
protection turned off, so that what is seen is the plug-in's own defence.

    cross_site.py --host build/tools/vorna-host --plugin <VORNA.vst3>

The names live in this run's own /etc/hosts (a mount namespace of its own,
bound over the machine's file there only): public.example is a page server
on 10.77.0.2, a second address of the namespace; evil.example resolves to the
plug-in's own address, as DNS rebinding makes a public name do, and its page
is handed to the browser by DevTools as the attacker's server would have.

public.example:  fetch() of /stream and /stream.flac reads no byte of audio,
                 a WHEP offer is not answered, an <audio> element on /stream
                 (default referrer policy) does not mute the host.
evil.example:    the same, from the plug-in's own address under a public name;
                 and, though of the plug-in's own origin there, it reads
                 nothing of the status page, /discover or the player page.
10.77.0.2:       the very same page from a LAN origin reads the streams, has
                 its offer answered and connected, and its <audio> mutes.

It runs in a network namespace and a mount namespace of its own (so as root).
"""

import argparse
import base64
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_support  # noqa: E402
from listen_support import Host, in_private_network, wait_for_port  # noqa: E402
from devtools import DevToolsChromium  # noqa: E402
from peer_support import check, summary  # noqa: E402

PLUGIN = "http://10.77.0.1:3000"
PAGE_PORT = 8000

# Chromium's own checks of requests from public to private addresses (the
# preflight and the local network permission) are off: the plug-in must hold
# on its own, in browsers without them and against pages they let through.
LOCAL_NETWORK_FEATURES = ["PrivateNetworkAccessSendPreflights", "PrivateNetworkAccessRespectPreflightResults",
                          "LocalNetworkAccessChecks", "BlockInsecurePrivateNetworkRequests",
                          "PrivateNetworkAccessForNavigations", "PrivateNetworkAccessForWorkers"]

PROBE_PAGE = b"""<!doctype html><meta charset="utf-8"><title>probe</title><body><script>
async function readBytes(url, mode) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 4000);
  let n = 0, status = -1, type = "";
  try {
    const r = await fetch(url, { mode: mode, cache: "no-store", signal: ctl.signal });
    status = r.status; type = r.type;
    if (r.type === "opaque") return { status: 0, type: type, bytes: 0 };
    const reader = r.body.getReader();
    while (n < 65536) { const c = await reader.read(); if (c.done) break; n += c.value.length; }
    return { status: status, type: type, bytes: n };
  } catch (e) {
    return { status: status, type: type, bytes: n, error: String(e) };
  } finally { clearTimeout(timer); ctl.abort(); }
}
async function offer(url) {
  const pc = new RTCPeerConnection();
  pc.addTransceiver("audio", { direction: "recvonly" });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === "complete") done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") done(); };
    setTimeout(done, 3000);
  });
  try {
    const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/sdp" }, body: pc.localDescription.sdp });
    const text = await r.text();
    let connected = false;
    if (r.status === 201 && text.startsWith("v=0")) {
      await pc.setRemoteDescription({ type: "answer", sdp: text });
      const end = Date.now() + 10000;
      while (Date.now() < end && pc.connectionState !== "connected") await new Promise(t => setTimeout(t, 100));
      connected = pc.connectionState === "connected";
    }
    return { status: r.status, answered: text.startsWith("v=0"), connected: connected };
  } catch (e) {
    return { status: -1, answered: false, connected: false, error: String(e) };
  } finally { pc.close(); }
}
function playAudio(url) { const a = new Audio(); a.src = url; a.play().catch(() => {}); window.probeAudio = a; return true; }
function stopAudio() { const a = window.probeAudio; if (a) { a.pause(); a.removeAttribute("src"); a.load(); } return true; }
</script></body>
"""


def in_own_mounts(argv):
    """Re-runs argv in a mount namespace of its own (inside the network one),
    where /etc/hosts can be bound over without touching the machine's."""
    if os.environ.get("VORNA_OWN_MOUNTS") == "1":
        return
    env = dict(os.environ, VORNA_OWN_MOUNTS="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + argv, env)


def private_hosts(tmp):
    if os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/%d/ns/mnt" % os.getppid()):
        raise RuntimeError("not in a mount namespace of its own: the machine's /etc/hosts stays untouched")
    path = os.path.join(tmp, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n10.77.0.2 public.example\n10.77.0.1 evil.example\n")
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


class PageServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PROBE_PAGE)))
        self.end_headers()
        self.wfile.write(PROBE_PAGE)

    def log_message(self, *args):
        pass


def open_page(url, intercept):
    """Chromium on url; with intercept, DevTools hands the page over in place
    of the network, as the rebinding attacker's server did before its name
    moved to the plug-in's address."""
    browser = DevToolsChromium("about:blank")
    browser.call("Page.enable", page=True)
    since = time.monotonic()
    if intercept:
        browser.call("Fetch.enable", {"patterns": [{"urlPattern": url}]}, page=True)
    # Page.navigate answers once the page is there, which is after its
    # interception: the page is sent there from a script instead.
    browser.call("Runtime.evaluate", {"expression": "location.href = %r" % url}, page=True)
    if intercept:
        paused = browser.wait_event("Fetch.requestPaused", since)
        browser.call("Fetch.fulfillRequest", {"requestId": paused["params"]["requestId"], "responseCode": 200,
                                              "responseHeaders": [{"name": "Content-Type", "value": "text/html"}],
                                              "body": base64.b64encode(PROBE_PAGE).decode()}, page=True)
    browser.wait_event("Page.loadEventFired", since, 15)
    if intercept:
        browser.call("Fetch.disable", page=True)
    return browser


def run(browser, expression, timeout=30):
    result = browser.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True},
                          page=True, timeout=timeout)
    return result.get("result", {}).get("value")


def audio_read(r):
    return r is not None and r.get("status") == 200 and r.get("bytes", 0) > 0


def probe(host, page_url, base, lan, intercept=False):
    """The page's attempts on the plug-in at base; lan: whether they must work."""
    label = page_url.split("/")[2]
    browser = open_page(page_url, intercept)
    try:
        # What nothing refuses: so Chromium's own checks are indeed off.
        r = run(browser, "readBytes(%r, 'cors')" % (base + "/discover"))
        check(intercept or (r.get("status") == 200 and r.get("bytes", 0) > 0),
              "%s: Chromium lets the page read /discover, its own local-network checks off (%s)" % (label, r))
        if intercept:
            # Under the rebound name the page is of the plug-in's own origin,
            # and could read whatever it were answered.
            for path in ("/", "/discover", "/listen"):
                r = run(browser, "readBytes(%r, 'cors')" % (base + path))
                check(r.get("status") == 403, "%s: the page is refused %s (%s)" % (label, path, r))
        for path in ("/stream", "/stream.flac"):
            for mode in ("cors", "no-cors"):
                r = run(browser, "readBytes(%r, %r)" % (base + path, mode))
                if lan and mode == "cors":
                    check(audio_read(r) and r["bytes"] > 1000, "%s: fetch(%s) reads the stream (%s)" % (label, path, r))
                elif not lan:
                    check(not audio_read(r), "%s: fetch(%s, %s) reads no byte of audio (%s)" % (label, path, mode, r))
        time.sleep(1.5)  # the fetches' listeners are gone, the speakers back

        r = run(browser, "offer(%r)" % (base + "/whep"))
        if lan:
            check(r["answered"] and r["connected"], "%s: the WHEP offer is answered and connects (%s)" % (label, r))
        else:
            check(not r["answered"], "%s: the WHEP offer is not answered (%s)" % (label, r))
        # Whatever the offer made is gone, so that a mute now is the <audio>'s.
        check(host.wait_level(lambda level: level > -30, 10), "%s: the host's speakers play before the <audio>" % label)
        time.sleep(0.5)

        run(browser, "playAudio(%r)" % (base + "/stream"))
        muted = host.wait_level(lambda level: level < -90, 6)
        if lan:
            check(muted, "%s: its <audio> on /stream plays and mutes the host" % label)
        else:
            check(not muted, "%s: its <audio> on /stream does not mute the host" % label)
        run(browser, "stopAudio()")
        check(host.wait_level(lambda level: level > -30, 8), "%s: the host's speakers play afterwards" % label)
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    in_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    in_own_mounts([os.path.abspath(__file__)] + sys.argv[1:])

    # The page server's address is private, so Chromium is told that it is
    # public, as a web site's would be; VORNA_KEEP_LOCAL_NETWORK_CHECKS=1
    # leaves Chromium's own checks on, to see that they are what is off.
    flags = peer_support.CHROMIUM_FLAGS
    flags.append("--ip-address-space-overrides=10.77.0.2:%d=public" % PAGE_PORT)
    for i, flag in enumerate(flags):  # one --disable-features: Chromium reads the last one alone
        if flag.startswith("--disable-features=") and os.environ.get("VORNA_KEEP_LOCAL_NETWORK_CHECKS") != "1":
            flags[i] = flag + "," + ",".join(LOCAL_NETWORK_FEATURES)

    tmp = tempfile.mkdtemp(prefix="vorna-cross-site-")
    private_hosts(tmp)
    subprocess.run(["ip", "addr", "add", "10.77.0.2/24", "dev", "vorna0"], check=True)
    pages = http.server.ThreadingHTTPServer(("0.0.0.0", PAGE_PORT), PageServer)
    threading.Thread(target=pages.serve_forever, daemon=True).start()

    host = Host(args.host, args.plugin)
    try:
        if check(wait_for_port(), "the plug-in serves port 3000"):
            check(host.wait_level(lambda level: level > -30, 10), "the host plays its tone")
            probe(host, "http://public.example:%d/probe.html" % PAGE_PORT, PLUGIN, lan=False)
            probe(host, "http://evil.example:3000/probe.html", "http://evil.example:3000", lan=False, intercept=True)
            probe(host, "http://10.77.0.2:%d/probe.html" % PAGE_PORT, PLUGIN, lan=True)
    finally:
        host.stop()
        pages.shutdown()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
