"""Janus, the WebRTC family's reference: the Debian package (never the system
service) with a config folder of its own, its streaming plug-in fed the
bench's music as Opus RTP."""

import os
import shutil
import subprocess

from .common import ROOT, stop_all, wait_for_port

JANUS_HTTP_PORT = 8088
JANUS_RTP_PORT = 5002
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"

# Janus with nothing but what the comparison needs: the plain HTTP transport
# on loopback and the streaming plug-in with one RTP mountpoint of Opus under
# 111, ICE on the test network's address only.
JANUS_CONF = """general: {{
  configs_folder = "{conf}"
  plugins_folder = "{lib}/plugins"
  transports_folder = "{lib}/transports"
  events_folder = "{lib}/events"
  loggers_folder = "{lib}/loggers"
  debug_level = 2
}}
media: {{
}}
nat: {{
  nice_debug = false
  ice_enforce_list = "10.77.0.1"
}}
plugins: {{
  disable = "{plugins}"
}}
transports: {{
  disable = "{transports}"
}}
loggers: {{
  disable = "libjanus_jsonlog.so"
}}
events: {{
  broadcast = false
}}
"""

JANUS_HTTP_CONF = """general: {{
  json = "plain"
  base_path = "/janus"
  http = true
  port = {port}
  ip = "127.0.0.1"
  https = false
}}
admin: {{
  admin_http = false
  admin_https = false
}}
"""

JANUS_STREAMING_CONF = """general: {{
}}
vorna-bench: {{
  type = "rtp"
  id = 1
  description = "the bench's music, Opus in 10 ms packets"
  media = (
    {{
      type = "audio"
      mid = "a"
      port = {port}
      pt = 111
      codec = "opus"
    }}
  )
}}
"""


class JanusServer:
    """Janus with a config folder of its own in tmp, and wav played in a loop
    as Opus RTP (10 ms packets, the plug-in's bit rate, paced by a clock) to its
    mountpoint on loopback, for the whole session."""

    def __init__(self, tmp, wav):
        self.proc = None
        self.decode = None
        self.feed = None
        self.error = None
        janus = shutil.which("janus")
        if janus is None:
            self.error = "janus is not installed (scripts/setup)"
            return

        conf = os.path.join(tmp, "janus")
        os.makedirs(conf, exist_ok=True)

        def all_but(kind, keep):
            return ",".join(sorted(n for n in os.listdir(os.path.join(JANUS_LIB, kind))
                                   if n.endswith(".so") and n != keep))

        with open(os.path.join(conf, "janus.jcfg"), "w") as f:
            f.write(JANUS_CONF.format(conf=conf, lib=JANUS_LIB, plugins=all_but("plugins", "libjanus_streaming.so"),
                                      transports=all_but("transports", "libjanus_http.so")))
        with open(os.path.join(conf, "janus.transport.http.jcfg"), "w") as f:
            f.write(JANUS_HTTP_CONF.format(port=JANUS_HTTP_PORT))
        with open(os.path.join(conf, "janus.plugin.streaming.jcfg"), "w") as f:
            f.write(JANUS_STREAMING_CONF.format(port=JANUS_RTP_PORT))

        self.log = open(os.path.join(tmp, "janus.log"), "w")
        self.proc = subprocess.Popen([janus, "--configs-folder", conf, "--config", os.path.join(conf, "janus.jcfg"),
                                      "--disable-colors"], stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(JANUS_HTTP_PORT, 20):
            self.error = "Janus did not open its HTTP port"
            return

        # ffmpeg decodes the music in a loop; the feeder's clock sets the pace.
        self.decode = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "-1", "-i", wav,
             "-f", "s16le", "-ar", "48000", "-ac", "2", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.feed = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench", "opus_rtp_feed.py"),
                                      str(JANUS_RTP_PORT)], stdin=self.decode.stdout,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.decode.stdout.close()

    @property
    def url(self):
        return f"http://127.0.0.1:{JANUS_HTTP_PORT}/janus"

    def close(self):
        stop_all([self.feed, self.decode, self.proc])
