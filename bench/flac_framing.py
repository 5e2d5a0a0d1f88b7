#!/usr/bin/python3
"""Which framing of an endless FLAC stream each browser engine plays.

Serves one file, made by the flac command, in two framings, paced at real
time and with no length, from the start and as a late joiner would get it
(the header, then from a frame or page boundary 20 s in):

  native  "fLaC", STREAMINFO with the frame sizes, total length and checksum
          cleared (unknown), then frames;
  ogg     Ogg FLAC: the header pages, then pages.

Chromium, Firefox ESR and WebKitGTK each play all four from an <audio>
element; a case plays when currentTime advances by 2 s with no media error
(a late joiner's may start at its frame's own time, 20 s, in Chromium).

    scripts/offline-net xvfb-run -a bench/flac_framing.py FILE.wav [chromium|firefox|webkit ...]
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from peer_support import Browser  # noqa: E402

LATE_SECONDS = 20
PLAY_SECONDS = 2.0


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def utf8_number(n):
    if n < 0x80:
        return bytes([n])
    out = []
    limit = 0x3F
    while n > limit:
        out.insert(0, 0x80 | (n & 0x3F))
        n >>= 6
        limit >>= 1
    return bytes([(0xFF << (7 - len(out)) & 0xFF) | n] + out)


def native_parts(data, rate, block):
    """Header (length unknown) and the byte offset of the frame LATE_SECONDS in."""
    at, last = 4, False
    while not last:
        last = data[at] & 0x80
        at += 4 + int.from_bytes(data[at + 1:at + 4], "big")
    header = bytearray(data[:at])
    # STREAMINFO as an encoder that cannot look back writes it: frame sizes
    # (bytes 4-9), total samples (the 36 bits from bit 108) and the MD5 unknown.
    info = 8
    header[info + 4:info + 10] = bytes(6)
    header[info + 13] &= 0xF0
    header[info + 14:info + 18] = b"\0\0\0\0"
    header[info + 18:info + 34] = bytes(16)
    frame = LATE_SECONDS * rate // block + 1
    code = utf8_number(frame)
    for i in range(at, len(data) - 8):
        if data[i] == 0xFF and data[i + 1] == 0xF8 and data[i + 4:i + 4 + len(code)] == code:
            head = data[i:i + 4 + len(code)]
            if crc8(head) == data[i + 4 + len(code)]:
                return bytes(header), data[at:], i - at
    raise SystemExit("no frame %d found" % frame)


def ogg_pages(data):
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, size, int.from_bytes(data[at + 6:at + 14], "little")))
        at += size
    return pages


def ogg_parts(data, rate):
    pages = ogg_pages(data)
    # The header pages carry granule position 0; audio pages after them.
    headers = [p for p in pages if p[2] == 0]
    end = headers[-1][0] + headers[-1][1]
    late = next(p for p in pages if p[2] >= LATE_SECONDS * rate)
    return data[:end], data[end:], late[0] - end


def serve(cases, bytes_per_second, reports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            reports.append(json.loads(self.rfile.read(length)))
            self.send_response(204)
            self.end_headers()

        def do_GET(self):
            name = self.path.strip("/").split("?")[0]
            if name.startswith("page-"):
                src = name[5:]
                body = ("<!doctype html><meta charset=utf-8><audio id=a src='/%s' autoplay></audio><script>"
                        "const a=document.getElementById('a');a.play().catch(()=>{});"
                        "setInterval(()=>fetch('/report',{method:'POST',body:JSON.stringify({src:'%s',t:a.currentTime,"
                        "error:a.error?a.error.code:0})}),250);</script>" % (src, src)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if name not in cases:
                self.send_error(404)
                return
            kind, header, body, start = cases[name]
            self.send_response(200)
            self.send_header("Content-Type", "audio/flac" if kind == "native" else "audio/ogg")
            self.send_header("Cache-Control", "no-cache, no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(header)
                t0, sent = time.monotonic(), 0
                while start + sent < len(body):
                    due = int((time.monotonic() - t0 + 0.1) * bytes_per_second)
                    if due > sent:
                        self.wfile.write(body[start + sent:start + due])
                        sent = due
                    time.sleep(0.02)
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def webkit_play(url, seconds):
    """currentTime and error of an <audio> element in WebKitGTK after seconds."""
    code = r'''
import gi, json, sys, time
gi.require_version("Gtk", "3.0"); gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2
policies = WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW)
view = WebKit2.WebView(website_policies=policies); view.get_settings().set_media_playback_requires_user_gesture(False)
w = Gtk.Window(); w.add(view); w.show_all(); view.load_uri(sys.argv[1])
GLib.timeout_add(int(float(sys.argv[2]) * 1000), Gtk.main_quit); Gtk.main()
'''
    # No sound card here: GStreamer's fake audio sink, which keeps real time.
    env = dict(os.environ, GST_PLUGIN_FEATURE_RANK="fakeaudiosink:MAX")
    subprocess.run(["/usr/bin/python3", "-c", code, url, str(seconds)], stderr=subprocess.DEVNULL, timeout=seconds + 30,
                   env=env)


def main():
    wav = sys.argv[1]
    work = tempfile.mkdtemp(prefix="vorna-framing-")
    try:
        native_file, ogg_file = os.path.join(work, "a.flac"), os.path.join(work, "a.oga")
        for extra, out in (([], native_file), (["--ogg"], ogg_file)):
            subprocess.run(["flac", "-1", "-s", "-f", "--no-seektable", "-b", "1152"] + extra + [wav, "-o", out], check=True)
        import wave
        with wave.open(wav) as w:
            rate, seconds = w.getframerate(), w.getnframes() / w.getframerate()
        native, ogg = open(native_file, "rb").read(), open(ogg_file, "rb").read()
        nh, nb, nl = native_parts(native, rate, 1152)
        oh, ob, ol = ogg_parts(ogg, rate)
        cases = {"native-start": ("native", nh, nb, 0), "native-late": ("native", nh, nb, nl),
                 "ogg-start": ("ogg", oh, ob, 0), "ogg-late": ("ogg", oh, ob, ol)}
        reports = []
        server = serve(cases, len(native) / seconds, reports)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        results = {}
        for engine in sys.argv[2:] or ("chromium", "firefox", "webkit"):
            for case in cases:
                reports.clear()
                url = base + "page-" + case
                if engine == "webkit":
                    webkit_play(url, 14)
                else:
                    b = Browser(engine, url)
                    time.sleep(30 if engine == "firefox" else 12)
                    b.close()
                times = [r["t"] for r in reports]
                errors = sorted({r["error"] for r in reports if r["error"]})
                moving = [t for t in times if t > 0]
                plays = len(moving) >= 2 and moving[-1] - moving[0] >= PLAY_SECONDS and not errors
                results[(engine, case)] = plays
                print("%-9s %-13s %s  (currentTime %s, errors %s)"
                      % (engine, case, "plays" if plays else "NO",
                         "%.1f to %.1f s" % (moving[0], moving[-1]) if moving else "never moved", errors), flush=True)
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
