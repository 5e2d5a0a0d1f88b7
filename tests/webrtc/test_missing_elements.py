#!/usr/bin/python3
"""A machine whose GStreamer lacks part of what WebRTC needs: with any one of the
plug-ins that hold the required elements missing (a partial install, such as
Debian's gstreamer1.0-nice left out, or the dtls plug-in of -plugins-bad), the
plug-in must not promise WebRTC in /discover, must refuse offers on both offer
routes at once, and must go on streaming MP3 as before.

Each case sees the machine's own plug-in folder through symbolic links, all but
the one left out, with a registry of its own so that the machine's cached one
(which knows every plug-in) is not used. A last case links them all, to show
that the links alone take nothing away."""

import glob
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import Host, check, exchange, summary, wait_for_port  # noqa: E402
from phone_offer import MINIMAL_PHONE_OFFER  # noqa: E402

# What the plug-in needs, by the file that holds it.
LEFT_OUT = [
    ("libgstwebrtc.so", "webrtcbin"),
    ("libgstnice.so", "nicesrc and nicesink (the nice plug-in, packaged on its own)"),
    ("libgstdtls.so", "dtlsenc and dtlsdec"),
    ("libgstsrtp.so", "srtpenc and srtpdec"),
    ("libgstrtpmanager.so", "rtpbin"),
    ("libgstapp.so", "appsrc"),
]

OFFER = MINIMAL_PHONE_OFFER.encode()

DISCOVER = (b'{"service":"ovm-sparrow","version":"0.2.0","webrtc":%s,"protocol":2,'
            b'"stream":"/stream","format":{"sampleRate":48000,"channels":2,"bitrate":320}}')

OFFER_REFUSED = (b"HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\n"
                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")

WHEP_REFUSED = (b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"Content-Length: 34\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
                b"No WebRTC answer can be made now.\n")

# "At once": an answer that waited for candidate gathering or any time-out
# takes seconds; a refusal without building a peer takes milliseconds. The
# bound leaves room for a busy machine.
AT_ONCE_S = 2.0


def system_plugin_folder():
    found = glob.glob("/usr/lib/*/gstreamer-1.0/libgstcoreelements.so")
    if len(found) != 1:
        sys.exit("FAILED  GStreamer's plug-in folder not found: %s" % found)
    return os.path.dirname(found[0])


def gstreamer_env(work, linked):
    folder = os.path.join(work, "plugins")
    os.mkdir(folder)
    for path in linked:
        os.symlink(path, os.path.join(folder, os.path.basename(path)))
    empty = os.path.join(work, "system")
    os.mkdir(empty)
    return dict(os.environ, GST_PLUGIN_PATH_1_0=folder, GST_PLUGIN_SYSTEM_PATH_1_0=empty,
                GST_REGISTRY_1_0=os.path.join(work, "registry.bin"))


def post(path, body):
    started = time.monotonic()
    reply = exchange(b"POST " + path + b" HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\n\r\n" + body, timeout=30)
    return reply, time.monotonic() - started


def run_case(host_path, bundle, linked, what):
    """The host with GStreamer seeing only linked; whether WebRTC was offered."""
    with tempfile.TemporaryDirectory(prefix="vorna-gst-") as work:
        host = Host(host_path, bundle, ["--rate", "48000"], env=gstreamer_env(work, linked))
        try:
            if not check(wait_for_port(seconds=30), "%s: the plug-in opens port 3000" % what):
                return None
            body = exchange(b"GET /discover HTTP/1.1\r\n\r\n").split(b"\r\n\r\n", 1)[-1]
            if body == DISCOVER % b"true":
                return True
            check(body == DISCOVER % b"false", "%s: /discover says no WebRTC: %r" % (what, body))

            for path, refused in ((b"/webrtc/offer", OFFER_REFUSED), (b"/whep", WHEP_REFUSED)):
                reply, took = post(path, OFFER)
                check(reply == refused, "%s: %s refuses the offer: %r" % (what, path.decode(), reply[:300]))
                check(took < AT_ONCE_S, "%s: %s refuses at once (%.0f ms, < %.0f s)"
                      % (what, path.decode(), took * 1000, AT_ONCE_S))

            stream = exchange(b"GET /stream HTTP/1.1\r\n\r\n", limit=100000)
            header, _, audio = stream.partition(b"\r\n\r\n")
            check(b"audio/mpeg" in header and len(audio) >= 20000 and audio[:2] == b"\xff\xfb",
                  "%s: MP3 flows: %d bytes after %r" % (what, len(audio), header[:60]))
            return False
        finally:
            host.stop()
            check(host.proc.returncode == 0, "%s: the host quits cleanly (%s)" % (what, host.proc.returncode))


def main():
    host, bundle = sys.argv[1], sys.argv[2]
    folder = system_plugin_folder()
    everything = sorted(glob.glob(os.path.join(folder, "*.so")))

    for name, holds in LEFT_OUT:
        path = os.path.join(folder, name)
        if not check(path in everything, "%s is installed, so that leaving it out means something" % name):
            continue
        offered = run_case(host, bundle, [p for p in everything if p != path], "without %s (%s)" % (name, holds))
        check(offered is not True, "without %s /discover does not promise WebRTC" % name)

    check(run_case(host, bundle, everything, "every plug-in linked") is True,
          "with every plug-in linked, /discover promises WebRTC")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
